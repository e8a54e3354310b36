#include <tarvel/aeside/ProResWriter.h>

#include <tarvel/media/AVErrorText.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace aeside {
namespace {

struct Encoder {
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVStream* stream = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  SwsContext* scaler = nullptr;
  bool fileOpen = false;

  ~Encoder() {
    sws_freeContext(scaler);
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&codec);
    if (format != nullptr) {
      if (fileOpen) avio_closep(&format->pb);
      avformat_free_context(format);
    }
  }

  // Sends `input` (null: flush) and writes every packet that comes out.
  int encode(AVFrame* input) {
    int result = avcodec_send_frame(codec, input);
    if (result < 0) return result;
    for (;;) {
      result = avcodec_receive_packet(codec, packet);
      if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return 0;
      if (result < 0) return result;
      av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
      packet->stream_index = stream->index;
      result = av_interleaved_write_frame(format, packet);
      if (result < 0) return result;
    }
  }
};

}  // namespace

bool writeProResMovie(const ProResMovieSpec& spec,
                      const std::function<void(int index, float* pixels)>& fill,
                      std::string* error) {
  Encoder e;
  auto fail = [&](const std::string& why, int code = 0) {
    if (error != nullptr) {
      *error = "movie " + spec.path + ": " + why +
               (code < 0 ? " (" + Media::averrorText(code) + ")" : "");
    }
    if (e.fileOpen) {
      avio_closep(&e.format->pb);
      e.fileOpen = false;
      std::remove(spec.path.c_str());
    }
    return false;
  };
  if (spec.width < 1 || spec.height < 1 || spec.rateNum < 1 || spec.rateDen < 1 ||
      spec.frames < 1) {
    return fail("size, rate and frame count must be positive");
  }
  const AVCodec* encoder = avcodec_find_encoder_by_name("prores_ks");
  if (encoder == nullptr) return fail("FFmpeg has no prores_ks encoder");
  int result = avformat_alloc_output_context2(&e.format, nullptr, "mov", spec.path.c_str());
  if (result < 0 || e.format == nullptr) return fail("no QuickTime muxer", result);
  e.stream = avformat_new_stream(e.format, nullptr);
  e.codec = avcodec_alloc_context3(encoder);
  e.frame = av_frame_alloc();
  e.packet = av_packet_alloc();
  if (e.stream == nullptr || e.codec == nullptr || e.frame == nullptr || e.packet == nullptr) {
    return fail("out of memory");
  }
  e.codec->width = spec.width;
  e.codec->height = spec.height;
  e.codec->pix_fmt = AV_PIX_FMT_YUVA444P10LE;
  e.codec->time_base = AVRational{spec.rateDen, spec.rateNum};
  e.codec->framerate = AVRational{spec.rateNum, spec.rateDen};
  e.codec->codec_tag = MKTAG('a', 'p', '4', 'h');
  e.codec->color_range = AVCOL_RANGE_MPEG;
  e.codec->colorspace = AVCOL_SPC_BT709;
  e.codec->color_primaries = AVCOL_PRI_BT709;
  e.codec->color_trc = AVCOL_TRC_BT709;
  if (e.format->oformat->flags & AVFMT_GLOBALHEADER) e.codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  av_opt_set(e.codec->priv_data, "profile", "4444", 0);
  result = avcodec_open2(e.codec, encoder, nullptr);
  if (result < 0) return fail("encoder does not open", result);
  avcodec_parameters_from_context(e.stream->codecpar, e.codec);
  e.stream->time_base = e.codec->time_base;
  e.stream->avg_frame_rate = e.codec->framerate;

  result = avio_open(&e.format->pb, spec.path.c_str(), AVIO_FLAG_WRITE);
  if (result < 0) return fail("cannot be written", result);
  e.fileOpen = true;
  result = avformat_write_header(e.format, nullptr);
  if (result < 0) return fail("header not written", result);

  e.frame->format = e.codec->pix_fmt;
  e.frame->width = spec.width;
  e.frame->height = spec.height;
  e.frame->color_range = AVCOL_RANGE_MPEG;
  e.frame->colorspace = AVCOL_SPC_BT709;
  result = av_frame_get_buffer(e.frame, 0);
  if (result < 0) return fail("no frame buffer", result);
  e.scaler =
      sws_getContext(spec.width, spec.height, AV_PIX_FMT_RGBA64LE, spec.width, spec.height,
                     e.codec->pix_fmt, SWS_BICUBIC | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
  if (e.scaler == nullptr) return fail("no RGBA to YUVA conversion");
  (void)sws_setColorspaceDetails(e.scaler, sws_getCoefficients(SWS_CS_DEFAULT), 1,
                                 sws_getCoefficients(SWS_CS_ITU709), 0, 0, 1 << 16, 1 << 16);

  const size_t count = static_cast<size_t>(spec.width) * spec.height;
  std::vector<float> pixels(count * 4);
  std::vector<uint16_t> rgba16(count * 4);
  auto quantise = [](float v) {
    return static_cast<uint16_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 65535.0f));
  };
  for (int index = 0; index < spec.frames; ++index) {
    std::fill(pixels.begin(), pixels.end(), 0.0f);
    fill(index, pixels.data());
    // The movie holds straight colour: undo the premultiplication.
    for (size_t i = 0; i < count; ++i) {
      const float* p = &pixels[i * 4];
      const float a = std::clamp(p[3], 0.0f, 1.0f);
      const float k = a > 0 ? 1.0f / a : 0.0f;
      rgba16[i * 4 + 0] = quantise(p[0] * k);
      rgba16[i * 4 + 1] = quantise(p[1] * k);
      rgba16[i * 4 + 2] = quantise(p[2] * k);
      rgba16[i * 4 + 3] = quantise(a);
    }
    result = av_frame_make_writable(e.frame);
    if (result < 0) return fail("frame not writable", result);
    const uint8_t* planes[1] = {reinterpret_cast<const uint8_t*>(rgba16.data())};
    const int strides[1] = {spec.width * 8};
    sws_scale(e.scaler, planes, strides, 0, spec.height, e.frame->data, e.frame->linesize);
    e.frame->pts = index;
    result = e.encode(e.frame);
    if (result < 0) return fail("frame " + std::to_string(index) + " not encoded", result);
  }
  result = e.encode(nullptr);
  if (result < 0) return fail("encoder not flushed", result);
  result = av_write_trailer(e.format);
  if (result < 0) return fail("trailer not written", result);
  avio_closep(&e.format->pb);
  e.fileOpen = false;
  return true;
}

}  // namespace aeside
