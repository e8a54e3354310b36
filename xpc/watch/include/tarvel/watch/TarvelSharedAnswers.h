// One request in flight per question, and its good answer for a short while, shared by every
// caller of the process: the watches of a thousand clips that follow ten comps ask After Effects
// ten questions, not a thousand.
//
// A caller that finds a request of its question in flight waits for that request's answer. One
// that finds a good answer whose request was sent less than `keep` ago takes it, unless it is the
// very answer this caller took last (a caller that asks again always learns something new). Any
// other caller asks itself, with no lock held, and shares what it gets with everyone who joined
// it; an answer that is not good (a failure) reaches the callers that joined its request only and
// is never kept, and it drops the good answer kept before it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

// Off: every caller asks on its own, as each did before answers were shared. For measuring the
// shared path against the unshared one; on from the start.
void TarvelShareLinkAnswers(bool on) noexcept;
[[nodiscard]] bool TarvelLinkAnswersShared() noexcept;

// Answers kept so far are not handed out again; requests in flight are still joined. For tests
// that begin with what After Effects says from now on.
void TarvelForgetLinkAnswersForTesting() noexcept;
// Counts the calls above: answers kept in an earlier count are forgotten.
[[nodiscard]] uint64_t TarvelLinkAnswersEpoch() noexcept;

template <class Key, class Answer>
class TarvelSharedAnswers {
 public:
  using Clock = std::chrono::steady_clock;

  struct Taken {
    // Null only when memory ran out for the answer.
    std::shared_ptr<const Answer> answer;
    // Names the answer (never 0 for a shared one): pass it as `seen` next time.
    uint64_t serial = 0;
  };

  explicit TarvelSharedAnswers(Clock::duration keep) : keep_(keep) {}
  TarvelSharedAnswers(const TarvelSharedAnswers&) = delete;
  TarvelSharedAnswers& operator=(const TarvelSharedAnswers&) = delete;

  // The answer to `key`. `fetch()` returns an Answer and makes the request; `good(answer)` tells
  // whether it may be kept. `seen` is the serial of the answer this caller took last (0: none).
  template <class Fetch, class Good>
  Taken take(const Key& key, uint64_t seen, Fetch&& fetch, Good&& good) {
    if (!TarvelLinkAnswersShared()) return {makeAnswer(fetch), 0};

    std::unique_lock lock(mutex_);
    auto entry = entries_.try_emplace(key).first;
    if (const std::shared_ptr<Flight> flight = entry->second.flying) {
      flight->landed.wait(lock, [&] { return flight->done; });
      return flight->result;
    }
    const Clock::time_point now = Clock::now();
    const uint64_t epoch = TarvelLinkAnswersEpoch();
    Kept& kept = entry->second.kept;
    if (kept.answer && kept.serial != seen && kept.epoch == epoch && now - kept.sentAt < keep_) {
      return {kept.answer, kept.serial};
    }
    dropStale(now, entry);
    auto flight = std::make_shared<Flight>();
    entry->second.flying = flight;
    const uint64_t serial = ++serials_;
    lock.unlock();

    // The request: no lock held across it.
    std::shared_ptr<const Answer> answer = makeAnswer(fetch);

    lock.lock();
    // The entry stays while its request is in flight: dropStale skips it.
    entry->second.flying.reset();
    if (answer && good(*answer)) {
      entry->second.kept = Kept{answer, serial, now, epoch};
    } else {
      entry->second.kept = Kept{};
    }
    flight->result = {std::move(answer), serial};
    flight->done = true;
    Taken result = flight->result;
    lock.unlock();
    flight->landed.notify_all();
    return result;
  }

 private:
  struct Flight {
    std::condition_variable landed;
    bool done = false;
    Taken result;
  };
  struct Kept {
    std::shared_ptr<const Answer> answer;
    uint64_t serial = 0;
    Clock::time_point sentAt;
    uint64_t epoch = 0;
  };
  struct Entry {
    std::shared_ptr<Flight> flying;
    Kept kept;
  };
  using Entries = std::map<Key, Entry>;

  template <class Fetch>
  static std::shared_ptr<const Answer> makeAnswer(Fetch& fetch) {
    try {
      return std::make_shared<const Answer>(fetch());
    } catch (...) {
      return nullptr;
    }
  }

  // Questions nobody asked for a while go, so that the table stays as small as the set of comps
  // being watched.
  void dropStale(Clock::time_point now, typename Entries::iterator keep) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      const Entry& e = it->second;
      if (it != keep && !e.flying && (!e.kept.answer || now - e.kept.sentAt >= keep_)) {
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }

  const Clock::duration keep_;
  std::mutex mutex_;  // guards entries_, serials_ and every Flight's done and result
  Entries entries_;
  uint64_t serials_ = 0;
};
