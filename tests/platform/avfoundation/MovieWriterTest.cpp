// The writer's life as its feeder sees it: status and error through start, frames and finish,
// the completion handler (once, on a thread of the writer's own), refused feeds, the bounded
// queue that paces the feeder, and no file descriptor or thread left behind.
#include "MovieTestSupport.h"

#include <tarvel/avfoundation/AVMediaFormat.h>
#include <tarvel/testing/TempDir.h>
#include <tarvel/testing/WaitUntil.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace {

using namespace movietest;
using Tarvel::Testing::kFaultDeadline;
using Tarvel::Testing::TempDir;
using Tarvel::Testing::waitUntil;

// Holds the encoder before the frames it is told to, until released.
class EncoderGate {
 public:
  explicit EncoderGate(std::int64_t holdFrom) : holdFrom_(holdFrom) {}
  ~EncoderGate() { release(); }

  std::function<void(std::int64_t)> hook() {
    return [this](std::int64_t frame) {
      std::unique_lock lock(mutex_);
      reached_ = std::max(reached_, frame);
      changed_.notify_all();
      if (frame >= holdFrom_) changed_.wait(lock, [&] { return released_; });
    };
  }
  // Waits until the encoder has come to `frame`.
  bool waitForFrame(std::int64_t frame) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kFaultDeadline, [&] { return reached_ >= frame; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  const std::int64_t holdFrom_;
  std::int64_t reached_ = -1;
  bool released_ = false;
};

std::shared_ptr<CVPixelBuffer> poolBuffer(const WriterRig& rig, std::uint32_t seed) {
  std::shared_ptr<CVPixelBuffer> buffer;
  const auto pool = rig.adaptor->pixelBufferPool();
  if (!pool || pool->createPixelBuffer(&buffer) != kCVReturnSuccess ||
      !storePicture(variedPicture(kWidth, kHeight, seed), *buffer)) {
    ADD_FAILURE() << "no buffer from the pool";
    return nullptr;
  }
  return buffer;
}

int probedFrames(const std::string& path) {
  const nlohmann::json info = probe(path);
  if (!info.is_object() || info["streams"].size() != 1) return -1;
  return std::stoi(info["streams"][0]["nb_read_frames"].get<std::string>());
}

// The process's threads and descriptors once every lazy start is behind it (a first movie
// written and dropped; sanitizers run threads of their own).
struct ProcessBaseline {
  ProcessBaseline() {
    TempDir dir("tarvel-warm");
    (void)writeMovie(dir.file("warm.mov"), kWidth, kHeight, 1, CMTimeMake(1, 24), 4);
    (void)waitUntil([&] { return threadCount() == settledThreads(); });
    threads = threadCount();
    fds = openFdCount();
  }
  static std::size_t settledThreads() {
    const std::size_t first = threadCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return std::min(first, threadCount());
  }
  // Whether the counts come back to the baseline (within the generous deadline).
  bool restored() const {
    return waitUntil([&] { return threadCount() <= threads && openFdCount() <= fds; });
  }
  std::size_t threads = 0;
  std::size_t fds = 0;
};

TEST(MovieWriter, StatusRunsUnknownWritingCompletedAndTheHandlerComesOnceOnItsOwnThread) {
  TempDir dir("tarvel-movie");
  const std::string path = dir.file("life.mov");
  WriterRig rig = WriterRig::make(path, kWidth, kHeight);
  ASSERT_TRUE(rig.writer && rig.input && rig.adaptor);
  EXPECT_EQ(rig.writer->status(), AVAssetWriterStatusUnknown);
  EXPECT_FALSE(rig.adaptor->pixelBufferPool());
  EXPECT_FALSE(rig.input->isReadyForMoreMediaData());
  EXPECT_FALSE(std::filesystem::exists(path));

  ASSERT_TRUE(rig.writer->startWriting()) << rig.writer->error();
  rig.writer->startSessionAtSourceTime(kCMTimeZero);
  EXPECT_EQ(rig.writer->status(), AVAssetWriterStatusWriting);
  EXPECT_FALSE(rig.writer->error());
  EXPECT_TRUE(std::filesystem::exists(path));
  const auto pool = rig.adaptor->pixelBufferPool();
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->pixelBufferAttributes().width, kWidth);
  EXPECT_EQ(pool->pixelBufferAttributes().pixelFormat, kCVPixelFormatType_64ARGB);
  EXPECT_TRUE(rig.input->isReadyForMoreMediaData());
  EXPECT_FALSE(rig.writer->startWriting()) << "a second start";

  for (int n = 0; n < 3; ++n) {
    ASSERT_TRUE(rig.append(variedPicture(kWidth, kHeight, n), CMTimeMake(n, 24)));
  }
  rig.input->markAsFinished();
  EXPECT_FALSE(rig.input->isReadyForMoreMediaData());

