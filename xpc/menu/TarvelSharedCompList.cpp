#include <tarvel/link/TarvelLinkBlock.h>
#include <tarvel/menu/TarvelSharedCompList.h>

#include <tarvel/dispatch/DispatchOnce.h>
#include <tarvel/link/TarvelFrameClient.h>
#include <tarvel/watch/TarvelSharedAnswers.h>

#include <chrono>
#include <compare>
#include <cstdlib>

namespace {

// Each instance refreshes every four seconds and after each change it sees: a thousand clips
// would ask for the list 250 times a second. A list kept for a second costs a new comp at most
// that much more to reach the menus.
constexpr std::chrono::seconds kCompListKept{1};

struct CompListQuestion {
  std::string socket;
  std::string project;
  auto operator<=>(const CompListQuestion&) const = default;
};

using CompListAnswer = std::optional<TarvelCompListDocument>;
using SharedCompLists = TarvelSharedAnswers<CompListQuestion, CompListAnswer>;

SharedCompLists& sharedCompLists() {
  static Dispatch::OnceFlag once;
  static SharedCompLists* lists = nullptr;
  // Never destroyed: watch queues may still refresh while the process exits.
  Dispatch::once(once, [] { lists = new SharedCompLists(kCompListKept); });
  return *lists;
}

CompListAnswer fetchCompList() {
  char reason[256] = {};
  const TarvelLinkBlock<char> text(TarvelListCompsJSON(reason, sizeof reason));
  // A list that cannot be fetched changes nothing, and nothing is logged.
  if (!text) return std::nullopt;
  return TarvelReadCompListDocument(text.get());
}

}  // namespace

std::shared_ptr<const std::optional<TarvelCompListDocument>> TarvelSharedCompList(
    const std::string& project, uint64_t& lastTaken) noexcept {
  try {
    const SharedCompLists::Taken taken = sharedCompLists().take(
        CompListQuestion{Tarvel::defaultSocketPath(), project}, lastTaken, fetchCompList,
        [](const CompListAnswer& list) { return list.has_value(); });
    if (taken.answer) lastTaken = taken.serial;
    return taken.answer;
  } catch (...) {
    return nullptr;
  }
}
