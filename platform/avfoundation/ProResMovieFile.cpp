/*
 * Encodes b64a buffers to ProRes and writes them into a QuickTime file through a descriptor it
 * owns. encode() converts a buffer into pooled plane memory and passes it to sendFrame(), which
 * collects the packets that are ready; each is held back until the next one gives its duration,
 * then written by writeHeld(). The first such write opens the muxer, whose output passes through
 * writeBytes() and seekBytes(). The calls go open(), encode() for each frame, then finish() once;
 * without finish() the file has no trailer and is not playable as a movie.
 */
#include "ProResMovieFile.h"

#include "B64aToYuva.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/buffer.h>
#include <libavutil/dict.h>
#include <libavutil/opt.h>
#include <libavutil/rational.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace {

// The muxer's writes go out in blocks of this size: few system calls for frames of megabytes.
constexpr int kIoBufferBytes = 1 << 20;

// Here and in the two functions below, only the BT.709 name is mapped; another name, or none,
// leaves the tag unspecified instead of claiming a colour space.
AVColorPrimaries primariesOf(const std::string& name) {
  return name == AVVideoColorPrimaries_ITU_R_709_2 ? AVCOL_PRI_BT709 : AVCOL_PRI_UNSPECIFIED;
}
AVColorTransferCharacteristic transferOf(const std::string& name) {
  return name == AVVideoTransferFunction_ITU_R_709_2 ? AVCOL_TRC_BT709 : AVCOL_TRC_UNSPECIFIED;
}
AVColorSpace matrixOf(const std::string& name) {
  return name == AVVideoYCbCrMatrix_ITU_R_709_2 ? AVCOL_SPC_BT709 : AVCOL_SPC_UNSPECIFIED;
}

}  // namespace

ProResMovieFile::ProResMovieFile(UniqueFd fd, std::string path, const Settings& settings)
    : fd_(std::move(fd)),
      path_(std::move(path)),
      width_(settings.width),
      height_(settings.height) {}

