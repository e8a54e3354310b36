/*
 * Turns a decoded FFmpeg frame into straight RGBA floats, and separately resizes RGBA float
 * pictures. The frame's pixel format picks one of two paths: codes that are only divided by their
 * largest value, or luma and chroma that go through a matrix after chroma is interpolated. Both
 * paths first unpack components into 16-bit planes, so the arithmetic never deals with packing or
 * byte order. Rows are handed to the RowRunner in bands that write disjoint parts of a buffer, so
 * they need no locks, but a runner must not return before its bands are done, because later steps
 * read what they wrote.
 */
#include "PictureColour.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace Media {
namespace {

// Kr and Kb of a Y'CbCr matrix.
struct LumaWeights {
  double kr;
  double kb;
};

constexpr LumaWeights kRec709{0.2126, 0.0722};
constexpr LumaWeights kRec601{0.299, 0.114};

// A colour space without a case of its own is judged by size, just like an untagged one. Either
// dimension is enough: an untagged 1280x536 picture gets Rec. 709 on its width alone.
LumaWeights weightsOf(const AVFrame& frame) {
  switch (frame.colorspace) {
    case AVCOL_SPC_BT709:
      return kRec709;
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
      return kRec601;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
      return {0.2627, 0.0593};
    case AVCOL_SPC_SMPTE240M:
      return {0.212, 0.087};
    case AVCOL_SPC_FCC:
      return {0.30, 0.11};
    default:
      // Untagged: high definition is Rec. 709, standard definition Rec. 601.
      return frame.height >= 720 || frame.width >= 1280 ? kRec709 : kRec601;
  }
}

// FFmpeg's "yuvj" formats share the layout of their "yuv" counterparts and differ in being full
// range, so the name is what tells them apart.
bool isJpegFormat(const AVPixFmtDescriptor& desc) {
  return std::strncmp(desc.name, "yuvj", 4) == 0;
}

// An explicit range tag outranks the format's name: a "yuvj" frame tagged MPEG is still read as
// limited range.
bool fullRange(const AVFrame& frame, const AVPixFmtDescriptor& desc) {
  if (frame.color_range == AVCOL_RANGE_JPEG) return true;
  if (frame.color_range == AVCOL_RANGE_MPEG) return false;
  return isJpegFormat(desc);
}

// One component of the whole picture (or of its chroma planes), as n-bit codes.
std::vector<uint16_t> readComponent(const AVFrame& frame, const AVPixFmtDescriptor& desc, int c,
                                    int width, int height, const RowRunner& rows) {
  std::vector<uint16_t> codes(static_cast<size_t>(width) * height);
  const uint8_t* data[4] = {frame.data[0], frame.data[1], frame.data[2], frame.data[3]};
  rows(height, [&](int first, int end) {
    for (int y = first; y < end; ++y) {
      // The 0 asks for palette indices rather than looked-up colours, which codesToRgba relies on;
      // the 2 is the size in bytes of a destination element and must match uint16_t.
      av_read_image_line2(codes.data() + static_cast<size_t>(y) * width, data, frame.linesize,
                          &desc, 0, y, c, width, 0, 2);
    }
  });
  return codes;
}

// The largest n-bit code: 255 for 8 bits, 1023 for 10.
double fullScale(int depth) { return std::ldexp(1.0, depth) - 1.0; }

float unit(double v) { return static_cast<float>(std::clamp(v, 0.0, 1.0)); }

// Where chroma sample i of a plane subsampled by 2^shift lies, in luma samples: i * 2^shift +
// offset. Co-sited samples sit on their first luma sample, centred ones between their samples.
double chromaOffset(int shift, bool centred, bool last) {
  // Distance from the first to the last luma sample of a group: 1 for shift 1, so centred chroma
  // sits at 0.5. Without subsampling it is 0 and every placement gives the same offset.
  const double span = std::ldexp(1.0, shift) - 1.0;
  if (last) return span;
  return centred ? span / 2 : 0.0;
}

// For each of `count` luma positions, the two chroma samples around it and the weight of the
// second.
struct Taps {
  std::vector<int> first;
  std::vector<int> second;
  std::vector<double> weight;
};

// Inverts the position formula above to find where each luma sample falls among the chroma
// samples. With shift 1 and offset 0.5, luma 2 lies at (2 - 0.5) / 2 = 0.75, so it takes chroma 0
// and 1 with weight 0.75 on the second. chromaCount must be at least 1, or the clamp's bounds
// cross.
Taps chromaTaps(int count, int chromaCount, int shift, double offset) {
  Taps taps;
  taps.first.resize(count);
  taps.second.resize(count);
  taps.weight.resize(count);
  const double step = std::ldexp(1.0, shift);
  for (int i = 0; i < count; ++i) {
    // Luma outside the outermost chroma samples repeats the nearest one: in the example above,
    // luma 0 would lie at -0.25 and is held at 0.
    const double t = std::clamp((i - offset) / step, 0.0, double(chromaCount - 1));
    const int below = static_cast<int>(std::floor(t));
    taps.first[i] = below;
    // On the last chroma sample there is no next one; the index stays inside the plane and the
    // weight is 0 there.
    taps.second[i] = std::min(below + 1, chromaCount - 1);
    taps.weight[i] = t - below;
  }
  return taps;
}

void yCbCrToRgba(const AVFrame& frame, const AVPixFmtDescriptor& desc, float* out,
                 const RowRunner& rows) {
  const int w = frame.width;
  const int h = frame.height;
  // Rounds up, because an odd edge still has its chroma sample: 5 columns at shift 1 have 3 chroma
  // columns, where a plain shift would give 2.
  const int cw = AV_CEIL_RSHIFT(w, desc.log2_chroma_w);
  const int ch = AV_CEIL_RSHIFT(h, desc.log2_chroma_h);
  const std::vector<uint16_t> luma = readComponent(frame, desc, 0, w, h, rows);
  const std::vector<uint16_t> cb = readComponent(frame, desc, 1, cw, ch, rows);
  const std::vector<uint16_t> cr = readComponent(frame, desc, 2, cw, ch, rows);
  const bool hasAlpha = desc.nb_components == 4;
  const std::vector<uint16_t> alpha =
      hasAlpha ? readComponent(frame, desc, 3, w, h, rows) : std::vector<uint16_t>();

  // Levels: limited range puts black at 16 and white at 235 (chroma 16 to 240) in 8-bit codes,
  // scaled by 2^(n - 8) for n bits; full range uses every code.
  const bool full = fullRange(frame, desc);
  const int yDepth = desc.comp[0].depth;
  const int cDepth = desc.comp[1].depth;
  // For 10-bit limited range this gives black at 64 and a span of 876, so white is at 940.
  const double yBlack = full ? 0.0 : std::ldexp(16.0, yDepth - 8);
  const double yRange = full ? fullScale(yDepth) : std::ldexp(219.0, yDepth - 8);
  // Chroma is signed around this code. In 8-bit full range, zero is 128 and the span 255, so
  // results run from -128/255 to 127/255.
  const double cZero = full ? std::ldexp(1.0, cDepth - 1) : std::ldexp(128.0, cDepth - 8);
  const double cRange = full ? fullScale(cDepth) : std::ldexp(224.0, cDepth - 8);
  const double aScale = hasAlpha ? 1.0 / fullScale(desc.comp[3].depth) : 0.0;

  const LumaWeights k = weightsOf(frame);
  const double kg = 1.0 - k.kr - k.kb;

  // H.264 and MPEG-2 put 4:2:0 chroma beside its first column and between its rows; JPEG
  // between both.
  AVChromaLocation location = frame.chroma_location;
  if (location == AVCHROMA_LOC_UNSPECIFIED) {
    location = isJpegFormat(desc) ? AVCHROMA_LOC_CENTER : AVCHROMA_LOC_LEFT;
  }
  // The location is split into its two axes, since each axis is subsampled and placed
  // independently. LEFT therefore means offset 0 across and 0.5 down for 4:2:0.
  const bool centredAcross = location == AVCHROMA_LOC_CENTER || location == AVCHROMA_LOC_TOP ||
                             location == AVCHROMA_LOC_BOTTOM;
  const bool onTop = location == AVCHROMA_LOC_TOPLEFT || location == AVCHROMA_LOC_TOP;
  const bool atBottom = location == AVCHROMA_LOC_BOTTOMLEFT || location == AVCHROMA_LOC_BOTTOM;
  const Taps across =
      chromaTaps(w, cw, desc.log2_chroma_w, chromaOffset(desc.log2_chroma_w, centredAcross, false));
  const Taps down =
      chromaTaps(h, ch, desc.log2_chroma_h, chromaOffset(desc.log2_chroma_h, !onTop, atBottom));

  // Bilinear chroma at a luma pixel: blends along two chroma rows, then between them, and only
  // then removes the zero level and scales. The planes and taps are only read, so all bands can
  // share them.
  auto chroma = [&](const std::vector<uint16_t>& plane, int x, int y) {
    const size_t r0 = static_cast<size_t>(down.first[y]) * cw;
    const size_t r1 = static_cast<size_t>(down.second[y]) * cw;
    const double wx = across.weight[x];
    const double top = plane[r0 + across.first[x]] * (1 - wx) + plane[r0 + across.second[x]] * wx;
    const double bottom =
        plane[r1 + across.first[x]] * (1 - wx) + plane[r1 + across.second[x]] * wx;
    return (top * (1 - down.weight[y]) + bottom * down.weight[y] - cZero) / cRange;
  };

  rows(h, [&](int first, int end) {
    for (int y = first; y < end; ++y) {
      for (int x = 0; x < w; ++x) {
        const size_t i = static_cast<size_t>(y) * w + x;
        const double yv = (luma[i] - yBlack) / yRange;
        const double pb = chroma(cb, x, y);
        const double pr = chroma(cr, x, y);
        // Undoes pr = (r - y) / (2 * (1 - kr)); for Rec. 709 the factor is 2 * (1 - 0.2126) =
        // 1.5748. Blue works the same way with kb.
        const double r = yv + 2 * (1 - k.kr) * pr;
        const double b = yv + 2 * (1 - k.kb) * pb;
        // Solves y = kr * r + kg * g + kb * b for green, so it needs red and blue before they are
        // clamped; clamped values would shift green wherever the others leave [0, 1].
        const double g = (yv - k.kr * r - k.kb * b) / kg;
        float* p = out + i * 4;
        p[0] = unit(r);
        p[1] = unit(g);
        p[2] = unit(b);
        p[3] = hasAlpha ? unit(alpha[i] * aScale) : 1.0f;
      }
    }
  });
}

// RGB, palette and grey pictures: every code divided by its largest.
void codesToRgba(const AVFrame& frame, const AVPixFmtDescriptor& desc, float* out,
                 const RowRunner& rows) {
  const int w = frame.width;
  const int h = frame.height;
  const size_t count = static_cast<size_t>(w) * h;
  if ((desc.flags & AV_PIX_FMT_FLAG_PAL) != 0) {
    // Each index names a native 32-bit word 0xAARRGGBB of the palette.
    const std::vector<uint16_t> index = readComponent(frame, desc, 0, w, h, rows);
    const auto* palette = reinterpret_cast<const uint32_t*>(frame.data[1]);
    for (size_t i = 0; i < count; ++i) {
      // The mask keeps the lookup within 256 entries.
      const uint32_t entry = palette[index[i] & 0xff];
      for (int channel = 0; channel < 4; ++channel) {
        // Shifts are 16, 8 and 0 for red, green and blue, and 24 for alpha: 0x80FF0000 becomes 1,
        // 0, 0, 128/255.
        const int shift = channel == 3 ? 24 : 16 - 8 * channel;
        out[i * 4 + channel] = static_cast<float>(((entry >> shift) & 0xff) / 255.0);
      }
    }
    return;
  }
  const bool grey = desc.nb_components < 3;
  // Grey feeds component 0 to all three colours and takes alpha from component 1. FFmpeg describes
  // RGB components in the order R, G, B, A whatever their order in memory, so there the index is
  // the channel.
  const int sources[4] = {0, grey ? 0 : 1, grey ? 0 : 2, grey ? 1 : 3};
  const bool hasAlpha = desc.nb_components == 2 || desc.nb_components == 4;
  for (int channel = 0; channel < 4; ++channel) {
    if (channel == 3 && !hasAlpha) {
      for (size_t i = 0; i < count; ++i) out[i * 4 + 3] = 1.0f;
      continue;
    }
    const int c = sources[channel];
    const std::vector<uint16_t> codes = readComponent(frame, desc, c, w, h, rows);
    // Taken per component because depths can differ within a format: RGB565 divides red by 31 and
    // green by 63.
    const double scale = 1.0 / fullScale(desc.comp[c].depth);
    rows(h, [&](int first, int end) {
      const size_t last = static_cast<size_t>(end) * w;
      for (size_t i = static_cast<size_t>(first) * w; i < last; ++i) {
        out[i * 4 + channel] = unit(codes[i] * scale);
      }
    });
  }
}

// One dimension of the resampler: for each output sample, the input samples it takes and their
// weights, which sum to 1.
struct Filter {
  std::vector<int> start;
  std::vector<std::vector<float>> weights;
};

// Weights fall linearly from each output sample's centre. Shrinking 4 samples to 2 gives scale and
// radius 2; output 0 is centred at 0.5 and takes inputs 0 to 2 with 0.75, 0.75 and 0.25, which
// become 3/7, 3/7 and 1/7.
Filter tentFilter(int in, int out) {
  Filter f;
  f.start.resize(out);
  f.weights.resize(out);
  const double scale = double(in) / out;
  // When enlarging, the radius stays 1, which is plain linear interpolation; a smaller one could
  // fall between input samples.
  const double radius = std::max(1.0, scale);
  for (int o = 0; o < out; ++o) {
    // Maps pixel centres, not pixel edges, so the picture does not shift when its size changes.
    const double centre = (o + 0.5) * scale - 0.5;
    const int first = std::max(0, static_cast<int>(std::ceil(centre - radius)));
    const int last = std::min(in - 1, static_cast<int>(std::floor(centre + radius)));
    std::vector<double> w;
    double sum = 0;
    for (int i = first; i <= last; ++i) {
      const double weight = std::max(0.0, 1.0 - std::fabs(i - centre) / radius);
      w.push_back(weight);
      sum += weight;
    }
    f.start[o] = first;
    if (sum <= 0) {  // the centre beyond the picture: its nearest sample
      f.start[o] = std::clamp(static_cast<int>(std::lround(centre)), 0, in - 1);
      f.weights[o] = {1.0f};
      continue;
    }
    // Dividing by the sum keeps brightness level at the borders, where part of the tent is cut
    // off.
    for (double weight : w) f.weights[o].push_back(static_cast<float>(weight / sum));
  }
  return f;
}

}  // namespace

