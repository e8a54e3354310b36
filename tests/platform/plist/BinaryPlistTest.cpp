/*
 * Checks turning typed entries into a binary property list and back, and reading bytes that
 * another writer made. The round-trip tests pass their entries through writeBinaryDictionary and
 * then Dictionary::readBinary, so a failure there may lie on either side; the foreign byte table
 * exercises the reader alone, and two of the rejection rows are altered copies of it. Writer and
 * reader both report failure as an empty optional, which is what the refusal tests look for.
 */
#include <tarvel/plist/BinaryPlist.h>

#include <plist/plist.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace {

using Plist::Dictionary;
using Plist::Entry;

// Records failures with EXPECT and returns a default Dictionary, because gtest's ASSERT macros
// need a function returning void. The caller therefore runs on after a failure, with the test
// already marked as failed.
Dictionary roundTrip(const std::vector<Entry>& entries) {
  const auto bytes = Plist::writeBinaryDictionary(entries);
  EXPECT_TRUE(bytes.has_value());
  if (!bytes) return Dictionary{};
  EXPECT_EQ(0, std::string(bytes->begin(), bytes->begin() + 8).compare("bplist00"));
  auto dict = Dictionary::readBinary(*bytes);
  EXPECT_TRUE(dict.has_value());
  return dict ? *dict : Dictionary{};
}

TEST(BinaryPlistTest, ScalarsRoundTripInOrder) {
  const std::string text = "Comp \xc3\xa4 / with spaces";
  const Dictionary d = roundTrip({
      Entry::makeReal("real", -0.125),
      Entry::makeInteger("small", 7),
      Entry::makeInteger("negative", -3),
      Entry::makeInteger("min", std::numeric_limits<int64_t>::min()),
      Entry::makeInteger("max", std::numeric_limits<int64_t>::max()),
      Entry::makeUnsignedInteger("umax", std::numeric_limits<uint64_t>::max()),
      Entry::makeString("text", text.c_str()),
      Entry::makeString("empty", ""),
      Entry::makeBoolean("yes", true),
  });
  // Sorting would put "empty" first, so this comparison shows that the order of the entries
  // survives both writing and reading.
  EXPECT_EQ((std::vector<std::string>{"real", "small", "negative", "min", "max", "umax", "text",
                                      "empty", "yes"}),
            d.keys());
  // -0.125 is a negative power of two, which binary floating point holds exactly, so plain
  // equality is fair.
  EXPECT_EQ(-0.125, d.real("real"));
  EXPECT_EQ(7, d.integer("small"));
  EXPECT_EQ(-3, d.integer("negative"));
  EXPECT_EQ(std::numeric_limits<int64_t>::min(), d.integer("min"));
  EXPECT_EQ(std::numeric_limits<int64_t>::max(), d.integer("max"));
  // 2^64 - 1 does not fit int64_t, where the same bits would read as -1; hence the separate
  // constructor and getter.
  EXPECT_EQ(std::numeric_limits<uint64_t>::max(), d.unsignedInteger("umax"));
  EXPECT_EQ(text, d.string("text"));
  EXPECT_EQ("", d.string("empty"));
  EXPECT_EQ(true, d.boolean("yes"));
}

TEST(BinaryPlistTest, TypedGettersDoNotConvert) {
  // Each value would convert to 1, so an empty result below comes from the stored type and not
  // from an unsuitable value.
  const Dictionary d = roundTrip({Entry::makeReal("r", 1.0), Entry::makeInteger("i", 1),
                                  Entry::makeString("s", "1"), Entry::makeBoolean("t", true)});
  EXPECT_FALSE(d.integer("r").has_value());
  EXPECT_FALSE(d.real("i").has_value());
  EXPECT_FALSE(d.integer("s").has_value());
  EXPECT_FALSE(d.integer("t").has_value());
  EXPECT_FALSE(d.string("missing").has_value());
  // An empty optional alone does not tell a wrong type from an absent key; contains looks at the
  // key whatever its type.
  EXPECT_TRUE(d.contains("t"));
  EXPECT_FALSE(d.contains("missing"));
}

TEST(BinaryPlistTest, RepeatedKeyIsRefused) {
  // The two values differ on purpose: the writer has to refuse the list rather than let either
  // value win.
  const std::vector<Entry> entries = {Entry::makeInteger("g", 1), Entry::makeInteger("g", 2)};
  EXPECT_FALSE(Plist::writeBinaryDictionary(entries).has_value());
}

TEST(BinaryPlistTest, EmptyDictionary) {
  const Dictionary d = roundTrip({});
  // roundTrip also returns a default Dictionary on failure, so the checks inside it matter here as
  // much as the size does.
  EXPECT_EQ(0u, d.size());
}

