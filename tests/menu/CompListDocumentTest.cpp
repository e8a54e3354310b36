// What the menu takes from the comp-list document.
#include <tarvel/menu/TarvelCompListDocument.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Names = std::vector<std::string>;

// Each field is read on its own, and a missing or wrongly typed one falls back to its empty value
// without spoiling the others. When comps is an object, for example, the names stay empty but
// project "/p" and session 2 are still taken.
TEST(CompListDocument, NamesProjectAndSession) {
  const struct {
    const char* what;
    std::string text;
    Names names;
    std::string project;
    uint64_t session;
  } rows[] = {
      {"all three",
       R"({"comps":[{"name":"A"},{"name":"B"}],"project":"/p/x.aep","session":7})",
       {"A", "B"},
       "/p/x.aep",
       7},
      {"duplicates kept, order kept",
       R"({"comps":[{"name":"B"},{"name":"A"},{"name":"B"}],"project":"","session":1})",
       {"B", "A", "B"},
       "",
       1},
      {"elements that are no object, or whose name is no string, skipped",
       R"({"comps":[1,"A",null,{"name":2},{"nom":"C"},{"name":"D"},[{"name":"E"}]]})",
       {"D"},
       "",
       0},
      {"comps not an array", R"({"comps":{"name":"A"},"project":"/p","session":2})", {}, "/p", 2},
      {"nothing but an object", "{}", {}, "", 0},
      {"project not a string", R"({"project":5})", {}, "", 0},
      {"session a string", R"({"session":"12"})", {}, "", 0},
      {"session the largest unsigned",
       R"({"session":18446744073709551615})",
       {},
       "",
       18446744073709551615u},
      {"session negative wraps", R"({"session":-1})", {}, "", 18446744073709551615u},
      {"session a fraction is cut", R"({"session":41.9})", {}, "", 41},
      {"session beyond 64 bits is none", R"({"session":1e30})", {}, "", 0},
      {"names as sent, UTF-8 and all",
       "{\"comps\":[{\"name\":\"\xc3\xa9t\xc3\xa9\"}]}",
       {"\xc3\xa9t\xc3\xa9"},
       "",
       0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto list = TarvelReadCompListDocument(row.text);
    // Odd fields never make the whole document fail; as long as the top level is an object there
    // is a result to look at.
    ASSERT_TRUE(list);
    EXPECT_EQ(row.names, list->names);
    EXPECT_EQ(row.project, list->project);
    EXPECT_EQ(row.session, list->session);
  }
}

// Two kinds of text give no result: valid JSON whose top level is something other than an object,
// and text that does not parse. The whole text must be a single value, so "{} {}" is refused
// although it begins with a complete object.
TEST(CompListDocument, NotAnObjectIsNothing) {
  for (const char* text : {"[]", R"([{"comps":[]}])", "\"comps\"", "3", "null", "", "{",
                           R"({"comps":[}")", "{} {}", "\xff"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(TarvelReadCompListDocument(text));
  }
}

}  // namespace
