// The engine behind a movie writer, its input and its pixel buffer feed: the writer's state,
// the bounded queue of frames between the feeder and the encoder, and the encoder thread.
//
// States: Unknown (made, or given its input) -> Writing (startWriting: file created, encoder
// open, thread running) -> Completed or Failed (the file finished or a failure on the way);
// Failed straight from Unknown when the start fails; Cancelled when the writer is dropped
// before it ended.
//
// The feeder appends b64a buffers with their times; the queue holds up to kQueuedFrames of
// them, and the input is ready for more only while it has room, so a slow encoder paces its
// feeder. The encoder thread takes one frame at a time, converts it into the encoder's planes
// (the buffer goes back to its pool there) and encodes it. finish() lets the queue drain, ends
// the file and then calls the completion handlers on the encoder thread, which ends after them.
//
// Threads: the feeder calls start, startSession, append, markAsFinished and finish; status,
// error and isReadyForMoreMediaData may be asked from any thread; mutex_ guards the queue and
// the fields marked so, and is never held across FFmpeg's work or a handler.
#pragma once

#include "ProResMovieFile.h"

#include <tarvel/avfoundation/AVAssetWriter.h>
#include <tarvel/avfoundation/AVVideoSettings.h>
#include <tarvel/avfoundation/NSError.h>
#include <tarvel/coremedia/CMTime.h>
#include <tarvel/surface/CVPixelBuffer.h>
#include <tarvel/surface/CVPixelBufferPool.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class MovieWriterCore : public std::enable_shared_from_this<MovieWriterCore> {
 public:
  // Frames the queue holds between the feeder and the encoder thread.
  static constexpr std::size_t kQueuedFrames = 3;

  explicit MovieWriterCore(std::string path);
  ~MovieWriterCore();
  MovieWriterCore(const MovieWriterCore&) = delete;
  MovieWriterCore& operator=(const MovieWriterCore&) = delete;

  // The video track's settings, given when its input is added.
  void setOutputSettings(const AVVideoOutputSettings& settings);
  bool hasOutputSettings() const;

  // Creates the file (O_EXCL), opens the encoder with `encoderThreads` threads and starts the
  // encoder thread. False with status Failed and error set when it cannot. `beforeEncode`, when
  // set, is called on the encoder thread with each frame's index before the frame is encoded.
  [[nodiscard]] bool start(int encoderThreads, std::function<void(std::int64_t)> beforeEncode);
  void startSession(CMTime startTime);

  bool isReadyForMoreMediaData() const;
  std::shared_ptr<CVPixelBufferPool> pixelBufferPool() const;
  [[nodiscard]] bool append(const std::shared_ptr<CVPixelBuffer>& buffer, CMTime time);
  void markAsFinished();
  void finish(std::function<void()> handler);
  // The writer was dropped: stop the encoder thread (after its current frame), close the file
  // as it is, and wait for the thread to end unless this is that thread.
  void cancel();

  AVAssetWriterStatus status() const { return status_.load(std::memory_order_acquire); }
  NSErrorRef error() const;

 private:
  struct Frame {
    std::shared_ptr<CVPixelBuffer> buffer;
    std::int64_t pts = 0;  // in units of 1/timescale from the session's start
    int timescale = 0;
  };

  void run();
  // Encodes what the queue brings until the finish (true) or a failure or cancel (false).
  bool encodeFrames();
  // Ends the file once the queue has drained.
  void endFile();
  // Ends the writer with `error` unless it already ended; true when this call ended it.
  bool failWith(NSErrorRef error);
  // Sets `to` when the status is still `from`.
  bool moveStatus(AVAssetWriterStatus from, AVAssetWriterStatus to);
  // Runs `handler` on a new thread of the writer's own (the encoder thread has ended).
  void runHandlerOnOwnThread(std::function<void()> handler);
  // Waits for the writer's threads to end, except the calling one if it is one of them.
  void joinThreads();

  const std::string path_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;    // the encoder thread waits on it for frames, finish or cancel
  AVVideoOutputSettings settings_;  // guarded
  bool hasSettings_ = false;        // guarded
  std::deque<Frame> queue_;         // guarded
  bool inputFinished_ = false;      // guarded: markAsFinished or finish
  bool finishRequested_ = false;    // guarded
  bool cancelled_ = false;          // guarded
  bool threadRunning_ = false;      // guarded: the encoder thread takes handlers
  std::vector<std::function<void()>> handlers_;  // guarded
  NSErrorRef error_;                             // guarded
  bool sessionStarted_ = false;                  // guarded
  CMTime sessionStart_ = kCMTimeZero;            // guarded
  int timescale_ = 0;                            // guarded: of the first frame's time
  std::int64_t lastPts_ = -1;                    // guarded
  std::shared_ptr<CVPixelBufferPool> pool_;      // guarded
  std::atomic<AVAssetWriterStatus> status_{AVAssetWriterStatusUnknown};

  // The encoder thread's own once it runs.
  std::unique_ptr<ProResMovieFile> file_;
  std::function<void(std::int64_t)> beforeEncode_;

  std::mutex threadsMutex_;           // guards threads_ (a cancel and a late finish may meet)
  std::vector<std::thread> threads_;  // the encoder thread, and any that ran a late handler
};
