// The placeholder card: which lines it shows, its failures, its pixels, and a PNG of each card
// for looking at (written into the build folder).
#include <gtest/gtest.h>
#include <tarvel/testing/BuiltPrograms.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <tarvel/effect/TarvelPicture.h>
#include <tarvel/effect/TarvelSlate.h>
#include <tarvel/imageio/ImageFiles.h>
#include <tarvel/text/CGBitmapContext.h>
#include <tarvel/text/TextDrawing.h>

namespace {

// The slate hands its card out from malloc, as the picture a render draws.
using Card = TarvelPixels;

// The returned Card owns the buffer, so a test that leaves early through an ASSERT still releases
// it. A refused size gives an empty Card, which is why callers compare it with nullptr before they
// read pixels.
Card makeCard(std::int32_t w, std::int32_t h, const std::string& comp, const char* error) {
  return Card(TarvelMakeSlate(w, h, comp, error));
}

// Compared bit for bit in scan, so these must stay the same numbers as the fill in referenceCard.
constexpr float kBackground[4] = {0.42f, 0.04f, 0.04f, 1.0f};

const char* kChoose = "Tarvel: choose an After Effects comp";
const char* kNotRunning = "Tarvel: After Effects is not running";
const char* kBusy = "Tarvel: After Effects is busy";
const char* kNotAvailable = "Tarvel: After Effects comp not available";

TEST(SlateLines, ChosenByCompAndErrorText) {
  const TarvelSlateLines choose{kChoose, "Pick a comp from the Comp menu in the inspector.",
                                "This frame is a placeholder."};
  const TarvelSlateLines notRunning{
      kNotRunning, "Comp \"Main\" needs After Effects with the Tarvel plug-in.",
      "Open After Effects and the linked project. This frame is a placeholder."};
  const TarvelSlateLines busy{kBusy, "Comp \"Main\" did not arrive within two minutes.",
                              "This placeholder is replaced when After Effects answers."};
  // Only the second line varies for an unavailable comp, as it carries the error text. The title
  // and third line are fixed.
  const auto notAvailable = [](const std::string& second) {
    return TarvelSlateLines{kNotAvailable, second,
                            "Open the project in After Effects. This frame is a placeholder."};
  };
  struct Row {
    const char* comp;
    const char* error;
    TarvelSlateLines want;
  };
  // The match goes by priority, not by position in the text: "did not answer; earlier: connect
  // failed" holds both phrases, with the busy one first, and still has to give the not-running
  // lines. A null error and an empty one must read alike, both leaving the second line ending in
  // ": ".
  const Row rows[] = {
      {"", "", choose},
      {"", nullptr, choose},
      {"", "connect failed: No such file or directory", choose},  // the empty comp wins
      {"Main", "connect failed: No such file or directory", notRunning},
      {"Main", "did not answer; earlier: connect failed", notRunning},  // first match wins
      {"Main", "After Effects did not answer in time", busy},
      {"Main", nullptr, notAvailable("Comp \"Main\": ")},
      {"Main", "", notAvailable("Comp \"Main\": ")},
      {"Main", "Connect Failed", notAvailable("Comp \"Main\": Connect Failed")},  // case counts
      {"Main", "status 4: comp not found", notAvailable("Comp \"Main\": status 4: comp not found")},
      {"Ünïcode \"quoted\"",
       "did not answer",
       {kBusy, "Comp \"Ünïcode \"quoted\"\" did not arrive within two minutes.",
        "This placeholder is replaced when After Effects answers."}},
  };
  for (const Row& r : rows) {
    // The null check is needed because appending a null char pointer to a std::string is
    // undefined.
    SCOPED_TRACE(std::string("comp '") + r.comp + "' error '" + (r.error ? r.error : "(null)") +
                 "'");
    const TarvelSlateLines got = TarvelChooseSlateLines(r.comp, r.error);
    EXPECT_EQ(got.title, r.want.title);
    EXPECT_EQ(got.second, r.want.second);
    EXPECT_EQ(got.third, r.want.third);
  }
}

TEST(Slate, NullForSizesBelowOneOrBeyondMemory) {
  const std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  // The last pair tests the size arithmetic as well as the allocation: at 16 bytes a pixel, kMax x
  // kMax comes to nearly 2^66 bytes, more than a 64-bit size can hold.
  const std::int32_t sizes[][2] = {{0, 10},     {10, 0},
                                   {-1, 10},    {10, -5},
                                   {0, 0},      {std::numeric_limits<std::int32_t>::min(), 1},
                                   {kMax, kMax}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(std::to_string(s[0]) + "x" + std::to_string(s[1]));
    EXPECT_EQ(TarvelMakeSlate(s[0], s[1], "Main", "connect failed"), nullptr);
  }
}

// The card as its definition reads, drawn with the text stand-in directly: the oracle for
// texts, fonts, sizes, alphas and positions.
std::vector<float> referenceCard(std::size_t w, std::size_t h, const TarvelSlateLines& lines) {
  // The context draws straight into this vector, so the vector is declared first and outlives it.
  // Rows are 16 * w bytes, four floats a pixel without padding, the layout the memcmp against a
  // card relies on.
  std::vector<float> px(4 * w * h, 0.0f);
  std::unique_ptr<CGContext> c =
      CGContext::createBitmap(px.data(), w, h, 32, 16 * w, kCGColorSpaceSRGB, 0x2101);
  c->setRGBFillColor(0.42, 0.04, 0.04, 1.0);
  c->fillRect(CGRectMake(0, 0, static_cast<double>(w), static_cast<double>(h)));
  // The text goes to the current graphics context, so the bitmap is made current just for the
  // three lines. The restore has to come before the return, or the current context would still be
  // the bitmap context that is destroyed there.
  NSGraphicsContext::saveGraphicsState();
  NSGraphicsContext::setCurrentContext(c.get(), false);
  const double W = static_cast<double>(w), H = static_cast<double>(h);
  // Font sizes follow the height alone, and baselines are measured from the bottom edge. At 640 x
  // 360 the title is 19.8 high with its baseline 201.6 up and 38.4 in from the left; the body
  // lines are 11.52 high.
  const TextAttributes title{Font::boldSystemFont(H * 0.055), CGColor{1, 1, 1, 1}};
  const TextAttributes body{Font::systemFont(H * 0.032), CGColor{1, 1, 1, 0.85}};
  EXPECT_TRUE(drawStringAtPoint(lines.title, CGPoint{W * 0.06, H * 0.56}, title));
  EXPECT_TRUE(drawStringAtPoint(lines.second, CGPoint{W * 0.06, H * 0.44}, body));
  EXPECT_TRUE(drawStringAtPoint(lines.third, CGPoint{W * 0.06, H * 0.37}, body));
  NSGraphicsContext::restoreGraphicsState();
  return px;
}

// One card to draw. The name labels failures and becomes the PNG's file name, so it has to be
// unique and fit for a path; error may be null.
struct Kind {
  const char* name;
  const char* comp;
  const char* error;
};

const Kind kKinds[] = {
    {"choose", "", ""},
    {"not-running", "Main Comp", "connect failed: No such file or directory"},
    {"busy", "Main Comp", "After Effects did not answer in time"},
    {"not-available", "Main Comp", nullptr},
    {"long-error", "A composition with a name long enough to run off the card",
     "reply status 4: the comp was not found in /Users/editor/Projects/Trailer/Trailer v12.aep"},
};

TEST(Slate, CardsAreTheirLinesDrawnAsSpecifiedOnTheBackground) {
  for (const Kind& k : kKinds) {
    for (const auto& size : {std::pair<int, int>{640, 360}, std::pair<int, int>{333, 777}}) {
      SCOPED_TRACE(std::string(k.name) + " " + std::to_string(size.first) + "x" +
                   std::to_string(size.second));
      const Card card = makeCard(size.first, size.second, k.comp, k.error);
      ASSERT_NE(card, nullptr);
      const std::vector<float> want =
          referenceCard(size.first, size.second, TarvelChooseSlateLines(k.comp, k.error));
      // Bit-for-bit equality, so a shift of a fraction of a pixel or a slightly different alpha
      // fails. want.size() counts floats, hence the factor 4 for bytes.
      EXPECT_EQ(std::memcmp(card.get(), want.data(), want.size() * 4), 0);
    }
  }
}

// Rows (from the top) that hold ink, i.e. differ from the background.
struct Bands {
  std::vector<bool> inkRow;
  std::size_t brighter = 0;  // pixels brighter than the background
};

// A row counts as ink when any of a pixel's four floats differs from the background, while
// brighter looks at red alone: white text over 0.42 raises it.
Bands scan(const float* px, std::size_t w, std::size_t h) {
  Bands b;
  b.inkRow.assign(h, false);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const float* p = px + 4 * (y * w + x);
      if (std::memcmp(p, kBackground, 16) != 0) b.inkRow[y] = true;
      if (p[0] > kBackground[0]) ++b.brighter;
    }
  }
  return b;
}

