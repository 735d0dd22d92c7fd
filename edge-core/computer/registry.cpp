/*
 * Keeps a registry as nested vectors of keys, fills it from JSON and answers lookups by path.
 * Tree::from_json parses the text, picks a hive per member and hands it to read_key, which
 * recurses through objects, passes arrays to read_typed and stores strings through text_value.
 * Insertion and lookup compare names with the same ASCII-case rule, so spellings that differ only
 * in case share one entry. The pointers and references handed out point into the vectors, so
 * adding a sibling key can invalidate them.
 */
#include "edge-core/computer/registry.hpp"

#include <fmt/format.h>

#include "base/json/reader.hpp"
#include "base/json/value.hpp"
#include "base/text/ascii.hpp"
#include "base/text/hex.hpp"
#include "base/text/utf8.hpp"

namespace edge::computer::registry {

namespace {

using base::text::equals_ignore_ascii_case;

std::expected<void, std::string> read_key(const base::json::Object& object, Key& key, const std::string& where);

// The type name selects the branch and the data must suit it; whatever fits no branch falls
// through to the same error.
std::expected<Value, std::string> read_typed(const base::json::Array& items, const std::string& where) {
  const auto bad = [&] {
    return std::unexpected(fmt::format("registry fixture: {}: a typed value is [type, data]", where));
  };
  if (items.size() != 2 || !items[0].is_string()) return bad();
  const auto& type = items[0].as_string();
  const auto& data = items[1];
  if ((type == "REG_SZ" || type == "REG_EXPAND_SZ") && data.is_string()) {
    return text_value(data.as_string(), type == "REG_SZ" ? kRegSz : kRegExpandSz);
  }
  // The range is checked before the narrowing cast, which would otherwise turn 4294967296 into 0.
  if (type == "REG_DWORD" && data.kind() == base::json::Kind::unsigned_integer && data.as_u64() <= UINT32_MAX) {
    const auto v = static_cast<std::uint32_t>(data.as_u64());
    std::string bytes;
    // Lowest byte first: 258 (0x102) is stored as 02 01 00 00.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return Value{kRegDword, std::move(bytes)};
  }
  // The even length lets the loop read hex[i + 1] without a bounds check; an empty string gives a
  // value of no bytes.
  if (type == "REG_BINARY" && data.is_string() && data.as_string().size() % 2 == 0) {
    std::string bytes;
    const auto& hex = data.as_string();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
      const int hi = base::text::hex_digit_value(hex[i]);
      const int lo = base::text::hex_digit_value(hex[i + 1]);
      if (hi < 0 || lo < 0) return bad();
      // "1F" gives 1 * 16 + 15 = 31.
      bytes.push_back(static_cast<char>(hi * 16 + lo));
    }
    return Value{kRegBinary, std::move(bytes)};
  }
  return bad();
}

// Stops at the first fault and leaves the key partly filled; from_json then drops the whole tree.
std::expected<void, std::string> read_key(const base::json::Object& object, Key& key, const std::string& where) {
  for (const auto& [name, item] : object) {
    const auto here = where + "\\" + name;
    if (item.is_object()) {
      // The reference from add_subkey stays valid during the recursion, because the call grows
      // only the child's own vectors.
      auto ok = read_key(item.as_object(), key.add_subkey(name), here);
      if (!ok) return ok;
    } else if (item.is_string()) {
      key.set_value(name, text_value(item.as_string()));
    } else if (item.is_array()) {
      auto value = read_typed(item.as_array(), here);
      if (!value) return std::unexpected(std::move(value.error()));
      key.set_value(name, std::move(*value));
    } else {
      // Null, booleans and bare numbers end here: a number has to be written as ["REG_DWORD", 3].
      return std::unexpected(fmt::format("registry fixture: {}: neither a key nor a value", here));
    }
  }
  return {};
}

}  // namespace

const Key* Key::subkey(std::string_view wanted) const {
  for (const auto& k : subkeys) {
    if (equals_ignore_ascii_case(k.name, wanted)) return &k;
  }
  return nullptr;
}

const Value* Key::value(std::string_view wanted) const {
  for (const auto& [name, v] : values) {
    if (equals_ignore_ascii_case(name, wanted)) return &v;
  }
  return nullptr;
}

