// tarvel-link: the four link operations from a shell, for people diagnosing the link and for
// scripts. Its output is a contract (see usage()); failures print one line
// "tarvel-link: REASON" on standard error, exit 1, and 2 for a usage error.
#include <tarvel/imageio/ImageFiles.h>
#include <tarvel/link/TarvelFrameClient.h>
#include <tarvel/link/TarvelLinkBlock.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

const char* const kUsage =
    "usage: tarvel-link comps\n"
    "       tarvel-link revision COMP [--project PATH]\n"
    "       tarvel-link frame COMP [--project PATH] --time VALUE/SCALE [--rate NUM/DEN]\n"
    "                         [--out FILE.raw|FILE.png|FILE.exr]\n"
    "       tarvel-link create --name COMP --project PATH --source MOVIE --session N\n"
    "                          --operation-id HEX32 --size WxH --rate NUM/DEN\n"
    "                          --duration VALUE/SCALE\n"
    "\n"
    "Talks to After Effects over the link socket ($TARVEL_SOCKET, else\n"
    "$HOME/Library/Application Support/Corvinth/tarvel.sock).\n"
    "\n"
    "  comps      prints the comp-list JSON exactly as received\n"
    "  revision   prints session=S revision=R\n"
    "  frame      prints WxH status=0 ELAPSED ms; --out writes the frame: .raw the pixel bytes\n"
    "             as received, .png an 8-bit preview, .exr a float OpenEXR image\n"
    "  create     prints status=0 and the reply text, if any\n"
    "\n"
    "example:\n"
    "  tarvel-link frame Main --time 12/24 --rate 24/1 --out main-12.png\n";

// Thrown from anywhere in argument handling and caught in main, which prints the message with the
// usage text and exits with 2.
struct UsageError {
  std::string message;
};

// Being [[noreturn]], it lets callers go on as if the checked condition held, with no return of
// their own.
[[noreturn]] void usageError(const std::string& message) { throw UsageError{message}; }

// Returns the exit code so that a command can report and leave in one statement.
int failWith(const std::string& reason) {
  std::fprintf(stderr, "tarvel-link: %s\n", reason.c_str());
  return kExitFailure;
}

// Accepts the whole text or nothing. from_chars skips no leading space and takes no plus sign, and
// it refuses a minus for unsigned types.
template <typename T>
T parseNumber(std::string_view text, std::string_view what) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Three ways to fail: no digits or a value too large for T (ec), or text left over. "24fps"
  // parses 24 but stops at the "f", so it is refused.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    usageError(std::string(what) + " is not a number: '" + std::string(text) + "'");
  }
  return value;
}

// "A/B" or "AxB" split at `separator` into two numbers.
template <typename A, typename B>
std::pair<A, B> parsePair(std::string_view text, char separator, std::string_view what) {
  // Splits at the first separator only. "1/2/3" gives "1" and "2/3", and the second part then
  // fails as a number.
  const size_t at = text.find(separator);
  if (at == std::string_view::npos) {
    usageError(std::string(what) + " must look like A" + separator + "B: '" + std::string(text) +
               "'");
  }
  return {parseNumber<A>(text.substr(0, at), what), parseNumber<B>(text.substr(at + 1), what)};
}

// Positional arguments and --name value options; every option takes one value.
struct Arguments {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;

  // Parses everything in one pass, with `first` pointing past the program and command names.
  // Options and positional arguments may be mixed in any order.
  Arguments(int argc, char** argv, int first, const std::vector<std::string>& allowed) {
    for (int i = first; i < argc; ++i) {
      std::string_view arg = argv[i];
      if (arg.starts_with("--")) {
        const std::string name(arg.substr(2));
        bool known = false;
        for (const auto& a : allowed) known = known || a == name;
        if (!known) usageError("unknown option --" + name);
        // The next argument is taken as the value whatever it looks like, so "--time -7/24" works
        // although the value starts with a dash.
        if (i + 1 >= argc) usageError("--" + name + " needs a value");
        // emplace leaves an existing entry alone and reports false, which is how a repeated option
        // is noticed. ++i steps over the value, so it is not read again as an argument.
        if (!options.emplace(name, argv[++i]).second) usageError("--" + name + " given twice");
      } else {
        positional.emplace_back(arg);
      }
    }
  }

