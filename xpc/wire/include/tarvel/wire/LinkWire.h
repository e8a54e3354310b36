// The link wire format between the effect and the After Effects side: one request per
// connection, a 64-byte request header and optional payload out, a 112-byte reply header and
// optional payload back. Integers are little-endian; the records are packed so that every
// field lies at its fixed offset (asserted below, field by field). Both sides speak it through
// these records; tests/wire checks them byte for byte against hand-made bytes.
#pragma once

#include <tarvel/wire/LinkLimits.h>
#include <tarvel/wire/LinkStatus.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

static_assert(std::endian::native == std::endian::little,
              "the link headers are sent as they lie in memory, which needs a little-endian host");

enum class LinkOp : uint32_t {
  ListComps = 1,
  Revision = 2,
  Frame = 3,
  RevisionInProject = 4,
  FrameInProject = 5,
  CreateCompFromFile = 6,
};

inline constexpr char kLinkMagic[4] = {'T', 'R', 'V', 'L'};
inline constexpr uint32_t kLinkVersion = 2;
inline constexpr uint32_t kLinkFrameOptions = 5;
inline constexpr uint32_t kLinkCreateCompOptions = 8;
inline constexpr uint32_t kLinkReplyFlagSharedMemory = 2;  // frame payload is a shm name

#pragma pack(push, 1)
struct LinkRequestHeader {
  char magic[4] = {'T', 'R', 'V', 'L'};
  uint32_t version = kLinkVersion;
  uint32_t op = 0;
  uint32_t payloadLength = 0;
  uint32_t reserved0 = 0;
  uint32_t reserved1 = 1;
  int64_t timeValue = 0;
  int32_t timeScale = 1;
  uint32_t options = 0;
  uint64_t session = 0;
  uint64_t reserved2 = 0;
  uint32_t rateNumerator = 0;
  uint32_t rateDenominator = 0;
};

// The unusedNN words are never read by the client; the server fills them as declared here.
struct LinkReplyHeader {
  char magic[4] = {'T', 'R', 'V', 'L'};
  uint32_t version = kLinkVersion;
  int32_t status = 0;
  uint32_t unused12 = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t unused24 = 0;
  uint32_t unused32 = 0;
  uint32_t unused36 = 1;
  uint32_t unused40 = 0;
  uint32_t unused44 = 1;
  uint64_t unused48 = 0;
  uint32_t unused56 = 1;
  uint32_t unused60 = 1;
  uint64_t session = 0;
  uint64_t revision = 0;
  uint64_t payloadLength = 0;
  uint64_t unused88 = 0;
  uint32_t unused96 = 1;
  uint32_t unused100 = 1;
  uint32_t flags = 0;
  uint32_t unused108 = 0;
};
#pragma pack(pop)

static_assert(sizeof(LinkRequestHeader) == kLinkRequestHeaderBytes);
static_assert(offsetof(LinkRequestHeader, magic) == 0);
static_assert(offsetof(LinkRequestHeader, version) == 4);
static_assert(offsetof(LinkRequestHeader, op) == 8);
static_assert(offsetof(LinkRequestHeader, payloadLength) == 12);
static_assert(offsetof(LinkRequestHeader, reserved0) == 16);
static_assert(offsetof(LinkRequestHeader, reserved1) == 20);
static_assert(offsetof(LinkRequestHeader, timeValue) == 24);
static_assert(offsetof(LinkRequestHeader, timeScale) == 32);
static_assert(offsetof(LinkRequestHeader, options) == 36);
static_assert(offsetof(LinkRequestHeader, session) == 40);
static_assert(offsetof(LinkRequestHeader, reserved2) == 48);
static_assert(offsetof(LinkRequestHeader, rateNumerator) == 56);
static_assert(offsetof(LinkRequestHeader, rateDenominator) == 60);

static_assert(sizeof(LinkReplyHeader) == kLinkReplyHeaderBytes);
static_assert(offsetof(LinkReplyHeader, magic) == 0);
static_assert(offsetof(LinkReplyHeader, version) == 4);
static_assert(offsetof(LinkReplyHeader, status) == 8);
static_assert(offsetof(LinkReplyHeader, unused12) == 12);
static_assert(offsetof(LinkReplyHeader, width) == 16);
static_assert(offsetof(LinkReplyHeader, height) == 20);
static_assert(offsetof(LinkReplyHeader, unused24) == 24);
static_assert(offsetof(LinkReplyHeader, unused32) == 32);
static_assert(offsetof(LinkReplyHeader, unused36) == 36);
static_assert(offsetof(LinkReplyHeader, unused40) == 40);
static_assert(offsetof(LinkReplyHeader, unused44) == 44);
static_assert(offsetof(LinkReplyHeader, unused48) == 48);
static_assert(offsetof(LinkReplyHeader, unused56) == 56);
static_assert(offsetof(LinkReplyHeader, unused60) == 60);
static_assert(offsetof(LinkReplyHeader, session) == 64);
static_assert(offsetof(LinkReplyHeader, revision) == 72);
static_assert(offsetof(LinkReplyHeader, payloadLength) == 80);
static_assert(offsetof(LinkReplyHeader, unused88) == 88);
static_assert(offsetof(LinkReplyHeader, unused96) == 96);
static_assert(offsetof(LinkReplyHeader, unused100) == 100);
static_assert(offsetof(LinkReplyHeader, flags) == 104);
static_assert(offsetof(LinkReplyHeader, unused108) == 108);

// The magic compared as one 32-bit word, as both sides check it.
inline bool linkMagicMatches(const char magic[4]) {
  uint32_t got = 0, want = 0;
  std::memcpy(&got, magic, 4);
  std::memcpy(&want, kLinkMagic, 4);
  return got == want;
}
