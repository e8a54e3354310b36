#include <tarvel/imageio/PngBands.h>

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace ImageFiles {
namespace {

// Rows per band: a 4K picture makes 34 bands, enough for every core, each big enough that the
// deflate blocks restarting at its top cost nothing worth counting.
constexpr int kRowsPerBand = 64;
constexpr std::uint8_t kFilterUp = 2;

void reason(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

void putU32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v >> 24);
  p[1] = std::uint8_t(v >> 16);
  p[2] = std::uint8_t(v >> 8);
  p[3] = std::uint8_t(v);
}

struct PngFileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// One band's rows, filtered and compressed.
struct Band {
  std::vector<std::uint8_t> compressed;
  uLong adler = 1;
  std::size_t filteredBytes = 0;
  bool ok = false;
};

void compressBand(const std::uint8_t* rgba, std::size_t rowBytes, int firstRow, int endRow,
                  bool last, Band& band) {
  const std::size_t lineBytes = rowBytes + 1;
  std::vector<std::uint8_t> filtered(lineBytes * std::size_t(endRow - firstRow));
  for (int y = firstRow; y < endRow; ++y) {
    std::uint8_t* out = filtered.data() + lineBytes * std::size_t(y - firstRow);
    const std::uint8_t* row = rgba + rowBytes * std::size_t(y);
    out[0] = kFilterUp;
    if (y == 0) {
      std::memcpy(out + 1, row, rowBytes);  // above the top row are zeros
    } else {
      const std::uint8_t* above = row - rowBytes;
      for (std::size_t i = 0; i < rowBytes; ++i) out[1 + i] = std::uint8_t(row[i] - above[i]);
    }
  }
  band.filteredBytes = filtered.size();
  band.adler = adler32(adler32(0, nullptr, 0), filtered.data(), uInt(filtered.size()));

  z_stream z{};
  // Raw deflate: the zlib header and checksum are the file's, around all bands.
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return;
  band.compressed.resize(deflateBound(&z, uLong(filtered.size())) + 16);
  z.next_in = filtered.data();
  z.avail_in = uInt(filtered.size());
  z.next_out = band.compressed.data();
  z.avail_out = uInt(band.compressed.size());
  // A band that is not the last ends on a byte boundary without closing the stream, so the next
  // band's blocks can follow it.
  const int result = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
  band.ok = last ? result == Z_STREAM_END : (result == Z_OK && z.avail_in == 0);
  band.compressed.resize(band.compressed.size() - z.avail_out);
  deflateEnd(&z);
}

class ChunkWriter {
 public:
  explicit ChunkWriter(std::FILE* file) : file_(file) {}
  // A chunk whose data is the concatenation of `parts`.
  void chunk(const char* type,
             std::initializer_list<std::pair<const std::uint8_t*, std::size_t>> parts) {
    std::size_t length = 0;
    for (const auto& part : parts) length += part.second;
    std::uint8_t head[8];
    putU32(head, std::uint32_t(length));
    std::memcpy(head + 4, type, 4);
    uLong crc = crc32(crc32(0, nullptr, 0), head + 4, 4);
    write(head, 8);
    for (const auto& [data, size] : parts) {
      crc = crc32(crc, data, uInt(size));
      write(data, size);
    }
    std::uint8_t tail[4];
    putU32(tail, std::uint32_t(crc));
    write(tail, 4);
  }
  void write(const void* data, std::size_t size) {
    if (ok_ && size > 0 && std::fwrite(data, 1, size, file_) != size) ok_ = false;
  }
  bool ok() const { return ok_; }

 private:
  std::FILE* file_;
  bool ok_ = true;
};

}  // namespace

void serialFor(std::size_t count, const std::function<void(std::size_t)>& job) {
  for (std::size_t i = 0; i < count; ++i) job(i);
}

bool writePngRgba8InBands(const std::string& path, const std::uint8_t* rgba, int width, int height,
                          const ParallelFor& parallel, std::string* error) {
  if (width < 1 || height < 1) {
    reason(error, "cannot write an empty picture to " + path);
    return false;
  }
  const std::size_t rowBytes = std::size_t(width) * 4;
  // Each band's filtered bytes are counted in a uInt by zlib.
  if (rowBytes + 1 > std::size_t(UINT32_MAX) / kRowsPerBand) {
    reason(error, "cannot write a picture " + std::to_string(width) + " pixels wide to " + path);
    return false;
  }
  const int bandCount = (height + kRowsPerBand - 1) / kRowsPerBand;
  std::vector<Band> bands(static_cast<std::size_t>(bandCount));
  parallel(bands.size(), [&](std::size_t b) {
    const int first = int(b) * kRowsPerBand;
    compressBand(rgba, rowBytes, first, std::min(height, first + kRowsPerBand),
                 b + 1 == bands.size(), bands[b]);
  });
  if (!std::all_of(bands.begin(), bands.end(), [](const Band& b) { return b.ok; })) {
    reason(error, "PNG encoding failed for " + path);
    return false;
  }
  uLong adler = adler32(0, nullptr, 0);
  for (const Band& band : bands) {
    adler = adler32_combine(adler, band.adler, z_off_t(band.filteredBytes));
  }

  std::unique_ptr<std::FILE, PngFileCloser> file(std::fopen(path.c_str(), "wb"));
  if (!file) {
    reason(error, "cannot create " + path + ": " + std::strerror(errno));
    return false;
  }
  ChunkWriter out(file.get());
  static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  out.write(kSignature, sizeof kSignature);
  std::uint8_t header[13];
  putU32(header, std::uint32_t(width));
  putU32(header + 4, std::uint32_t(height));
  header[8] = 8;   // bits per channel
  header[9] = 6;   // RGBA
  header[10] = 0;  // deflate
  header[11] = 0;  // adaptive filtering (each row names its filter)
  header[12] = 0;  // not interlaced
  out.chunk("IHDR", {{header, sizeof header}});
  const std::uint8_t perceptual = 0;
  out.chunk("sRGB", {{&perceptual, 1}});
  // The zlib header (deflate, 32 KiB window, fastest level) opens the first band's chunk, the
  // checksum of all filtered bytes closes the last one's.
  static constexpr std::uint8_t kZlibHeader[2] = {0x78, 0x01};
  std::uint8_t checksum[4];
  putU32(checksum, std::uint32_t(adler));
  for (std::size_t b = 0; b < bands.size(); ++b) {
    const bool first = b == 0, last = b + 1 == bands.size();
    out.chunk("IDAT", {{kZlibHeader, first ? 2u : 0u},
                       {bands[b].compressed.data(), bands[b].compressed.size()},
                       {checksum, last ? 4u : 0u}});
  }
  out.chunk("IEND", {});
  if (!out.ok() || std::fflush(file.get()) != 0) {
    reason(error, "cannot write " + path + ": " + std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace ImageFiles
