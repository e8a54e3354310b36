/*
 * Writes a flat dictionary of scalars to binary property list bytes and reads such bytes back,
 * with libplist doing the encoding and parsing. Writing turns each entry into a libplist node,
 * hands it to one dictionary node and serialises that. Reading walks the raw bytes itself first,
 * lets libplist parse them only if that walk passes, then copies the scalars out into plain items.
 * The libplist tree is gone by the time a Dictionary is returned, so lookups touch only the
 * copies.
 */
#include <tarvel/plist/BinaryPlist.h>

#include <plist/plist.h>

#include <cstdlib>
#include <limits>
#include <memory>
#include <new>

namespace Plist {
namespace {

// plist_free releases a node with all its children, so only a root may be held in a Node; a child
// wrapped as well would be freed twice.
struct NodeFree {
  void operator()(plist_t node) const { plist_free(node); }
};
using Node = std::unique_ptr<void, NodeFree>;

// For the blocks libplist hands over from malloc: the dictionary iterator and each key copy.
struct MallocFree {
  void operator()(void* block) const { std::free(block); }
};

struct BinFree {
  void operator()(char* bytes) const { plist_to_bin_free(bytes); }
};

// The new node belongs to the caller until a dictionary takes it. Only the field that `type`
// selects is read; the entry's other value fields are ignored.
plist_t newNode(const Entry& entry) {
  switch (entry.type) {
    case Entry::Type::Boolean:
      return plist_new_bool(entry.boolean ? 1 : 0);
    case Entry::Type::Integer:
      // libplist keeps integers as 64 bits; a negative value is written as 8 signed bytes.
      return plist_new_uint(static_cast<uint64_t>(entry.integer));
    case Entry::Type::UnsignedInteger:
      return plist_new_uint(entry.unsignedInteger);
    case Entry::Type::Real:
      return plist_new_real(entry.real);
    case Entry::Type::String:
      return plist_new_string(entry.string != nullptr ? entry.string : "");
  }
  // Reached when `type` holds none of the enumerators; the null makes writeBinaryDictionary fail
  // as a whole.
  return nullptr;
}

// Big-endian unsigned of `width` (1 to 8) bytes at `at`; the caller has checked the range.
uint64_t bigEndian(std::span<const uint8_t> bytes, uint64_t at, unsigned width) {
  uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) value = (value << 8) | bytes[at + i];
  return value;
}

// An object's contents: where they start and how many units (bytes, UTF-16 units, references)
// its marker declares. Empty when the marker or its length lies outside the objects.
struct Contents {
  unsigned type;
  uint64_t at;
  uint64_t count;
};
// For the bytes 5F 10 14 at offset 100, the low nibble F says that the length follows. The marker
// 10 at 101 gives a width of 1 << 0 = 1 byte, 14 gives a count of 20, and the contents start at
// 103. The count is only what the bytes claim: callers must compare it with the space left before
// reading.
std::optional<Contents> contentsAt(std::span<const uint8_t> objects, uint64_t at) {
  if (at >= objects.size()) return std::nullopt;
  Contents c{static_cast<unsigned>(objects[at] >> 4), at + 1, objects[at] & 0x0Fu};
  if (c.count == 0x0F) {
    // The length follows as an integer object of 1, 2, 4 or 8 bytes.
    if (c.at >= objects.size() || (objects[c.at] >> 4u) != 0x1) return std::nullopt;
    const unsigned width = 1u << (objects[c.at] & 0x0Fu);
    // The type check above has proved that c.at is inside the objects, so this subtraction cannot
    // wrap.
    if (width > 8 || objects.size() - c.at - 1 < width) return std::nullopt;
    c.count = bigEndian(objects, c.at + 1, width);
    c.at += 1 + width;
  }
  return c;
}

// Whether no dictionary key of the binary property list holds a zero character. libplist 2.2
// aborts the process (an assertion) when asked for such a key, so the reader refuses the bytes
// before libplist parses them. Bytes whose layout cannot be followed are refused as well.
bool keysHaveNoZero(std::span<const uint8_t> bytes) {
  constexpr uint64_t kHeader = 8, kTrailer = 32;
  if (bytes.size() < kHeader + kTrailer) return false;
  // Within the 32 trailer bytes, 6 and 7 give the widths of a table offset and of an object
  // reference, 8 to 15 the object count and 24 to 31 the position of the offset table.
  const std::span<const uint8_t> trailer = bytes.last(kTrailer);
  const unsigned offsetSize = trailer[6], refSize = trailer[7];
  if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8) return false;
  const uint64_t count = bigEndian(trailer, 8, 8);
  const uint64_t tableAt = bigEndian(trailer, 24, 8);
  const uint64_t end = bytes.size() - kTrailer;
  // Dividing the space instead of multiplying the count keeps a huge count from overflowing. Once
  // this holds, offsetOf stays inside the table for every index below `count`.
  if (tableAt < kHeader || tableAt > end || count > (end - tableAt) / offsetSize) return false;
  // The objects lie between the header and the offset table.
  const std::span<const uint8_t> objects = bytes.first(tableAt);
  auto offsetOf = [&](uint64_t index) {
    return bigEndian(bytes, tableAt + index * offsetSize, offsetSize);
  };
  for (uint64_t i = 0; i < count; ++i) {
    const std::optional<Contents> dict = contentsAt(objects, offsetOf(i));
    if (!dict || dict->type != 0xD) continue;
    if (dict->count > (objects.size() - dict->at) / refSize) return false;
    // A dictionary stores its key references first and its value references after them, so only
    // the first `count` are read. With 3 pairs and refSize 1 those are the bytes at `at` to `at +
    // 2`.
    for (uint64_t k = 0; k < dict->count; ++k) {
      const uint64_t index = bigEndian(objects, dict->at + k * refSize, refSize);
      if (index >= count) return false;
      const std::optional<Contents> key = contentsAt(objects, offsetOf(index));
      if (!key) return false;
      // Type 5 is a string of single bytes, type 6 one of UTF-16 units, whose count is in units
      // and not bytes.
      const uint64_t unit = key->type == 0x5 ? 1 : key->type == 0x6 ? 2 : 0;
      if (unit == 0) continue;  // no string: libplist refuses it as a key
      if (key->count > (objects.size() - key->at) / unit) return false;
      for (uint64_t c = 0; c < key->count; ++c) {
        const uint64_t at = key->at + c * unit;
        // A UTF-16 unit is zero only if both bytes are: 00 41 is the letter A and passes, 00 00 is
        // refused.
        if (objects[at] == 0 && (unit == 1 || objects[at + 1] == 0)) return false;
      }
    }
  }
  return true;
}

}  // namespace

