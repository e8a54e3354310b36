// The Send's movie writer, opened by the first frame of the pass: a QuickTime movie at sendPath
// with one Apple ProRes 4444 video track of the frame's size, Rec. 709 colour properties,
// fed b64a pixel buffers from its pool, its session starting at time zero.
#include <tarvel/effect/TarvelFCPPlugIn.h>
#include <tarvel/send/TarvelSendWriter.h>

#include <tarvel/avfoundation/AVAssetWriter.h>
#include <tarvel/avfoundation/AVAssetWriterInput.h>
#include <tarvel/avfoundation/AVAssetWriterInputPixelBufferAdaptor.h>
#include <tarvel/avfoundation/AVMediaFormat.h>
#include <tarvel/avfoundation/AVVideoSettings.h>
#include <tarvel/log/SystemLog.h>

#include <string>
#include <utility>

bool TarvelFCPPlugIn::tarvelOpenWriterWidth(uint64_t width, uint64_t height, FxError* error) {
  NSErrorRef writerError;
  const std::shared_ptr<AVAssetWriter> writer = AVAssetWriter::assetWriterWithURL(
      sendPath().value_or(std::string()), AVFileTypeQuickTimeMovie, &writerError);
  if (!writer) {
    Log::systemLog("TARVELFCP send: writer failed %s",
                   TarvelWriterErrorDescription(writerError).c_str());
    if (error != nullptr) *error = TarvelHostErrorFromWriter(writerError);
    return false;
  }

  AVVideoOutputSettings settings;
  settings.codec = AVVideoCodecTypeAppleProRes4444;
  settings.width = static_cast<int64_t>(width);
  settings.height = static_cast<int64_t>(height);
  settings.colorProperties = {AVVideoColorPrimaries_ITU_R_709_2,
                              AVVideoTransferFunction_ITU_R_709_2, AVVideoYCbCrMatrix_ITU_R_709_2};
  const std::shared_ptr<AVAssetWriterInput> input =
      AVAssetWriterInput::assetWriterInputWithMediaType(AVMediaTypeVideo, settings);
  // The writer may make the capture wait: a Send is not live.
  if (input) input->setExpectsMediaDataInRealTime(false);

  std::shared_ptr<AVAssetWriterInputPixelBufferAdaptor> adaptor;
  if (input) {
    CVPixelBufferPoolAttributes attributes;
    attributes.pixelFormat = kCVPixelFormatType_64ARGB;
    attributes.width = static_cast<uint32_t>(width);
    attributes.height = static_cast<uint32_t>(height);
    adaptor = AVAssetWriterInputPixelBufferAdaptor::
        assetWriterInputPixelBufferAdaptorWithAssetWriterInput(input, attributes);
  }
  // A size the writer takes no input or feed for ends here too: nothing could be appended.
  if (!adaptor || !writer->canAddInput(input)) {
    Log::systemLog("TARVELFCP send: cannot add input");
    return false;
  }

  writer->addInput(input);
  TarvelSendWriterTuning tuning = TarvelSendWriterTuningNow();
  writer->setEncoderThreadCount(tuning.encoderThreads);
  if (tuning.beforeEncode) writer->setBeforeEncodeHook(std::move(tuning.beforeEncode));
  if (!writer->startWriting()) {
    const NSErrorRef why = writer->error();
    Log::systemLog("TARVELFCP send: startWriting failed %s",
                   TarvelWriterErrorDescription(why).c_str());
    if (error != nullptr) *error = TarvelHostErrorFromWriter(why);
    return false;
  }
  writer->startSessionAtSourceTime(kCMTimeZero);

  setSendWriter(writer);
  setSendInput(input);
  setSendAdaptor(adaptor);
  setSendW(width);
  setSendH(height);
  return true;
}
