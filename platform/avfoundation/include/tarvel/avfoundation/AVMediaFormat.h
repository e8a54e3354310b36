// File types and media types of the movie writer.
#pragma once

// A QuickTime movie (.mov).
inline constexpr const char* AVFileTypeQuickTimeMovie = "com.apple.quicktime-movie";
// A video track.
inline constexpr const char* AVMediaTypeVideo = "vide";
