// Writes the seed corpora of the host↔service decoder targets: messages as each side receives
// them from the other (the Hellos, log lines, calls of many ops, tiles with their fds, answers,
// a nested call), made with the wire's own encoder, so that they follow the wire when it changes.
// Each file is the fd count that came with the packet, one byte, then the packet.
//
//   build/fuzz/bin/fxwire_fuzz_seeds fuzz     # rewrites fuzz/fxwire-*-decoder/corpus/
#include <tarvel/fxplug/FxError.h>
#include <tarvel/fxwire/FxWireCodec.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace {

// Encodes a hand-written set of messages for each side of the link and saves each one to its own
// file, once the decoder of the receiving side has accepted it. serviceSeeds and hostSeeds list
// the messages through call, reply and message, which fill in a header and run fxWireEncode;
// writeCorpus decodes the result and writes it out. An encoder refusal travels on as a seed
// without bytes, which makes writeCorpus stop. The two sets belong together: the replies in
// hostSeeds carry the ids and ops of calls in serviceSeeds.
struct Seed {
  // Becomes the file name, so two seeds of one set must not share it: the later one would replace
  // the earlier.
  std::string name;
  // Starts with the fd count even when that is 0, so a seed that was built has at least one byte.
  // The fds themselves are not stored, just their number.
  std::vector<uint8_t> bytes;
};

// The first argument of each call in both sets; fps-denominator and start-action pass it a second
// time. The uint64_t type matters, as it decides what type add receives.
constexpr uint64_t kInstance = 0x00007f3a5c001230;

// A valid time of value / scale seconds in epoch 0: at(48, 24) is 2 seconds, and at(1001, 24000)
// is the length of one frame at 24000/1001 frames per second.
CMTime at(int64_t value, int32_t scale) { return {value, scale, kCMTimeFlags_Valid, 0}; }

// The image is 1920 x 1080 whatever the tile's bounds are. The slot has to fit the fd count given
// to call: tiles sent without fds use -1, the others are numbered from 0 and stay below the count,
// as slots 0 and 1 do in render-two-surfaces with its 2 fds.
FxWireTile tile(int32_t slot, FxRect bounds) {
  FxWireTile t;
  t.imageBounds = {0, 0, 1920, 1080};
  t.tileBounds = bounds;
  t.deviceRegistryID = 0x100000a2f;
  // 48 frames of 1001/24000 seconds each, which is 48048/24000 or 2.002 seconds.
  t.mediaTime = at(1001 * 48, 24000);
  t.origin = kFxImageOrigin_BottomLeft;
  t.surfaceSlot = slot;
  return t;
}

// The bytes of one message with `fds` fds; the seed is empty when the encoder refuses it.
Seed message(std::string name, FxWireKind kind, FxWireOp op, uint64_t callID,
             const FxWireArgs& args, uint8_t fds = 0, uint64_t parentID = 0) {
  FxWireHeader header;
  header.kind = kind;
  header.op = op;
  header.callID = callID;
  // Stays 0 unless the message is a call made while another call is being answered. The two nested
  // seeds set it: parameter-changed-nested is call 16 inside call 41, and get-float-nested is call
  // 20 inside call 7.
  header.parentID = parentID;
  // Calls go out on lane 3; a Hello, a log line or a reply stays on lane 0.
  header.lane = kind == FxWireKind::Call ? 3 : 0;
  // The inner braces make a vector of one element with the value fds. Parentheses would make a
  // vector of fds zero bytes instead, and the count would be lost.
  Seed seed{std::move(name), {fds}};
  std::vector<uint8_t> packet;
  std::string reason;
  // The encoder is told the same fd count that the seed's first byte records, so the packet and
  // that byte agree when the decoder is given both.
  if (!fxWireEncode(header, args, fds, &packet, &reason)) {
    // The name has been moved into the seed by now, so it must be read from there.
    std::fprintf(stderr, "fxwire_fuzz_seeds: %s: %s\n", seed.name.c_str(), reason.c_str());
    // Having no bytes at all is the mark of a refusal. It cannot be mistaken for a short message,
    // because a good seed holds at least its fd count.
    return {};
  }
  seed.bytes.insert(seed.bytes.end(), packet.begin(), packet.end());
  return seed;
}

