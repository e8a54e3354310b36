// The pixel buffer feed of a video input: a pool of source pixel buffers, and the append of
// one buffer at its presentation time.
//
// Threads: called by the one thread that feeds the input.
#pragma once

#include <tarvel/coremedia/CMTime.h>
#include <tarvel/surface/CVPixelBuffer.h>
#include <tarvel/surface/CVPixelBufferPool.h>

#include <memory>

class AVAssetWriterInput;

class AVAssetWriterInputPixelBufferAdaptor {
 public:
  // A feed for `input` (not yet added to a writer) whose pool hands out buffers with the
  // source pixel buffer attributes (kCVPixelBufferPixelFormatTypeKey, kCVPixelBufferWidthKey,
  // kCVPixelBufferHeightKey). The only source format is 'b64a' (A, R, G, B, 16 bits each,
  // big-endian, straight colour). Null when the input is already writing or the attributes
  // are not that format at the input's own size (the feed does not scale).
  static std::shared_ptr<AVAssetWriterInputPixelBufferAdaptor>
  assetWriterInputPixelBufferAdaptorWithAssetWriterInput(
      const std::shared_ptr<AVAssetWriterInput>& input,
      const CVPixelBufferPoolAttributes& sourcePixelBufferAttributes);

  AVAssetWriterInputPixelBufferAdaptor(const AVAssetWriterInputPixelBufferAdaptor&) = delete;
  AVAssetWriterInputPixelBufferAdaptor& operator=(const AVAssetWriterInputPixelBufferAdaptor&) =
      delete;
  ~AVAssetWriterInputPixelBufferAdaptor();

  const std::shared_ptr<AVAssetWriterInput>& assetWriterInput() const { return input_; }
  const CVPixelBufferPoolAttributes& sourcePixelBufferAttributes() const { return attributes_; }

  // Null until the writer has started writing, and again once it has ended; in between,
  // buffers of the source attributes, recycled once the encoder is done with them.
  std::shared_ptr<CVPixelBufferPool> pixelBufferPool() const;

  // Queues `buffer` (which must be unlocked, of the source size and format) to be encoded at
  // `presentationTime`, which must be numeric and later than the last frame's. False when the
  // input is not ready, is finished, the buffer does not fit, the time is out of order or
  // the writer has failed (its error then says why).
  [[nodiscard]] bool appendPixelBuffer(const std::shared_ptr<CVPixelBuffer>& buffer,
                                       CMTime presentationTime);

 private:
  struct Token {};

 public:
  AVAssetWriterInputPixelBufferAdaptor(Token, std::shared_ptr<AVAssetWriterInput> input,
                                       CVPixelBufferPoolAttributes attributes);

 private:
  std::shared_ptr<AVAssetWriterInput> input_;
  CVPixelBufferPoolAttributes attributes_;
};
