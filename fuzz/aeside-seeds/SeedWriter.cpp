// Writes the seed corpora of the stand-in's fuzz targets: valid requests of each op and the edge
// rows of each decoder, made with the link's own builders (framing::requestHeader,
// Tarvel::sourceAddress, Tarvel::encodeAuthoring), so that they follow the wire when it changes.
//
//   build/fuzz/bin/aeside_fuzz_seeds fuzz     # rewrites fuzz/aeside-*/corpus/
#include <tarvel/aeside/LinkFraming.h>
#include <tarvel/link/TarvelFrameClient.h>
#include <tarvel/wire/LinkWire.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace {

using aeside::framing::requestHeader;

// Builds small hand-made inputs in memory and writes each one to a file of its own, in the corpus
// folder of the target that reads it. requestSeeds makes whole requests, header then payload;
// compAddressSeeds makes a flag byte followed by an address; authoringSeeds makes bare authoring
// payloads. The edge entries are mostly well-formed bytes with something altered, added or cut
// off. main passes the three sets in turn to writeCorpus, which empties a folder before filling
// it.
struct Seed {
  // Also the file name in the corpus folder, so it must be unique within its set: a second seed of
  // the same name would overwrite the first and still be counted.
  std::string name;
  std::string bytes;
};

// Copies the header's memory as it lies, so byte order and any padding are those of the machine
// that runs this.
std::string bytesOf(const LinkRequestHeader& header) {
  return std::string(reinterpret_cast<const char*>(&header), sizeof header);
}

// Takes the header as given and leaves payloadLength alone, which lets a seed announce another
// length than it carries: edge-cut-short says 10 and is followed by the 4 bytes of "Main".
std::string request(LinkRequestHeader header, std::string_view payload) {
  return bytesOf(header) + std::string(payload);
}

std::string request(LinkOp op, std::string_view payload) {
  return request(requestHeader(op, payload.size()), payload);
}

// The time is timeValue / timeScale seconds and the rate is 24000/1001, so 12012 / 24000 falls on
// frame 12 and 1001 / 24000 on frame 1.
std::string frameRequest(std::string_view address, bool inProject, int64_t timeValue,
                         int32_t timeScale) {
  LinkRequestHeader header =
      requestHeader(inProject ? LinkOp::FrameInProject : LinkOp::Frame, address.size());
  header.timeValue = timeValue;
  header.timeScale = timeScale;
  header.rateNumerator = 24000;
  header.rateDenominator = 1001;
  return request(header, address);
}

Tarvel::AuthoringSpec sentClip() {
  Tarvel::AuthoringSpec spec;
  std::memcpy(spec.wire.operationId, "0123456789abcdef0123456789abcdef", 32);
  spec.wire.width = 1920;
  spec.wire.height = 1080;
  spec.wire.frameRateNum = 24000;
  spec.wire.frameRateDen = 1001;
  // 1001/240 seconds at 24000/1001 frames per second is exactly 100 frames.
  spec.wire.durationValue = 1001;
  spec.wire.durationScale = 240;
  spec.compName = "FCP Send 2026-12-18 19.30.48";
  spec.projectPath = "/Users/editor/Projects/Spot.aep";
  spec.sourcePath = "/Users/editor/Projects/Tarvel Media/FCP Send 2026-12-18 19.30.48.mov";
  return spec;
}

std::vector<Seed> requestSeeds() {
  const std::string main = Tarvel::sourceAddress("Main", {});
  const std::string inProject = Tarvel::sourceAddress("Main", "/Users/editor/Spot.aep");
  const std::string authoring = Tarvel::encodeAuthoring(sentClip());
  LinkRequestHeader create = requestHeader(LinkOp::CreateCompFromFile, authoring.size());
  create.session = 4503599627370495;

  LinkRequestHeader wrongMagic = requestHeader(LinkOp::ListComps, 0);
  std::memcpy(wrongMagic.magic, "XXXX", 4);
  LinkRequestHeader wrongVersion = requestHeader(LinkOp::ListComps, 0);
  wrongVersion.version = kLinkVersion + 1;
  LinkRequestHeader tooLong = requestHeader(LinkOp::Revision, 0);
  tooLong.payloadLength = aeside::framing::kMaxRequestPayload + 1;
  // The length matches the payload that follows, so the op number is the one thing wrong here.
  LinkRequestHeader unknownOp = requestHeader(LinkOp::ListComps, main.size());
  unknownOp.op = 9;
  return {
      {"list-comps", request(LinkOp::ListComps, {})},
      {"revision", request(LinkOp::Revision, main)},
      {"revision-in-project", request(LinkOp::RevisionInProject, inProject)},
      {"frame", frameRequest(main, false, 12012, 24000)},
      {"frame-in-project", frameRequest(inProject, true, 1001, 24000)},
      {"create-comp", request(create, authoring)},
      {"edge-wrong-magic", bytesOf(wrongMagic)},
      {"edge-wrong-version", bytesOf(wrongVersion)},
      {"edge-payload-over-limit", bytesOf(tooLong)},
      {"edge-unknown-op", request(unknownOp, main)},
      {"edge-cut-short", request(requestHeader(LinkOp::Revision, 10), "Main")},
      {"edge-header-cut-short", bytesOf(requestHeader(LinkOp::ListComps, 0)).substr(0, 63)},
      {"edge-frame-time-scale-0", frameRequest(main, false, 1, 0)},
      {"edge-frame-negative-time", frameRequest(main, false, -1, 24)},
      {"edge-frame-largest-time",
       frameRequest(main, false, std::numeric_limits<int64_t>::max(), 1)},
      {"edge-revision-empty-name", request(LinkOp::Revision, {})},
  };
}

