// One QuickTime movie being encoded by FFmpeg: prores_ks at profile 4444 with alpha from
// yuva444p10le frames (converted here from b64a buffers), the mov muxer writing through a file
// descriptor of the writer's own, with the colour tags in the stream and in the 'colr' atom.
//
// Frames carry their presentation time in units of one timescale (the file's time base); each
// frame lasts until the next one, the last as long as the one before it (one unit when it is
// the only one). The header is written with the first packet, once the spacing of the frames
// is known.
//
// Threads: made on one thread, then used by one thread at a time. With more than one encoder
// thread, prores_ks encodes frames in parallel on threads of its own, which end with the file.
#pragma once

#include "MovieFileError.h"

#include <tarvel/avfoundation/AVVideoSettings.h>
#include <tarvel/fd/UniqueFd.h>
#include <tarvel/surface/CVPixelBuffer.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

struct AVBufferPool;
struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVIOContext;
struct AVPacket;

class ProResMovieFile {
 public:
  struct Settings {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    AVVideoColorProperties colorProperties;
    int encoderThreads = 1;
  };

  // Opens the encoder for the movie at `path`, to be written into `fd` (empty, open for
  // writing). Null with *averror set when the encoder cannot be opened.
  static std::unique_ptr<ProResMovieFile> open(UniqueFd fd, std::string path,
                                               const Settings& settings, int* averror);
  ~ProResMovieFile();
  ProResMovieFile(const ProResMovieFile&) = delete;
  ProResMovieFile& operator=(const ProResMovieFile&) = delete;

  // Converts `buffer` (b64a, the movie's size) into the encoder's next frame, lets it go, and
  // encodes the frame at `pts` units of 1/`timescale` (the same timescale for every frame,
  // times increasing). 0, or FFmpeg's error code (failedStage() then says where).
  [[nodiscard]] int encode(std::shared_ptr<CVPixelBuffer> buffer, std::int64_t pts, int timescale);
  // Encodes what the encoder still holds, writes the end of the movie and closes the file.
  // 0, or FFmpeg's error code. Not for a movie without frames.
  [[nodiscard]] int finish();

  std::int64_t framesEncoded() const { return framesEncoded_; }
  MovieStage failedStage() const { return failedStage_; }

 private:
  ProResMovieFile(UniqueFd fd, std::string path, const Settings& settings);
  int openEncoder(const Settings& settings);
  int openMuxer(std::int64_t spacing);
  // Sends `frame` (null: the end) and writes the packets that come out.
  int sendFrame(AVFrame* frame);
  // Writes the packet held back, lasting `duration`.
  int writeHeld(std::int64_t duration);
  int fail(int averror, MovieStage stage);

  static int writeBytes(void* opaque, std::uint8_t* data, int size);
  static std::int64_t seekBytes(void* opaque, std::int64_t offset, int whence);

  UniqueFd fd_;
  std::string path_;
  std::uint32_t width_;
  std::uint32_t height_;
  int timescale_ = 0;

  AVCodecContext* codec_ = nullptr;
  AVFormatContext* format_ = nullptr;
  AVIOContext* io_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* held_ = nullptr;  // the last packet, waiting for the next one to know its duration
  AVPacket* packet_ = nullptr;
  AVBufferPool* planes_ = nullptr;  // frame memory, reused once the encoder lets go of a frame
  std::ptrdiff_t planeStride_ = 0;  // bytes
  std::size_t planeBytes_ = 0;

  std::deque<std::int64_t> sentPts_;  // of frames sent whose packets have not come out yet
  bool holding_ = false;
  std::int64_t lastSpacing_ = 1;
  std::int64_t framesEncoded_ = 0;
  MovieStage failedStage_ = MovieStage::Encode;
};
