// The terminal side of a run: lines for standard output and standard error, and a progress
// bar kept on the last line of standard error while one is shown. Printing a line takes the
// bar away, prints, and draws it again, so log lines and frame lines never land inside it.
// Threads: any thread (the effect's log lines arrive on tile threads); one mutex orders all
// output.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace TarvelHostTool {

class Console {
 public:
  // The bar is drawn only when standard error is a terminal.
  Console();

  void out(std::string_view line);
  void err(std::string_view line);

  bool progressShown() const { return progressAllowed_; }
  // Replaces the bar's text (one line, no newline); ignored when standard error is no terminal.
  void progress(std::string text);
  // Takes the bar away for good.
  void endProgress();

 private:
  void clearBarLocked();
  void drawBarLocked();

  std::mutex mutex_;
  const bool progressAllowed_;
  std::string bar_;
  bool barDrawn_ = false;
};

// "[#####-----] 5/10 frames  12.3 ms/frame" for a bar of `width` cells.
std::string progressText(long long done, long long total, double millisecondsPerFrame,
                         int width = 30);

}  // namespace TarvelHostTool