TEST(Slate, BackgroundEverywhereButTheTextBandsAndNeverTransparent) {
  const std::size_t w = 1280, h = 720;
  const double titleSize = h * 0.055, bodySize = h * 0.032;
  // Rows from the top spanned by a line with its baseline at yUp: from an ascender above to a
  // descender below (generous: 1.0 em up, 0.35 em down).
  auto within = [&](std::size_t row, double baselineUp, double size) {
    // Turns a baseline counted from the bottom into one counted from the top. For the title at h =
    // 720, 403.2 up becomes 316.8 down, and with a size of 39.6 rows 277 to 330 pass; the row + 1
    // lets in a row that the band only partly covers.
    const double baselineDown = h - baselineUp;
    return row + 1 >= baselineDown - 1.0 * size && row <= baselineDown + 0.35 * size;
  };
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    const Card card = makeCard(w, h, k.comp, k.error);
    ASSERT_NE(card, nullptr);
    const float* px = card.get();
    for (std::size_t i = 0; i < w * h; ++i) ASSERT_EQ(px[4 * i + 3], 1.0f) << "pixel " << i;
    const Bands bands = scan(px, w, h);
    std::size_t titleRows = 0, secondRows = 0, thirdRows = 0;
    for (std::size_t row = 0; row < h; ++row) {
      if (!bands.inkRow[row]) continue;
      const bool title = within(row, h * 0.56, titleSize);
      const bool second = within(row, h * 0.44, bodySize);
      const bool third = within(row, h * 0.37, bodySize);
      ASSERT_TRUE(title || second || third) << "ink on row " << row << " outside the text bands";
      titleRows += title;
      // At this height the body bands lie apart, rows 380 to 411 and 430 to 461, so the exclusions
      // drop nothing. They would keep a shared row from counting for both lines if the bands were
      // made to overlap.
      secondRows += second && !third;
      thirdRows += third && !second;
    }
    // The lower bounds catch a line that is missing or cut down: the title needs at least 24 inked
    // rows of its 39.6 size, each body line at least 10 of 23.04.
    EXPECT_GT(titleRows, titleSize * 0.6);
    EXPECT_GT(secondRows, bodySize * 0.4);
    EXPECT_GT(thirdRows, bodySize * 0.4);
    EXPECT_GT(bands.brighter, 1000u);
  }
}

