// A movie file writer: a QuickTime movie with one Apple ProRes 4444 video track, encoded by
// FFmpeg (libavformat's mov muxer, libavcodec's prores_ks at profile 4444 with alpha) on
// encoder threads of the writer's own, fed through a bounded queue of frames so that a slow
// encoder paces its source instead of growing memory.
//
// Life: assetWriterWithURL, addInput (one video input, with its pixel buffer feed made
// before), startWriting, startSessionAtSourceTime, frames through the feed, markAsFinished on
// the input, finishWritingWithCompletionHandler. The file is created by startWriting and
// completed by the finish; a writer dropped before finishing stops its threads and leaves
// what it wrote.
//
// Threads: status and error may be read from any thread; the other calls come from the one
// thread that feeds the writer. The writer runs one encoder thread of its own (and prores_ks's
// threads beside it); completion handlers run on a thread of the writer's own.
#pragma once

#include <tarvel/avfoundation/AVAssetWriterInput.h>
#include <tarvel/avfoundation/NSError.h>

#include <tarvel/coremedia/CMTime.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

enum AVAssetWriterStatus : int {
  AVAssetWriterStatusUnknown = 0,
  AVAssetWriterStatusWriting = 1,
  AVAssetWriterStatusCompleted = 2,
  AVAssetWriterStatusFailed = 3,
  AVAssetWriterStatusCancelled = 4,
};

class MovieWriterCore;

class AVAssetWriter {
 public:
  // A writer for the file at `path` (a file URL's path) of `fileType`, which must be
  // AVFileTypeQuickTimeMovie. Null with *error set (when error is not null) for another file
  // type or an empty or relative path. Nothing is created on disk yet.
  static std::shared_ptr<AVAssetWriter> assetWriterWithURL(const std::string& path,
                                                           const std::string& fileType,
                                                           NSErrorRef* error);

  AVAssetWriter(const AVAssetWriter&) = delete;
  AVAssetWriter& operator=(const AVAssetWriter&) = delete;
  ~AVAssetWriter();

  const std::string& outputPath() const { return path_; }

  // True for a video input of this writer's codec when the writer has not started and has no
  // input yet.
  bool canAddInput(const std::shared_ptr<AVAssetWriterInput>& input) const;
  // Adds an input that canAddInput accepts; anything else is ignored.
  void addInput(const std::shared_ptr<AVAssetWriterInput>& input);

  // Creates the file (never over an existing one), opens the encoder and starts its threads.
  // False with status Failed and error set when it cannot.
  [[nodiscard]] bool startWriting();
  // Frames are placed relative to this time (the movie starts at it).
  void startSessionAtSourceTime(CMTime startTime);

  // Finishes the file once every queued frame is encoded: the handler runs exactly once, on a
  // thread of the writer's own, when the file is complete (status Completed) or has failed
  // (status Failed, error set). Without a started writer the handler still runs, with status
  // Failed; so it does when no frame was appended (AVErrorNoDataCaptured). A writer dropped
  // while finishing still runs the handler (status Cancelled).
  void finishWritingWithCompletionHandler(std::function<void()> handler);

  AVAssetWriterStatus status() const;
  // Why the writer failed; null while it has not.
  NSErrorRef error() const;

  // Encoder threads of prores_ks (whole frames in parallel); 0, the default, picks one per
  // core up to 4. Set before startWriting.
  void setEncoderThreadCount(int threads) { encoderThreads_ = threads; }

  // Called on the encoder thread with each frame's index (from 0) just before the frame is
  // encoded: tests hold or slow the encoder with it. Set before startWriting.
  void setBeforeEncodeHook(std::function<void(std::int64_t frame)> hook) {
    beforeEncode_ = std::move(hook);
  }

 private:
  struct Token {};

 public:
  AVAssetWriter(Token, std::string path);

 private:
  std::string path_;
  int encoderThreads_ = 0;
  std::function<void(std::int64_t)> beforeEncode_;
  std::shared_ptr<AVAssetWriterInput> input_;
  std::shared_ptr<MovieWriterCore> core_;
};
