#include <tarvel/effect/TarvelSlate.h>

#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>

#include <tarvel/effect/TarvelPicture.h>
#include <tarvel/text/CGBitmapContext.h>
#include <tarvel/text/TextDrawing.h>
#include <tarvel/wire/LinkPhrases.h>

TarvelSlateLines TarvelChooseSlateLines(std::string_view comp, const char* errorText) {
  const std::string_view error = errorText != nullptr ? errorText : "";
  const std::string quoted = "Comp \"" + std::string(comp) + "\"";
  if (comp.empty()) {
    return {"Tarvel: choose an After Effects comp",
            "Pick a comp from the Comp menu in the inspector.", "This frame is a placeholder."};
  }
  if (error.find(kLinkPhraseConnectFailed) != std::string_view::npos) {
    return {"Tarvel: After Effects is not running",
            quoted + " needs After Effects with the Tarvel plug-in.",
            "Open After Effects and the linked project. This frame is a placeholder."};
  }
  if (error.find(kLinkPhraseDidNotAnswer) != std::string_view::npos) {
    return {"Tarvel: After Effects is busy", quoted + " did not arrive within two minutes.",
            "This placeholder is replaced when After Effects answers."};
  }
  return {"Tarvel: After Effects comp not available", quoted + ": " + std::string(error),
          "Open the project in After Effects. This frame is a placeholder."};
}

namespace {

// Makes the card's context the thread's current text context for its lifetime, and puts the
// previous one back on every path.
class CurrentTextContext {
 public:
  explicit CurrentTextContext(CGContext* context) {
    NSGraphicsContext::saveGraphicsState();
    NSGraphicsContext::setCurrentContext(context, false);  // unflipped: origin bottom-left, y up
  }
  ~CurrentTextContext() { NSGraphicsContext::restoreGraphicsState(); }
  CurrentTextContext(const CurrentTextContext&) = delete;
  CurrentTextContext& operator=(const CurrentTextContext&) = delete;
};

}  // namespace

float* TarvelMakeSlate(std::int32_t width, std::int32_t height, std::string_view comp,
                       const char* errorText) noexcept {
  if (width < 1 || height < 1) return nullptr;
  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  // A size whose byte count does not fit a size_t cannot be allocated: refuse it here rather
  // than hand the allocator a wrapped-around number.
  if (w > std::numeric_limits<std::size_t>::max() / 16 / h) return nullptr;
  try {
    TarvelPixels buffer(static_cast<float*>(std::calloc(w * h, 16)));
    if (!buffer) return nullptr;
    {
      std::unique_ptr<CGContext> context = CGContext::createBitmap(
          buffer.get(), w, h, 32, w * 16, kCGColorSpaceSRGB, kCGBitmapFloatRGBAPremultipliedLittle);
      if (!context) return nullptr;
      context->setRGBFillColor(0.42, 0.04, 0.04, 1.0);
      context->fillRect(CGRectMake(0, 0, static_cast<CGFloat>(w), static_cast<CGFloat>(h)));

      const TarvelSlateLines lines = TarvelChooseSlateLines(comp, errorText);
      const CGFloat cw = static_cast<CGFloat>(w);
      const CGFloat ch = static_cast<CGFloat>(h);
      const TextAttributes title{Font::boldSystemFont(ch * 0.055), CGColor{1.0, 1.0, 1.0, 1.0}};
      const TextAttributes body{Font::systemFont(ch * 0.032), CGColor{1.0, 1.0, 1.0, 0.85}};
      CurrentTextContext current(context.get());
      // Without a usable font the card still shows, without text: the colour alone says it is
      // a placeholder.
      (void)drawStringAtPoint(lines.title, CGPoint{cw * 0.06, ch * 0.56}, title);
      (void)drawStringAtPoint(lines.second, CGPoint{cw * 0.06, ch * 0.44}, body);
      (void)drawStringAtPoint(lines.third, CGPoint{cw * 0.06, ch * 0.37}, body);
    }
    return buffer.release();
  } catch (const std::exception&) {
    return nullptr;  // out of memory for the texts: the buffer went with its owner
  }
}
