/*
 * Runs a movie's encoding on a thread of its own, fed through a short queue. start() prepares the
 * pool, the file and the encoder and launches run(); append() checks and queues frames, which
 * encodeFrames() takes out, and endFile() completes the movie once a finish was asked for and the
 * queue is empty. Frames are accepted only after start() and startSession(). The mutex ties the
 * queue, the flags and the handlers together, and each thread holds a shared reference to the
 * object, so it must be owned by a shared_ptr.
 */
#include "MovieWriterCore.h"

extern "C" {
#include <libavutil/error.h>
}

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

MovieWriterCore::MovieWriterCore(std::string path) : path_(std::move(path)) {}

MovieWriterCore::~MovieWriterCore() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  wake_.notify_all();
  joinThreads();
  // Only the calling thread can be left: the last reference went on it (a handler dropped the
  // writer, or the encoder thread let go of its own reference as it ended).
  std::lock_guard threads(threadsMutex_);
  // Destroying a std::thread that is still joinable ends the process, and a thread cannot join
  // itself, so what joinThreads() left behind is detached.
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.detach();
  }
}

void MovieWriterCore::setOutputSettings(const AVVideoOutputSettings& settings) {
  std::lock_guard lock(mutex_);
  settings_ = settings;
  hasSettings_ = true;
}

bool MovieWriterCore::hasOutputSettings() const {
  std::lock_guard lock(mutex_);
  return hasSettings_;
}

bool MovieWriterCore::moveStatus(AVAssetWriterStatus from, AVAssetWriterStatus to) {
  return status_.compare_exchange_strong(from, to, std::memory_order_acq_rel);
}

// The first ending wins: once the status is Completed, Failed or Cancelled, a later error is
// dropped and false returned. Status and error change under one lock, so error() called after
// seeing Failed from here finds the error already set.
bool MovieWriterCore::failWith(NSErrorRef error) {
  std::deque<Frame> dropped;
  {
    std::lock_guard lock(mutex_);
    const AVAssetWriterStatus now = status();
    if (now != AVAssetWriterStatusUnknown && now != AVAssetWriterStatusWriting) return false;
    status_.store(AVAssetWriterStatusFailed, std::memory_order_release);
    error_ = std::move(error);
    dropped.swap(queue_);
  }
  return true;  // the queued buffers go back to their pool here, outside the lock
}

NSErrorRef MovieWriterCore::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

// Works from what is cheapest to undo towards the running thread. Up to the last locked block the
// status stays Unknown, so append() refuses frames and each early return goes through Failed with
// an error set.
bool MovieWriterCore::start(int encoderThreads, std::function<void(std::int64_t)> beforeEncode) {
  AVVideoOutputSettings settings;
  {
    std::lock_guard lock(mutex_);
    if (status() != AVAssetWriterStatusUnknown) return false;
    settings = settings_;
    if (!hasSettings_) {
      error_ = NSErrorMake(AVErrorOperationNotAllowed,
                           "the movie writer of " + path_ + " has no video input");
      status_.store(AVAssetWriterStatusFailed, std::memory_order_release);
      return false;
    }
  }
  // The pool first: a size it refuses must not leave a file behind.
  auto pool = CVPixelBufferPool::create({.width = std::uint32_t(settings.width),
                                         .height = std::uint32_t(settings.height),
                                         .pixelFormat = kCVPixelFormatType_64ARGB});
  if (!pool) {
    failWith(NSErrorMake(AVErrorInvalidSourceMedia, "frames of " + std::to_string(settings.width) +
                                                        "x" + std::to_string(settings.height) +
                                                        " are too large to write " + path_));
    return false;
  }
  // O_EXCL makes creation fail with EEXIST when something is already at the path. This also means
  // that the unlink further down can only concern a file this call has made.
  UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd) {
    failWith(movieFileError(AVERROR(errno), path_, MovieStage::Create));
    return false;
  }
  int averror = 0;
  std::unique_ptr<ProResMovieFile> file =
      ProResMovieFile::open(std::move(fd), path_,
                            {.width = std::uint32_t(settings.width),
                             .height = std::uint32_t(settings.height),
                             .colorProperties = settings.colorProperties,
                             .encoderThreads = encoderThreads},
                            &averror);
  if (!file) {
    // Nothing was written into the file just made: it goes.
    ::unlink(path_.c_str());
    failWith(movieFileError(averror, path_, MovieStage::Encode));
    return false;
  }
  file_ = std::move(file);
  beforeEncode_ = std::move(beforeEncode);
  {
    // Set before the thread exists, so that a finish() right after start() sees threadRunning_ and
    // leaves its handler to the encoder thread instead of running it at once.
    std::lock_guard lock(mutex_);
    pool_ = std::move(pool);
    threadRunning_ = true;
    status_.store(AVAssetWriterStatusWriting, std::memory_order_release);
  }
  std::lock_guard threads(threadsMutex_);
  // The captured reference keeps this object alive until run() returns, even when the owner lets
  // go of the writer in the meantime.
  threads_.emplace_back([self = shared_from_this()] { self->run(); });
  return true;
}

