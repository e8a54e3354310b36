#include <tarvel/ffmpeg/FFmpegErrorText.h>
#include <tarvel/media/MediaSource.h>
#include "PictureColour.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <vector>

namespace Media {

struct MediaSource::State {
  std::string path;
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVFrame* held = nullptr;  // the last picture decoded
  AVFrame* next = nullptr;
  AVPacket* packet = nullptr;
  SwsContext* scaler = nullptr;
  std::vector<uint16_t> rgba16;
  std::vector<float> picture;  // the held picture, straight, at its own size
  int stream = -1;
  bool haveHeld = false;
  bool havePending = false;  // `next` holds a decoded picture not yet shown
  bool draining = false;     // the demuxer ended; the decoder is being emptied
  bool ended = false;        // no picture follows `held`
  // Every picture read gets a number of its own: `held`'s, `next`'s, and the one `picture`
  // holds converted (0: none), so that a picture held again is not converted again.
  uint64_t heldSerial = 0;
  uint64_t nextSerial = 0;
  uint64_t convertedSerial = 0;
  uint64_t serials = 0;
  std::vector<float> premultiplied;  // `picture` premultiplied, when resampled so
  RowRunner rows = runRowsHere;
  MediaProbe probe;

  ~State() {
    sws_freeContext(scaler);
    av_packet_free(&packet);
    av_frame_free(&next);
    av_frame_free(&held);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
  }

  AVStream* videoStream() const { return format->streams[stream]; }

  // The next picture into `next`: 0, AVERROR_EOF, or another error.
  int readPicture() {
    for (;;) {
      int result = avcodec_receive_frame(codec, next);
      if (result != AVERROR(EAGAIN)) return result;
      if (draining) return AVERROR_EOF;
      result = av_read_frame(format, packet);
      if (result == AVERROR_EOF) {
        draining = true;
        result = avcodec_send_packet(codec, nullptr);
        if (result < 0 && result != AVERROR_EOF) return result;
        continue;
      }
      if (result < 0) return result;
      if (packet->stream_index == stream) {
        result = avcodec_send_packet(codec, packet);
        av_packet_unref(packet);
        if (result < 0 && result != AVERROR(EAGAIN)) return result;
      } else {
        av_packet_unref(packet);
      }
    }
  }

  int64_t pictureTime(const AVFrame* frame) const {
    return frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp
                                                          : frame->pts;
  }

  bool seekTo(int64_t target, std::string* error) {
    const int result = av_seek_frame(format, stream, target, AVSEEK_FLAG_BACKWARD);
    if (result < 0 && av_seek_frame(format, stream, 0, AVSEEK_FLAG_BACKWARD) < 0) {
      if (error != nullptr)
        *error = path + ": seek failed (" + Tarvel::ffmpegErrorText(result) + ")";
      return false;
    }
    avcodec_flush_buffers(codec);
    haveHeld = false;
    heldSerial = 0;
    havePending = false;
    draining = false;
    ended = false;
    return true;
  }

  // Moves `held` to the picture on screen at stream time `target` (ticks of the stream's base):
  // the last one that begins no later than half a picture after it. A picture decoded past the
  // target stays pending in `next` for the following call.
  bool advanceTo(int64_t target, int64_t halfPicture, std::string* error) {
    if (!haveHeld || pictureTime(held) > target + halfPicture) {
      if (!seekTo(target, error)) return false;
    }
    while (!haveHeld || pictureTime(held) + halfPicture < target) {
      if (!havePending) {
        if (ended) break;
        const int result = readPicture();
        if (result == AVERROR_EOF) {
          ended = true;
          if (haveHeld) break;
          if (error != nullptr) *error = path + ": no picture to decode";
          return false;
        }
        if (result < 0) {
          if (error != nullptr)
            *error = path + ": decode failed (" + Tarvel::ffmpegErrorText(result) + ")";
          return false;
        }
        havePending = true;
        nextSerial = ++serials;
      }
      if (haveHeld && pictureTime(next) > target + halfPicture) break;
      std::swap(held, next);
      std::swap(heldSerial, nextSerial);
      haveHeld = true;
      havePending = false;
    }
    return true;
  }