// Also runs on an object whose opening stopped halfway, so each member may still be null; FFmpeg's
// free functions used without a check accept that.
ProResMovieFile::~ProResMovieFile() {
  // The encoder first: its threads end with it, and it lets go of the frames it holds.
  avcodec_free_context(&codec_);
  av_frame_free(&frame_);
  av_packet_free(&packet_);
  av_packet_free(&held_);
  if (format_ != nullptr) avformat_free_context(format_);  // custom I/O: io_ stays ours
  if (io_ != nullptr) {
    // Freed through io_ and not through a pointer kept from openMuxer(), because FFmpeg may have
    // replaced the buffer with another one.
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
  // Only marks the pool for release; its memory goes once the last buffer taken from it has been
  // returned.
  av_buffer_pool_uninit(&planes_);
}

std::unique_ptr<ProResMovieFile> ProResMovieFile::open(UniqueFd fd, std::string path,
                                                       const Settings& settings, int* averror) {
  std::unique_ptr<ProResMovieFile> file(
      new ProResMovieFile(std::move(fd), std::move(path), settings));
  const int result = file->openEncoder(settings);
  if (result < 0) {
    if (averror != nullptr) *averror = result;
    return nullptr;
  }
  return file;
}

int ProResMovieFile::openEncoder(const Settings& settings) {
  const AVCodec* encoder = avcodec_find_encoder_by_name("prores_ks");
  if (encoder == nullptr) return AVERROR_ENCODER_NOT_FOUND;
  codec_ = avcodec_alloc_context3(encoder);
  frame_ = av_frame_alloc();
  packet_ = av_packet_alloc();
  held_ = av_packet_alloc();
  // Samples of 10 bits take two bytes, and rows are padded to a multiple of 64 bytes. A width of
  // 1000 needs 2000 bytes and gets 2048; at a height of 500 a plane is 1,024,000 bytes. All four
  // planes, alpha included, have full resolution, so one buffer holds four such blocks in a row.
  planeStride_ = FFALIGN(std::ptrdiff_t(width_) * 2, 64);
  planeBytes_ = std::size_t(planeStride_) * height_;
  planes_ = av_buffer_pool_init(4 * planeBytes_ + AV_INPUT_BUFFER_PADDING_SIZE, av_buffer_alloc);
  if (codec_ == nullptr || frame_ == nullptr || packet_ == nullptr || held_ == nullptr ||
      planes_ == nullptr) {
    return AVERROR(ENOMEM);
  }
  codec_->width = int(width_);
  codec_->height = int(height_);
  codec_->pix_fmt = AV_PIX_FMT_YUVA444P10LE;
  // Nominal: ProRes frames stand alone and the encoder keeps no time; each packet gets its
  // frame's time here, in the file's own time base.
  codec_->time_base = AVRational{1, 1};
  codec_->codec_tag = MKTAG('a', 'p', '4', 'h');
  codec_->color_range = AVCOL_RANGE_MPEG;
  codec_->color_primaries = primariesOf(settings.colorProperties.colorPrimaries);
  codec_->color_trc = transferOf(settings.colorProperties.transferFunction);
  codec_->colorspace = matrixOf(settings.colorProperties.yCbCrMatrix);
  // Whole frames in parallel: prores_ks's slice threads were measured at well under half the
  // speed of its frame threads.
  codec_->thread_count = settings.encoderThreads;
  codec_->thread_type = FF_THREAD_FRAME;
  const AVOutputFormat* mov = av_guess_format("mov", nullptr, nullptr);
  // The mov muxer wants codec headers in the stream's parameters and not in the packets. The
  // encoder reads this flag when it opens, so it is set before avcodec_open2.
  if (mov != nullptr && (mov->flags & AVFMT_GLOBALHEADER) != 0) {
    codec_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  }
  // The profile is an option private to prores_ks, hence set on priv_data, and it too must be in
  // place before the encoder opens.
  int result = av_opt_set(codec_->priv_data, "profile", "4444", 0);
  if (result < 0) return result;
  return avcodec_open2(codec_, encoder, nullptr);
}

// Keeps the stage beside the code, since one encode() call can fail in the encoder or in the muxer
// and the caller words its message by failedStage().
int ProResMovieFile::fail(int averror, MovieStage stage) {
  failedStage_ = stage;
  return averror;
}

int ProResMovieFile::encode(std::shared_ptr<CVPixelBuffer> buffer, std::int64_t pts,
                            int timescale) {
  AVBufferRef* memory = av_buffer_pool_get(planes_);
  if (memory == nullptr) return fail(AVERROR(ENOMEM), MovieStage::Encode);
  // The frame now owns the pooled memory, so av_frame_unref gives it up on each path out. The
  // encoder takes a reference of its own when the frame is sent, and the memory returns to the
  // pool after both have let go.
  frame_->buf[0] = memory;
  YuvaPlanes planes;
  for (int plane = 0; plane < 4; ++plane) {
    frame_->data[plane] = memory->data + planeBytes_ * std::size_t(plane);
    frame_->linesize[plane] = int(planeStride_);
    planes.base[plane] = reinterpret_cast<std::uint16_t*>(frame_->data[plane]);
    // linesize counts bytes, but the converter's stride counts 16-bit samples: 2048 bytes are 1024
    // samples.
    planes.stride[plane] = planeStride_ / 2;
  }
  frame_->format = AV_PIX_FMT_YUVA444P10LE;
  frame_->width = int(width_);
  frame_->height = int(height_);
  frame_->color_range = codec_->color_range;
  frame_->color_primaries = codec_->color_primaries;
  frame_->color_trc = codec_->color_trc;
  frame_->colorspace = codec_->colorspace;
  frame_->pts = pts;

  if (buffer->lockBaseAddress(kCVPixelBufferLock_ReadOnly) != kCVReturnSuccess) {
    av_frame_unref(frame_);
    return fail(AVERROR(EINVAL), MovieStage::Encode);
  }
  convertB64aRows(static_cast<const std::byte*>(buffer->baseAddress()), buffer->bytesPerRow(),
                  width_, 0, height_, planes);
  (void)buffer->unlockBaseAddress(kCVPixelBufferLock_ReadOnly);
  buffer.reset();  // back to its pool for the feeder's next frame

  timescale_ = timescale;
  // Queued before sending, because sendFrame() may receive this very frame's packet and take its
  // time from the list in the same call.
  sentPts_.push_back(pts);
  const int result = sendFrame(frame_);
  av_frame_unref(frame_);
  if (result < 0) return result;
  ++framesEncoded_;
  return 0;
}

// Reads packets until the encoder has none left, so that the next send is not refused for output
// still waiting. With frame threads a packet may come out several calls after its frame went in,
// or only when finish() sends null.
int ProResMovieFile::sendFrame(AVFrame* frame) {
  int result = avcodec_send_frame(codec_, frame);
  if (result < 0) return fail(result, MovieStage::Encode);
  for (;;) {
    result = avcodec_receive_packet(codec_, packet_);
    // EAGAIN means the encoder needs another frame first, EOF that it is drained after the null
    // frame; neither is a failure.
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return 0;
    if (result < 0) return fail(result, MovieStage::Encode);
    if (sentPts_.empty()) return fail(AVERROR_BUG, MovieStage::Encode);
    // Intra-only: the packets come out in the order their frames went in.
    packet_->pts = packet_->dts = sentPts_.front();
    sentPts_.pop_front();
    if (holding_) {
      // Frames at 0, 2 and 3 show the delay: packet 2 writes packet 0 with a duration of 2, packet
      // 3 writes packet 2 with 1, and packet 3 stays held for finish().
      result = writeHeld(packet_->pts - held_->pts);
      if (result < 0) return result;
    }
    av_packet_move_ref(held_, packet_);
    holding_ = true;
  }
}

int ProResMovieFile::writeHeld(std::int64_t duration) {
  if (format_ == nullptr) {
    const int opened = openMuxer(duration);
    if (opened < 0) return opened;
  }
  held_->duration = duration;
  held_->stream_index = 0;
  lastSpacing_ = duration;
  // Packet times are in units of 1/timescale_, but writing the header may change the stream's time
  // base, so the one in force now is read from the stream.
  av_packet_rescale_ts(held_, AVRational{1, timescale_}, format_->streams[0]->time_base);
  const int result = av_write_frame(format_, held_);
  // av_write_frame does not take over the packet, so it is emptied here, after a failure as well,
  // ready for the next move into it.
  av_packet_unref(held_);
  holding_ = false;
  return result < 0 ? fail(result, MovieStage::Write) : 0;
}

int ProResMovieFile::openMuxer(std::int64_t spacing) {
  int result = avformat_alloc_output_context2(&format_, nullptr, "mov", path_.c_str());
  if (result < 0 || format_ == nullptr)
    return fail(result < 0 ? result : AVERROR(ENOMEM), MovieStage::Write);
  AVStream* stream = avformat_new_stream(format_, nullptr);
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferBytes));
  if (buffer != nullptr) {
    io_ = avio_alloc_context(buffer, kIoBufferBytes, 1, this, nullptr, writeBytes, seekBytes);
    // Until the I/O context exists nothing else owns the buffer; afterwards the destructor frees
    // both.
    if (io_ == nullptr) av_free(buffer);
  }
  if (stream == nullptr || io_ == nullptr) return fail(AVERROR(ENOMEM), MovieStage::Write);
  format_->pb = io_;
  format_->flags |= AVFMT_FLAG_CUSTOM_IO;

  result = avcodec_parameters_from_context(stream->codecpar, codec_);
  if (result < 0) return fail(result, MovieStage::Write);
  stream->time_base = AVRational{1, timescale_};
  int rateNum = 0;
  int rateDen = 0;
  // The rate comes from the first spacing alone: timescale 600 with frames 20 units apart reduces
  // to 30/1, while 30000 with 1001 stays 30000/1001. A spacing of 0 counts as 1 to keep the
  // denominator valid.
  av_reduce(&rateNum, &rateDen, timescale_, spacing > 0 ? spacing : 1, INT32_MAX);
  stream->avg_frame_rate = AVRational{rateNum, rateDen};

  // The track keeps the timescale of the frames' times (the muxer would otherwise raise one
  // below 10000), and the colour tags go into a 'colr' atom as well as into the frames.
  AVDictionary* options = nullptr;
  av_dict_set(&options, "movflags", "+write_colr", 0);
  av_dict_set_int(&options, "video_track_timescale", timescale_, 0);
  result = avformat_write_header(format_, &options);
  // avformat_write_header takes out the options it used and leaves the rest in the dictionary,
  // which must be freed whether it succeeded or not.
  av_dict_free(&options);
  return result < 0 ? fail(result, MovieStage::Write) : 0;
}

