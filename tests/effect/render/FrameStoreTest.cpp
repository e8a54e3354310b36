// The store of frames shared by key on its own: holds keep an entry, the last hold let go drops
// it, a key stored twice keeps its first frame, the budget evicts the least recently used and
// keeps the newest; and the setting's values.
#include <tarvel/effect/TarvelFrameBudget.h>
#include <tarvel/effect/TarvelFrameStore.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

// A frame of width x height pixels, every float `seed`.
TarvelFrameRef frameOf(int32_t width, int32_t height, float seed) {
  // The sides are widened to size_t before they are multiplied, so the product is not formed in 32
  // bits. A 2 x 2 frame comes to 16 floats.
  const size_t floats = size_t(width) * size_t(height) * 4;
  TarvelPixels pixels(static_cast<float*>(std::malloc(floats * sizeof(float))));
  if (!pixels) return nullptr;
  for (size_t i = 0; i < floats; ++i) pixels.get()[i] = seed;
  return TarvelMakeFrame(std::move(pixels), width, height);
}

// Four pixels of four 4-byte floats make 64 bytes. The budgets and byte counts below are multiples
// of it, so it must follow the size given to frameOf.
constexpr size_t kFrameBytes = 2 * 2 * 16;  // of frameOf(2, 2, ...)

// admit and acquire each take one hold, and release needs both the key and the address of the
// stored frame to let one go.
TEST(FrameStore, AnEntryLivesWhileItIsHeldAndGoesWithItsLastHold) {
  TarvelFrameStore store(1 << 20);
  std::weak_ptr<const TarvelFrame> watched;
  const TarvelFrame* address = nullptr;
  {
    // The scope ends the test's own reference, so afterwards the store alone keeps the frame
    // alive. The raw address only serves to name the frame.
    TarvelFrameRef frame = frameOf(2, 2, 1.0f);
    ASSERT_TRUE(frame);
    watched = frame;
    address = frame.get();
    EXPECT_EQ(frame, store.admit("k", frame));
  }
  EXPECT_EQ(1u, store.frames());
  EXPECT_EQ(kFrameBytes, store.bytes());
  EXPECT_EQ(nullptr, store.acquire("other"));
  // The reference returned here dies with the statement, yet the hold stays: holds are counted by
  // the store and end by release.
  EXPECT_EQ(address, store.acquire("k").get()) << "a second hold";

  EXPECT_EQ(nullptr, store.release("k", nullptr)) << "not the frame stored: nothing let go";
  EXPECT_EQ(nullptr, store.release("other", address));
  EXPECT_EQ(nullptr, store.release("k", address)) << "one hold is left";
  EXPECT_FALSE(watched.expired());
  EXPECT_TRUE(store.touch("k", address));
  // The store already reports no frames and no bytes while `last` still keeps the pixels, so the
  // memory goes when the caller drops what release returned.
  TarvelFrameRef last = store.release("k", address);
  EXPECT_EQ(address, last.get()) << "the last hold hands the frame back";
  EXPECT_EQ(0u, store.frames());
  EXPECT_EQ(0u, store.bytes());
  EXPECT_FALSE(store.touch("k", address));
  EXPECT_EQ(nullptr, store.release("k", address)) << "a hold let go twice lets go of nothing";
  last.reset();
  EXPECT_TRUE(watched.expired());
}

TEST(FrameStore, AKeyStoredAgainKeepsTheFrameItHas) {
  // Two instances that fetched the same key at once end up holding one frame.
  TarvelFrameStore store(1 << 20);
  const TarvelFrameRef first = frameOf(2, 2, 1.0f);
  std::weak_ptr<const TarvelFrame> second;
  {
    TarvelFrameRef made = frameOf(2, 2, 2.0f);
    second = made;
    EXPECT_EQ(first, store.admit("k", first));
    // Moving `made` in leaves the test no reference to it. A caller must go on with the frame
    // admit returns, which need not be the one it passed.
    EXPECT_EQ(first, store.admit("k", std::move(made)));
  }
  EXPECT_TRUE(second.expired()) << "the later copy is not kept";
  EXPECT_EQ(1u, store.frames());
  EXPECT_EQ(kFrameBytes, store.bytes());
  EXPECT_EQ(nullptr, store.release("k", first.get()));
  EXPECT_EQ(first, store.release("k", first.get())) << "both holds were on the first frame";
}

