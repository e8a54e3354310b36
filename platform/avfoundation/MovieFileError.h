// The error objects of the movie writer's failures with the file and the encoder, in words a
// person understands and naming the file ("the disk is full while writing /x/y.mov").
#pragma once

#include <tarvel/avfoundation/NSError.h>

#include <string>

// What the writer was doing when it failed.
enum class MovieStage {
  Create,  // creating the file
  Encode,  // opening the encoder or encoding a frame
  Write,   // writing the movie's header or frames
  Finish,  // writing the end of the movie and closing the file
};

// The error for FFmpeg's code `averror` (AVERROR(errno) for failures of the system) at `stage`
// of writing the movie at `path`.
NSErrorRef movieFileError(int averror, const std::string& path, MovieStage stage);
