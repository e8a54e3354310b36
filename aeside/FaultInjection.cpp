/*
 * Chooses the fault set for a request and applies it to the reply. FaultBook::take hands out a
 * copy, so the functions below work on it without the book's lock. They accept a null pointer as
 * "no fault", except applyFaults, which needs a set. payloadToSend decides separately how much of
 * the payload goes out.
 */
#include "FaultInjection.h"

#include <cstring>

namespace aeside {

void FaultBook::set(const Faults& faults) {
  std::lock_guard lock(mutex_);
  sets_.assign(1, faults);
}

void FaultBook::add(const Faults& faults) {
  std::lock_guard lock(mutex_);
  sets_.push_back(faults);
}

void FaultBook::clear() {
  std::lock_guard lock(mutex_);
  sets_.clear();
}

std::optional<Faults> FaultBook::take(uint32_t op) {
  std::lock_guard lock(mutex_);
  for (auto it = sets_.begin(); it != sets_.end(); ++it) {
    // A set without an op matches every request.
    if (it->op && static_cast<uint32_t>(*it->op) != op) continue;
    if (it->requests == 0) continue;
    Faults chosen = *it;
    // A positive count is used up: with 2, the first take leaves 1 and the second removes the set.
    // A negative count is left alone and never runs out. The copy is made before this because
    // erase destroys the element.
    if (it->requests > 0 && --it->requests == 0) sets_.erase(it);
    return chosen;
  }
  return std::nullopt;
}

ShmFault shmFaultOf(const Faults* faults) {
  ShmFault shm;
  if (faults == nullptr) return shm;
  shm.force = faults->shmNameLength > 0 || faults->shmTooSmall || faults->shmForeignOwner;
  // When both oddities are asked for, the foreign owner wins.
  shm.oddity = faults->shmForeignOwner ? SharedNames::Oddity::ForeignOwner
               : faults->shmTooSmall   ? SharedNames::Oddity::TooSmall
                                       : SharedNames::Oddity::None;
  shm.nameLength = faults->shmNameLength;
  return shm;
}

std::optional<uint64_t> compListPaddingOf(const Faults* faults) {
  return faults != nullptr ? faults->compListBytes : std::nullopt;
}

void applyFaults(const Faults& faults, Reply& reply) {
  if (faults.replyPayload) reply.replacePayload(*faults.replyPayload);
  LinkReplyHeader& header = reply.header;
  header.payloadLength = reply.size();
  if (faults.wrongMagic) std::memcpy(header.magic, "XXXX", 4);
  if (faults.wrongVersion) header.version = kLinkVersion + 1;
  if (faults.width) header.width = *faults.width;
  if (faults.height) header.height = *faults.height;
  if (faults.session) header.session = *faults.session;
  if (faults.revision) header.revision = *faults.revision;
  if (faults.payloadLengthDelta) {
    // The sum is signed so that a delta can shorten the length: 100 bytes with a delta of -20 are
    // declared as 80.
    header.payloadLength = static_cast<uint64_t>(static_cast<int64_t>(header.payloadLength) +
                                                 *faults.payloadLengthDelta);
  }
  // Comes last, so an explicit length overrides both the real size and the delta.
  if (faults.payloadLength) header.payloadLength = *faults.payloadLength;
}

// The header is not touched, so it still declares the full length when only half is sent. An odd
// size rounds down: 5 bytes give 2.
std::span<const std::byte> payloadToSend(const Faults* faults, const Reply& reply) {
  const std::span<const std::byte> payload = reply.payload();
  return faults != nullptr && faults->closeMidPayload ? payload.first(payload.size() / 2) : payload;
}

}  // namespace aeside
