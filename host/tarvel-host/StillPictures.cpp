/*
 * Builds one blank picture and returns a function that wraps it in a new tile for each request,
 * differing only in the input time.
 */
#include "StillPictures.h"

#include <tarvel/host/HostSurfaceTile.h>

#include <memory>
#include <string>

namespace TarvelHostTool {

using TarvelHost::ClipFrameRequest;
using TarvelHost::HostImageTile;
using TarvelHost::HostPicture;

TarvelHost::ClipPictureSource stillPictures(Size size, bool withSurface) {
  auto picture = std::make_shared<HostPicture>();
  picture->width = size.width;
  picture->height = size.height;
  // Four floats per pixel, all zero; widening before multiplying keeps large sizes from
  // overflowing int.
  picture->rgba.assign(std::size_t(size.width) * std::size_t(size.height) * 4, 0.0f);
  std::shared_ptr<IOSurface> surface = TarvelHost::makePictureSurface(*picture);
  if (!surface) {
    throw RunFailure{"cannot make a " + std::to_string(size.width) + "x" +
                     std::to_string(size.height) + " source surface"};
  }
  std::shared_ptr<const HostPicture> still = std::move(picture);
  // Dropped only now, so a size that can't have a surface fails either way.
  if (!withSurface) surface.reset();
  return [still, surface](const ClipFrameRequest& request) -> std::shared_ptr<FxImageTile> {
    return std::make_shared<HostImageTile>(still, request.inputTime, kFxImageOrigin_TopLeft, 0,
                                           surface);
  };
}

}  // namespace TarvelHostTool