  // Absent gives nullopt; an option given with an empty value still counts as present.
  std::optional<std::string> option(const std::string& name) const {
    auto it = options.find(name);
    if (it == options.end()) return std::nullopt;
    return it->second;
  }
  std::string required(const std::string& name) const {
    auto value = option(name);
    if (!value) usageError("--" + name + " is required");
    return *value;
  }
  // Refuses too few as well as too many, so a command may index positional up to `count`
  // afterwards.
  void expectPositional(size_t count, const char* what) const {
    if (positional.size() != count) usageError(what);
  }
};

int runComps(const Arguments& args) {
  args.expectPositional(0, "comps takes no arguments");
  char error[256];
  size_t length = 0;
  // The length comes back separately because the document is written by count and not up to its
  // first zero byte.
  TarvelLinkBlock<char> json(Tarvel::listCompsJSON(&length, error, sizeof error));
  if (!json) return failWith(error);
  // All of it, zero bytes included: the document exactly as received.
  if (std::fwrite(json.get(), 1, length, stdout) != length || std::fflush(stdout) != 0) {
    // fwrite may only fill the buffer, so a write error can first appear at the flush. Both are
    // checked before the command reports success.
    return failWith(std::string("cannot write the comp list: ") + std::strerror(errno));
  }
  return 0;
}

int runRevision(const Arguments& args) {
  args.expectPositional(1, "revision takes one COMP");
  const std::string project = args.option("project").value_or("");
  uint64_t session = 0, revision = 0;
  char error[256];
  const LinkStatus status = TarvelFetchRevision(args.positional[0].c_str(), project.c_str(),
                                                &session, &revision, error, sizeof error);
  if (status != 0) return failWith(std::string(error) + " (status " + std::to_string(status) + ")");
  // uint64_t may be unsigned long on some platforms, while %llu needs unsigned long long; hence
  // the casts.
  std::printf("session=%llu revision=%llu\n", static_cast<unsigned long long>(session),
              static_cast<unsigned long long>(revision));
  return 0;
}

