/*
 * Feeds pixel buffers to the movie through the core of the input it was made for. It looks that
 * core up at each call, so it can be made before the input is added to a writer; until then there
 * is no pool and appending returns false.
 */
#include <tarvel/avfoundation/AVAssetWriterInput.h>
#include <tarvel/avfoundation/AVAssetWriterInputPixelBufferAdaptor.h>

#include "MovieWriterCore.h"

#include <utility>

AVAssetWriterInputPixelBufferAdaptor::AVAssetWriterInputPixelBufferAdaptor(
    Token, std::shared_ptr<AVAssetWriterInput> input, CVPixelBufferPoolAttributes attributes)
    : input_(std::move(input)), attributes_(attributes) {}

AVAssetWriterInputPixelBufferAdaptor::~AVAssetWriterInputPixelBufferAdaptor() = default;

std::shared_ptr<AVAssetWriterInputPixelBufferAdaptor>
AVAssetWriterInputPixelBufferAdaptor::assetWriterInputPixelBufferAdaptorWithAssetWriterInput(
    const std::shared_ptr<AVAssetWriterInput>& input,
    const CVPixelBufferPoolAttributes& sourcePixelBufferAttributes) {
  // An input without a core passes, as does one whose writer has not started; once the status has
  // moved on, it is too late for an adaptor.
  if (!input || (input->core_ && input->core_->status() != AVAssetWriterStatusUnknown)) {
    return nullptr;
  }
  // The encoder takes frames of its own size: the feed does not scale.
  const AVVideoOutputSettings& settings = input->outputSettings();
  // The sizes are compared as signed 64-bit values, so that neither side is changed by a
  // mixed-sign comparison.
  if (sourcePixelBufferAttributes.pixelFormat != kCVPixelFormatType_64ARGB ||
      std::int64_t(sourcePixelBufferAttributes.width) != settings.width ||
      std::int64_t(sourcePixelBufferAttributes.height) != settings.height) {
    return nullptr;
  }
  return std::make_shared<AVAssetWriterInputPixelBufferAdaptor>(Token{}, input,
                                                                sourcePixelBufferAttributes);
}

std::shared_ptr<CVPixelBufferPool> AVAssetWriterInputPixelBufferAdaptor::pixelBufferPool() const {
  const auto& core = input_->core_;
  return core ? core->pixelBufferPool() : nullptr;
}

bool AVAssetWriterInputPixelBufferAdaptor::appendPixelBuffer(
    const std::shared_ptr<CVPixelBuffer>& buffer, CMTime presentationTime) {
  const auto& core = input_->core_;
  return core && core->append(buffer, presentationTime);
}