// The first numeric time counts; later calls and non-numeric times are ignored without a report.
// Until one is accepted, append() returns false.
void MovieWriterCore::startSession(CMTime startTime) {
  if (!CMTIME_IS_NUMERIC(startTime)) return;
  std::lock_guard lock(mutex_);
  if (sessionStarted_) return;
  sessionStart_ = startTime;
  sessionStarted_ = true;
}

// True means there is room, not that the next append() will succeed: the session, the buffer's
// format and size and the frame's time are checked only there.
bool MovieWriterCore::isReadyForMoreMediaData() const {
  std::lock_guard lock(mutex_);
  return status() == AVAssetWriterStatusWriting && !inputFinished_ && !cancelled_ &&
         queue_.size() < kQueuedFrames;
}

std::shared_ptr<CVPixelBufferPool> MovieWriterCore::pixelBufferPool() const {
  std::lock_guard lock(mutex_);
  return pool_;
}

// A refused frame changes nothing: the time base and the last time move only when the frame is
// queued, so the feeder can go on with another one.
bool MovieWriterCore::append(const std::shared_ptr<CVPixelBuffer>& buffer, CMTime time) {
  if (!buffer || buffer->isLocked() || !CMTIME_IS_NUMERIC(time)) return false;
  {
    std::lock_guard lock(mutex_);
    if (status() != AVAssetWriterStatusWriting || inputFinished_ || cancelled_ ||
        !sessionStarted_ || queue_.size() >= kQueuedFrames) {
      return false;
    }
    if (buffer->pixelFormatType() != kCVPixelFormatType_64ARGB ||
        std::int64_t(buffer->width()) != settings_.width ||
        std::int64_t(buffer->height()) != settings_.height) {
      return false;
    }
    // The file's time base is the timescale of the first frame's time.
    const int timescale = timescale_ != 0 ? timescale_ : time.timescale;
    // Times are rounded to the first frame's timescale. With a session start of 10/30 and a first
    // frame at 10/30, that frame gets 0; one at 23/60 is 3/60 later, 1.5 units of 1/30, and
    // becomes 2. A frame at 12/30 then also gives 2 and is refused, as times must strictly
    // increase. lastPts_ begins at -1 so that 0 passes.
    const CMTime fromStart = CMTimeConvertScale(CMTimeSubtract(time, sessionStart_), timescale,
                                                kCMTimeRoundingMethod_RoundHalfAwayFromZero);
    if (!CMTIME_IS_NUMERIC(fromStart) || fromStart.value < 0 || fromStart.value <= lastPts_) {
      return false;
    }
    timescale_ = timescale;
    lastPts_ = fromStart.value;
    queue_.push_back({buffer, fromStart.value, timescale});
  }
  wake_.notify_all();
  return true;
}

// Closes the input without waking the encoder thread: the file is ended only by finish().
void MovieWriterCore::markAsFinished() {
  std::lock_guard lock(mutex_);
  inputFinished_ = true;
}

// While the encoder thread still takes handlers, the handler is left to it and called after the
// file has closed. Otherwise, after a failed start, a start that never came or an encoder thread
// already past its handover, it runs on a new thread. A handler is thus not called inside finish()
// itself.
void MovieWriterCore::finish(std::function<void()> handler) {
  {
    std::lock_guard lock(mutex_);
    inputFinished_ = true;
    if (threadRunning_) {
      finishRequested_ = true;
      if (handler) handlers_.push_back(std::move(handler));
      wake_.notify_all();
      return;
    }
    if (status() == AVAssetWriterStatusUnknown) {
      error_ = NSErrorMake(AVErrorOperationNotAllowed,
                           "the movie writer of " + path_ + " was never started");
      status_.store(AVAssetWriterStatusFailed, std::memory_order_release);
    }
  }
  if (handler) runHandlerOnOwnThread(std::move(handler));
}

