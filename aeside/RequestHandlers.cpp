/*
 * Works out the answer to one link request and leaves it in a Reply for the server to send.
 * answerRequest() picks the handler by op code; revision and frame requests first go through
 * findComp(), which resolves the address or sets the refusal. Frames come from the shared cache
 * and leave either inline or as the name of a shared-memory object. Creating a comp checks the
 * request against the open project and the movie, then adds it to the catalog. Several workers run
 * this at once on one ServerState, so the create path and the padded list take their own mutexes.
 */
#include "RequestHandlers.h"

#include <tarvel/aeside/AuthoringDecode.h>
#include <tarvel/aeside/ProjectFile.h>
#include <tarvel/aeside/RequestParse.h>
#include <tarvel/media/MediaSource.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <span>
#include <string_view>

namespace aeside {
namespace {

// The rate is given as a rounded decimal and as exact terms. Duration follows from the frame
// count, so 300 frames at 30000/1001 are listed as 10.01 s even if the project said 10.
std::string compListJson(const ServerState& state) {
  nlohmann::json comps = nlohmann::json::array();
  for (const CompInfo& comp : state.catalog.list()) {
    nlohmann::json entry = {
        {"name", comp.name},
        {"width", comp.width},
        {"height", comp.height},
        {"frameRate", static_cast<double>(comp.frameRateNum) / comp.frameRateDen},
        {"frameRateNum", comp.frameRateNum},
        {"frameRateDen", comp.frameRateDen},
        {"frames", comp.frameCount},
        {"duration", static_cast<double>(comp.frameCount) * comp.frameRateDen / comp.frameRateNum},
        {"revision", comp.revision},
        {"content", comp.content == CompContent::Pattern ? "pattern"
                    : comp.content == CompContent::Movie ? "movie"
                                                         : "image"},
    };
    // "source" and "created" appear only for comps they apply to, so a reader has to expect them
    // to be absent.
    if (!comp.mediaPath.empty()) entry["source"] = comp.mediaPath;
    if (comp.created) entry["created"] = true;
    comps.push_back(std::move(entry));
  }
  const nlohmann::json document = {
      {"comps", std::move(comps)}, {"project", state.projectPath}, {"session", state.session}};
  // With the default handler dump() throws on text that is not UTF-8; this one puts a replacement
  // character in its place.
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The comp list padded with spaces to `bytes` (cut when longer), kept while the list is the
// same, so that a test asking for 16 MiB again and again measures the link, not this.
std::shared_ptr<const std::string> paddedCompList(ServerState& state, uint64_t bytes) {
  std::string document = compListJson(state);
  std::lock_guard lock(state.paddedMutex);
  // Built again when the comps, the project, the session or the size asked for have changed, as
  // the first three are all part of the document.
  if (!state.padded || state.paddedSource != document || state.padded->size() != bytes) {
    // A new string is made instead of changing the old one, because replies still being sent may
    // hold a pointer to it.
    auto text = std::make_shared<std::string>(document);
    text->resize(bytes, ' ');
    state.padded = std::move(text);
    state.paddedSource = std::move(document);
  }
  return state.padded;
}

// Finds the comp of a revision or frame request; false with the reply's status set.
bool findComp(const ServerState& state, const ReceivedRequest& request, Reply& reply,
              CompInfo& comp) {
  // The checks run from the request outwards: is the address well formed, is a project open, is it
  // the project named, and does the comp exist exactly once. The first that fails sets the status.
  const auto op = static_cast<LinkOp>(request.header.op);
  const bool withProject = op == LinkOp::RevisionInProject || op == LinkOp::FrameInProject;
  std::string refusal;
  const std::optional<CompAddress> address =
      parseCompAddress(std::as_bytes(std::span(request.payload)), withProject, &refusal);
  if (!address) {
    reply.fail(kLinkStatusBadRequest, std::move(refusal));
    return false;
  }
  if (state.projectPath.empty()) {
    reply.fail(kLinkStatusNoProject);
    return false;
  }
  // Compared as plain text, so another spelling of the same path does not match.
  if (withProject && address->project != state.projectPath) {
    reply.fail(kLinkStatusOpenSourceProject);
    return false;
  }
  switch (state.catalog.find(address->comp, &comp)) {
    case CompCatalog::Find::Found:
      return true;
    case CompCatalog::Find::NotFound:
      reply.fail(kLinkStatusCompNotFound);
      return false;
    case CompCatalog::Find::Ambiguous:
      reply.fail(kLinkStatusAmbiguousComp);
      return false;
  }
  return false;
}

// The movie must be a file whose video matches the request's size and rate and lasts at
// least as long as the comp.
bool checkSource(const Tarvel::AuthoringSpec& spec, std::string& reason) {
  struct stat status {};
  // stat() follows links, so a link to a regular file is accepted, while a folder or a device is
  // refused before the media code opens it.
  if (::stat(spec.sourcePath.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    reason = "source " + spec.sourcePath + " is not a file";
    return false;
  }
  auto media = Media::MediaSource::open(spec.sourcePath, &reason);
  if (!media) return false;
  const Media::MediaProbe& probe = media->probe();
  const Tarvel::AuthoringWire& wire = spec.wire;
  const std::string got = std::to_string(probe.width) + "x" + std::to_string(probe.height) +
                          " at " + std::to_string(probe.rateNum) + "/" +
                          std::to_string(probe.rateDen) + " fps, " + std::to_string(probe.frames) +
                          " frames";
  const std::string asked =
      std::to_string(wire.width) + "x" + std::to_string(wire.height) + " at " +
      std::to_string(wire.frameRateNum) + "/" + std::to_string(wire.frameRateDen) + " fps, " +
      std::to_string(wire.durationValue) + "/" + std::to_string(wire.durationScale) + " s";
  // The length asked for is turned into frames by the same framesIn() that sets the comp's frame
  // count later. 10 s at 24/1 needs 240 frames, so a movie of 250 passes and one of 239 does not.
  const double seconds = static_cast<double>(wire.durationValue) / wire.durationScale;
  const int64_t frames = framesIn(seconds, static_cast<uint32_t>(wire.frameRateNum),
                                  static_cast<uint32_t>(wire.frameRateDen));
  // Cross-multiplied, so equal rates match without being reduced: 30/1 and 30000/1000 both give
  // 30000. The products are 64-bit to avoid overflow, and the test for a positive numerator keeps
  // a probed 0/0 from matching everything.
  const bool sameRate = probe.rateNum > 0 && int64_t{probe.rateNum} * wire.frameRateDen ==
                                                 int64_t{wire.frameRateNum} * probe.rateDen;
  if (probe.stillImage || probe.width != wire.width || probe.height != wire.height || !sameRate ||
      probe.frames < frames) {
    reason = "source " + spec.sourcePath + " is " + got + "; the comp asks for " + asked;
    return false;
  }
  return true;
}

}  // namespace

// The handlers report refusals through the reply's status, so there is no return value to check.
void answerRequest(ServerState& state, const ReceivedRequest& request, const ShmFault& shm,
                   std::optional<uint64_t> compListPadding, Reply& reply) {
  // A code the enum does not list matches no case and reaches the refusal after the switch.
  switch (static_cast<LinkOp>(request.header.op)) {
    case LinkOp::ListComps:
      answerCompList(state, compListPadding, reply);
      return;
    case LinkOp::Revision:
    case LinkOp::RevisionInProject:
      answerRevision(state, request, reply);
      return;
    case LinkOp::Frame:
    case LinkOp::FrameInProject:
      answerFrame(state, request, shm, reply);
      return;
    case LinkOp::CreateCompFromFile:
      answerCreateComp(state, request, reply);
      return;
  }
  reply.fail(kLinkStatusBadRequest, "unknown operation " + std::to_string(request.header.op));
}

// A padded list can be many megabytes, so the reply shares the kept string; the plain list is
// built anew and owned by the reply.
void answerCompList(ServerState& state, std::optional<uint64_t> padding, Reply& reply) {
  if (padding) {
    reply.sharedText = paddedCompList(state, *padding);
  } else {
    reply.text = compListJson(state);
  }
}

// The answer is just the two header fields; a reply to a revision request has no text or frame.
void answerRevision(ServerState& state, const ReceivedRequest& request, Reply& reply) {
  CompInfo comp;
  if (!findComp(state, request, reply, comp)) return;
  reply.header.session = state.session;
  reply.header.revision = comp.revision;
}

void answerFrame(ServerState& state, const ReceivedRequest& request, const ShmFault& shm,
                 Reply& reply) {
  // A copy taken by one lookup. The revision sent and the one in the cache key therefore agree
  // even if the project is reloaded while the frame renders.
  CompInfo comp;
  if (!findComp(state, request, reply, comp)) return;
  reply.header.session = state.session;
  reply.header.revision = comp.revision;

  const LinkRequestHeader& header = request.header;
  // Checked before frameAtTime(), since a time is timeValue / timeScale and needs a positive
  // scale.
  if (header.timeScale < 1) {
    reply.fail(kLinkStatusBadRequest, "time scale below 1");
    return;
  }
  // The comp's own frame rate decides which frame a time shows.
  const std::optional<int64_t> at = frameAtTime(
      header.timeValue, header.timeScale, comp.frameRateNum, comp.frameRateDen, comp.frameCount);
  if (!at) {
    reply.fail(kLinkStatusTimeOutsideComp);
    return;
  }
  const int64_t frameIndex = *at;
  // Widened before multiplying: two sides of 65536 make 4,294,967,296 pixels, one more than 32
  // bits can hold.
  const uint64_t pixels = static_cast<uint64_t>(comp.width) * static_cast<uint64_t>(comp.height);
  if (pixels > kLinkMaxFramePixels) {
    reply.fail(kLinkStatusFrameTooLarge);
    return;
  }
  const size_t bytes = pixels * kLinkBytesPerPixel;
  // Every frame of a still image is the same picture.
  const FrameKey key{comp.name, comp.content == CompContent::Image ? 0 : frameIndex, comp.revision};
  std::string error;
  auto frame = state.cache.get(
      key, bytes,
      [&](float* out, std::string* why) {
        // Counted inside the callback, so `renders` tells how often rendering ran, failed attempts
        // included, and not how many frames were requested.
        ++state.renders;
        return state.source.render(comp, frameIndex, out, why);
      },
      nullptr, &error);
  if (!frame) {
    state.log("frame " + std::to_string(frameIndex) + " of \"" + comp.name + "\" failed: " + error);
    reply.fail(kLinkStatusInternalError);
    return;
  }
  reply.header.width = static_cast<uint32_t>(comp.width);
  reply.header.height = static_cast<uint32_t>(comp.height);

  // Read once, because setShmPolicy() can change it from another thread while this request is
  // being answered.
  const ShmPolicy how = state.policy.load();
  // A fault set that forces shared memory overrides even a policy against it. Under Auto the
  // frame's size in bytes decides, and a frame of exactly autoShmMinBytes is shared.
  const bool viaShm = shm.force || how == ShmPolicy::Always ||
                      (how == ShmPolicy::Auto && bytes >= state.options.autoShmMinBytes);
  if (!viaShm) {
    reply.frame = std::move(frame);
    return;
  }
  // The pixels go into a shared-memory object and only its name travels over the socket.
  auto name = state.names.share(*frame, shm.oddity, shm.nameLength, &error);
  if (!name) {
    state.log("frame of \"" + comp.name + "\" not shared: " + error);
    reply.fail(kLinkStatusInternalError);
    return;
  }
  reply.text = std::move(*name);
  // Tells the client that the payload is a name to open and not the pixels themselves.
  reply.header.flags |= kLinkReplyFlagSharedMemory;
}

void answerCreateComp(ServerState& state, const ReceivedRequest& request, Reply& reply) {
  // Held for the whole request: looking up the operation id and recording it must be one step, or
  // two copies of a request arriving together would both create the comp.
  std::lock_guard lock(state.createMutex);
  const std::optional<Tarvel::AuthoringSpec> spec =
      decodeAuthoring(std::as_bytes(std::span(request.payload)));
  if (!spec) {
    reply.fail(kLinkStatusBadRequest, "the authoring record does not decode or breaks a rule");
    return;
  }
  if (state.projectPath.empty()) {
    reply.fail(kLinkStatusNoProject);
    return;
  }
  // Optional, by server setting. A client holding the number of another session is told to list
  // the comps again.
  if (state.options.requireSession && request.header.session != state.session) {
    reply.fail(kLinkStatusBadRequest, "session " + std::to_string(request.header.session) +
                                          " is not the current session " +
                                          std::to_string(state.session) + "; list the comps again");
    return;
  }
  if (spec->projectPath != state.projectPath) {
    reply.fail(
        kLinkStatusOpenSourceProject,
        "project " + spec->projectPath + " is not open; the open project is " + state.projectPath);
    return;
  }
  const Tarvel::AuthoringWire& wire = spec->wire;
  // The id is a fixed-size array and need not end in a zero byte, so its full size is given and
  // zero bytes inside it count.
  const std::string operation(wire.operationId, sizeof wire.operationId);
  // Makes a repeated request harmless: the same id with the same payload succeeds without a second
  // comp, and with another payload it is refused. This comes before the source check, so a repeat
  // succeeds even if the movie has since gone.
  if (auto seen = state.operations.find(operation); seen != state.operations.end()) {
    if (seen->second == request.payload) {
      reply.text = "comp \"" + spec->compName + "\" was created by this operation already";
    } else {
      reply.fail(kLinkStatusOperationIdReused);
    }
    return;
  }

  std::string reason;
  // A refusal here leaves the operation id unrecorded, so the client can repair the movie and send
  // the same request again.
  if (!checkSource(*spec, reason)) {
    state.log("create comp \"" + spec->compName + "\" refused: " + reason);
    reply.fail(kLinkStatusBadSource, reason);
    return;
  }
  CompInfo comp;
  comp.name = spec->compName;
  comp.width = wire.width;
  comp.height = wire.height;
  comp.frameRateNum = static_cast<uint32_t>(wire.frameRateNum);
  comp.frameRateDen = static_cast<uint32_t>(wire.frameRateDen);
  // checkSource() did the same calculation, so the comp is not longer than its movie. 1001/100 s
  // at 30000/1001 gives 300 frames.
  comp.frameCount = framesIn(static_cast<double>(wire.durationValue) / wire.durationScale,
                             comp.frameRateNum, comp.frameRateDen);
  comp.content = CompContent::Movie;
  comp.mediaPath = spec->sourcePath;
  state.catalog.addCreated(comp);
  // Recorded only after the comp has been added, so a known id means that its comp was created.
  state.operations.emplace(operation, request.payload);
  reply.text = "created comp \"" + comp.name + "\" (" + std::to_string(comp.width) + "x" +
               std::to_string(comp.height) + ", " + std::to_string(comp.frameRateNum) + "/" +
               std::to_string(comp.frameRateDen) + " fps, " + std::to_string(comp.frameCount) +
               " frames) from " + comp.mediaPath;
  state.log(reply.text);
}

}  // namespace aeside