  bool convert(int outWidth, int outHeight, float* out, DecodedAlpha alpha, std::string* error) {
    if (convertedSerial != heldSerial) {
      convertedSerial = 0;
      if (!pictureToStraightRgba(*held, picture, nullptr, rows) &&
          !convertWithScaler(picture, error)) {
        return false;
      }
      convertedSerial = heldSerial;
    }
    const bool sameSize = outWidth == held->width && outHeight == held->height;
    if (alpha == DecodedAlpha::Straight) {
      if (sameSize) {
        std::copy(picture.begin(), picture.end(), out);
      } else {
        resampleRgba(picture.data(), held->width, held->height, out, outWidth, outHeight, rows);
      }
      return true;
    }
    if (sameSize) {
      premultiply(picture.data(), out, picture.size());
    } else {
      // Premultiplied colour is resampled as such, so that transparent pixels lend no colour.
      premultiplied.resize(picture.size());
      premultiply(picture.data(), premultiplied.data(), picture.size());
      resampleRgba(premultiplied.data(), held->width, held->height, out, outWidth, outHeight, rows);
    }
    return true;
  }

  static void premultiply(const float* rgba, float* out, size_t floats) {
    for (size_t i = 0; i < floats; i += 4) {
      const float a = rgba[i + 3];
      out[i] = rgba[i] * a;
      out[i + 1] = rgba[i + 1] * a;
      out[i + 2] = rgba[i + 2] * a;
      out[i + 3] = a;
    }
  }

