// The end of a Send's pass against the After Effects stand-in over a real socket: the movie
// finished by the real writer, the range check, the create-comp request with its one repeat,
// the pending link and the bump that links the clip.
#include "MenuFixture.h"
#include "TarvelFCPPlugInTestAccess.h"

#include <tarvel/aeside/AuthoringDecode.h>
#include <tarvel/avfoundation/AVAssetWriter.h>
#include <tarvel/avfoundation/AVAssetWriterInput.h>
#include <tarvel/avfoundation/AVAssetWriterInputPixelBufferAdaptor.h>
#include <tarvel/avfoundation/AVMediaFormat.h>
#include <tarvel/effect/TarvelParameters.h>
#include <tarvel/link/TarvelFrameClient.h>
#include <tarvel/menu/TarvelMenuEntries.h>
#include <tarvel/send/TarvelPartialMovie.h>
#include <tarvel/send/TarvelSendWriter.h>
#include <tarvel/testing/TempDir.h>
#include <tarvel/testing/WaitUntil.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <span>

using namespace TarvelHost;
using Access = TarvelFCPPlugInTestAccess;

namespace {

using Names = std::vector<std::string>;

constexpr uint64_t kMovieWidth = 64;
constexpr uint64_t kMovieHeight = 36;
const CMTime kNtscFrameDuration = CMTimeMake(1001, 30000);
constexpr const char* kName = "FCP Send 20250304-090507";
constexpr const char* kMovieFile = "FCP Send 20250304-090507.mov";

class SendFinish : public MenuTest {
 protected:
  // A Send of `clip` that has written `frames` frames into a real movie, as its setup and frame
  // capture leave the instance: requested, the writer open with its input and feed.
  void writeFrames(ClipID clip, uint32_t frames, CMTime frameDuration, CMTime rangeDuration) {
    const auto e = instance(clip);
    // A Send is picked from a popup that lists After Effects' comps: the instance has had its
    // comp list. (Under load the busy gate may hold the first refreshes back for a while.)
    ASSERT_TRUE(Tarvel::Testing::waitUntil([&] { return e->aeProject() == projectPath; }));
    // Opened as the first frame of a pass opens it.
    Access::setSendPass(*e, kName, moviePath, frameDuration, rangeDuration);
    ASSERT_TRUE(e->tarvelOpenWriterWidth(kMovieWidth, kMovieHeight, nullptr));
    const auto input = e->sendInput();
    const auto adaptor = e->sendAdaptor();
    for (uint32_t n = 0; n < frames; ++n) {
      ASSERT_TRUE(Tarvel::Testing::waitUntil([&] { return input->isReadyForMoreMediaData(); }));
      std::shared_ptr<CVPixelBuffer> buffer;
      ASSERT_EQ(kCVReturnSuccess, adaptor->pixelBufferPool()->createPixelBuffer(&buffer));
      ASSERT_EQ(kCVReturnSuccess, buffer->lockBaseAddress(0));
      // Opaque mid grey, brighter with each frame.
      auto* row = static_cast<uint8_t*>(buffer->baseAddress());
      for (uint64_t y = 0; y < kMovieHeight; ++y, row += buffer->bytesPerRow()) {
        for (uint64_t x = 0; x < kMovieWidth; ++x) {
          const uint8_t px[8] = {0xff, 0xff, static_cast<uint8_t>(n), 0, 0x80, 0, 0x40, 0};
          std::memcpy(row + x * 8, px, 8);
        }
      }
      ASSERT_EQ(kCVReturnSuccess, buffer->unlockBaseAddress(0));
      ASSERT_TRUE(adaptor->appendPixelBuffer(buffer, CMTimeMultiply(frameDuration, n)));
    }
    Access::setSendRequested(*e, true);
    Access::setSendWriting(*e, e->sendWriter(), input, adaptor, kMovieWidth, kMovieHeight, frames);
  }
  void writeFrames(ClipID clip, uint32_t frames) {
    writeFrames(clip, frames, kNtscFrameDuration, CMTimeMake(int64_t{1001} * frames, 30000));
  }

  // The host ends the pass: cleanupAnalysis on the clip's analysis thread, as the host calls it.
  bool cleanup(ClipID clip) {
    FxError error;
    const bool ok = instance(clip)->cleanupAnalysis(&error);
    EXPECT_TRUE(error.message.empty());
    return ok;
  }

  // Waits for the failure line `status` in the clip's popup.
  bool failureShown(ClipID clip, const std::string& status) {
    const std::string entry = std::string(kTarvelSendFailedPrefix) + status;
    return Tarvel::Testing::waitUntil([&] {
      const auto entries = popupEntries(clip);
      return std::find(entries.begin(), entries.end(), entry) != entries.end();
    });
  }

