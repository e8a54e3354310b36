/*
 * Checks the settings of a video track once, when the input is made, and afterwards passes calls
 * on to the writer's core. The core is absent until AVAssetWriter::addInput sets it; before that
 * the input reports that it is not ready, and marking it finished does nothing.
 */
#include <tarvel/avfoundation/AVAssetWriterInput.h>
#include <tarvel/avfoundation/AVMediaFormat.h>

#include "MovieWriterCore.h"

#include <utility>

namespace {

// Empty, or the one value of each property that the writer knows how to tag.
bool knownColorProperties(const AVVideoColorProperties& colour) {
  return (colour.colorPrimaries.empty() ||
          colour.colorPrimaries == AVVideoColorPrimaries_ITU_R_709_2) &&
         (colour.transferFunction.empty() ||
          colour.transferFunction == AVVideoTransferFunction_ITU_R_709_2) &&
         (colour.yCbCrMatrix.empty() || colour.yCbCrMatrix == AVVideoYCbCrMatrix_ITU_R_709_2);
}

}  // namespace

AVAssetWriterInput::AVAssetWriterInput(Token, std::string mediaType,
                                       AVVideoOutputSettings outputSettings)
    : mediaType_(std::move(mediaType)), outputSettings_(std::move(outputSettings)) {}

AVAssetWriterInput::~AVAssetWriterInput() = default;

std::shared_ptr<AVAssetWriterInput> AVAssetWriterInput::assetWriterInputWithMediaType(
    const std::string& mediaType, const AVVideoOutputSettings& outputSettings) {
  // Refusal is a null pointer without a reason. Width and height must both be positive, and a
  // colour property left empty passes while any value other than Rec. 709 does not.
  if (mediaType != AVMediaTypeVideo || outputSettings.codec != AVVideoCodecTypeAppleProRes4444 ||
      outputSettings.width <= 0 || outputSettings.height <= 0 ||
      !knownColorProperties(outputSettings.colorProperties)) {
    return nullptr;
  }
  return std::make_shared<AVAssetWriterInput>(Token{}, mediaType, outputSettings);
}

bool AVAssetWriterInput::isReadyForMoreMediaData() const {
  return core_ && core_->isReadyForMoreMediaData();
}

void AVAssetWriterInput::markAsFinished() {
  if (core_) core_->markAsFinished();
}