// Chooses the format by the path's ending, and anything but .png or .exr is written raw. runFrame
// has limited the endings before it gets here.
bool writeFrame(const std::string& path, const float* pixels, int width, int height,
                std::string& error) {
  // 16 bytes a pixel: four floats. The factors are widened first, since a 16384x16384 frame takes
  // 4294967296 bytes, too many for a 32-bit int.
  const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 16;
  if (path.ends_with(".png"))
    return ImageFiles::writePngPreview(path, pixels, width, height, &error);
  if (path.ends_with(".exr")) return ImageFiles::writeExr(path, pixels, width, height, &error);
  // Closes the file on each way out of the function.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wb"),
                                                       &std::fclose);
  if (!file) {
    error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  // Flushed by hand because the closing deleter drops the result of fclose, and a late write error
  // would go unseen.
  if (std::fwrite(pixels, 1, bytes, file.get()) != bytes || std::fflush(file.get()) != 0) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

int runFrame(const Arguments& args) {
  args.expectPositional(1, "frame takes one COMP");
  const std::string project = args.option("project").value_or("");
  // The time value is signed 64-bit, so times before zero can be asked for. "12/24" gives value 12
  // and scale 24.
  const auto [timeValue, timeScale] =
      parsePair<int64_t, int32_t>(args.required("time"), '/', "--time");
  // Without --rate both stay 0 and are passed on like that.
  uint32_t rateNum = 0, rateDen = 0;
  if (auto rate = args.option("rate"))
    std::tie(rateNum, rateDen) = parsePair<uint32_t, uint32_t>(*rate, '/', "--rate");
  const auto out = args.option("out");
  // Checked before the fetch, so a mistyped ending is reported without asking for a frame.
  if (out && !out->ends_with(".raw") && !out->ends_with(".png") && !out->ends_with(".exr")) {
    usageError("--out must end in .raw, .png or .exr");
  }

  FrameFetchInfo info;
  char error[256];
  TarvelLinkBlock<float> pixels(TarvelFetchFrame(args.positional[0].c_str(), project.c_str(),
                                                 timeValue, timeScale, rateNum, rateDen, &info,
                                                 error, sizeof error));
  if (!pixels) return failWith(error);
  // info is read only from here on, after the null check, because the frame's size comes from the
  // fetch and not from the arguments.
  if (out) {
    std::string writeError;
    if (!writeFrame(*out, pixels.get(), info.width, info.height, writeError)) {
      return failWith(writeError);
    }
  }
  // Printed last, so with --out this line appears only once writeFrame has succeeded.
  std::printf("%dx%d status=%d %.3f ms\n", info.width, info.height, info.status, info.elapsedMs);
  return 0;
}

// Every option is required, and all are parsed before the call, so a usage error sends nothing
// over the link.
int runCreate(const Arguments& args) {
  args.expectPositional(0, "create takes options only");
  const std::string name = args.required("name");
  const std::string project = args.required("project");
  const std::string source = args.required("source");
  const auto session = parseNumber<uint64_t>(args.required("session"), "--session");
  const std::string operationId = args.required("operation-id");
  // The ID is handed on as a bare pointer without a length, so its size has to be settled here.
  if (operationId.size() != 32) usageError("--operation-id needs exactly 32 hex digits");
  const auto [width, height] = parsePair<int32_t, int32_t>(args.required("size"), 'x', "--size");
  const auto [rateNum, rateDen] = parsePair<int32_t, int32_t>(args.required("rate"), '/', "--rate");
  const auto [durationValue, durationScale] =
      parsePair<int32_t, int32_t>(args.required("duration"), '/', "--duration");

  char* replyText = nullptr;
  char error[256];
  const LinkStatus status = TarvelCreateCompFromFile(
      name.c_str(), project.c_str(), source.c_str(), session, operationId.data(), width, height,
      rateNum, rateDen, durationValue, durationScale, &replyText, error, sizeof error);
  // Takes hold of the text before the status is looked at, because a reply can come with a failure
  // too and is printed in both cases.
  TarvelLinkBlock<char> reply(replyText);
  if (status == 0) std::printf("status=0\n");
  if (reply) std::printf("%s\n", reply.get());
  // Pushes the reply out before failWith writes to standard error, so the two keep their order
  // when both go to one place.
  std::fflush(stdout);
  if (status != 0) return failWith(std::string(error) + " (status " + std::to_string(status) + ")");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // No command is a usage error on standard error with exit 2, while asking for help prints the
  // same text on standard output with exit 0.
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  const std::string_view command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // Both the parsing and the command run inside the try, so a usage error raised late, such as a
  // malformed --rate, is handled like an unknown option.
  try {
    // Each command names the options it knows. With the empty list here, any "--" argument is
    // refused.
    if (command == "comps") return runComps(Arguments(argc, argv, 2, {}));
    if (command == "revision") return runRevision(Arguments(argc, argv, 2, {"project"}));
    if (command == "frame") {
      return runFrame(Arguments(argc, argv, 2, {"project", "time", "rate", "out"}));
    }
    if (command == "create") {
      return runCreate(Arguments(
          argc, argv, 2,
          {"name", "project", "source", "session", "operation-id", "size", "rate", "duration"}));
    }
    usageError("unknown command '" + std::string(command) + "'");
  } catch (const UsageError& e) {
    std::fprintf(stderr, "tarvel-link: %s\n%s", e.message.c_str(), kUsage);
    return kExitUsage;
  }
}