  std::optional<aeside::CompInfo> createdComp(const std::string& name) const {
    for (const aeside::CompInfo& comp : server->comps()) {
      if (comp.name == name && comp.created) return comp;
    }
    return std::nullopt;
  }

  Tarvel::Testing::TempDir media{"tarvel-send-finish"};
  std::string moviePath = (media.path() / kMovieFile).string();
};

TEST_F(SendFinish, ACompleteMovieBecomesACompAndTheClipIsLinkedToIt) {
  const ClipID clip = addClip();
  const auto e = instance(clip);
  writeFrames(clip, 300);
  log.clear();
  EXPECT_TRUE(cleanup(clip));
  EXPECT_FALSE(e->sendRequested());
  EXPECT_EQ(nullptr, e->sendWriter());
  EXPECT_EQ(nullptr, e->sendInput());
  EXPECT_EQ(nullptr, e->sendAdaptor());

  // After Effects built the comp from the movie: the frames' size, the rate 30000/1001 and the
  // length of the range (300300/30000 s).
  const std::optional<aeside::CompInfo> comp = createdComp(kName);
  ASSERT_TRUE(comp) << e->sendStatus().value_or("(no status)");
  EXPECT_EQ(static_cast<int32_t>(kMovieWidth), comp->width);
  EXPECT_EQ(static_cast<int32_t>(kMovieHeight), comp->height);
  EXPECT_EQ(30000u, comp->frameRateNum);
  EXPECT_EQ(1001u, comp->frameRateDen);
  EXPECT_EQ(300, comp->frameCount);
  EXPECT_EQ(moviePath, comp->mediaPath);
  // (The bump that links the clip may have logged its own line by now.)
  EXPECT_EQ((Names{"TARVELFCP send: wrote 300 frames ok=1 err=(null)"}),
            log.linesStartingWith("TARVELFCP send: wrote"));
  const Names lines = log.linesStartingWith("TARVELFCP send: op6");
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(0u, lines[0].rfind("TARVELFCP send: op6 status=0 err= reply=created comp \"" +
                                   std::string(kName) + "\"",
                               0))
      << lines[0];

  // The bump links the clip to the new comp in one "Tarvel Send" step; the comp leads the menu.
  EXPECT_TRUE(Tarvel::Testing::waitUntil(
      [&] { return stringValue(clip, kTarvelParamAEComp) == kName && !e->pendingLinkComp(); }));
  EXPECT_EQ(projectPath, stringValue(clip, kTarvelParamAEProject));
  EXPECT_TRUE(Tarvel::Testing::waitUntil([&] {
    const auto entries = popupEntries(clip);
    return !entries.empty() && entries[0] == kName;
  }));
  EXPECT_FALSE(e->sendStatus());
  // The movie took its name once whole; its partial name is gone.
  EXPECT_TRUE(std::filesystem::exists(moviePath));
  EXPECT_FALSE(std::filesystem::exists(TarvelPartialMoviePath(moviePath)));
}

TEST_F(SendFinish, AWriterThatDoesNotFinishInTimeIsGivenUp) {
  // The encoder holds its first frame until the test lets it go (at most 10 s, so that a
  // cleanup that waits for the writer after all fails the test instead of hanging it); the
  // cleanup waits 300 ms. The hold is shared with the hook, which the given-up writer may still
  // run after this test has ended.
  struct Hold {
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
  };
  const auto hold = std::make_shared<Hold>();
  TarvelSendWriterTuning tuning;
  tuning.finishWait = std::chrono::milliseconds(300);
  tuning.beforeEncode = [hold](std::int64_t) {
    std::unique_lock lock(hold->mutex);
    hold->changed.wait_for(lock, std::chrono::seconds(10), [&] { return hold->release; });
  };
  TarvelSetSendWriterTuningForTesting(tuning);
  const ClipID clip = addClip();
  const auto e = instance(clip);
  writeFrames(clip, 2);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(cleanup(clip));
  TarvelSetSendWriterTuningForTesting({});
  // The host's thread is free at once, not when the encoder comes back.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  EXPECT_EQ("the movie could not be finished", e->sendStatus());
  EXPECT_EQ(1u, log.linesStartingWith("TARVELFCP send: the movie was not finished within").size());
  // Nothing poses as the movie; what the writer still writes has no name.
  EXPECT_FALSE(std::filesystem::exists(moviePath));
  EXPECT_FALSE(std::filesystem::exists(TarvelPartialMoviePath(moviePath)));
  EXPECT_EQ(0u, server->requestCount(LinkOp::CreateCompFromFile));
  {
    std::lock_guard lock(hold->mutex);
    hold->release = true;
  }
  hold->changed.notify_all();
}

TEST_F(SendFinish, PassesThatEndBeforeTheMovieIsWhole) {
  const struct {
    const char* what;
    uint32_t frames;  // 0: no writer was ever opened
    std::string status;
  } rows[] = {
      {"one frame short of the range", 299, "the analysis pass was interrupted"},
      {"no frame at all", 0, "no frames were written"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const ClipID clip = addClip();
    const auto e = instance(clip);
    std::filesystem::remove(moviePath);
    if (row.frames > 0) {
      writeFrames(clip, row.frames, kNtscFrameDuration, CMTimeMake(300300, 30000));
    } else {
      Access::setSendRequested(*e, true);
    }
    const uint64_t requests = server->requestCount(LinkOp::CreateCompFromFile);
    EXPECT_TRUE(cleanup(clip));
    EXPECT_FALSE(e->sendRequested());
    EXPECT_EQ(row.status, e->sendStatus());
    EXPECT_TRUE(failureShown(clip, row.status));
    // No comp was asked for, and what was written went: no file poses as the movie.
    EXPECT_EQ(requests, server->requestCount(LinkOp::CreateCompFromFile));
    EXPECT_FALSE(std::filesystem::exists(moviePath));
    EXPECT_FALSE(std::filesystem::exists(TarvelPartialMoviePath(moviePath)));
  }
}

TEST_F(SendFinish, AMovieThatCannotBeFinished) {
  const ClipID clip = addClip();
  const auto e = instance(clip);
  // A writer that never started writing cannot finish a file.
  NSErrorRef error;
  auto writer = AVAssetWriter::assetWriterWithURL(moviePath, AVFileTypeQuickTimeMovie, &error);
  ASSERT_TRUE(writer);
  Access::setSendRequested(*e, true);
  Access::setSendPass(*e, kName, moviePath, kNtscFrameDuration, kNtscFrameDuration);
  Access::setSendWriting(*e, writer, nullptr, nullptr, kMovieWidth, kMovieHeight, 1);
  log.clear();
  EXPECT_TRUE(cleanup(clip));
  EXPECT_EQ("the movie could not be finished", e->sendStatus());
  const Names lines = log.linesStartingWith("TARVELFCP send: wrote 1 frames ok=0 err=");
  ASSERT_EQ(1u, lines.size());
  EXPECT_NE(lines[0], "TARVELFCP send: wrote 1 frames ok=0 err=(null)");
  EXPECT_EQ(nullptr, e->sendWriter());
}

TEST_F(SendFinish, TheCreateCompRequestAndItsOneRepeat) {
  auto refused = [] {
    aeside::Faults f;
    f.op = LinkOp::CreateCompFromFile;
    f.status = LinkStatus(-2013);
    f.replyPayload = "the disk is locked";
    return f;
  };
  auto closed = [](int requests) {
    aeside::Faults f;
    f.op = LinkOp::CreateCompFromFile;
    f.requests = requests;
    f.closeAfterRequest = true;
    return f;
  };
  const struct {
    const char* what;
    aeside::Faults faults;
    uint64_t attempts;
    std::optional<std::string> status;  // absent: linked, or failed in the transport
  } rows[] = {
      {"refused by After Effects: no repeat", refused(), 1,
       "After Effects: " + std::string(Tarvel::statusText(LinkStatus(-2013)))},
      {"the transport fails once: the repeat links", closed(1), 2, std::nullopt},
      {"the transport fails twice", closed(2), 2, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const ClipID clip = addClip();
    const auto e = instance(clip);
    std::filesystem::remove(moviePath);
    writeFrames(clip, 3);
    // A name of each row's own: a comp an earlier row made is not this row's.
    const std::string rowName = std::string(kName) + " " + row.what;
    Access::setSendPass(*e, rowName, moviePath, kNtscFrameDuration,
                        CMTimeMake(int64_t{1001} * 3, 30000));
    server->clearFaults();
    server->addFaults(row.faults);
    log.clear();
    const uint64_t before = server->requestCount(LinkOp::CreateCompFromFile);
    EXPECT_TRUE(cleanup(clip));
    server->clearFaults();
    const uint64_t made = server->requestCount(LinkOp::CreateCompFromFile) - before;
    const Names op6 = log.linesStartingWith("TARVELFCP send: op6 status=");
    ASSERT_EQ(1u, op6.size()) << e->sendStatus().value_or("(no status)");
    if (!row.status && row.faults.requests == 1) {
      EXPECT_EQ(row.attempts, made);
      EXPECT_EQ(0u, op6[0].rfind("TARVELFCP send: op6 status=0 ", 0)) << op6[0];
      EXPECT_TRUE(Tarvel::Testing::waitUntil(
          [&] { return stringValue(clip, kTarvelParamAEComp) == rowName; }));
      EXPECT_FALSE(e->sendStatus());
    } else if (!row.status) {
      // Both attempts failed in the transport: the client's -1 and its reason.
      EXPECT_EQ(row.attempts, made);
      EXPECT_EQ(0u, op6[0].rfind("TARVELFCP send: op6 status=-1 ", 0)) << op6[0];
      ASSERT_TRUE(e->sendStatus());
      EXPECT_EQ(0u, e->sendStatus()->rfind("After Effects: ", 0)) << *e->sendStatus();
      EXPECT_TRUE(failureShown(clip, *e->sendStatus()));
      EXPECT_FALSE(e->pendingLinkComp());
    } else {
      EXPECT_EQ(row.attempts, made);
      EXPECT_EQ(0u, op6[0].rfind("TARVELFCP send: op6 status=-2013 ", 0)) << op6[0];
      EXPECT_EQ(*row.status, e->sendStatus());
      EXPECT_TRUE(failureShown(clip, *row.status));
      EXPECT_FALSE(e->pendingLinkComp());
    }
  }
}

// The authoring records of the create-comp requests the stand-in received, in order.
std::vector<Tarvel::AuthoringSpec> createRecords(const aeside::LinkServer& server) {
  std::vector<Tarvel::AuthoringSpec> records;
  for (const aeside::ReceivedRequest& request : server.createRequests()) {
    const auto spec = aeside::decodeAuthoring(std::as_bytes(std::span(request.payload)));
    EXPECT_TRUE(spec);
    if (spec) records.push_back(*spec);
  }
  return records;
}

TEST_F(SendFinish, AnAnswerLostAfterTheCompWasMadeStillLinks) {
  // After Effects makes the comp but its answer never comes, for the request and its repeat.
  const ClipID clip = addClip();
  const auto e = instance(clip);
  writeFrames(clip, 3);
  aeside::Faults lost;
  lost.op = LinkOp::CreateCompFromFile;
  lost.requests = 2;
  lost.closeAfterAnswering = true;
  server->setFaults(lost);
  const size_t before = server->createRequests().size();
  log.clear();
  EXPECT_TRUE(cleanup(clip));
  server->clearFaults();
  const std::vector<Tarvel::AuthoringSpec> records = createRecords(*server);
  ASSERT_EQ(before + 2, records.size());
  // The repeat is the same operation, so After Effects knows it for one.
  EXPECT_EQ(0, std::memcmp(records[before].wire.operationId, records[before + 1].wire.operationId,
                           sizeof records[before].wire.operationId));
  EXPECT_EQ(1u, log.linesStartingWith("TARVELFCP send: After Effects lists comp \"" +
                                      std::string(kName) + "\" though its answer was lost")
                    .size());
  EXPECT_TRUE(Tarvel::Testing::waitUntil(
      [&] { return stringValue(clip, kTarvelParamAEComp) == kName && !e->pendingLinkComp(); }));
  EXPECT_FALSE(e->sendStatus());
  const std::vector<aeside::CompInfo> comps = server->comps();
  EXPECT_EQ(1, std::count_if(comps.begin(), comps.end(),
                             [](const aeside::CompInfo& c) { return c.name == kName; }));
}

TEST_F(SendFinish, TheCompLastsAsLongAsTheRangeAtTheTimescaleItIsSentIn) {
  // Ten frames of a second over a range at timescale 2,000,000: sent at 600,000.
  const ClipID clip = addClip();
  writeFrames(clip, 10, CMTimeMake(1, 1), CMTimeMake(20000000, 2000000));
  const size_t before = server->createRequests().size();
  EXPECT_TRUE(cleanup(clip));
  const std::vector<Tarvel::AuthoringSpec> records = createRecords(*server);
  ASSERT_EQ(before + 1, records.size());
  const Tarvel::AuthoringWire& wire = records.back().wire;
  EXPECT_EQ(6000000, wire.durationValue);
  EXPECT_EQ(600000, wire.durationScale);
  EXPECT_EQ(1, wire.frameRateNum);
  EXPECT_EQ(1, wire.frameRateDen);
  const std::optional<aeside::CompInfo> comp = createdComp(kName);
  ASSERT_TRUE(comp);
  EXPECT_EQ(10, comp->frameCount);
}

TEST_F(SendFinish, AfterEffectsClosedItsProjectDuringThePass) {
  const ClipID clip = addClip();
  const auto e = instance(clip);
  writeFrames(clip, 2);
  serveCompList(R"({"project":"","session":0,"comps":[]})");
  const uint64_t before = server->requestCount(LinkOp::CreateCompFromFile);
  EXPECT_TRUE(cleanup(clip));
  EXPECT_EQ("open and save a project in After Effects", e->sendStatus());
  EXPECT_TRUE(failureShown(clip, "open and save a project in After Effects"));
  EXPECT_EQ(before, server->requestCount(LinkOp::CreateCompFromFile));
}

}  // namespace
