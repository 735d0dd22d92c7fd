// UUIDs (RFC 4122): random version 4, name-based version 5, and their text forms.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <expected>
#include <string>
#include <string_view>

namespace base::text {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Version 4 from the operating system's random source.
  static Uuid new_v4();
  // Version 5: SHA-1 of the namespace's bytes followed by the name.
  static Uuid new_v5(const Uuid& ns, std::string_view name);
  // Reads 32 hexadecimal digits, the hyphenated 8-4-4-4-12 form, that form between braces, or that form after
  // "urn:uuid:"; digits of either case. The error is a description of the fault only.
  static std::expected<Uuid, std::string> parse(std::string_view text);

  std::string to_string() const;  // 36 lowercase characters, hyphenated
  // Whether `text` is in the form to_string() writes: lowercase hexadecimal digits in groups of 8-4-4-4-12.
  static bool is_canonical(std::string_view text);
  void append_to(std::string& out) const;  // to_string() appended to out
  std::string to_simple() const;  // 32 lowercase hexadecimal digits
  bool is_nil() const;
  int version() const { return bytes[6] >> 4; }

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

// The name spaces of RFC 4122 appendix C.
inline constexpr Uuid kUuidNamespaceDns{{0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0,
                                         0x4f, 0xd4, 0x30, 0xc8}};
inline constexpr Uuid kUuidNamespaceUrl{{0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0,
                                         0x4f, 0xd4, 0x30, 0xc8}};
inline constexpr Uuid kUuidNamespaceOid{{0x6b, 0xa7, 0xb8, 0x12, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0,
                                         0x4f, 0xd4, 0x30, 0xc8}};

}  // namespace base::text

template <>
struct std::hash<base::text::Uuid> {
  std::size_t operator()(const base::text::Uuid& u) const noexcept {
    // The bytes are random (v4) or a digest (v5): any eight of them spread well.
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::memcpy(&a, u.bytes.data(), 8);
    std::memcpy(&b, u.bytes.data() + 8, 8);
    return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ULL));
  }
};