// A call with no parent. Leave fds at 0 unless the arguments hold tiles with slots of 0 or more,
// and then pass the number of fds those slots need.
Seed call(std::string name, FxWireOp op, uint64_t id, const FxWireArgs& args, uint8_t fds = 0) {
  return message(std::move(name), FxWireKind::Call, op, id, args, fds);
}

// The id and op are those of the call being answered, not new ones: destination-rect-answer in
// hostSeeds has id 7, like destination-image-rect in serviceSeeds. No reply here carries fds.
Seed reply(std::string name, FxWireOp op, uint64_t id, const FxWireArgs& args) {
  return message(std::move(name), FxWireKind::Reply, op, id, args);
}

// An empty error that still has its type, which a bare std::nullopt would not give to add. A reply
// that can fail ends with an error slot, so a success has to send this rather than leave the
// argument out.
const std::optional<FxError> kNoError;

// The filled counterpart of kNoError. In render-failed it follows a false result, so that the
// reply has both the failed flag and the reason.
std::optional<FxError> renderFailed() {
  return FxError{std::string(FxPlugErrorDomain), kFxError_RenderFailed,
                 "After Effects is busy: the frame could not be fetched"};
}

FxWireBytes renderState() {
  // The space after \x03 is needed: a hex escape runs on as long as hex digits follow, so with the
  // c of "comp" right behind it the compiler would read \x03c. The literal must also stay free of
  // zero bytes, since the std::string built from it would end at the first one.
  const std::string state = "bplist00\xd9\x01\x02\x03 comp Main project /Users/editor/Spot.aep";
  return std::vector<uint8_t>(state.begin(), state.end());
}

// The check mark puts a character outside ASCII on the wire: in UTF-8 "Main ✓" has 6 characters
// but takes 8 bytes, so a length counted in characters would come out wrong.
std::vector<std::string> compMenu() {
  return {"Main ✓", "Titles", "Lower Third 2", "Send clip to After Effects"};
}