TEST(FrameStore, TheBudgetEvictsTheLeastRecentlyUsedAndKeepsTheNewest) {
  // Room for exactly two frames, 128 bytes; the third brings the total to 192 and forces one out.
  TarvelFrameStore store(2 * kFrameBytes);
  const TarvelFrameRef a = frameOf(2, 2, 1.0f);
  const TarvelFrameRef b = frameOf(2, 2, 2.0f);
  const TarvelFrameRef c = frameOf(2, 2, 3.0f);
  (void)store.admit("a", a);
  (void)store.admit("b", b);
  ASSERT_TRUE(store.touch("a", a.get())) << "a is now used after b";
  (void)store.admit("c", c);
  EXPECT_EQ(2u, store.frames());
  EXPECT_EQ(2 * kFrameBytes, store.bytes());
  EXPECT_FALSE(store.touch("b", b.get())) << "b, least recently used, went first";
  EXPECT_EQ(nullptr, store.release("b", b.get())) << "the hold on b went with it";
  // The order of these two touches decides the next step: a is touched last, so a counts as the
  // newest although c was stored after it.
  EXPECT_TRUE(store.touch("c", c.get()));
  EXPECT_TRUE(store.touch("a", a.get()));
  EXPECT_EQ(3.0f, c->pixels()[0]) << "an evicted frame's holders keep it";
  EXPECT_EQ(2.0f, b->pixels()[15]);

  // Lowering the budget evicts at once, without waiting for the next admit.
  store.setBudget(0);
  EXPECT_EQ(1u, store.frames()) << "the newest stays even when it alone passes the budget";
  EXPECT_TRUE(store.touch("a", a.get()));
  // 4 x 4 pixels take 256 bytes, four times kFrameBytes. It is stored against a budget of 0 and
  // pushes a out.
  const TarvelFrameRef big = frameOf(4, 4, 4.0f);
  (void)store.admit("big", big);
  EXPECT_EQ(1u, store.frames());
  EXPECT_EQ(4 * kFrameBytes, store.bytes());
  EXPECT_TRUE(store.touch("big", big.get()));
  EXPECT_FALSE(store.touch("a", a.get()));

  // 320 bytes hold big (256) and a (64) exactly, so a total equal to the budget evicts nothing.
  store.setBudget(5 * kFrameBytes);
  (void)store.admit("a", a);
  EXPECT_EQ(2u, store.frames()) << "a fits beside big now";
  EXPECT_EQ(5 * kFrameBytes, store.bytes());
}

TEST(FrameBudgetSetting, ValuesAndWhatTheyAskFor) {
  constexpr size_t kMiB = 1024 * 1024;
  const struct {
    const char* value;
    bool valid;
    bool shared;
    size_t bytes;
  } rows[] = {
      {nullptr, true, true, 1024 * kMiB},
      {"", true, true, 1024 * kMiB},
      {"off", true, false, 0},
      {"0", true, true, 0},
      {"1", true, true, kMiB},
      {"4096", true, true, 4096 * kMiB},
      {"OFF", false, false, 0},
      {"-1", false, false, 0},
      {"12x", false, false, 0},
      {" 12", false, false, 0},
      {"1.5", false, false, 0},
      {"99999999999999999999", false, false, 0},
      {"17592186044416", false, false, 0},  // 2^44 MiB: more bytes than 64 bits hold
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value == nullptr ? "unset" : row.value);
    const auto budget = TarvelParseFrameBudget(row.value);
    // A mismatch has to end the test here, since the lines below read through `budget`.
    ASSERT_EQ(row.valid, budget.has_value());
    if (!budget) continue;
    EXPECT_EQ(row.shared, budget->shared);
    // The bytes column of "off" is not compared. "0" differs from it: frames are still shared,
    // under a budget of no bytes.
    if (row.shared) {
      EXPECT_EQ(row.bytes, budget->bytes);
    }
  }
}

}  // namespace
