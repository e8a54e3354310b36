// A Send's movie is written under a hidden partial name beside its final one and takes the final
// name only once it is whole, so a Send that fails, is cancelled or whose process dies leaves no
// file that poses as a movie. The partial name says whose it is:
//
//   Tarvel Media/.FCP Send 20250304-090507.mov.<pid>-<start>.partial
//
// (the process's id and start time, tarvel/process), so that the partial movies of processes
// that no longer run are found and removed when a Send starts in that folder.
// No state; any thread.
#pragma once

#include <cstddef>
#include <string>

// The partial name of the movie at `moviePath`, for this process.
std::string TarvelPartialMoviePath(const std::string& moviePath);

// Gives the whole movie at `partial` the name `moviePath`, never over a file there. 0 on
// success, else the system's error number (EEXIST: the name is taken).
[[nodiscard]] int TarvelPublishMovie(const std::string& partial, const std::string& moviePath);

// Removes the partial movies in `folder` whose process no longer runs; how many went.
std::size_t TarvelReclaimPartialMovies(const std::string& folder);
