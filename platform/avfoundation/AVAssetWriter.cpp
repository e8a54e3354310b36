/*
 * Puts a QuickTime movie writer's interface over a MovieWriterCore, which does the work and holds
 * the status and the error. The core is shared with the one input that can be added, so frames
 * appended through that input reach the same movie. The input has to be added while the status is
 * still unknown.
 */
#include <tarvel/avfoundation/AVAssetWriter.h>
#include <tarvel/avfoundation/AVMediaFormat.h>

#include "MovieWriterCore.h"

#include <thread>
#include <utility>

AVAssetWriter::AVAssetWriter(Token, std::string path)
    : path_(std::move(path)), core_(std::make_shared<MovieWriterCore>(path_)) {}

// The input holds the core too and may outlive the writer, so letting go of this pointer alone
// would not end the work.
AVAssetWriter::~AVAssetWriter() { core_->cancel(); }

std::shared_ptr<AVAssetWriter> AVAssetWriter::assetWriterWithURL(const std::string& path,
                                                                 const std::string& fileType,
                                                                 NSErrorRef* error) {
  NSErrorRef refusal;
  if (fileType != AVFileTypeQuickTimeMovie) {
    refusal = NSErrorMake(
        AVErrorInvalidOutputURL,
        "the movie writer writes QuickTime movies only, not \"" + fileType + "\" (" + path + ")");
  } else if (path.empty() || path.front() != '/') {
    refusal =
        NSErrorMake(AVErrorInvalidOutputURL, "a movie needs a full path, not \"" + path + "\"");
  }
  if (refusal) {
    if (error != nullptr) *error = std::move(refusal);
    return nullptr;
  }
  return std::make_shared<AVAssetWriter>(Token{}, path);
}

bool AVAssetWriter::canAddInput(const std::shared_ptr<AVAssetWriterInput>& input) const {
  return input && !input->core_ && !input_ && status() == AVAssetWriterStatusUnknown;
}

void AVAssetWriter::addInput(const std::shared_ptr<AVAssetWriterInput>& input) {
  // A refused input is dropped without an error; callers learn of it by asking canAddInput first.
  if (!canAddInput(input)) return;
  input_ = input;
  input->core_ = core_;
  core_->setOutputSettings(input->outputSettings());
}

bool AVAssetWriter::startWriting() {
  int threads = encoderThreads_;
  if (threads <= 0) {
    const unsigned cores = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 for unknown, which gives 1 thread; 2 cores give 2 and 16
    // give 4.
    threads = cores == 0 ? 1 : int(cores < 4 ? cores : 4);
  }
  return core_->start(threads, beforeEncode_);
}

void AVAssetWriter::startSessionAtSourceTime(CMTime startTime) { core_->startSession(startTime); }

void AVAssetWriter::finishWritingWithCompletionHandler(std::function<void()> handler) {
  core_->finish(std::move(handler));
}

AVAssetWriterStatus AVAssetWriter::status() const { return core_->status(); }

NSErrorRef AVAssetWriter::error() const { return core_->error(); }
