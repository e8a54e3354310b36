/*
 * Turns an FFmpeg error code into an NSError whose text names the movie and, for failures that can
 * come at different moments, what was being done to it. movieFileError switches on the code;
 * failures of the system arrive as AVERROR(errno) and are matched in that same form. Causes tied
 * to the path or its folder are worded around the folder, the others around the stage. Nothing is
 * kept between calls: the result rests on the arguments and, for a path that already exists, on a
 * look at the disk.
 */
#include "MovieFileError.h"

#include <tarvel/ffmpeg/FFmpegErrorText.h>

extern "C" {
#include <libavutil/error.h>
}

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

namespace {

std::string folderOf(const std::string& path) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  return folder.empty() ? "/" : folder;
}

const char* doing(MovieStage stage) {
  switch (stage) {
    case MovieStage::Create:
      return "creating";
    case MovieStage::Encode:
      return "encoding";
    case MovieStage::Write:
      return "writing";
    case MovieStage::Finish:
      return "finishing";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler that
  // checks enum switches can report a new stage that was given no word.
  return "writing";
}

}  // namespace

NSErrorRef movieFileError(int averror, const std::string& path, MovieStage stage) {
  const std::string folder = folderOf(path);
  switch (averror) {
    case AVERROR(ENOSPC):
      return NSErrorMake(AVErrorDiskFull,
                         "the disk is full while " + std::string(doing(stage)) + " " + path);
    case AVERROR(EDQUOT):
      return NSErrorMake(AVErrorDiskFull, "the disk quota is used up while " +
                                              std::string(doing(stage)) + " " + path);
    case AVERROR(EEXIST): {
      // EEXIST does not tell a file from a folder, so the path is looked at again. When stat
      // fails, say because the entry has gone since, the text says "a file".
      struct stat info {};
      const bool folderThere = ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
      return NSErrorMake(AVErrorFileAlreadyExists,
                         std::string(folderThere ? "a folder" : "a file") + " already exists at " +
                             path + "; the movie writer does not replace it");
    }
    case AVERROR(ENOENT):
    case AVERROR(ENOTDIR):
      return NSErrorMake(AVErrorInvalidOutputURL, "the folder " + folder + " does not exist, so " +
                                                      path + " cannot be created");
    case AVERROR(EACCES):
    case AVERROR(EPERM):
      return NSErrorMake(AVErrorInvalidOutputURL, "the folder " + folder +
                                                      " cannot be written (permission denied), "
                                                      "so " +
                                                      path + " cannot be created");
    case AVERROR(EROFS):
      return NSErrorMake(AVErrorInvalidOutputURL, "the disk of " + folder + " is read-only, so " +
                                                      path + " cannot be created");
    case AVERROR(ENAMETOOLONG):
      return NSErrorMake(AVErrorInvalidOutputURL, "the name " + path + " is too long");
    case AVERROR(EIO):
      return NSErrorMake(AVErrorUnknown, "the disk reported an input/output error while " +
                                             std::string(doing(stage)) + " " + path);
    case AVERROR(ENOMEM):
      return NSErrorMake(AVErrorOutOfMemory,
                         "out of memory while " + std::string(doing(stage)) + " " + path);
    case AVERROR_ENCODER_NOT_FOUND:
      return NSErrorMake(AVErrorEncoderNotFound,
                         "FFmpeg has no ProRes 4444 encoder (prores_ks) for " + path);
    default:
      break;
  }
  // A code without a case above keeps FFmpeg's own description, so the detail is not lost behind
  // AVErrorUnknown.
  return NSErrorMake(AVErrorUnknown, "error while " + std::string(doing(stage)) + " " + path +
                                         ": " + Tarvel::ffmpegErrorText(averror));
}