// What the service receives from the host.
std::vector<Seed> serviceSeeds() {
  using O = FxWireOp;
  // Half the image's width and height, so these tiles cover a quarter of it and their bounds
  // differ from the image's. Slots count fds and not places in the list: in render-null-tiles the
  // first tile is absent, and the second still has slot 0 with 1 fd. The casts in the arguments
  // fix their types, as a bare 5 would be an int and not a uint32_t.
  const FxRect tileBounds{0, 0, 960, 540};
  return {
      message("hello", FxWireKind::Hello, O::None, 0, FxWireArgs{}.add(kFxWireVersion).add(false)),
      call("create-instance", O::CreateInstance, 1,
           FxWireArgs{}.add(kInstance).add(std::string("TarvelFCPPlugIn"))),
      call("properties", O::Properties, 2,
           FxWireArgs{}.add(kInstance).add(FxProperties{}).add(true)),
      call("properties-given", O::Properties, 17,
           FxWireArgs{}
               .add(kInstance)
               .add(FxProperties{{"HostVersion", std::string("11.0")},
                                 {"MaxTileSize", int64_t(4096)},
                                 {"Scale", 0.5},
                                 {"Tiled", true}})
               .add(false)),
      call("add-parameters", O::AddParameters, 3, FxWireArgs{}.add(kInstance).add(true)),
      call("parameter-changed", O::ParameterChanged, 4,
           FxWireArgs{}.add(kInstance).add(uint32_t(5)).add(at(48, 24)).add(true)),
      call("added-to-document", O::AddedToDocument, 5, FxWireArgs{}.add(kInstance)),
      call("plugin-state", O::PluginState, 6,
           FxWireArgs{}
               .add(kInstance)
               .add(FxWireBytes())
               .add(at(1001, 24000))
               .add(uint32_t(kFxQuality_HIGH))
               .add(true)),
      call("destination-image-rect", O::DestinationImageRect, 7,
           FxWireArgs{}
               .add(kInstance)
               .add(FxRect{0, 0, 1920, 1080})
               .add(FxWireTiles{tile(-1, {0, 0, 1920, 1080})})
               .add(FxWireTiles{tile(-1, {0, 0, 1920, 1080})})
               .add(renderState())
               .add(at(12, 24))
               .add(true)),
      call("source-tile-rect", O::SourceTileRect, 8,
           FxWireArgs{}
               .add(kInstance)
               .add(tileBounds)
               .add(uint32_t(0))
               .add(FxWireTiles{tile(-1, tileBounds)})
               .add(tileBounds)
               .add(FxWireTiles{tile(-1, tileBounds)})
               .add(renderState())
               .add(at(12, 24))
               .add(true)),
      call("render-two-surfaces", O::RenderDestinationImage, 9,
           FxWireArgs{}
               .add(kInstance)
               .add(FxWireTiles{tile(0, tileBounds)})
               .add(FxWireTiles{tile(1, tileBounds)})
               .add(renderState())
               .add(at(12, 24))
               .add(true),
           2),
      call("render-null-tiles", O::RenderDestinationImage, 10,
           FxWireArgs{}
               .add(kInstance)
               .add(FxWireTiles{std::nullopt, tile(0, tileBounds)})
               .add(FxWireTiles{})
               .add(FxWireBytes())
               .add(at(0, 1))
               .add(false),
           1),
      call("desired-analysis-range", O::DesiredAnalysisTimeRange, 11,
           FxWireArgs{}
               .add(kInstance)
               .add(CMTimeRange{at(0, 24), at(240, 24)})
               .add(CMTimeRange{at(24, 24), at(120, 24)})
               .add(true)),
      call("setup-analysis", O::SetupAnalysis, 12,
           FxWireArgs{}
               .add(kInstance)
               .add(CMTimeRange{at(0, 24000), at(240240, 24000)})
               .add(at(1001, 24000))
               .add(true)),
      call("analyze-frame", O::AnalyzeFrame, 13,
           FxWireArgs{}
               .add(kInstance)
               .add(FxWireTiles{tile(0, {0, 0, 1920, 1080})})
               .add(at(2002, 24000))
               .add(true),
           1),
      call("cleanup-analysis", O::CleanupAnalysis, 14, FxWireArgs{}.add(kInstance).add(true)),
      call("release-instance", O::ReleaseInstance, 15, FxWireArgs{}.add(kInstance)),
      message("parameter-changed-nested", FxWireKind::Call, O::ParameterChanged, 16,
              FxWireArgs{}.add(kInstance).add(uint32_t(2)).add(at(0, 1)).add(false), 0, 41),
      reply("api-for-protocol-answer", O::ApiForProtocol, 41, FxWireArgs{}.add(true)),
      reply("get-int-answer", O::GetIntValue, 42, FxWireArgs{}.add(true).add(int32_t(1001))),
      reply("get-float-answer", O::GetFloatValue, 43, FxWireArgs{}.add(true).add(0.75)),
      reply("get-string-answer", O::GetStringValue, 44,
            FxWireArgs{}.add(true).add(std::optional<std::string>("/Users/editor/Spot.aep"))),
      reply("get-string-absent", O::GetStringValue, 45,
            FxWireArgs{}.add(false).add(std::optional<std::string>())),
      reply("input-time-answer", O::InputTime, 46, FxWireArgs{}.add(at(1001, 24000))),
      reply("fps-answer", O::FpsNumerator, 47, FxWireArgs{}.add(uint64_t(24000))),
      reply("color-primaries-answer", O::ColorPrimaries, 48,
            FxWireArgs{}.add(uint32_t(kFxColorPrimaries_Rec2020))),
      reply("set-popup-answer", O::SetPopupMenu, 49, FxWireArgs{}.add(kNoError)),
      reply("start-undo-answer", O::StartUndoGroup, 50, FxWireArgs{}.add(true)),
      reply("end-action-answer", O::EndAction, 51, FxWireArgs{}),
      reply("start-analysis-refused", O::StartForwardAnalysis, 52,
            FxWireArgs{}.add(false).add(std::optional<FxError>(
                FxError{std::string(FxPlugErrorDomain), kFxError_APIUnavailable, "no analysis"}))),
      reply("analysis-state-answer", O::AnalysisState, 53, FxWireArgs{}.add(uint64_t(2))),
  };
}