// Ink box of the title band, in pixels: left column, height in rows.
struct TitleInk {
  long left = -1;
  long height = 0;
};

// The empty comp selects the same title at every size, so differences between two results come
// from the card's size alone. Without a card or any ink, left stays -1 and height 0.
TitleInk titleInk(std::int32_t w, std::int32_t h) {
  const Card card = makeCard(w, h, "", "");
  TitleInk ink;
  if (!card) return ink;
  // The band runs from 1.2 em above the title's baseline to 0.4 em below it, which keeps the
  // second line out. On a card 300 high that is rows 112 to 137, while the second line's baseline
  // is at 168.
  const long top = static_cast<long>(h - h * 0.56 - h * 0.055 * 1.2);
  const long bottom = static_cast<long>(h - h * 0.56 + h * 0.055 * 0.4);
  long first = -1, last = -1;
  for (long y = std::max(0L, top); y < std::min<long>(h, bottom); ++y) {
    // The red channel goes from 0.42 on bare background to 1 under full white, so half coverage is
    // 0.42 + 0.58 / 2 = 0.71. Fainter edge pixels would make the box depend on antialiasing.
    for (long x = 0; x < w; ++x) {
      // The glyph cores: at least half covered by white.
      if (card.get()[4 * (y * w + x)] < 0.71f) continue;
      if (first < 0) first = y;
      last = y;
      if (ink.left < 0 || x < ink.left) ink.left = x;
    }
  }
  ink.height = first < 0 ? 0 : last - first + 1;
  return ink;
}

