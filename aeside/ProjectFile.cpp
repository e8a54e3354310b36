/*
 * Turns a JSON project file into a list of comp definitions, or into one line that says which
 * entry breaks which rule. loadProjectFile() reads the text, parseProject() walks the "comps"
 * array, and parseComp() checks one entry field by field with the help of the rate and ratio
 * parsers. The first broken entry ends the parse, and the caller's list is replaced only when all
 * entries are good.
 */
#include <tarvel/aeside/ProjectFile.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <sstream>
#include <system_error>

namespace aeside {
namespace {

using nlohmann::json;

constexpr int kMaxSide = 65536;  // frames above the link's pixel limit are refused per request

// parseRate() fills this without an upper limit on the terms; parseComp() checks the range before
// it narrows them to 32 bits.
struct Rational {
  int64_t num = 0;
  int64_t den = 1;
};

// "N/D" with positive integers.
bool parseRatio(const std::string& text, Rational& out) {
  // "30000/1001" gives 30000 and 1001. Both sides must be used up to the last character, so
  // "30x/1" and "1/2/3" are refused. std::stoll throws for an empty or too large number, which the
  // catch turns into false.
  const auto slash = text.find('/');
  if (slash == std::string::npos) return false;
  try {
    size_t used = 0;
    const long long num = std::stoll(text.substr(0, slash), &used);
    if (used != slash) return false;
    const std::string denText = text.substr(slash + 1);
    const long long den = std::stoll(denText, &used);
    if (used != denText.size() || num <= 0 || den <= 0) return false;
    out = {num, den};
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Accepts "N/D", a whole number or a decimal. Decimals become a fraction here because the rest of
// the code works with a numerator and a denominator.
bool parseRate(const json& value, Rational& out) {
  if (value.is_string()) return parseRatio(value.get<std::string>(), out);
  if (!value.is_number()) return false;
  const double fps = value.get<double>();
  if (!std::isfinite(fps) || fps <= 0) return false;
  if (value.is_number_integer()) {
    out = {value.get<int64_t>(), 1};
    return true;
  }
  // The usual rounded NTSC rates stand for exact fractions: 29.97 * 1.001 rounds to 30, which
  // gives 30000/1001. The tolerance is tight, so 23.98 does not match 23.976 and becomes
  // 23980/1000.
  for (const double ntsc : {23.976, 29.97, 47.952, 59.94, 119.88}) {
    if (std::fabs(fps - ntsc) < 0.001) {
      out = {std::llround(ntsc * 1.001) * 1000, 1001};
      return true;
    }
  }
  // Other decimals keep three places and are not reduced: 12.5 becomes 12500/1000.
  out = {std::llround(fps * 1000), 1000};
  return true;
}

// Builds the start of an error line, such as: project /p/show.json: comps[2] "Intro". It runs
// before the entry has been checked, so it tests the types itself and leaves the name out when
// there is none to show.
std::string describe(const std::filesystem::path& file, size_t index, const json& entry) {
  std::string where = "project " + file.string() + ": comps[" + std::to_string(index) + "]";
  if (entry.is_object() && entry.contains("name") && entry["name"].is_string()) {
    where += " \"" + entry["name"].get<std::string>() + "\"";
  }
  return where;
}

// On false `error` is set and `out` may be half filled; parseProject() then drops it.
bool parseComp(const json& entry, const std::filesystem::path& projectFile, size_t index,
               CompDef& out, std::string& error) {
  const std::string where = describe(projectFile, index, entry);
  auto broken = [&](const std::string& rule) {
    error = where + ": " + rule;
    return false;
  };
  if (!entry.is_object()) return broken("must be an object");
  CompInfo& info = out.info;

  const auto name = entry.find("name");
  if (name == entry.end() || !name->is_string() || name->get<std::string>().empty()) {
    return broken("\"name\" must be a non-empty string");
  }
  info.name = name->get<std::string>();
  // JSON can carry a zero byte in a string as an escape, so the parser alone does not rule it out.
  if (info.name.find('\0') != std::string::npos) return broken("\"name\" holds a zero byte");

  const std::pair<const char*, int32_t*> sides[] = {{"width", &info.width},
                                                    {"height", &info.height}};
  for (const auto& [key, field] : sides) {
    const auto value = entry.find(key);
    // The order of the tests matters: the value is read as an integer only once it is known to be
    // there and to be one.
    if (value == entry.end() || !value->is_number_integer() || value->get<int64_t>() < 1 ||
        value->get<int64_t>() > kMaxSide) {
      return broken(std::string("\"") + key + "\" must be an integer from 1 to " +
                    std::to_string(kMaxSide));
    }
    *field = static_cast<int32_t>(value->get<int64_t>());
  }

  // 24000/1001 passes, being at least 1001 and at most 1001000. A numerator below the denominator
  // is a rate under 1 fps and is refused.
  Rational rate;
  const auto rateValue = entry.find("frameRate");
  // Both terms within 32 bits before the product, which would overflow for a huge "N/D".
  if (rateValue == entry.end() || !parseRate(*rateValue, rate) || rate.num > UINT32_MAX ||
      rate.den > UINT32_MAX || rate.num < rate.den || rate.num > int64_t{1000} * rate.den) {
    return broken("\"frameRate\" must be a number or \"N/D\" from 1 to 1000 fps");
  }
  info.frameRateNum = static_cast<uint32_t>(rate.num);
  info.frameRateDen = static_cast<uint32_t>(rate.den);

  // "frames" wins when both are given, and "duration" is then not even checked.
  const auto frames = entry.find("frames");
  const auto duration = entry.find("duration");
  if (frames != entry.end()) {
    if (!frames->is_number_integer() || frames->get<int64_t>() < 1) {
      return broken("\"frames\" must be a positive integer");
    }
    info.frameCount = frames->get<int64_t>();
  } else if (duration != entry.end()) {
    double seconds = 0;
    Rational ratio;
    if (duration->is_number()) {
      seconds = duration->get<double>();
    } else if (duration->is_string() && parseRatio(duration->get<std::string>(), ratio)) {
      seconds = static_cast<double>(ratio.num) / static_cast<double>(ratio.den);
    } else {
      return broken("\"duration\" must be seconds as a number or \"N/D\"");
    }
    // Together with the 1000 fps limit this keeps the count at 86,400,000 frames or fewer.
    if (!std::isfinite(seconds) || seconds <= 0 || seconds > 86400.0) {
      return broken("\"duration\" must be more than 0 and at most 86400 seconds");
    }
    info.frameCount = framesIn(seconds, info.frameRateNum, info.frameRateDen);
  } else {
    return broken("needs \"duration\" (seconds) or \"frames\"");
  }

  info.content = CompContent::Pattern;
  const auto content = entry.find("content");
  if (content != entry.end()) {
    if (!content->is_object()) return broken("\"content\" must be an object");
    const auto typeValue = content->find("type");
    if (typeValue != content->end() && !typeValue->is_string()) {
      return broken("\"content\" type must be \"pattern\", \"movie\" or \"image\", not " +
                    typeValue->dump());
    }
    const std::string type =
        typeValue != content->end() ? typeValue->get<std::string>() : std::string("pattern");
    if (type == "movie" || type == "image") {
      info.content = type == "movie" ? CompContent::Movie : CompContent::Image;
      const auto path = content->find("path");
      if (path == content->end() || !path->is_string() || path->get<std::string>().empty()) {
        return broken("\"content\" of type " + type + " needs a \"path\"");
      }
      std::filesystem::path media(path->get<std::string>());
      // A relative path counts from the project's folder, not from the working directory. For
      // /p/show.json, "../m/a.mov" becomes /m/a.mov; the dots are resolved as text, without
      // following links.
      if (media.is_relative()) media = projectFile.parent_path() / media;
      media = media.lexically_normal();
      std::error_code ec;
      // The overload with an error code does not throw, so a folder that cannot be read is
      // reported like a missing file.
      if (!std::filesystem::is_regular_file(media, ec)) {
        return broken("media file " + media.string() + " is missing or not a file");
      }
      info.mediaPath = media.string();
    } else if (type != "pattern") {
      return broken("\"content\" type must be \"pattern\", \"movie\" or \"image\", not \"" + type +
                    "\"");
    }
  }
  // The compact dump has sorted keys and no layout, so entries that differ only in spacing or key
  // order give the same text.
  out.entry = entry.dump();
  return true;
}

}  // namespace

// 10 s at 30000/1001 is 299.7 frames and gives 300. A positive time too short to round to a frame
// still gives 1, so a comp is not left empty.
int64_t framesIn(double seconds, uint32_t num, uint32_t den) {
  const double frames = seconds * num / den;
  const auto rounded = static_cast<int64_t>(std::llround(frames));
  return rounded < 1 ? 1 : rounded;
}

// An empty "comps" array is valid and gives an empty list. Two entries with the same name are
// accepted here as well.
bool parseProject(std::string_view text, const std::filesystem::path& projectFile,
                  std::vector<CompDef>& comps, std::string* error) {
  std::string reason;
  const auto fail = [&](std::string why) {
    if (error != nullptr) *error = std::move(why);
    return false;
  };
  json document;
  try {
    document = json::parse(text);
  } catch (const json::exception& e) {
    return fail("project " + projectFile.string() + ": not valid JSON (" + e.what() + ")");
  }
  if (!document.is_object()) return fail("project " + projectFile.string() + ": must be an object");
  const auto list = document.find("comps");
  if (list == document.end() || !list->is_array()) {
    return fail("project " + projectFile.string() + ": needs a \"comps\" array");
  }
  // Collected on the side, so that an error in a later entry leaves the caller's `comps` as they
  // were.
  std::vector<CompDef> parsed;
  parsed.reserve(list->size());
  for (size_t i = 0; i < list->size(); ++i) {
    CompDef def;
    if (!parseComp((*list)[i], projectFile, i, def, reason)) return fail(reason);
    parsed.push_back(std::move(def));
  }
  comps = std::move(parsed);
  return true;
}

bool loadProjectFile(const std::filesystem::path& projectFile, std::vector<CompDef>& comps,
                     std::string* error) {
  // An empty file opens without trouble and is then refused by parseProject() as invalid JSON.
  std::ifstream in(projectFile, std::ios::binary);
  if (!in) {
    if (error != nullptr) *error = "project " + projectFile.string() + ": cannot be read";
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return parseProject(text.str(), projectFile, comps, error);
}

}  // namespace aeside