// Only a status of Writing becomes Cancelled, so a movie that already completed or failed keeps
// its result. Queued frames are discarded, and handlers given earlier are still called by run().
void MovieWriterCore::cancel() {
  std::deque<Frame> dropped;
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    inputFinished_ = true;
    moveStatus(AVAssetWriterStatusWriting, AVAssetWriterStatusCancelled);
    dropped.swap(queue_);
  }
  wake_.notify_all();
  dropped.clear();
  joinThreads();
}

void MovieWriterCore::runHandlerOnOwnThread(std::function<void()> handler) {
  std::lock_guard threads(threadsMutex_);
  threads_.emplace_back([self = shared_from_this(), handler = std::move(handler)] { handler(); });
}

// Threads are taken out of the list under the lock but joined without it. A handler running on one
// of them may call finish() again, which needs threadsMutex_ to start another thread; joining with
// the lock held would then never end.
void MovieWriterCore::joinThreads() {
  std::vector<std::thread> others;
  {
    std::lock_guard threads(threadsMutex_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->get_id() == std::this_thread::get_id()) {
        ++it;
      } else {
        others.push_back(std::move(*it));
        it = threads_.erase(it);
      }
    }
  }
  for (std::thread& thread : others) {
    if (thread.joinable()) thread.join();
  }
}

void MovieWriterCore::run() {
  if (encodeFrames()) endFile();
  // The encoder's threads end and the file closes before anyone hears of the end.
  file_.reset();
  std::vector<std::function<void()>> handlers;
  std::shared_ptr<CVPixelBufferPool> pool;
  {
    std::unique_lock lock(mutex_);
    // After a failure the handlers still come with the finish (or the writer's end).
    wake_.wait(lock, [&] { return finishRequested_ || cancelled_; });
    // Cleared in the same locked step that takes the handlers: a finish() before it has its
    // handler in this batch, one after it starts its own thread, and none falls between.
    threadRunning_ = false;
    handlers.swap(handlers_);
    pool.swap(pool_);
  }
  // No frames come any more: the buffers waiting in the pool are freed (those still held are
  // freed when they are let go).
  if (pool) pool->flush();
  pool.reset();
  // Called with no lock held, so a handler may ask for the status or error, or drop the writer.
  for (auto& handler : handlers) handler();
}

bool MovieWriterCore::encodeFrames() {
  for (std::int64_t index = 0;; ++index) {
    Frame frame;
    {
      std::unique_lock lock(mutex_);
      // The order of the tests below decides the ending. A cancel wins over waiting frames, while
      // a finish is honoured only on an empty queue: with three frames queued when finish() comes,
      // three more rounds encode them before this returns true.
      wake_.wait(lock, [&] { return cancelled_ || finishRequested_ || !queue_.empty(); });
      if (cancelled_ || status() != AVAssetWriterStatusWriting) return false;
      if (queue_.empty()) return true;  // finishing, and every frame is in
      frame = std::move(queue_.front());
      queue_.pop_front();
    }
    if (beforeEncode_) beforeEncode_(index);
    const int result = file_->encode(std::move(frame.buffer), frame.pts, frame.timescale);
    if (result < 0) {
      failWith(movieFileError(result, path_, file_->failedStage()));
      return false;
    }
  }
}

void MovieWriterCore::endFile() {
  // The muxer is opened by the first packet, so without a frame there is no movie to end, and
  // ProResMovieFile::finish() must not be called.
  if (file_->framesEncoded() == 0) {
    failWith(NSErrorMake(AVErrorNoDataCaptured, "no frames were appended to " + path_));
    return;
  }
  const int result = file_->finish();
  if (result < 0) {
    failWith(movieFileError(result, path_, file_->failedStage()));
    return;
  }
  // Conditional, because a cancel may have come while the end was being written; the status then
  // stays Cancelled.
  moveStatus(AVAssetWriterStatusWriting, AVAssetWriterStatusCompleted);
}
