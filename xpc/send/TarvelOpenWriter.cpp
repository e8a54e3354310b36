// The Send's movie writer, opened by the first frame of the pass: a QuickTime movie at sendPath
// with one Apple ProRes 4444 video track of the frame's size, Rec. 709 colour properties,
// fed b64a pixel buffers from its pool, its session starting at time zero.
#include <tarvel/effect/TarvelFCPPlugIn.h>
#include <tarvel/send/TarvelPartialMovie.h>
#include <tarvel/send/TarvelSendNames.h>
#include <tarvel/send/TarvelSendWriter.h>

#include <tarvel/avfoundation/AVAssetWriter.h>
#include <tarvel/avfoundation/AVAssetWriterInput.h>
#include <tarvel/avfoundation/AVAssetWriterInputPixelBufferAdaptor.h>
#include <tarvel/avfoundation/AVMediaFormat.h>
#include <tarvel/avfoundation/AVVideoSettings.h>
#include <tarvel/log/SystemLog.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace {

// Names tried after the claimed one turns out taken on disk by another process.
constexpr int kMaxTakenNames = 100;

// `error` with every mention of `partial` turned into `movie`.
NSErrorRef asMovieError(const NSErrorRef& error, const std::string& partial,
                        const std::string& movie) {
  if (!error || partial.empty()) return error;
  std::string text = error->localizedDescription;
  for (size_t at = text.find(partial); at != std::string::npos;
       at = text.find(partial, at + movie.size())) {
    text.replace(at, partial.size(), movie);
  }
  return std::make_shared<const NSError>(NSError{error->domain, error->code, std::move(text)});
}

}  // namespace

bool TarvelFCPPlugIn::tarvelOpenWriterWidth(uint64_t width, uint64_t height, FxError* error) {
  for (int taken = 0;; ++taken) {
    bool nameTaken = false;
    if (tarvelOpenWriterAtSendPath(width, height, error, &nameTaken)) return true;
    if (!nameTaken) return false;
    if (taken == kMaxTakenNames) {
      Log::systemLog("TARVELFCP send: no free movie name in %d tries", kMaxTakenNames + 1);
      return false;
    }
    // Another process (a second host on the same project) wrote a movie of this name since
    // the setup claimed it.
    tarvelPassTakenSendName();
  }
}

std::string TarvelFCPPlugIn::tarvelClaimSendName(const std::string& base) {
  TarvelOptionalStrings comps;
  {
    std::lock_guard lock(instanceLock_);
    comps = aeComps();
  }
  return TarvelClaimSendName(sendFolder().value_or(std::string()), base,
                             comps.value_or(std::vector<std::string>()));
}

void TarvelFCPPlugIn::tarvelPassTakenSendName() {
  const std::string before = sendName().value_or(std::string());
  const std::string name = tarvelClaimSendName(TarvelSendBaseName(before));
  setSendName(name);
  setSendPath(TarvelSendPathFor(sendFolder().value_or(std::string()), name));
  Log::systemLog("TARVELFCP send: \"%s\" is taken, the movie is \"%s\"", before.c_str(),
                 name.c_str());
}

bool TarvelFCPPlugIn::tarvelOpenWriterAtSendPath(uint64_t width, uint64_t height, FxError* error,
                                                 bool* nameTaken) {
  // The movie is written under its partial name and takes sendPath once it is whole.
  const std::string path = sendPath().value_or(std::string());
  std::error_code ignored;
  if (!path.empty() && std::filesystem::exists(std::filesystem::symlink_status(path, ignored))) {
    *nameTaken = true;
    return false;
  }
  NSErrorRef writerError;
  const std::shared_ptr<AVAssetWriter> writer = AVAssetWriter::assetWriterWithURL(
      path.empty() ? path : TarvelPartialMoviePath(path), AVFileTypeQuickTimeMovie, &writerError);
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
    // The user knows the movie by the name it takes once whole, not by its partial name.
    const NSErrorRef why = asMovieError(writer->error(), TarvelPartialMoviePath(path), path);
    // A name taken is the caller's to pass by, no failure yet.
    *nameTaken = why && why->code == AVErrorFileAlreadyExists;
    if (*nameTaken) return false;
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
