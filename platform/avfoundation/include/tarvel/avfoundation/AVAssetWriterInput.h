// One track of a movie being written: its media type and output settings. Frames reach it
// through a pixel buffer feed (AVAssetWriterInputPixelBufferAdaptor).
//
// Threads: isReadyForMoreMediaData may be asked from any thread; the rest is called by the
// one thread that feeds the input.
#pragma once

#include <tarvel/avfoundation/AVVideoSettings.h>

#include <memory>
#include <string>

class AVAssetWriter;
class MovieWriterCore;

class AVAssetWriterInput {
 public:
  // Null when the media type is not AVMediaTypeVideo or the settings name another codec, a
  // size that is not positive, or a colour property other than the ITU_R_709_2 values.
  static std::shared_ptr<AVAssetWriterInput> assetWriterInputWithMediaType(
      const std::string& mediaType, const AVVideoOutputSettings& outputSettings);

  AVAssetWriterInput(const AVAssetWriterInput&) = delete;
  AVAssetWriterInput& operator=(const AVAssetWriterInput&) = delete;
  ~AVAssetWriterInput();

  const std::string& mediaType() const { return mediaType_; }
  const AVVideoOutputSettings& outputSettings() const { return outputSettings_; }

  // A source that does not expect real-time data lets the writer make it wait.
  void setExpectsMediaDataInRealTime(bool expects) { expectsRealTime_ = expects; }
  bool expectsMediaDataInRealTime() const { return expectsRealTime_; }

  // True while the writer is writing and its bounded queue of frames has room; false before
  // writing starts, while the queue is full, after markAsFinished and once the writer failed.
  bool isReadyForMoreMediaData() const;
  // No more frames will come.
  void markAsFinished();

 private:
  friend class AVAssetWriter;
  friend class AVAssetWriterInputPixelBufferAdaptor;
  struct Token {};

 public:
  AVAssetWriterInput(Token, std::string mediaType, AVVideoOutputSettings outputSettings);

 private:
  std::string mediaType_;
  AVVideoOutputSettings outputSettings_;
  bool expectsRealTime_ = true;
  // Set when the input is added to a writer; the writer's engine.
  std::shared_ptr<MovieWriterCore> core_;
};
