// Writes Apple ProRes 4444 QuickTime movies with alpha through FFmpeg (prores_ks, mov), from
// premultiplied RGBA float frames: the sample project's movie and the movies of the tests.
#pragma once

#include <functional>
#include <string>

namespace aeside {

struct ProResMovieSpec {
  std::string path;
  int width = 0;
  int height = 0;
  int rateNum = 24;
  int rateDen = 1;
  int frames = 1;
};

// Calls `fill(index, pixels)` for each frame (width x height premultiplied RGBA floats, top row
// first) and encodes it. False with a reason on failure; a half-written file is removed.
[[nodiscard]] bool writeProResMovie(const ProResMovieSpec& spec,
                                    const std::function<void(int index, float* pixels)>& fill,
                                    std::string* error);

}  // namespace aeside