  std::atomic<int> calls{0};
  std::promise<std::thread::id> handlerThread;
  std::atomic<AVAssetWriterStatus> statusInHandler{AVAssetWriterStatusUnknown};
  rig.writer->finishWritingWithCompletionHandler([&, writer = rig.writer.get()] {
    statusInHandler = writer->status();
    if (calls.fetch_add(1) == 0) handlerThread.set_value(std::this_thread::get_id());
  });
  auto handlerId = handlerThread.get_future();
  ASSERT_EQ(handlerId.wait_for(kFaultDeadline), std::future_status::ready);
  EXPECT_NE(handlerId.get(), std::this_thread::get_id());
  EXPECT_EQ(statusInHandler.load(), AVAssetWriterStatusCompleted);
  EXPECT_EQ(rig.writer->status(), AVAssetWriterStatusCompleted);
  EXPECT_FALSE(rig.writer->error());
  EXPECT_FALSE(rig.adaptor->pixelBufferPool()) << "the pool goes with the end";
  rig = {};  // every thread of the writer has ended: a second call could not come later
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(probedFrames(path), 3);
}

TEST(MovieWriter, RefusesFeedsThatDoNotFitAndKeepsWriting) {
  TempDir dir("tarvel-movie");
  const std::string path = dir.file("feeds.mov");
  WriterRig rig = WriterRig::make(path, kWidth, kHeight);
  ASSERT_TRUE(rig.writer && rig.adaptor);
  std::shared_ptr<CVPixelBuffer> loose;
  ASSERT_EQ(CVPixelBuffer::create(kWidth, kHeight, kCVPixelFormatType_64ARGB, &loose),
            kCVReturnSuccess);
  EXPECT_FALSE(rig.adaptor->appendPixelBuffer(loose, kCMTimeZero)) << "before startWriting";
  ASSERT_TRUE(rig.writer->startWriting());
  EXPECT_FALSE(rig.adaptor->appendPixelBuffer(loose, kCMTimeZero)) << "before the session";
  rig.writer->startSessionAtSourceTime(CMTimeMake(10, 24));

  std::shared_ptr<CVPixelBuffer> small, bgra, locked;
  ASSERT_EQ(CVPixelBuffer::create(kWidth - 1, kHeight, kCVPixelFormatType_64ARGB, &small),
            kCVReturnSuccess);
  ASSERT_EQ(CVPixelBuffer::create(kWidth, kHeight, kCVPixelFormatType_32BGRA, &bgra),
            kCVReturnSuccess);
  ASSERT_EQ(CVPixelBuffer::create(kWidth, kHeight, kCVPixelFormatType_64ARGB, &locked),
            kCVReturnSuccess);
  ASSERT_EQ(locked->lockBaseAddress(0), kCVReturnSuccess);
  struct Refusal {
    const char* why;
    std::shared_ptr<CVPixelBuffer> buffer;
    CMTime time;
  };
  const Refusal refusals[] = {
      {"no buffer", nullptr, CMTimeMake(11, 24)},
      {"another size", small, CMTimeMake(11, 24)},
      {"another format", bgra, CMTimeMake(11, 24)},
      {"still locked", locked, CMTimeMake(11, 24)},
      {"an invalid time", poolBuffer(rig, 1), kCMTimeInvalid},
      {"an infinite time", poolBuffer(rig, 1), kCMTimePositiveInfinity},
      {"before the session", poolBuffer(rig, 1), CMTimeMake(9, 24)},
      {"another epoch", poolBuffer(rig, 1), CMTimeMakeWithEpoch(11, 24, 1)},
  };
  for (const Refusal& refusal : refusals) {
    EXPECT_FALSE(rig.adaptor->appendPixelBuffer(refusal.buffer, refusal.time)) << refusal.why;
  }
  ASSERT_EQ(locked->unlockBaseAddress(0), kCVReturnSuccess);

  // Times must increase: a repeated or earlier time is refused, and a later one still goes in.
  ASSERT_TRUE(rig.adaptor->appendPixelBuffer(poolBuffer(rig, 2), CMTimeMake(10, 24)));
  ASSERT_TRUE(rig.adaptor->appendPixelBuffer(poolBuffer(rig, 3), CMTimeMake(12, 24)));
  EXPECT_FALSE(rig.adaptor->appendPixelBuffer(poolBuffer(rig, 4), CMTimeMake(12, 24)));
  EXPECT_FALSE(rig.adaptor->appendPixelBuffer(poolBuffer(rig, 4), CMTimeMake(11, 24)));
  EXPECT_FALSE(rig.adaptor->appendPixelBuffer(poolBuffer(rig, 4), CMTimeMake(23, 48)));
  ASSERT_TRUE(waitUntil([&] { return rig.input->isReadyForMoreMediaData(); }));
  ASSERT_TRUE(rig.adaptor->appendPixelBuffer(poolBuffer(rig, 5), CMTimeMake(13, 24)));
  EXPECT_EQ(rig.writer->status(), AVAssetWriterStatusWriting) << "refusals do not fail it";

  rig.input->markAsFinished();
  EXPECT_FALSE(rig.input->isReadyForMoreMediaData());
  EXPECT_FALSE(rig.adaptor->appendPixelBuffer(poolBuffer(rig, 6), CMTimeMake(14, 24)))
      << "after markAsFinished";
  ASSERT_TRUE(rig.finish());
  EXPECT_EQ(rig.writer->status(), AVAssetWriterStatusCompleted) << rig.writer->error();
  EXPECT_EQ(probedFrames(path), 3);
}