void runRowsHere(int rows, const RowBody& body) { body(0, rows); }

bool pictureToStraightRgba(const AVFrame& frame, std::vector<float>& rgba, std::string* why,
                           const RowRunner& rows) {
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
  // What remains after this test and the depth test below is integer codes in ordinary memory that
  // fit readComponent's uint16_t.
  if (desc == nullptr || (desc->flags & (AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_FLOAT |
                                         AV_PIX_FMT_FLAG_BITSTREAM)) != 0) {
    if (why != nullptr) *why = desc != nullptr ? desc->name : "an unknown pixel format";
    return false;
  }
  for (int c = 0; c < desc->nb_components; ++c) {
    if (desc->comp[c].depth > 16) {
      if (why != nullptr) *why = desc->name;
      return false;
    }
  }
  // Reached only once the format is accepted, so a refusal leaves the caller's vector untouched.
  rgba.resize(static_cast<size_t>(frame.width) * frame.height * 4);
  const bool rgbCodes =
      (desc->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)) != 0 || desc->nb_components < 3;
  if (rgbCodes) {
    codesToRgba(frame, *desc, rgba.data(), rows);
  } else {
    yCbCrToRgba(frame, *desc, rgba.data(), rows);
  }
  return true;
}

void resampleRgba(const float* in, int inWidth, int inHeight, float* out, int outWidth,
                  int outHeight, const RowRunner& runner) {
  const Filter across = tentFilter(inWidth, outWidth);
  const Filter down = tentFilter(inHeight, outHeight);
  // Across first, into rows of the output's width.
  std::vector<float> rows(static_cast<size_t>(outWidth) * inHeight * 4);
  // Bands here are input rows, and below they are output rows. An output row may draw on rows from
  // several of these bands, so this call must have finished first.
  runner(inHeight, [&](int first, int end) {
    for (int y = first; y < end; ++y) {
      const float* src = in + static_cast<size_t>(y) * inWidth * 4;
      float* dst = rows.data() + static_cast<size_t>(y) * outWidth * 4;
      for (int x = 0; x < outWidth; ++x) {
        float acc[4] = {0, 0, 0, 0};
        const float* s = src + static_cast<size_t>(across.start[x]) * 4;
        for (float w : across.weights[x]) {
          for (int c = 0; c < 4; ++c) acc[c] += s[c] * w;
          s += 4;
        }
        std::memcpy(dst + static_cast<size_t>(x) * 4, acc, sizeof acc);
      }
    }
  });
  runner(outHeight, [&](int first, int end) {
    for (int y = first; y < end; ++y) {
      float* dst = out + static_cast<size_t>(y) * outWidth * 4;
      // The weighted rows are added up in place, so the output has to start from zero.
      std::fill(dst, dst + static_cast<size_t>(outWidth) * 4, 0.0f);
      int row = down.start[y];
      for (float w : down.weights[y]) {
        const float* src = rows.data() + static_cast<size_t>(row) * outWidth * 4;
        for (size_t i = 0; i < static_cast<size_t>(outWidth) * 4; ++i) dst[i] += src[i] * w;
        ++row;
      }
    }
  });
}

}  // namespace Media
