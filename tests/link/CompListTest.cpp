// The comp list against the stand-in: the text as sent, the size limits and the failures.
#include <tarvel/link/TarvelFrameClient.h>
#include <tarvel/testing/StandinFixture.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

using aeside::Faults;

using Text = std::unique_ptr<char, FreeDeleter>;

class CompList : public StandinTest {
 protected:
  Text list() { return Text(TarvelListCompsJSON(error_, sizeof error_)); }
  char error_[256] = {};
};

TEST_F(CompList, NamesTheCompsTheProjectAndTheSession) {
  Text text = list();
  ASSERT_TRUE(text) << error_;
  EXPECT_EQ(lastRequest().header.op, 1u);
  EXPECT_EQ(lastRequest().header.payloadLength, 0u);
  const auto document = nlohmann::json::parse(text.get());
  EXPECT_EQ(document.at("project").get<std::string>(), server_->projectPath());
  EXPECT_EQ(document.at("session").get<uint64_t>(), server_->session());
  std::vector<std::string> names;
  for (const auto& c : document.at("comps")) names.push_back(c.at("name").get<std::string>());
  std::vector<std::string> want;
  for (const auto& c : server_->comps()) want.push_back(c.name);
  // Comparing whole vectors checks order and count too, so a reordered or repeated comp fails as
  // well.
  EXPECT_EQ(names, want);
}

TEST_F(CompList, ReturnsTheBytesExactlyAsSent) {
  // The name holds raw UTF-8 bytes. A client that parsed the JSON and wrote it out again could
  // escape them or reorder the keys, and the comparison would fail.
  const std::string document = "{\"comps\":[{\"name\":\"\xc3\xa9t\xc3\xa9\"}],\"x\":1}";
  server_->setFaults([&] {
    Faults f;
    f.replyPayload = document;
    return f;
  }());
  Text text = list();
  ASSERT_TRUE(text) << error_;
  EXPECT_EQ(std::string(text.get()), document);
}

TEST_F(CompList, TheLengthCountsZeroBytesInsideTheDocument) {
  const char bytes[] = "{\"comps\":[]}\0\0tail";
  // The explicit size keeps the inner zero bytes: 12 bytes of JSON, 2 zeros and 4 letters make 18,
  // where a C string would end at 12. The -1 drops the literal's own terminator.
  const std::string document(bytes, sizeof bytes - 1);
  server_->setFaults(faultsWith([&](Faults& f) { f.replyPayload = document; }));
  size_t length = 0;
  Text text(Tarvel::listCompsJSON(&length, error_, sizeof error_));
  ASSERT_TRUE(text) << error_;
  ASSERT_EQ(length, document.size());
  EXPECT_EQ(std::string(text.get(), length), document);
  // The terminator sits one past the counted length, so the buffer holds at least length + 1
  // bytes.
  EXPECT_EQ(text.get()[length], '\0');

  server_->setFaults(faultsWith([](Faults& f) { f.status = kLinkStatusNoProject; }));
  length = 7;
  EXPECT_FALSE(Text(Tarvel::listCompsJSON(&length, error_, sizeof error_)));
  EXPECT_EQ(length, 7u) << "written on success only";
}

TEST_F(CompList, SixteenMebibytesAtMost) {
  server_->setFaults([] {
    Faults f;
    // 16 x 1024 x 1024 bytes is the largest list accepted; one byte more, below, is refused.
    f.compListBytes = 16777216;
    return f;
  }());
  Text text = list();
  ASSERT_TRUE(text) << error_;
  EXPECT_EQ(std::strlen(text.get()), 16777216u);

  server_->setFaults([] {
    Faults f;
    f.compListBytes = 16777217;
    return f;
  }());
  EXPECT_FALSE(list());
  EXPECT_STREQ(error_, "bad comp list size");
}

TEST_F(CompList, Failures) {
  struct Row {
    const char* what;
    Faults faults;
    const char* text;
  };
  // An empty list gives the same text as one that is too large. A payload that ends early is a
  // read failure, while a missing or malformed header is a transport failure.
  const Row rows[] = {
      {"empty", faultsWith([](Faults& f) { f.replyPayload = ""; }), "bad comp list size"},
      {"server status", faultsWith([](Faults& f) { f.status = -2001; }),
       "no project open in After Effects"},
      {"closed mid-payload", faultsWith([](Faults& f) { f.closeMidPayload = true; }),
       "comp list read failed"},
      {"announces more than it sends", faultsWith([](Faults& f) { f.payloadLengthDelta = 10; }),
       "comp list read failed"},
      {"closes without answering", faultsWith([](Faults& f) { f.closeAfterRequest = true; }),
       "transport failed"},
      {"wrong magic", faultsWith([](Faults& f) { f.wrongMagic = true; }), "transport failed"},
      {"wrong version", faultsWith([](Faults& f) { f.wrongVersion = true; }), "transport failed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    server_->setFaults(row.faults);
    EXPECT_FALSE(list());
    EXPECT_STREQ(error_, row.text);
  }
}

}  // namespace
