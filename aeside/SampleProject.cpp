/*
 * Builds a small project on disk: a JSON document of comps and, on request, a generated movie with
 * one more comp to play it. The movie is written before the project file, so a failed movie write
 * never leaves a new project that refers to it. An empty path means failure, with the reason in
 * `error` when the caller passed one.
 */
#include <tarvel/aeside/SampleProject.h>

#include <tarvel/aeside/ProResWriter.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <system_error>

namespace aeside {
namespace {

// A movie frame that shows its own time: a disc that travels across, on a half-transparent
// gradient, with an opaque border.
void sampleMovieFrame(int index, int frames, int width, int height, float* pixels) {
  // The centre runs from 15% to 85% of the width: at 480 pixels and 48 frames, from x = 72 at
  // index 0 to 408 at index 47. The max() keeps a one-frame movie from dividing by zero.
  const float cx = (0.15f + 0.7f * static_cast<float>(index) / std::max(1, frames - 1)) * width;
  const float cy = height * 0.5f;
  const float radius = height * 0.25f;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      float* p = pixels + (static_cast<size_t>(y) * width + x) * 4;
      const bool border = x < 4 || y < 4 || x >= width - 4 || y >= height - 4;
      const float dx = x - cx;
      const float dy = y - cy;
      float r = static_cast<float>(x) / width;
      float g = 0.2f;
      float b = static_cast<float>(y) / height;
      float a = 0.5f;
      if (border) {
        r = g = b = 1.0f;
        a = 1.0f;
      } else if (dx * dx + dy * dy < radius * radius) {
        r = 1.0f;
        g = 0.6f;
        b = 0.1f;
        a = 1.0f;
      }
      // Colour is stored premultiplied by alpha, so the half-transparent gradient has half its
      // nominal values: green 0.2 becomes 0.1.
      p[0] = r * a;
      p[1] = g * a;
      p[2] = b * a;
      p[3] = a;
    }
  }
}

}  // namespace

// writeSampleProject parses this text and appends to its "comps", so it must stay valid JSON with
// that array at the top level.
std::string sampleProjectJson() {
  return R"({
  "comps": [
    { "name": "Main", "width": 1920, "height": 1080, "frameRate": 24, "duration": 10,
      "content": { "type": "pattern" } },
    { "name": "Lower Third", "width": 1280, "height": 720, "frameRate": 30, "duration": 5,
      "content": { "type": "pattern" } }
  ]
}
)";
}

std::filesystem::path writeSampleProject(const std::filesystem::path& dir, bool withMovie,
                                         std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    if (error != nullptr) *error = "cannot create " + dir.string() + ": " + ec.message();
    return {};
  }
  const std::filesystem::path base = std::filesystem::absolute(dir).lexically_normal();
  nlohmann::json project = nlohmann::json::parse(sampleProjectJson());
  if (withMovie) {
    ProResMovieSpec movie;
    movie.path = (base / "sample-movie.mov").string();
    movie.width = 480;
    movie.height = 270;
    movie.rateNum = 24;
    movie.rateDen = 1;
    movie.frames = 48;
    if (!writeProResMovie(
            movie,
            [&](int index, float* pixels) {
              sampleMovieFrame(index, movie.frames, movie.width, movie.height, pixels);
            },
            error)) {
      return {};
    }
    // This comp gives its length in frames, 48 at rate 24 or two seconds, and names the movie by
    // its bare file name, not by the absolute path used for writing.
    project["comps"].push_back({{"name", "Movie"},
                                {"width", movie.width},
                                {"height", movie.height},
                                {"frameRate", movie.rateNum},
                                {"frames", movie.frames},
                                {"content", {{"type", "movie"}, {"path", "sample-movie.mov"}}}});
  }
  const std::filesystem::path file = base / "sample.aep.json";
  if (!replaceFileContents(file, project.dump(2) + "\n", error)) return {};
  return file;
}

bool replaceFileContents(const std::filesystem::path& file, std::string_view text,
                         std::string* error) {
  // The temporary sits beside the target because a rename cannot cross file systems; the process
  // ID keeps two processes from using the same one.
  const std::filesystem::path temporary = file.string() + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) {
      if (error != nullptr) *error = "cannot write " + temporary.string();
      return false;
    }
  }
  std::error_code ec;
  // The stream was closed at the end of the block above, so its buffer is flushed before the new
  // file takes over the name.
  std::filesystem::rename(temporary, file, ec);
  if (ec) {
    if (error != nullptr) *error = "cannot replace " + file.string() + ": " + ec.message();
    // This call overwrites `ec`, so the message has to be built first.
    std::filesystem::remove(temporary, ec);
    return false;
  }
  return true;
}

}  // namespace aeside
