// tarvel-host sheet: PNG pictures composed into one contact sheet PNG, each with a caption
// (given as IMAGE.png=CAPTION, else the file's name).
#include "Commands.h"
#include "ContactSheet.h"
#include "HostArguments.h"

#include <tarvel/imageio/ImageFiles.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>

namespace TarvelHostTool {
namespace {

// "shots/a.png=First try" is the file shots/a.png captioned "First try": the caption begins
// after the first ".png=" (any case), so a path may hold "=" of its own.
SheetEntry entryFor(const std::string& argument) {
  std::string lower = argument;
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  std::string path = argument;
  std::string caption;
  if (const size_t at = lower.find(".png="); at != std::string::npos) {
    path = argument.substr(0, at + 4);
    caption = argument.substr(at + 5);
  } else {
    caption = std::filesystem::path(argument).filename().string();
  }
  SheetEntry entry;
  entry.caption = caption;
  std::string pixels;
  std::string error;
  if (!ImageFiles::readPngRgba8(path, pixels, entry.image.width, entry.image.height, &error)) {
    throw RunFailure{"cannot read " + path + (error.empty() ? "" : ": " + error)};
  }
  entry.image.pixels.assign(pixels.begin(), pixels.end());
  return entry;
}

}  // namespace

int runSheet(int argc, char** argv, int first) {
  // --log is taken as by every command; the sheet runs no effect, so it prints nothing.
  const Arguments args(argc, argv, first, {{"out"}, {"columns"}, {"width"}, {"log", false}}, true);
  const std::string out = args.required("out");
  if (args.positional().empty()) usageError("sheet needs at least one IMAGE.png");
  SheetLayout layout;
  layout.columns = std::int32_t(std::min<std::size_t>(args.positional().size(), 3));
  if (auto columns = args.option("columns"))
    layout.columns = std::int32_t(parseCount(*columns, "columns", 1, 64));
  if (auto width = args.option("width")) {
    layout.thumbnailWidth = std::int32_t(parseCount(*width, "width", 16, 4096));
  }

  std::vector<SheetEntry> entries;
  for (const std::string& argument : args.positional()) entries.push_back(entryFor(argument));
  const ContactSheet sheet = composeContactSheet(entries, layout);
  std::string error;
  if (!ImageFiles::writePngRgba8(out, sheet.image.pixels.data(), sheet.image.width,
                                 sheet.image.height, &error)) {
    throw RunFailure{"cannot write " + out + (error.empty() ? "" : ": " + error)};
  }
  if (!sheet.captionsDrawn) {
    std::fprintf(stderr, "tarvel-host: no font for the captions; %s has none\n", out.c_str());
  }
  std::printf("%s: %zu picture%s, %dx%d\n", out.c_str(), entries.size(),
              entries.size() == 1 ? "" : "s", sheet.image.width, sheet.image.height);
  return kExitOk;
}

}  // namespace TarvelHostTool