TEST(MovieWriter, FactoriesRefuseWhatTheWriterCannotWrite) {
  TempDir dir("tarvel-movie");
  const std::string path = dir.file("refused.mov");
  NSErrorRef error;
  EXPECT_FALSE(AVAssetWriter::assetWriterWithURL(path, "public.mpeg-4", &error));
  ASSERT_TRUE(error);
  EXPECT_NE(error->localizedDescription.find("public.mpeg-4"), std::string::npos);
  error = nullptr;
  EXPECT_FALSE(AVAssetWriter::assetWriterWithURL("relative.mov", AVFileTypeQuickTimeMovie, &error));
  EXPECT_TRUE(error);
  EXPECT_FALSE(AVAssetWriter::assetWriterWithURL("", AVFileTypeQuickTimeMovie, nullptr));

  const AVVideoOutputSettings good{.codec = AVVideoCodecTypeAppleProRes4444,
                                   .width = kWidth,
                                   .height = kHeight,
                                   .colorProperties = {}};
  struct Input {
    const char* why;
    std::string mediaType;
    AVVideoOutputSettings settings;
  };
  AVVideoOutputSettings otherCodec = good, noWidth = good, otherPrimaries = good;
  otherCodec.codec = "avc1";
  noWidth.width = 0;
  otherPrimaries.colorProperties.colorPrimaries = "ITU_R_2020";
  for (const Input& input :
       {Input{"audio", "soun", good}, Input{"another codec", "vide", otherCodec},
        Input{"no width", "vide", noWidth}, Input{"unknown primaries", "vide", otherPrimaries}}) {
    EXPECT_FALSE(AVAssetWriterInput::assetWriterInputWithMediaType(input.mediaType, input.settings))
        << input.why;
  }

  auto input = AVAssetWriterInput::assetWriterInputWithMediaType(AVMediaTypeVideo, good);
  ASSERT_TRUE(input);
  using Adaptor = AVAssetWriterInputPixelBufferAdaptor;
  EXPECT_FALSE(Adaptor::assetWriterInputPixelBufferAdaptorWithAssetWriterInput(
      input, {.width = kWidth, .height = kHeight, .pixelFormat = kCVPixelFormatType_32BGRA}));
  EXPECT_FALSE(Adaptor::assetWriterInputPixelBufferAdaptorWithAssetWriterInput(
      input, {.width = kWidth * 2, .height = kHeight, .pixelFormat = kCVPixelFormatType_64ARGB}));

  auto writer = AVAssetWriter::assetWriterWithURL(path, AVFileTypeQuickTimeMovie, nullptr);
  ASSERT_TRUE(writer);
  EXPECT_FALSE(writer->canAddInput(nullptr));
  ASSERT_TRUE(writer->canAddInput(input));
  writer->addInput(input);
  auto second = AVAssetWriterInput::assetWriterInputWithMediaType(AVMediaTypeVideo, good);
  EXPECT_FALSE(writer->canAddInput(second)) << "one input only";
  auto other =
      AVAssetWriter::assetWriterWithURL(dir.file("other.mov"), AVFileTypeQuickTimeMovie, nullptr);
  EXPECT_FALSE(other->canAddInput(input)) << "an input belongs to one writer";
  ASSERT_TRUE(writer->startWriting());
  EXPECT_FALSE(Adaptor::assetWriterInputPixelBufferAdaptorWithAssetWriterInput(
      input, {.width = kWidth, .height = kHeight, .pixelFormat = kCVPixelFormatType_64ARGB}))
      << "a feed for an input already writing";
}