TEST(Slate, TitlesScaleWithHeightOnlyAndTheMarginWithWidth) {
  // Wide enough that the whole title fits on every card (off the edge it would be cut short).
  const TitleInk base = titleInk(1200, 300);
  const TitleInk taller = titleInk(1200, 600);
  const TitleInk wider = titleInk(2400, 300);
  ASSERT_GT(base.height, 10);
  // The ratio gets some slack because both heights are whole rows.
  EXPECT_NEAR(static_cast<double>(taller.height) / base.height, 2.0, 0.1)
      << "twice as tall: text twice as large";
  EXPECT_NEAR(wider.height, base.height, 1) << "wider only: text the same size";
  // The margin is 0.06 of the width; the glyph's own side bearing stays the same.
  EXPECT_NEAR(wider.left - base.left, 0.06 * 1200, 1.5);
  // The margin is 72 pixels here. The tolerance of 2.65 allows a tenth of the font size for the
  // space before the first glyph, plus one pixel for rounding.
  EXPECT_NEAR(base.left, 0.06 * 1200, 0.1 * 300 * 0.055 + 1);
  EXPECT_NEAR(taller.left, base.left, 0.1 * 600 * 0.055 + 1) << "taller only: the same margin";
}

// Fonts here are far smaller than a pixel (0.385 for the title at height 7), so how much ink lands
// is left open. White blended over the background can only raise a channel, which gives the range
// from the background to 1.
TEST(Slate, TinyCardsAreOpaqueBackgroundWithAtMostFaintText) {
  for (const auto& size : {std::pair<int, int>{1, 1}, std::pair<int, int>{1, 7},
                           std::pair<int, int>{9, 1}, std::pair<int, int>{40, 3}}) {
    SCOPED_TRACE(std::to_string(size.first) + "x" + std::to_string(size.second));
    const Card card = makeCard(size.first, size.second, "Main", "did not answer");
    ASSERT_NE(card, nullptr);
    for (int i = 0; i < size.first * size.second; ++i) {
      const float* p = card.get() + 4 * i;
      EXPECT_EQ(p[3], 1.0f) << i;
      for (int c = 0; c < 3; ++c) {
        EXPECT_GE(p[c], kBackground[c]) << i;
        EXPECT_LE(p[c], 1.0f) << i;
      }
    }
  }
}

TEST(Slate, CardsMadeOnManyThreadsAtOnceAreIdentical) {
  const Card reference = makeCard(480, 270, "Main", "After Effects did not answer in time");
  ASSERT_NE(reference, nullptr);
  // One int per thread, so that no two threads write the same element. A vector<bool> would pack
  // the flags into shared words and make these writes a data race.
  std::vector<int> same(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run; the rest
    // is by reference and lives until the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) {
        const Card c = makeCard(480, 270, "Main", "After Effects did not answer in time");
        // An empty card counts as a mismatch instead of being read. The expectations wait until
        // after the joins, so each thread only keeps its count, 4 when all its cards match.
        same[t] += c && std::memcmp(c.get(), reference.get(), 480 * 270 * 16) == 0;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(same[t], 4) << "thread " << t;
}

// One PNG per card in the build folder (tests' output), to look at.
TEST(Slate, WritesAPictureOfEachCard) {
  const std::filesystem::path folder =
      Tarvel::Testing::builtProgramsFolder().parent_path() / "test-output" / "slate";
  std::filesystem::create_directories(folder);
  for (const Kind& k : kKinds) {
    const Card card = makeCard(1280, 720, k.comp, k.error);
    ASSERT_NE(card, nullptr);
    const std::filesystem::path file = folder / (std::string(k.name) + ".png");
    std::string error;
    ASSERT_TRUE(ImageFiles::writePngPreview(file.string(), card.get(), 1280, 720, &error))
        << file << ": " << error;
    // Only shows that a file of some substance was written; the picture itself is not compared
    // here.
    EXPECT_GT(std::filesystem::file_size(file), 1000u) << file;
  }
}

}  // namespace
