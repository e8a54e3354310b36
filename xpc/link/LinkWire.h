// The link wire format between the effect and the After Effects side: one request per
// connection, a 64-byte request header and optional payload out, a 112-byte reply header and
// optional payload back. Integers are little-endian; the records are packed so that every
// field lies at its fixed offset. Shared by the link client and the link server.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

static_assert(std::endian::native == std::endian::little,
              "the link headers are sent as they lie in memory, which needs a little-endian host");

// Link status code: 0 is success; the server's codes are negative (-2001 ...), positive values
// are After Effects' own errors. The client adds -1 (its own or a transport failure) and -3
// (After Effects busy, for the revision probe).
using LinkStatus = int32_t;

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

static_assert(sizeof(LinkRequestHeader) == 64);
static_assert(sizeof(LinkReplyHeader) == 112);
static_assert(offsetof(LinkRequestHeader, timeValue) == 24);
static_assert(offsetof(LinkRequestHeader, session) == 40);
static_assert(offsetof(LinkRequestHeader, rateNumerator) == 56);
static_assert(offsetof(LinkReplyHeader, width) == 16);
static_assert(offsetof(LinkReplyHeader, session) == 64);
static_assert(offsetof(LinkReplyHeader, payloadLength) == 80);
static_assert(offsetof(LinkReplyHeader, flags) == 104);

// The magic compared as one 32-bit word, as both sides check it.
inline bool linkMagicMatches(const char magic[4]) {
  uint32_t got = 0, want = 0;
  std::memcpy(&got, magic, 4);
  std::memcpy(&want, kLinkMagic, 4);
  return got == want;
}

// Largest frame either side accepts: 8192 x 8192 pixels of 16 bytes (1 GiB).
inline constexpr uint64_t kLinkMaxFramePixels = 67108864;
inline constexpr uint64_t kLinkBytesPerPixel = 16;
// Largest comp-list document.
inline constexpr uint64_t kLinkMaxCompListBytes = 16777216;
// Largest create-comp reply text the client reads.
inline constexpr uint64_t kLinkMaxReplyTextBytes = 1048575;
// Longest shared-memory name the client accepts on the wire, and as the system sees it.
inline constexpr uint64_t kLinkMaxShmNamePayload = 64;
inline constexpr size_t kLinkMaxShmName = 31;
// Longest socket path that fits a Unix-domain address with its terminating zero.
inline constexpr size_t kLinkMaxSocketPath = 103;
// Longest project path in a comp address.
inline constexpr size_t kLinkMaxProjectPath = 4096;