// What the host receives from the service.
std::vector<Seed> hostSeeds() {
  using O = FxWireOp;
  // A Hello differs by direction: the service sends its version and a list of plug-in names, while
  // the one in serviceSeeds has the version and a bool. That is why each set must be checked with
  // its own receiver. The calls here are numbered from 1 by the service, separately from the
  // host's calls, so the same id may stand for a call in one set and a reply in the other.
  return {
      message("hello", FxWireKind::Hello, O::None, 0,
              FxWireArgs{}.add(kFxWireVersion).add(std::vector<std::string>{"TarvelFCPPlugIn"})),
      message("log-line", FxWireKind::Log, O::None, 0,
              FxWireArgs{}.add(std::string("TARVELFCP watch: inst=0x7f3a5c001230 revision 12"))),
      call("api-for-protocol", O::ApiForProtocol, 1,
           FxWireArgs{}.add(kInstance).add(std::string("FxParameterRetrievalAPI_v6"))),
      call("add-float-slider", O::AddFloatSlider, 2,
           FxWireArgs{}
               .add(kInstance)
               .add(std::string("Brightness"))
               .add(uint32_t(1))
               .add(1001.0)
               .add(0.0)
               .add(99999.0)
               .add(0.0)
               .add(99999.0)
               .add(1.0)
               .add(uint32_t(0))),
      call("add-int-slider", O::AddIntSlider, 3,
           FxWireArgs{}
               .add(kInstance)
               .add(std::string("Generation"))
               .add(uint32_t(2))
               .add(int32_t(1))
               .add(int32_t(1))
               .add(int32_t(999983))
               .add(int32_t(1))
               .add(int32_t(999983))
               .add(int32_t(1))
               .add(uint32_t(0))),
      call("add-string-parameter", O::AddStringParameter, 4,
           FxWireArgs{}
               .add(kInstance)
               .add(std::string("AE Comp"))
               .add(uint32_t(3))
               .add(std::string())
               .add(uint32_t(0))),
      call("add-popup-menu", O::AddPopupMenu, 5,
           FxWireArgs{}
               .add(kInstance)
               .add(std::string("Comp"))
               .add(uint32_t(5))
               .add(int32_t(0))
               .add(compMenu())
               .add(uint32_t(0))),
      call("get-int", O::GetIntValue, 6,
           FxWireArgs{}.add(kInstance).add(int32_t(0)).add(uint32_t(2)).add(at(0, 1))),
      call("get-string", O::GetStringValue, 7,
           FxWireArgs{}.add(kInstance).add(std::optional<std::string>("")).add(uint32_t(3))),
      call("set-float", O::SetFloatValue, 8,
           FxWireArgs{}.add(kInstance).add(1002.0).add(uint32_t(1)).add(at(0, 1))),
      call("set-string", O::SetStringValue, 9,
           FxWireArgs{}.add(kInstance).add(std::string("Main ✓")).add(uint32_t(3))),
      call("timeline-time", O::TimelineTime, 10,
           FxWireArgs{}.add(kInstance).add(at(48, 24)).add(at(0, 1))),
      call("frame-duration", O::FrameDuration, 11, FxWireArgs{}.add(kInstance).add(at(0, 1))),
      call("fps-denominator", O::FpsDenominator, 12, FxWireArgs{}.add(kInstance).add(kInstance)),
      call("color-primaries", O::ColorPrimaries, 13, FxWireArgs{}.add(kInstance)),
      call("set-popup-menu", O::SetPopupMenu, 14,
           FxWireArgs{}.add(kInstance).add(uint32_t(5)).add(compMenu()).add(int32_t(0))),
      call("start-undo-group", O::StartUndoGroup, 15,
           FxWireArgs{}.add(kInstance).add(std::string("Tarvel Refresh"))),
      call("end-undo-group", O::EndUndoGroup, 16, FxWireArgs{}.add(kInstance)),
      call("start-action", O::StartAction, 17, FxWireArgs{}.add(kInstance).add(kInstance)),
      call("current-time", O::CurrentTime, 18, FxWireArgs{}.add(kInstance)),
      call("start-forward-analysis", O::StartForwardAnalysis, 19,
           FxWireArgs{}.add(kInstance).add(int32_t(0)).add(true)),
      message("get-float-nested", FxWireKind::Call, O::GetFloatValue, 20,
              FxWireArgs{}.add(kInstance).add(0.0).add(uint32_t(1)).add(at(0, 1)), 0, 7),
      reply("create-instance-answer", O::CreateInstance, 1, FxWireArgs{}.add(true)),
      reply("properties-answer", O::Properties, 2,
            FxWireArgs{}
                .add(true)
                .add(FxProperties{{"MayRemapTime", false},
                                  {"PixelTransformSupport", int64_t(1)},
                                  {"Version", std::string("4.0")}})
                .add(kNoError)),
      reply("plugin-state-answer", O::PluginState, 6,
            FxWireArgs{}.add(true).add(renderState()).add(kNoError)),
      reply("destination-rect-answer", O::DestinationImageRect, 7,
            FxWireArgs{}.add(true).add(FxRect{0, 0, 1920, 1080}).add(kNoError)),
      reply("render-failed", O::RenderDestinationImage, 9,
            FxWireArgs{}.add(false).add(renderFailed())),
      reply("desired-range-answer", O::DesiredAnalysisTimeRange, 11,
            FxWireArgs{}.add(true).add(CMTimeRange{at(0, 24), at(240, 24)}).add(kNoError)),
      reply("release-instance-answer", O::ReleaseInstance, 15, FxWireArgs{}),
  };
}

