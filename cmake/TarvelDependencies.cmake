# Libraries from Debian's packages (scripts/bootstrap installs them).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(OpenEXR 3 REQUIRED)
find_package(PNG REQUIRED)
find_package(ZLIB REQUIRED)

pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswscale)
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
pkg_check_modules(FREETYPE REQUIRED IMPORTED_TARGET freetype2)
pkg_check_modules(FONTCONFIG REQUIRED IMPORTED_TARGET fontconfig)

if(TARVEL_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(TARVEL_BUILD_BENCH)
  find_package(benchmark REQUIRED)
  # The colour benchmark's peer (never linked into the service).
  pkg_check_modules(OPENCOLORIO REQUIRED IMPORTED_TARGET OpenColorIO)
endif()
