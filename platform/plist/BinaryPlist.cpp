#include "BinaryPlist.h"

#include <plist/plist.h>

#include <cstdlib>
#include <limits>
#include <memory>
#include <new>

namespace Plist {
namespace {

struct NodeFree {
  void operator()(plist_t node) const { plist_free(node); }
};
using Node = std::unique_ptr<void, NodeFree>;

struct MallocFree {
  void operator()(void* block) const { std::free(block); }
};

struct BinFree {
  void operator()(char* bytes) const { plist_to_bin_free(bytes); }
};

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
  return nullptr;
}

}  // namespace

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

Entry Entry::makeString(const char* key, const char* value) {
  Entry e;
  e.key = key;
  e.type = Type::String;
  e.string = value;
  return e;
}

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
    const std::unique_ptr<char, BinFree> bytes(rawBytes);
    if (!bytes || length == 0) return std::nullopt;
    const auto* begin = reinterpret_cast<const uint8_t*>(bytes.get());
    return std::vector<uint8_t>(begin, begin + length);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::optional<Dictionary> Dictionary::readBinary(std::span<const uint8_t> bytes) {
  if (bytes.size() < 8 || bytes.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  const char* data = reinterpret_cast<const char*>(bytes.data());
  const auto length = static_cast<uint32_t>(bytes.size());
  if (!plist_is_binary(data, length)) return std::nullopt;
  plist_t rootNode = nullptr;
  plist_from_bin(data, length, &rootNode);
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
      plist_dict_next_item(root.get(), iterator, &rawKey, &node);
      std::unique_ptr<char, MallocFree> key(rawKey);
      if (node == nullptr) break;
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

const Dictionary::Value* Dictionary::find(std::string_view key) const {
  for (const Item& item : items_) {
    if (item.key == key) return &item.value;
  }
  return nullptr;
}

std::optional<bool> Dictionary::boolean(std::string_view key) const { return scalar<bool>(key); }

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