  // Pictures the exact conversion does not read (float and hardware formats): swscale to 16-bit
  // RGBA at the picture's own size, with one matrix on both sides.
  bool convertWithScaler(std::vector<float>& rgba, std::string* error) {
    const auto source = static_cast<AVPixelFormat>(held->format);
    scaler = sws_getCachedContext(
        scaler, held->width, held->height, source, held->width, held->height, AV_PIX_FMT_RGBA64LE,
        SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr);
    if (scaler == nullptr) {
      if (error != nullptr) {
        *error = path + ": no conversion from " +
                 (av_get_pix_fmt_name(source) ? av_get_pix_fmt_name(source) : "?") + " to RGBA";
      }
      return false;
    }
    rgba16.resize(static_cast<size_t>(held->width) * held->height * 4);
    uint8_t* planes[1] = {reinterpret_cast<uint8_t*>(rgba16.data())};
    const int strides[1] = {held->width * 8};
    sws_scale(scaler, held->data, held->linesize, 0, held->height, planes, strides);
    rgba.resize(rgba16.size());
    for (size_t i = 0; i < rgba16.size(); ++i) rgba[i] = rgba16[i] / 65535.0f;
    return true;
  }
};

MediaSource::MediaSource(std::unique_ptr<State> state) : state_(std::move(state)) {}
MediaSource::~MediaSource() = default;

const MediaProbe& MediaSource::probe() const { return state_->probe; }

void MediaSource::setRowRunner(RowRunner runner) { state_->rows = std::move(runner); }

std::unique_ptr<MediaSource> MediaSource::open(const std::string& path, std::string* error,
                                               Reading reading) {
  auto fail = [&](const std::string& why) -> std::unique_ptr<MediaSource> {
    if (error != nullptr) *error = path + ": " + why;
    return nullptr;
  };
  auto state = std::make_unique<State>();
  state->path = path;
  int result = avformat_open_input(&state->format, path.c_str(), nullptr, nullptr);
  if (result < 0) return fail("cannot open (" + Tarvel::ffmpegErrorText(result) + ")");
  result = avformat_find_stream_info(state->format, nullptr);
  if (result < 0) return fail("no stream information (" + Tarvel::ffmpegErrorText(result) + ")");
  const AVCodec* decoder = nullptr;
  state->stream = av_find_best_stream(state->format, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
  if (state->stream < 0 || decoder == nullptr) return fail("no decodable video stream");
  AVStream* stream = state->videoStream();
  state->codec = avcodec_alloc_context3(decoder);
  if (state->codec == nullptr) return fail("out of memory");
  avcodec_parameters_to_context(state->codec, stream->codecpar);
  // Slices of one picture in parallel; frame threading holds pictures back, which costs every
  // seek a pipeline's worth of decoding, so only a reader in order has it.
  state->codec->thread_count = 0;
  state->codec->thread_type =
      reading == Reading::InOrder ? FF_THREAD_FRAME | FF_THREAD_SLICE : FF_THREAD_SLICE;
  result = avcodec_open2(state->codec, decoder, nullptr);
  if (result < 0) return fail("decoder does not open (" + Tarvel::ffmpegErrorText(result) + ")");
  state->held = av_frame_alloc();
  state->next = av_frame_alloc();
  state->packet = av_packet_alloc();
  if (state->held == nullptr || state->next == nullptr || state->packet == nullptr) {
    return fail("out of memory");
  }

  MediaProbe& probe = state->probe;
  probe.width = stream->codecpar->width;
  probe.height = stream->codecpar->height;
  probe.codec = decoder->name;
  const AVPixFmtDescriptor* pixel =
      av_pix_fmt_desc_get(static_cast<AVPixelFormat>(stream->codecpar->format));
  probe.hasAlpha = pixel != nullptr && (pixel->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
  AVRational rate = stream->avg_frame_rate.num > 0 ? stream->avg_frame_rate : stream->r_frame_rate;
  if (rate.num > 0 && rate.den > 0) {
    av_reduce(&rate.num, &rate.den, rate.num, rate.den, INT32_MAX);
    probe.rateNum = rate.num;
    probe.rateDen = rate.den;
  }
  if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
    probe.seconds = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
  } else if (state->format->duration > 0) {
    probe.seconds = static_cast<double>(state->format->duration) / AV_TIME_BASE;
  }
  if (stream->nb_frames > 0) {
    probe.frames = stream->nb_frames;
  } else if (probe.rateNum > 0 && probe.seconds > 0) {
    probe.frames = static_cast<int64_t>(probe.seconds * probe.rateNum / probe.rateDen + 0.5);
  }
  const std::string formatName = state->format->iformat->name;
  probe.stillImage = (state->format->iformat->flags & AVFMT_NOTIMESTAMPS) != 0 ||
                     formatName.find("_pipe") != std::string::npos || formatName == "image2";
  if (probe.stillImage) probe.frames = std::max<int64_t>(probe.frames, 1);
  return std::unique_ptr<MediaSource>(new MediaSource(std::move(state)));
}

bool MediaSource::decode(int64_t index, uint32_t rateNum, uint32_t rateDen, int outWidth,
                         int outHeight, float* out, std::string* error, DecodedAlpha alpha) {
  return moveTo(index, rateNum, rateDen, error) &&
         convertHeld(outWidth, outHeight, out, error, alpha);
}

bool MediaSource::moveTo(int64_t index, uint32_t rateNum, uint32_t rateDen, std::string* error) {
  State& s = *state_;
  const AVStream* stream = s.videoStream();
  const AVRational base = stream->time_base;
  const int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
  int64_t target = start;
  int64_t halfPicture = 0;
  if (!s.probe.stillImage) {
    const AVRational compFrame{static_cast<int>(rateDen), static_cast<int>(rateNum)};
    target = start + av_rescale_q_rnd(index, compFrame, base, AV_ROUND_NEAR_INF);
    if (s.probe.rateNum > 0) {
      // Rounded down: in a time base of whole pictures (1/24 for 24 fps) half a picture is no
      // tick at all, not a whole one, which would show the next picture in place of this one.
      halfPicture = av_rescale_q_rnd(1, AVRational{s.probe.rateDen, s.probe.rateNum * 2}, base,
                                     AV_ROUND_DOWN);
    }
  }
  return s.advanceTo(target, halfPicture, error);
}

uint64_t MediaSource::heldPicture() const { return state_->heldSerial; }

bool MediaSource::convertHeld(int outWidth, int outHeight, float* out, std::string* error,
                              DecodedAlpha alpha) {
  State& s = *state_;
  if (s.heldSerial == 0) {
    if (error != nullptr) *error = s.path + ": no picture is held";
    return false;
  }
  return s.convert(outWidth, outHeight, out, alpha, error);
}

}  // namespace Media