std::optional<std::string> Key::enum_subkey(std::size_t index) const {
  if (index >= subkeys.size()) return std::nullopt;
  const auto& name = subkeys[index].name;
  // The 1 is for the terminating NUL: a name of 511 units fits, one of 512 does not. Characters
  // beyond U+FFFF count as two units.
  if (base::text::count_utf16_units(name) + 1 > kNameBufferUnits) return std::nullopt;
  return name;
}

// An existing key keeps its first spelling and its contents. The reference holds until another
// subkey is added to the same parent.
Key& Key::add_subkey(std::string name) {
  for (auto& k : subkeys) {
    if (equals_ignore_ascii_case(k.name, name)) return k;
  }
  return subkeys.emplace_back(Key{std::move(name), {}, {}});
}

// Overwriting keeps the old spelling and position, so the order of values is that of first
// insertion.
void Key::set_value(std::string name, Value value) {
  for (auto& [n, v] : values) {
    if (equals_ignore_ascii_case(n, name)) {
      v = std::move(value);
      return;
    }
  }
  values.emplace_back(std::move(name), std::move(value));
}

Value text_value(std::string_view utf8, std::uint32_t type) {
  auto bytes = base::text::encode_utf16le(utf8);
  // One NUL unit is two bytes: "Hi" becomes 48 00 69 00 00 00.
  bytes.append(2, '\0');
  return Value{type, std::move(bytes)};
}

Key& Tree::hive(Hive hive) { return hive == Hive::local_machine ? local_machine_ : current_user_; }
const Key& Tree::hive(Hive hive) const { return hive == Hive::local_machine ? local_machine_ : current_user_; }

// An empty path gives the hive itself, and one trailing backslash is ignored. A leading or doubled
// backslash yields an empty name, which is looked up like any other.
const Key* Tree::open(Hive which, std::string_view path) const {
  const Key* key = &hive(which);
  while (!path.empty()) {
    const auto cut = path.find('\\');
    const auto name = path.substr(0, cut);
    key = key->subkey(name);
    if (!key) return nullptr;
    // The last name needs its own case: npos + 1 wraps to 0, which would leave the path unchanged
    // and the loop without an end.
    path = cut == std::string_view::npos ? std::string_view{} : path.substr(cut + 1);
  }
  return key;
}

Key& Tree::create(Hive which, std::string_view path) {
  Key* key = &hive(which);
  while (!path.empty()) {
    const auto cut = path.find('\\');
    key = &key->add_subkey(std::string(path.substr(0, cut)));
    path = cut == std::string_view::npos ? std::string_view{} : path.substr(cut + 1);
  }
  return *key;
}

std::expected<Tree, std::string> Tree::from_json(std::string_view text) {
  auto doc = base::json::parse(text);
  if (!doc) return std::unexpected("registry fixture: " + doc.error().to_string());
  if (!doc->is_object()) return std::unexpected(std::string("registry fixture: not an object"));
  Tree tree;
  for (const auto& [name, item] : doc->as_object()) {
    Hive which;
    // Hive names must match exactly, unlike the names of the keys below them. A hive missing from
    // the JSON stays empty.
    if (name == "HKEY_LOCAL_MACHINE") {
      which = Hive::local_machine;
    } else if (name == "HKEY_CURRENT_USER") {
      which = Hive::current_user;
    } else {
      return std::unexpected(fmt::format("registry fixture: unknown hive {}", name));
    }
    if (!item.is_object()) return std::unexpected(fmt::format("registry fixture: {} is not a key", name));
    auto ok = read_key(item.as_object(), tree.hive(which), name);
    if (!ok) return std::unexpected(std::move(ok.error()));
  }
  return tree;
}

std::string decode_utf16le(std::string_view bytes) {
  std::string out;
  const std::size_t units = bytes.size() / 2;
  const auto unit_at = [&](std::size_t i) {
    // Without the unsigned casts, a byte such as 0xE9 could be sign-extended and spoil the other
    // half of the unit.
    return static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                 (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  };
  for (std::size_t i = 0; i < units; ++i) {
    const char16_t u = unit_at(i);
    if (u == 0) break;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const char16_t low = unit_at(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        base::text::append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
        // Steps over the low half, which would otherwise be decoded again as a lone surrogate.
        ++i;
        continue;
      }
    }
    // A lone surrogate becomes U+FFFD through append_utf8.
    base::text::append_utf8(out, u);
  }
  return out;
}

}  // namespace edge::computer::registry