// The makers store the key pointer without copying the text, so it must outlive the
// writeBinaryDictionary call that uses the entry.
Entry Entry::makeBoolean(const char* key, bool value) {
  Entry e;
  e.key = key;
  e.type = Type::Boolean;
  e.boolean = value;
  return e;
}

Entry Entry::makeInteger(const char* key, int64_t value) {
  Entry e;
  e.key = key;
  e.type = Type::Integer;
  e.integer = value;
  return e;
}

Entry Entry::makeUnsignedInteger(const char* key, uint64_t value) {
  Entry e;
  e.key = key;
  e.type = Type::UnsignedInteger;
  e.unsignedInteger = value;
  return e;
}

Entry Entry::makeReal(const char* key, double value) {
  Entry e;
  e.key = key;
  e.type = Type::Real;
  e.real = value;
  return e;
}

// A null `value` is accepted here; newNode writes it as an empty string.
Entry Entry::makeString(const char* key, const char* value) {
  Entry e;
  e.key = key;
  e.type = Type::String;
  e.string = value;
  return e;
}

// All or nothing: one node that cannot be made fails the call, and `dict` frees the nodes already
// added.
std::optional<std::vector<uint8_t>> writeBinaryDictionary(std::span<const Entry> entries) {
  try {
    Node dict(plist_new_dict());
    if (!dict) return std::nullopt;
    for (const Entry& entry : entries) {
      plist_t node = newNode(entry);
      if (node == nullptr) return std::nullopt;
      // The dictionary owns the node from here.
      plist_dict_set_item(dict.get(), entry.key != nullptr ? entry.key : "", node);
    }
    // Setting a key twice replaces its value: the entry count tells.
    if (plist_dict_get_size(dict.get()) != entries.size()) return std::nullopt;
    char* rawBytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(dict.get(), &rawBytes, &length);
    // Owned before the copy below, so the buffer is freed even if allocating the vector throws.
    const std::unique_ptr<char, BinFree> bytes(rawBytes);
    if (!bytes || length == 0) return std::nullopt;
    const auto* begin = reinterpret_cast<const uint8_t*>(bytes.get());
    return std::vector<uint8_t>(begin, begin + length);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::optional<Dictionary> Dictionary::readBinary(std::span<const uint8_t> bytes) {
  // libplist takes a 32-bit length; a larger size would be cut short by the cast below. The lower
  // bound also turns away an empty span before its data pointer is used.
  if (bytes.size() < 8 || bytes.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  const char* data = reinterpret_cast<const char*>(bytes.data());
  const auto length = static_cast<uint32_t>(bytes.size());
  if (!plist_is_binary(data, length) || !keysHaveNoZero(bytes)) return std::nullopt;
  plist_t rootNode = nullptr;
  plist_from_bin(data, length, &rootNode);
  // Takes ownership before the type check, so a root that is an array or a scalar is freed on the
  // early return too.
  Node root(rootNode);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;

  try {
    Dictionary out;
    plist_dict_iter iterator = nullptr;
    plist_dict_new_iter(root.get(), &iterator);
    std::unique_ptr<void, MallocFree> iteratorOwner(iterator);
    if (iterator == nullptr) return std::nullopt;
    out.items_.reserve(plist_dict_get_size(root.get()));
    for (;;) {
      char* rawKey = nullptr;
      plist_t node = nullptr;
      // The key is a copy to be freed here, while the node still belongs to `root` and must not be
      // freed. A null node marks the end.
      plist_dict_next_item(root.get(), iterator, &rawKey, &node);
      std::unique_ptr<char, MallocFree> key(rawKey);
      if (node == nullptr) break;
      // The value starts as monostate and stays so for types without a case below, so such a key
      // still counts in size() and contains().
      Item item{key ? std::string(key.get()) : std::string(), std::monostate{}};
      switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
          uint8_t b = 0;
          plist_get_bool_val(node, &b);
          item.value = b != 0;
          break;
        }
        case PLIST_UINT: {
          uint64_t v = 0;
          plist_get_uint_val(node, &v);
          item.value = v;
          break;
        }
        case PLIST_REAL: {
          double v = 0.0;
          plist_get_real_val(node, &v);
          item.value = v;
          break;
        }
        case PLIST_STRING: {
          uint64_t size = 0;
          const char* text = plist_get_string_ptr(node, &size);
          // Copies by the length libplist reports rather than up to a terminator.
          item.value = text != nullptr ? std::string(text, size) : std::string();
          break;
        }
        default:
          break;
      }
      out.items_.push_back(std::move(item));
    }
    return out;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::vector<std::string> Dictionary::keys() const {
  std::vector<std::string> out;
  out.reserve(items_.size());
  for (const Item& item : items_) out.push_back(item.key);
  return out;
}

// A linear scan that returns the first match. The pointer leads into items_, so it is valid only
// as long as this dictionary keeps its items.
const Dictionary::Value* Dictionary::find(std::string_view key) const {
  for (const Item& item : items_) {
    if (item.key == key) return &item.value;
  }
  return nullptr;
}

// The match is on the exact type held: a stored integer 1 is not read as true.
std::optional<bool> Dictionary::boolean(std::string_view key) const { return scalar<bool>(key); }

// The stored bits are reinterpreted, not range checked: 0xFFFFFFFFFFFFFFFF comes back as -1 here
// and as 18446744073709551615 from unsignedInteger().
std::optional<int64_t> Dictionary::integer(std::string_view key) const {
  const std::optional<uint64_t> bits = scalar<uint64_t>(key);
  return bits ? std::optional<int64_t>(static_cast<int64_t>(*bits)) : std::nullopt;
}

std::optional<uint64_t> Dictionary::unsignedInteger(std::string_view key) const {
  return scalar<uint64_t>(key);
}

std::optional<double> Dictionary::real(std::string_view key) const { return scalar<double>(key); }

std::optional<std::string> Dictionary::string(std::string_view key) const {
  return scalar<std::string>(key);
}

}  // namespace Plist
