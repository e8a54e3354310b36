// Movies and images read with FFmpeg (libavformat, libavcodec, libswscale), decoded into RGBA
// float frames: the After Effects stand-in's movie comps and the host stand-in's clips.
// One MediaSource is used by one thread at a time; the caller serialises (the stand-in's
// FrameSource, the host's analysis pass).
#pragma once

#include <tarvel/media/RowRunner.h>

#include <cstdint>
#include <memory>
#include <string>

namespace Media {

struct MediaProbe {
  int width = 0;
  int height = 0;
  int rateNum = 0;  // frames per second as a reduced fraction; 0 when unknown
  int rateDen = 1;
  int64_t frames = 0;  // frames in the file (from its index, or estimated from its length)
  double seconds = 0;  // length of the video stream
  std::string codec;   // decoder name, e.g. "prores"
  bool hasAlpha = false;
  bool stillImage = false;
};

// How decode hands out colour: multiplied by alpha (as frames travel everywhere here), or as
// the file holds it, straight.
enum class DecodedAlpha { Premultiplied, Straight };

class MediaSource {
 public:
  // How the file will be read: at any frame (a comp scrubbed), or from one frame to the next
  // (a pass over a clip), which decodes several pictures at once on threads of the decoder's
  // own, at the price of slower seeks.
  enum class Reading { AnyFrame, InOrder };

  // Opens the file's best video stream. Null with a reason naming the file on failure.
  [[nodiscard]] static std::unique_ptr<MediaSource> open(const std::string& path,
                                                         std::string* error,
                                                         Reading reading = Reading::AnyFrame);
  ~MediaSource();
  MediaSource(const MediaSource&) = delete;
  MediaSource& operator=(const MediaSource&) = delete;

  const MediaProbe& probe() const;

  // Where conversions run from now on (by default on the caller alone).
  void setRowRunner(RowRunner runner);

  // Decodes the picture shown at comp frame `index` of a comp at rateNum/rateDen fps (the
  // last picture once the file ends) and scales it to outWidth x outHeight RGBA float pixels
  // in [0, 1], top row first, colour as `alpha` asks. Pictures without alpha come out opaque.
  // Colour is the exact value of the file's codes (PictureColour.h): RGB codes divided by
  // their largest, Y'CbCr by the matrix and range the file is tagged with.
  [[nodiscard]] bool decode(int64_t index, uint32_t rateNum, uint32_t rateDen, int outWidth,
                            int outHeight, float* out, std::string* error,
                            DecodedAlpha alpha = DecodedAlpha::Premultiplied);

  // decode in its two steps, for a caller that keeps its own converted pictures: moveTo holds
  // the picture at comp frame `index`, heldPicture() names it (the same number, the same
  // picture; 0 before any), and convertHeld converts it as decode does, converting a picture
  // held again only once.
  [[nodiscard]] bool moveTo(int64_t index, uint32_t rateNum, uint32_t rateDen, std::string* error);
  uint64_t heldPicture() const;
  [[nodiscard]] bool convertHeld(int outWidth, int outHeight, float* out, std::string* error,
                                 DecodedAlpha alpha = DecodedAlpha::Premultiplied);

  struct State;

 private:
  explicit MediaSource(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace Media
