// The popup's entries around the linked comp.
#include <tarvel/menu/TarvelMenuEntries.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Names = std::vector<std::string>;

// The list is put together in a fixed order: the current comp or the placeholder, the listed comps
// that differ from the current one, a failure line if there is a status, and the Send command
// last. With "Intro" current and Intro, Titles, Intro listed, both copies of Intro drop out of the
// middle and the result is Intro, Titles, Send.
TEST(MenuEntries, AroundTheCurrentComp) {
  const std::string send = "Send clip to After Effects";
  const struct {
    const char* what;
    // None and an empty string both put the placeholder first, but only the empty string filters
    // out comps with an empty name.
    std::optional<std::string> current;
    // No list and an empty list give the same entries; neither is an error.
    std::optional<Names> comps;
    // Shown with "Send failed: " in front of it, and only when it is not empty.
    std::optional<std::string> status;
    Names entries;
  } rows[] = {
      {"current comp first, the others in list order",
       "Titles",
       Names{"Intro", "Titles", "Outro"},
       std::nullopt,
       {"Titles", "Intro", "Outro", send}},
      {"no current comp",
       std::nullopt,
       Names{"Intro", "Titles", "Outro"},
       std::nullopt,
       {"Choose a comp", "Intro", "Titles", "Outro", send}},
      {"an empty current comp",
       "",
       Names{"Intro", "Titles", "Outro"},
       std::nullopt,
       {"Choose a comp", "Intro", "Titles", "Outro", send}},
      {"a comp no longer listed still stands first",
       "Gone",
       Names{"Intro"},
       std::nullopt,
       {"Gone", "Intro", send}},
      {"duplicates kept",
       "Titles",
       Names{"Intro", "Titles", "Intro"},
       std::nullopt,
       {"Titles", "Intro", "Intro", send}},
      {"every copy of the current comp left out",
       "Intro",
       Names{"Intro", "Titles", "Intro"},
       std::nullopt,
       {"Intro", "Titles", send}},
      {"no list yet", "Main", std::nullopt, std::nullopt, {"Main", send}},
      {"nothing at all", std::nullopt, std::nullopt, std::nullopt, {"Choose a comp", send}},
      {"an empty list", std::nullopt, Names{}, std::nullopt, {"Choose a comp", send}},
      {"the failure line before the command",
       "Titles",
       Names{"Intro"},
       "frame size changed",
       {"Titles", "Intro", "Send failed: frame size changed", send}},
      {"an empty status is no failure", "Titles", Names{"Intro"}, "", {"Titles", "Intro", send}},
      // Compared with the current comp itself: a comp named like the placeholder stays listed
      // when nothing is linked, and an empty name is listed unless the current comp is empty.
      {"a comp named Choose a comp",
       std::nullopt,
       Names{"Choose a comp"},
       std::nullopt,
       {"Choose a comp", "Choose a comp", send}},
      {"an empty name with nothing linked",
       std::nullopt,
       Names{""},
       std::nullopt,
       {"Choose a comp", "", send}},
      {"an empty name with an empty current comp",
       "",
       Names{"", "Intro"},
       std::nullopt,
       {"Choose a comp", "Intro", send}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The function works from its three arguments alone here, so no host, server or fixture is
    // needed.
    EXPECT_EQ(row.entries, TarvelMenuEntriesFor(row.current, row.comps, row.status));
  }
}

}  // namespace
