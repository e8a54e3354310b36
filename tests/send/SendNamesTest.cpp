// Where a Send puts its movie and what it calls it.
#include <tarvel/send/TarvelSendNames.h>
#include <tarvel/testing/TempDir.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>

namespace {

TEST(SendNames, TheFolderBesideTheProject) {
  const struct {
    const char* project;
    const char* folder;
  } rows[] = {
      {"/Users/editor/Shots/film.aep", "/Users/editor/Shots/Tarvel Media"},
      {"/film.aep", "/Tarvel Media"},
      {"film.aep", "Tarvel Media"},
      {"shots/film.aep", "shots/Tarvel Media"},
      {"/Users/editor/Shots/", "/Users/editor/Tarvel Media"},
      {"/a/b//film.aep", "/a/b/Tarvel Media"},
      {"/", "/Tarvel Media"},
      {"/Users/editor/My Shots \xc3\xa9/film v2.aep",
       "/Users/editor/My Shots \xc3\xa9/Tarvel Media"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.project);
    EXPECT_EQ(row.folder, TarvelSendFolderForProject(row.project));
  }
}

TEST(SendNames, ThePathOfTheMovie) {
  EXPECT_EQ("/Users/editor/Shots/Tarvel Media/FCP Send 20250304-090507.mov",
            TarvelSendPathFor("/Users/editor/Shots/Tarvel Media", "FCP Send 20250304-090507"));
  EXPECT_EQ("/Tarvel Media/FCP Send x.mov", TarvelSendPathFor("/Tarvel Media/", "FCP Send x"));
}

// Sets TZ for its life and puts the previous value back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    ::setenv("TZ", zone, 1);
  }
  ~ScopedTimeZone() {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> previous_;
};

TEST(SendNames, TheNameIsTheLocalDateAndTime) {
  const struct {
    const char* zone;
    std::time_t when;
    const char* name;
  } rows[] = {
      // 09:05:07 local time on 4 March 2025, in zones on both sides of UTC.
      {"UTC0", 1741079107, "FCP Send 20250304-090507"},
      {"XST-3", 1741068307, "FCP Send 20250304-090507"},
      {"XST5", 1741068307, "FCP Send 20250304-010507"},
      // Summer time, just before local midnight; and a new year that only the local time has.
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1751407199, "FCP Send 20250701-235959"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 946681200, "FCP Send 20000101-000000"},
      {"UTC0", 0, "FCP Send 19700101-000000"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.zone) + " " + std::to_string(row.when));
    ScopedTimeZone zone(row.zone);
    EXPECT_EQ(row.name, TarvelSendNameAt(row.when));
  }
}

TEST(SendNames, DigitsWhateverTheLocale) {
  ScopedTimeZone zone("UTC0");
  const char* previous = std::setlocale(LC_ALL, nullptr);
  const std::string saved = previous != nullptr ? previous : "C";
  // Any installed locale will do; the name must not follow it.
  for (const char* locale : {"ar_EG.UTF-8", "fa_IR.UTF-8", "de_DE.UTF-8", "C.UTF-8"}) {
    if (std::setlocale(LC_ALL, locale) == nullptr) continue;
    SCOPED_TRACE(locale);
    EXPECT_EQ("FCP Send 20250304-090507", TarvelSendNameAt(1741079107));
  }
  std::setlocale(LC_ALL, saved.c_str());
}

TEST(SendNames, TheClockATestSets) {
  TarvelSetSendClockForTesting(1741079107);
  EXPECT_EQ(1741079107, TarvelSendClockNow());
  TarvelSetSendClockForTesting(std::nullopt);
  const std::time_t now = std::time(nullptr);
  EXPECT_LE(now, TarvelSendClockNow());
}

TEST(SendNames, TwoSendsInOneSecondGetANameEach) {
  const Tarvel::Testing::TempDir dir;
  const std::string folder = dir.path();
  const std::string base = "FCP Send 20250304-090507";
  // A movie already there, a comp After Effects lists, a name another Send took: each is
  // passed by, in the order the names come.
  std::ofstream(TarvelSendPathFor(folder, base)) << "movie";
  EXPECT_EQ(base + " 2", TarvelClaimSendName(folder, base, {}));
  EXPECT_EQ(base + " 4", TarvelClaimSendName(folder, base, {"Main", base + " 3"}));
  EXPECT_EQ(base + " 3", TarvelClaimSendName(folder, base, {}));
  // Another folder has names of its own.
  const Tarvel::Testing::TempDir other;
  EXPECT_EQ(base, TarvelClaimSendName(other.path(), base, {}));

  for (const auto& [name, stem] : {std::pair{base + " 12", base},
                                   {base, base},
                                   {base + " 1", base + " 1"},
                                   {base + " 02", base + " 02"}}) {
    EXPECT_EQ(stem, TarvelSendBaseName(name)) << name;
  }
}

}  // namespace
