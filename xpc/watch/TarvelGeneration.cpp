/*
 * Hashes session, revision and retry salt into a generation that is never 0, the value the bump
 * treats as no target.
 */
#include <tarvel/watch/TarvelGeneration.h>

namespace {

constexpr uint64_t kGenerationModulus = 999983;  // a prime: values 1 to 999983
constexpr uint64_t kFailureOffset = 499991;

// Every step wraps modulo 2^64.
uint64_t mix(uint64_t session, uint64_t revision, uint32_t retrySalt) noexcept {
  // Salt 1 counts like 7919 further revisions, so a retry of the same revision hashes differently.
  const uint64_t a = revision + uint64_t{retrySalt} * 7919u;
  const uint64_t b = session ^ (session >> 31);
  uint64_t h = a * 0xBF58476D1CE4E5B9u + b * 0x9E3779B97F4A7C15u;
  h ^= h >> 29;
  return h;
}

}  // namespace

int32_t TarvelGeneration(uint64_t session, uint64_t revision, uint32_t retrySalt) noexcept {
  return static_cast<int32_t>(mix(session, revision, retrySalt) % kGenerationModulus + 1);
}

int32_t TarvelFailureGeneration(uint64_t session, uint64_t revision, uint32_t retrySalt) noexcept {
  // The offset keeps this apart from TarvelGeneration for equal inputs: all zeros give 1 there,
  // 499992 here.
  return static_cast<int32_t>(
      (mix(session, revision, retrySalt) + kFailureOffset) % kGenerationModulus + 1);
}
