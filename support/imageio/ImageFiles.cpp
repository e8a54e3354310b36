/*
 * Writes RGBA pictures to PNG and OpenEXR files and reads PNGs back as 8-bit RGBA. The float
 * preview path un-premultiplies into a byte buffer and hands it to the 8-bit PNG writer, while the
 * EXR path points OpenEXR at the caller's floats without copying them. No state is kept between
 * calls, and failure is reported by returning false with a reason passed through setError. The
 * writers refuse a width or height below 1 before they create a file.
 */
#include <tarvel/imageio/ImageFiles.h>

#include <png.h>

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfOutputFile.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

namespace ImageFiles {

namespace {

void setError(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

uint8_t toByte(float value) {
  if (!(value > 0.0f)) return 0;  // also NaN
  if (value >= 1.0f) return 255;
  return static_cast<uint8_t>(std::lround(value * 255.0f));
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

bool writePngRgba8(const std::string& path, const uint8_t* rgba, int width, int height,
                   std::string* error) {
  if (width < 1 || height < 1) {
    setError(error, "cannot write an empty picture to " + path);
    return false;
  }
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
  if (!file) {
    setError(error, "cannot create " + path + ": " + std::strerror(errno));
    return false;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    setError(error, "out of memory writing " + path);
    return false;
  }
  // libpng reports an error in a later call by jumping back here with a nonzero value, which is
  // why the write calls below have no checks of their own.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    setError(error, "PNG encoding failed for " + path);
    return false;
  }
  png_init_io(png, file.get());
  png_set_compression_level(png, 3);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
  png_write_info(png, info);
  const size_t rowBytes = static_cast<size_t>(width) * 4;
  for (int y = 0; y < height; ++y) {
    png_write_row(png, rgba + rowBytes * static_cast<size_t>(y));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // The last bytes may still sit in stdio's buffer; flushing before the closer runs lets a failure
  // to write them be reported.
  if (std::fflush(file.get()) != 0) {
    setError(error, "cannot write " + path + ": " + std::strerror(errno));
    return false;
  }
  return true;
}

bool writePngPreview(const std::string& path, const float* rgba, int width, int height,
                     std::string* error) {
  if (width < 1 || height < 1) {
    setError(error, "cannot write an empty picture to " + path);
    return false;
  }
  const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
  std::vector<uint8_t> bytes(pixels * 4);
  for (size_t i = 0; i < pixels; ++i) {
    const float* p = rgba + i * 4;
    const float alpha = p[3];
    // Dividing by alpha undoes the premultiplication: 0.25 at alpha 0.5 becomes 0.5 and is stored
    // as 128. Zero alpha takes scale 0, so a fully transparent pixel comes out black instead of
    // dividing by zero.
    const float scale = alpha > 0.0f ? 1.0f / alpha : 0.0f;
    for (int c = 0; c < 3; ++c) bytes[i * 4 + c] = toByte(p[c] * scale);
    bytes[i * 4 + 3] = toByte(alpha);
  }
  return writePngRgba8(path, bytes.data(), width, height, error);
}

bool writeExr(const std::string& path, const float* rgba, int width, int height, std::string* error,
              int zipLevel) {
  if (width < 1 || height < 1) {
    setError(error, "cannot write an empty picture to " + path);
    return false;
  }
  try {
    Imf::Header header(width, height);
    if (zipLevel > 0) header.zipCompressionLevel() = zipLevel;
    const char* names[4] = {"R", "G", "B", "A"};
    for (const char* name : names) header.channels().insert(name, Imf::Channel(Imf::FLOAT));
    Imf::FrameBuffer frameBuffer;
    const size_t xStride = sizeof(float) * 4;
    const size_t yStride = xStride * static_cast<size_t>(width);
    // The four slices share one interleaved buffer, each starting c floats in; at width 100 the
    // next sample is 16 bytes on and the next row 1600.
    for (int c = 0; c < 4; ++c) {
      // OpenEXR only reads through the slice; the cast is its interface's, not a write.
      char* base = reinterpret_cast<char*>(const_cast<float*>(rgba) + c);
      frameBuffer.insert(names[c], Imf::Slice(Imf::FLOAT, base, xStride, yStride));
    }
    Imf::OutputFile file(path.c_str(), header);
    file.setFrameBuffer(frameBuffer);
    file.writePixels(height);
  } catch (const std::exception& e) {
    setError(error, "cannot write " + path + ": " + e.what());
    return false;
  }
  return true;
}

bool readPngRgba8(const std::string& path, std::string& pixels, int& width, int& height,
                  std::string* error) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    setError(error, "cannot read " + path + ": " + image.message);
    return false;
  }
  // Must precede PNG_IMAGE_SIZE, which derives the buffer size from it; libpng converts the file's
  // own layout to this one.
  image.format = PNG_FORMAT_RGBA;
  pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    setError(error, "cannot decode " + path + ": " + image.message);
    png_image_free(&image);
    return false;
  }
  // Reached only after a full decode; on failure the caller's width and height stay untouched,
  // though pixels may already be resized.
  width = static_cast<int>(image.width);
  height = static_cast<int>(image.height);
  return true;
}

}  // namespace ImageFiles