// The order matters: the null frame brings out the packets still in the encoder, then the last
// held packet is written, and only then the trailer, which describes all the packets before it.
int ProResMovieFile::finish() {
  int result = sendFrame(nullptr);
  if (result < 0) return result;
  if (holding_) {
    // No packet follows to give a duration, so the previous one is repeated; for a single frame
    // lastSpacing_ is still its initial 1.
    result = writeHeld(lastSpacing_);
    if (result < 0) return result;
  }
  if (format_ == nullptr) return fail(AVERROR(EINVAL), MovieStage::Finish);
  result = av_write_trailer(format_);
  if (result < 0) return fail(result, MovieStage::Finish);
  // Bytes still in the I/O buffer reach the descriptor only here, and a failed write is remembered
  // in io_->error, so the check must follow the flush.
  avio_flush(io_);
  if (io_->error < 0) return fail(io_->error, MovieStage::Finish);
  // The last chance for the system to report a write it could not complete.
  if (::close(fd_.release()) != 0) return fail(AVERROR(errno), MovieStage::Finish);
  return 0;
}

// write() may take only part of the block, so the loop goes on from where it stopped and retries
// when a signal interrupts. A result of 0 is turned into EIO, as the loop would otherwise never
// end.
int ProResMovieFile::writeBytes(void* opaque, std::uint8_t* data, int size) {
  const int fd = static_cast<ProResMovieFile*>(opaque)->fd_.get();
  int done = 0;
  while (done < size) {
    const ssize_t wrote = ::write(fd, data + done, std::size_t(size - done));
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return AVERROR(errno);
    }
    if (wrote == 0) return AVERROR(EIO);
    done += int(wrote);
  }
  return size;
}

std::int64_t ProResMovieFile::seekBytes(void* opaque, std::int64_t offset, int whence) {
  const int fd = static_cast<ProResMovieFile*>(opaque)->fd_.get();
  // FFmpeg asks for the file's size through the seek callback; this must answer without moving the
  // position.
  if (whence == AVSEEK_SIZE) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return AVERROR(errno);
    return info.st_size;
  }
  // AVSEEK_FORCE is FFmpeg's own flag and unknown to lseek, so it is masked out. The muxer goes
  // back to fill in sizes it did not know at first, which is why the descriptor has to be
  // seekable.
  const off_t position = ::lseek(fd, offset, whence & ~AVSEEK_FORCE);
  return position < 0 ? AVERROR(errno) : position;
}
