// A decoded picture as straight RGBA floats at its own size, by the arithmetic its format and
// tags define, with no scaler's rounding in between:
//  - RGB, grey and palette pictures: each n-bit code c becomes c / (2^n - 1), so 8-bit 255 is
//    exactly 1 and 8-bit 200 is 200/255; no Y'CbCr matrix is ever applied to them.
//  - Y'CbCr pictures: the matrix and range they are tagged with (untagged: Rec. 709 from 720
//    lines or 1280 columns up, Rec. 601 below; limited range unless tagged full or a "j"
//    format), chroma interpolated to every pixel from where the chroma location puts it.
//  - Alpha: c / (2^n - 1); a picture without alpha is opaque.
// Colour is clamped to [0, 1].
#pragma once

extern "C" {
struct AVFrame;
}

#include <tarvel/media/RowRunner.h>

#include <string>
#include <vector>

namespace Media {

// Fills `rgba` with frame.width x frame.height pixels, top row first. False, with the reason,
// for a format it cannot read exactly (float or hardware pictures), which the caller then
// converts otherwise.
[[nodiscard]] bool pictureToStraightRgba(const AVFrame& frame, std::vector<float>& rgba,
                                         std::string* why, const RowRunner& rows = runRowsHere);

// Resamples straight or premultiplied RGBA floats from inWidth x inHeight to
// outWidth x outHeight: a separable tent filter, as wide as the scale asks when shrinking.
void resampleRgba(const float* in, int inWidth, int inHeight, float* out, int outWidth,
                  int outHeight, const RowRunner& rows = runRowsHere);

}  // namespace Media