// Writes the seeds of one side, each checked to be a message that side takes.
bool writeCorpus(const std::filesystem::path& folder, const std::vector<Seed>& seeds,
                 FxWireSide receiver) {
  std::error_code ec;
  // Removes the whole old corpus, including files that did not come from this program. If the
  // folder then cannot be made, it shows when the first seed fails to open.
  std::filesystem::remove_all(folder, ec);
  std::filesystem::create_directories(folder, ec);
  for (const Seed& seed : seeds) {
    // The encoder refused this one and message has already printed why. Seeds before it in the
    // list are on disk by now, those after it are not written.
    if (seed.bytes.empty()) return false;
    // Takes the seed apart again: byte 0 is the fd count, the packet starts at byte 1. Each packet
    // is decoded by itself, with no list of open calls, so a reply is accepted without its call
    // being known.
    const auto decoded = fxWireDecode(std::span(seed.bytes).subspan(1), seed.bytes[0], receiver);
    // The decoder returns either a message or a string with its reason for refusing. Testing this
    // before the file is opened keeps a refused seed out of the corpus.
    if (const auto* reason = std::get_if<std::string>(&decoded)) {
      std::fprintf(stderr, "fxwire_fuzz_seeds: %s is refused: %s\n", seed.name.c_str(),
                   reason->c_str());
      return false;
    }
    std::ofstream out(folder / seed.name, std::ios::binary);
    // Writes the fd count along with the packet, as the seed is stored whole.
    out.write(reinterpret_cast<const char*>(seed.bytes.data()),
              static_cast<std::streamsize>(seed.bytes.size()));
    // Catches a file that could not be opened as well as a failed write, since either leaves the
    // stream in a failed state.
    if (!out) {
      std::fprintf(stderr, "fxwire_fuzz_seeds: cannot write %s\n", (folder / seed.name).c_str());
      return false;
    }
  }
  std::printf("fxwire_fuzz_seeds: %zu seeds in %s\n", seeds.size(), folder.c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fxwire_fuzz_seeds FUZZ_FOLDER\n");
    return 2;
  }
  const std::filesystem::path fuzz = argv[1];
  // The service's seeds are built and written after the host's have succeeded; on a failure there,
  // the service folder keeps what it had. Either failure gives exit code 1, while a wrong number
  // of arguments gives 2.
  const bool ok =
      writeCorpus(fuzz / "fxwire-host-decoder" / "corpus", hostSeeds(), FxWireSide::Host) &&
      writeCorpus(fuzz / "fxwire-service-decoder" / "corpus", serviceSeeds(), FxWireSide::Service);
  return ok ? 0 : 1;
}