// Zero bytes are built as std::string(1, '\0'), since a string made from the literal "\0" would be
// empty and the seed would lose its flag byte or its separator.
std::vector<Seed> compAddressSeeds() {
  // The first byte says whether the op carries a project path.
  const std::string plain(1, '\0');
  const std::string withProject(1, '\1');
  return {
      {"name", plain + Tarvel::sourceAddress("Main", {})},
      {"name-and-project", withProject + Tarvel::sourceAddress("Main", "/Users/editor/Spot.aep")},
      {"edge-name-of-127-bytes", plain + std::string(127, 'n')},
      {"edge-empty", plain},
      {"edge-empty-project", withProject + "Main" + std::string(1, '\0')},
      {"edge-no-name", withProject + std::string(1, '\0') + "/p.aep"},
      {"edge-zero-byte-without-project-op", plain + Tarvel::sourceAddress("Main", "/p.aep")},
      {"edge-project-op-without-project", withProject + "Main"},
      {"edge-two-zero-bytes", withProject + Tarvel::sourceAddress("Main", "/p.aep") + '\0' + "x"},
  };
}

std::vector<Seed> authoringSeeds() {
  const Tarvel::AuthoringSpec sent = sentClip();
  Tarvel::AuthoringSpec levels = sent;
  levels.hasLevels = true;
  levels.levels = {0.0625, 0.9375, 0.0, 1.0};
  Tarvel::AuthoringSpec longest = sent;
  longest.compName = std::string(127, 'c');
  longest.projectPath = "/" + std::string(4095, 'p');
  longest.sourcePath = "/" + std::string(4095, 's');
  Tarvel::AuthoringSpec bounds = sent;
  bounds.wire.width = 8192;
  bounds.wire.height = 1;
  bounds.wire.frameRateNum = 120;
  bounds.wire.frameRateDen = 1;
  bounds.wire.durationValue = 1;
  bounds.wire.durationScale = 120;
  bounds.wire.startValue = 21600;
  Tarvel::AuthoringSpec upperCase = sent;
  // The last of the 32 characters, until now a lower-case f; the other 31 stay as sentClip set
  // them.
  upperCase.wire.operationId[31] = 'F';
  Tarvel::AuthoringSpec tooWide = sent;
  tooWide.wire.width = 8193;
  // The strings in the encoding are parted by zero bytes, with none at the end. Adding a zero and
  // "x" therefore makes a fourth string, and cutting at the last zero drops the third together
  // with its separator.
  const std::string good = Tarvel::encodeAuthoring(sent);
  return {
      {"sent-clip", good},
      {"with-levels", Tarvel::encodeAuthoring(levels)},
      {"edge-longest-strings", Tarvel::encodeAuthoring(longest)},
      {"edge-bounds", Tarvel::encodeAuthoring(bounds)},
      {"edge-upper-case-operation-id", Tarvel::encodeAuthoring(upperCase)},
      {"edge-width-8193", Tarvel::encodeAuthoring(tooWide)},
      {"edge-fixed-part-cut-short", good.substr(0, 71)},
      {"edge-a-fourth-string", good + std::string(1, '\0') + "x"},
      {"edge-two-strings", good.substr(0, good.rfind('\0'))},
  };
}

bool writeCorpus(const std::filesystem::path& folder, const std::vector<Seed>& seeds) {
  std::error_code ec;
  // Clears out earlier seeds, so that a renamed or dropped one does not stay behind; anything else
  // kept in the folder goes too. A folder that does not exist yet is no error.
  std::filesystem::remove_all(folder, ec);
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    std::fprintf(stderr, "aeside_fuzz_seeds: cannot make %s: %s\n", folder.c_str(),
                 ec.message().c_str());
    return false;
  }
  for (const Seed& seed : seeds) {
    std::ofstream out(folder / seed.name, std::ios::binary | std::ios::trunc);
    out.write(seed.bytes.data(), static_cast<std::streamsize>(seed.bytes.size()));
    // A failed open ends up here too, since write does nothing on a stream already in a failed
    // state.
    if (!out) {
      std::fprintf(stderr, "aeside_fuzz_seeds: cannot write %s\n", (folder / seed.name).c_str());
      return false;
    }
  }
  std::printf("%s: %zu seeds\n", folder.c_str(), seeds.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: aeside_fuzz_seeds FUZZ-FOLDER\n");
    return 2;
  }
  const std::filesystem::path fuzz = argv[1];
  // The && stops at the first failure and leaves the later folders as they were.
  const bool ok = writeCorpus(fuzz / "aeside-request" / "corpus", requestSeeds()) &&
                  writeCorpus(fuzz / "aeside-compaddress" / "corpus", compAddressSeeds()) &&
                  writeCorpus(fuzz / "aeside-authoring" / "corpus", authoringSeeds());
  return ok ? 0 : 1;
}