TEST(MovieWriter, HandlerStillComesWithoutAStartOrWithoutFrames) {
  TempDir dir("tarvel-movie");
  struct Case {
    const char* name;
    bool start;
    std::int64_t code;
  };
  for (const Case& c : {Case{"never started", false, AVErrorOperationNotAllowed},
                        Case{"no frames", true, AVErrorNoDataCaptured}}) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(std::string(c.name) + ".mov");
    WriterRig rig = WriterRig::make(path, kWidth, kHeight);
    ASSERT_TRUE(rig.writer);
    if (c.start) {
      ASSERT_TRUE(rig.writer->startWriting());
      rig.writer->startSessionAtSourceTime(kCMTimeZero);
    }
    std::promise<std::thread::id> ran;
    rig.writer->finishWritingWithCompletionHandler(
        [&] { ran.set_value(std::this_thread::get_id()); });
    auto id = ran.get_future();
    ASSERT_EQ(id.wait_for(kFaultDeadline), std::future_status::ready);
    EXPECT_NE(id.get(), std::this_thread::get_id());
    EXPECT_EQ(rig.writer->status(), AVAssetWriterStatusFailed);
    ASSERT_TRUE(rig.writer->error());
    EXPECT_EQ(rig.writer->error()->code, c.code);
    EXPECT_NE(rig.writer->error()->localizedDescription.find(path), std::string::npos)
        << rig.writer->error();
  }
}

// A held encoder: the queue fills to three frames behind the one being encoded, the input
// stops being ready and appends are refused; the pool never hands out more buffers than the
// frames in flight; released, the writer takes frames again and writes them all.
TEST(MovieWriter, AHeldEncoderPacesTheFeederAndBoundsTheBuffers) {
  TempDir dir("tarvel-movie");
  const std::string path = dir.file("paced.mov");
  EncoderGate gate(0);
  WriterRig rig = WriterRig::make(path, kWidth, kHeight);
  ASSERT_TRUE(rig.writer);
  rig.writer->setBeforeEncodeHook(gate.hook());
  ASSERT_TRUE(rig.writer->startWriting());
  rig.writer->startSessionAtSourceTime(kCMTimeZero);
  const auto pool = rig.adaptor->pixelBufferPool();
  ASSERT_TRUE(pool);

  std::set<const IOSurface*> surfaces;
  int appended = 0;
  auto appendOne = [&] {
    std::shared_ptr<CVPixelBuffer> buffer;
    if (pool->createPixelBuffer(&buffer) != kCVReturnSuccess) return false;
    surfaces.insert(buffer->ioSurface().get());
    if (!storePicture(variedPicture(kWidth, kHeight, appended), *buffer)) return false;
    if (!rig.adaptor->appendPixelBuffer(buffer, CMTimeMake(appended, 24))) return false;
    ++appended;
    return true;
  };
  ASSERT_TRUE(appendOne());
  ASSERT_TRUE(gate.waitForFrame(0));  // the encoder holds frame 0
  for (int n = 0; n < 3; ++n) {
    EXPECT_TRUE(rig.input->isReadyForMoreMediaData()) << "queued " << n;
    ASSERT_TRUE(appendOne());
  }
  EXPECT_FALSE(rig.input->isReadyForMoreMediaData()) << "three frames queued";
  EXPECT_FALSE(appendOne()) << "an append into a full queue";
  EXPECT_EQ(rig.writer->status(), AVAssetWriterStatusWriting);

  gate.release();
  for (int n = 0; n < 20; ++n) {
    ASSERT_TRUE(waitUntil([&] { return rig.input->isReadyForMoreMediaData(); }));
    ASSERT_TRUE(appendOne());
  }
  // Three queued, one being encoded, one refused and held by the feeder at most.
  EXPECT_LE(surfaces.size(), 5u);
  ASSERT_TRUE(rig.finish());
  EXPECT_EQ(rig.writer->status(), AVAssetWriterStatusCompleted) << rig.writer->error();
  EXPECT_EQ(probedFrames(path), appended);
}

TEST(MovieWriter, AFinishedWriterLeavesNoDescriptorOrThreadBehind) {
  const ProcessBaseline baseline;
  TempDir dir("tarvel-movie");
  for (int threads : {1, 4}) {
    SCOPED_TRACE(std::to_string(threads) + " encoder threads");
    const std::string path = dir.file("clean" + std::to_string(threads) + ".mov");
    WriterRig rig;
    ASSERT_TRUE(rig.start(path, kWidth, kHeight, threads));
    for (int n = 0; n < 6; ++n) {
      ASSERT_TRUE(rig.append(variedPicture(kWidth, kHeight, n), CMTimeMake(n, 24)));
    }
    ASSERT_TRUE(rig.finish());
    ASSERT_EQ(rig.writer->status(), AVAssetWriterStatusCompleted);
    // Finished, and still held by its owner: its threads and its file are gone already.
    EXPECT_TRUE(baseline.restored()) << threadCount() << " threads, " << openFdCount() << " fds";
    rig = {};
    EXPECT_TRUE(baseline.restored()) << threadCount() << " threads, " << openFdCount() << " fds";
  }
}

}  // namespace
