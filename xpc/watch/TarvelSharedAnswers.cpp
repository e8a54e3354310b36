/*
 * Holds the process-wide switch and epoch that every answer table reads in take(), so raising the
 * epoch outdates kept answers without locking any table.
 */
#include <tarvel/watch/TarvelSharedAnswers.h>

namespace {

std::atomic<bool> gTarvelShareAnswers{true};
std::atomic<uint64_t> gTarvelAnswersEpoch{0};

}  // namespace

void TarvelShareLinkAnswers(bool on) noexcept { gTarvelShareAnswers.store(on); }

bool TarvelLinkAnswersShared() noexcept { return gTarvelShareAnswers.load(); }

void TarvelForgetLinkAnswersForTesting() noexcept { ++gTarvelAnswersEpoch; }

uint64_t TarvelLinkAnswersEpoch() noexcept { return gTarvelAnswersEpoch.load(); }
