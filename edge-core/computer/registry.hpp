// A registry of keys and values held in memory, read the way the installed-application catalog reads the
// Windows registry: keys opened by path below a hive (names compared ignoring ASCII case), subkeys enumerated
// by index into a name buffer of fixed size, values queried for their type and raw bytes. Tests load one from
// JSON; this system's own machine has no registry.
//
// JSON form: an object with the members "HKEY_LOCAL_MACHINE" and "HKEY_CURRENT_USER", each a key. A key is an
// object whose members are its subkeys (objects) and its values: a string is a REG_SZ value, an array
// ["REG_EXPAND_SZ", "text"], ["REG_SZ", "text"], ["REG_DWORD", number] or ["REG_BINARY", "hex bytes"] a typed
// one. The member "" is the key's default value. Text values are stored as UTF-16LE with a terminating NUL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace edge::computer::registry {

enum class Hive { local_machine, current_user };

inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;

// The size of the name buffer of a subkey enumeration, in UTF-16 units, the terminating NUL included.
inline constexpr std::size_t kNameBufferUnits = 512;

struct Value {
  std::uint32_t type = kRegSz;
  std::string bytes;
};

struct Key {
  std::string name;
  std::vector<Key> subkeys;
  std::vector<std::pair<std::string, Value>> values;

  // The subkey or value of that name, ignoring ASCII case.
  const Key* subkey(std::string_view name) const;
  const Value* value(std::string_view name) const;
  // The name of the subkey at `index`, as an enumeration with the fixed name buffer gives it: nothing past the
  // last subkey and nothing for a name that does not fit the buffer (both end an enumeration).
  std::optional<std::string> enum_subkey(std::size_t index) const;

  Key& add_subkey(std::string name);
  void set_value(std::string name, Value value);
};

// A text value as the registry stores it: UTF-16LE and a terminating NUL.
Value text_value(std::string_view utf8, std::uint32_t type = kRegSz);

class Tree {
 public:
  Key& hive(Hive hive);
  const Key& hive(Hive hive) const;
  // The key at a path of names separated by "\" below the hive; nothing when a name is missing.
  const Key* open(Hive hive, std::string_view path) const;
  // Creates the keys of the path that are missing.
  Key& create(Hive hive, std::string_view path);

  // The error text names the fault ("registry fixture: ...").
  static std::expected<Tree, std::string> from_json(std::string_view text);

 private:
  Key local_machine_{"HKEY_LOCAL_MACHINE", {}, {}};
  Key current_user_{"HKEY_CURRENT_USER", {}, {}};
};

// UTF-16LE bytes up to (not including) the first NUL unit as UTF-8; an odd last byte is ignored and every
// unpaired surrogate becomes U+FFFD.
std::string decode_utf16le(std::string_view bytes);

}  // namespace edge::computer::registry