// Made by another writer (Python's plistlib): UTF-16 string, 8-byte negative integer, 5-byte
// wide integer stored in 8 bytes, a boolean and an array that the reader keeps as untyped.
const std::vector<uint8_t> kForeign = {
    0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xd6, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
    0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x51, 0x62, 0x51, 0x67, 0x54, 0x63, 0x6f, 0x6d, 0x70,
    0x53, 0x62, 0x69, 0x67, 0x54, 0x66, 0x6c, 0x61, 0x67, 0x53, 0x61, 0x72, 0x72, 0x23, 0x3f,
    0xf8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x13, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xfd, 0x64, 0x00, 0x4d, 0x00, 0xe4, 0x00, 0x69, 0x00, 0x6e, 0x13, 0x00, 0x00, 0x01, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x09, 0xa1, 0x0d, 0x10, 0x01, 0x08, 0x15, 0x17, 0x19, 0x1e, 0x22,
    0x27, 0x2b, 0x34, 0x3d, 0x46, 0x4f, 0x50, 0x52, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
    0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0e, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x54};

TEST(BinaryPlistTest, ReadsAnotherWritersBytes) {
  const auto d = Dictionary::readBinary(kForeign);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ((std::vector<std::string>{"b", "g", "comp", "big", "flag", "arr"}), d->keys());
  EXPECT_EQ(1.5, d->real("b"));
  EXPECT_EQ(-3, d->integer("g"));
  // The getter gives UTF-8 whatever the stored encoding: the one UTF-16 unit for the accented
  // letter becomes the two bytes c3 a4.
  EXPECT_EQ("M\xc3\xa4in", d->string("comp"));
  // 2^40 needs more than 32 bits. The int64_t operand is needed too, since shifting a plain 32-bit
  // int by 40 is undefined.
  EXPECT_EQ(int64_t{1} << 40, d->integer("big"));
  EXPECT_EQ(true, d->boolean("flag"));
  EXPECT_TRUE(d->contains("arr"));
  // A value type without a getter does not fail the whole read: the key stays, and the typed
  // getter finds nothing.
  EXPECT_FALSE(d->integer("arr").has_value());
}

TEST(BinaryPlistTest, RejectsWhatIsNotABinaryDictionary) {
  const std::string xml =
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>g</key><integer>1</integer>"
      "</dict></plist>";
  // A binary plist ends in a 32-byte trailer, so cutting 20 bytes goes through it and the last 32
  // bytes left are no trailer any more.
  std::vector<uint8_t> truncated(kForeign.begin(), kForeign.end() - 20);
  std::vector<uint8_t> badOffsets = kForeign;
  // The trailer closes with the table's offset in big-endian order, so this byte is its lowest:
  // the offset becomes at least 255, more than the buffer holds.
  badOffsets[badOffsets.size() - 1] = 0xff;  // offset table beyond the end

  // A binary array at the top level.
  plist_t array = plist_new_array();
  // The array takes ownership of the new item, so plist_free on the array below releases both.
  plist_array_append_item(array, plist_new_uint(1));
  char* arrayBytes = nullptr;
  uint32_t arrayLength = 0;
  plist_to_bin(array, &arrayBytes, &arrayLength);
  // Copied before plist_to_bin_free releases the buffer that libplist allocated.
  const std::vector<uint8_t> topArray(arrayBytes, arrayBytes + arrayLength);
  plist_to_bin_free(arrayBytes);
  plist_free(array);

  // The last row is a well-formed binary plist, so only the type of its root can get it refused.
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
  } rows[] = {
      {"empty", {}},
      {"magic only", {'b', 'p', 'l', 'i', 's', 't', '0', '0'}},
      {"xml", std::vector<uint8_t>(xml.begin(), xml.end())},
      {"truncated", truncated},
      {"offset table outside", badOffsets},
      {"array at the top", topArray},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_FALSE(Dictionary::readBinary(row.bytes).has_value());
  }
}

// libplist 2.2 aborts the process on an assertion when asked for a dictionary key that holds a
// zero character (found by fuzzing the render state): such bytes are refused before it parses
// them. A zero inside a string value is no key and reads as before.
TEST(BinaryPlistTest, AKeyWithAZeroCharacterIsRefusedWithoutAborting) {
  // Bytes from the writer with one unit of the text `find` (ASCII or UTF-16) set to zero.
  auto withZeroIn = [](const std::vector<Entry>& entries, const std::string& find) {
    // Dereferenced without a check, so the entries given here must be ones the writer accepts.
    std::vector<uint8_t> bytes = *Plist::writeBinaryDictionary(entries);
    const std::string text(bytes.begin(), bytes.end());
    const size_t at = text.find(find);
    EXPECT_NE(at, std::string::npos) << "no " << find << " in the written bytes";
    // Clears the last byte of the match and leaves the stored length alone. "co" turns the key
    // "comp" into c, 0, m, p. In UTF-16 the high byte of "k" is zero already, so clearing the low
    // byte makes the whole unit zero.
    if (at != std::string::npos) bytes[at + find.size() - 1] = 0;
    return bytes;
  };
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    bool refused;
  } rows[] = {
      {"ASCII key",
       withZeroIn({Entry::makeInteger("g", 1), Entry::makeString("comp", "Main")}, "co"), true},
      // "k\xc3\xa4" is written as UTF-16: the unit of its "k" becomes zero.
      {"UTF-16 key", withZeroIn({Entry::makeInteger("k\xc3\xa4", 1)}, std::string("\0k", 2)), true},
      {"string value", withZeroIn({Entry::makeString("comp", "Main")}, "Ma"), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(!Dictionary::readBinary(row.bytes).has_value(), row.refused);
  }
}

}  // namespace
