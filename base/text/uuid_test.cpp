/*
 * Checks the text forms, generators, hashing and ordering of Uuid. Most cases enter through
 * Uuid::parse and leave through to_string or to_simple, so a fault on either side shows as a text
 * mismatch. The tests share only one constant and depend on no order among themselves.
 */
#include "base/text/uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

namespace base::text {
namespace {

constexpr std::string_view kCanonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(Uuid, ReadsTheFourFormsInEitherCase) {
  // The two 36-character entries are read by the direct hyphenated reader; the other five fall
  // through to the general one. Both routes must give the same bytes.
  const std::string_view forms[] = {
      "67e5504410b1426f9247bb680e5fe0c8",
      "67E5504410B1426F9247BB680E5FE0C8",
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10b1-426F-9247-bB680E5fE0C8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8",
  };
  for (auto form : forms) {
    const auto u = Uuid::parse(form);
    // The message is built only on failure, so error() is never asked of a result that holds a
    // value.
    ASSERT_TRUE(u.has_value()) << form << ": " << u.error();
    EXPECT_EQ(u->to_string(), kCanonical) << form;
    EXPECT_EQ(u->to_simple(), "67e5504410b1426f9247bb680e5fe0c8") << form;
  }
}

TEST(Uuid, CanonicalIsTheWrittenForm) {
  struct Case {
    std::string_view text;
    bool canonical;
  };
  // The wrong bytes sit at the edges of the accepted ranges: `/` is just below `0`, `:` just above
  // `9` and `g` just above `f`. The last text is still 36 bytes long, so it passes the length
  // check and is refused for its bytes of 0x80 and above.
  const Case cases[] = {
      {kCanonical, true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"ffffffff-ffff-ffff-ffff-ffffffffffff", true},
      {"67E55044-10b1-426f-9247-bb680e5fe0c8", false},
      {"67e55044-10b1-426f-9247-bb680e5fe0cF", false},
      {"67e55044-10b1-426f-9247-bb680e5fe0c", false},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8a", false},
      {"67e5504410b1426f9247bb680e5fe0c8", false},
      {"67e55044-10b1-426f-9247-bb680e5fe0g8", false},
      {"67e55044-10b1-426f-9247-bb680e5fe/c8", false},
      {"67e55044-10b1-426f-9247:bb680e5fe0c8", false},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8", false},
      {"67e55044-10b1-426f-9247-bb680e5f-0c8", false},
      {"67e55044-10b1-426f-9247-bb680e5fe0\xc3\xa9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Uuid::is_canonical(c.text), c.canonical) << c.text;
  // Every byte in every place: only the digits and hyphens of the form pass.
  for (std::size_t at = 0; at < kCanonical.size(); ++at) {
    // The counter is an int because an 8-bit one would wrap before reaching 256. The text is
    // rebuilt each time, so at most one byte differs from the canonical form.
    for (int b = 0; b < 256; ++b) {
      std::string text(kCanonical);
      text[at] = static_cast<char>(b);
      const bool hyphen_place = at == 8 || at == 13 || at == 18 || at == 23;
      const bool fits = hyphen_place ? b == '-' : (b >= '0' && b <= '9') || (b >= 'a' && b <= 'f');
      ASSERT_EQ(Uuid::is_canonical(text), fits) << at << " " << b;
    }
  }
}

TEST(Uuid, DescribesTheFault) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Characters are checked before groups are counted or measured, which decides the message when a
  // text has several faults. Positions count characters of the whole text: the two-byte character
  // starts at byte index 35 and is reported at 36, and the bad closing brace at index 37 is
  // reported at 38.
  const Case cases[] = {
      {"", "invalid length: expected 32, 36, 38 or 45 characters, found 0"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c", "invalid group length in group 5: expected 12, found 11"},
      {"67e5504410b1426f9247bb680e5fe0c", "invalid length: expected 32, 36, 38 or 45 characters, found 31"},
      {"67e5504410b1426f9247bb680e5fe0c8a", "invalid length: expected 32, 36, 38 or 45 characters, found 33"},
      {"67e5504g10b1426f9247bb680e5fe0c8",
       "invalid character: expected a hexadecimal digit, found `g` at position 8"},
      {"67e55044-10b1-426f-9247-bb680e5fe0cZ",
       "invalid character: expected a hexadecimal digit or `-`, found `Z` at position 36"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c\xC3\xA9",
       "invalid character: expected a hexadecimal digit or `-`, found `\xC3\xA9` at position 36"},
      {"67e55044-10b1-426f-9247bb680e5fe0c8", "invalid group count: expected 5, found 4"},
      {"67e55044-10b1-426f-9247-bb68-0e5fe0c8", "invalid group count: expected 5, found 6"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid group length in group 1: expected 8, found 7"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8",
       "invalid length: expected 32, 36, 38 or 45 characters, found 37"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8)",
       "invalid character: expected `}` closing the brace, found `)` at position 38"},
      {"{67e5504410b1426f9247bb680e5fe0c8}",
       "invalid length: expected 32, 36, 38 or 45 characters, found 34"},
      {"urn:uuid:67e5504410b1426f9247bb680e5fe0c8",
       "invalid length: expected 32, 36, 38 or 45 characters, found 41"},
      {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
       "invalid character: expected a hexadecimal digit or `-`, found `U` at position 1"},
  };
  for (const auto& c : cases) {
    const auto u = Uuid::parse(c.text);
    ASSERT_FALSE(u.has_value()) << c.text;
    EXPECT_EQ(u.error(), c.error) << c.text;
  }
}

TEST(Uuid, Version4IsRandomWithVersionAndVariantBits) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const Uuid u = Uuid::new_v4();
    const std::string text = u.to_string();
    ASSERT_EQ(text.size(), 36u);
    // Six bytes give 12 digits and two hyphens, so index 14 is the high digit of bytes[6], the
    // version.
    EXPECT_EQ(text[14], '4');
    // Index 19 is the high digit of bytes[8]. Its top two bits are fixed at 10, leaving 8, 9, a or
    // b.
    EXPECT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos) << text;
    EXPECT_EQ(u.version(), 4);
    EXPECT_EQ(Uuid::parse(text), u);
    seen.insert(text);
  }
  // With 122 random bits in each UUID, a repeat among 64 would point to a broken random source,
  // not chance.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Uuid, UsableAsHashKey) {
  std::unordered_set<Uuid> set;
  const Uuid a = *Uuid::parse(kCanonical);
  set.insert(a);
  // Braces and case are gone once parsed, so this equals the first key and adds nothing; the nil
  // UUID makes the second element.
  set.insert(*Uuid::parse("{67E55044-10B1-426F-9247-BB680E5FE0C8}"));
  set.insert(Uuid{});
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(set.contains(a));
}

// Each namespace constant is used once, so a wrong byte in one of them fails its own line.
TEST(Uuid, Version5MatchesKnownValues) {
  // Values as Python's uuid.uuid5 gives them.
  EXPECT_EQ(Uuid::new_v5(kUuidNamespaceDns, "python.org").to_string(), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
  EXPECT_EQ(Uuid::new_v5(kUuidNamespaceUrl, "https://velmor.example/a").to_string(),
            "d9b50bb1-02cc-585f-beed-a327cd597707");
  EXPECT_EQ(Uuid::new_v5(kUuidNamespaceOid, "conv 1").to_string(), "94b1b78e-afc0-54ce-a367-8d5902283e34");
}

TEST(Uuid, NilAndOrder) {
  EXPECT_TRUE(Uuid{}.is_nil());
  EXPECT_EQ(Uuid{}.to_string(), "00000000-0000-0000-0000-000000000000");
  EXPECT_FALSE(Uuid::parse(kCanonical)->is_nil());
  // Bytes compare from the first onward: byte 9 (0x00 against 0x01) decides before the 0xff in
  // byte 15 is reached.
  EXPECT_LT(*Uuid::parse("00000000-0000-0000-0000-0000000000ff"), *Uuid::parse("00000000-0000-0000-0001-000000000000"));
}

}  // namespace
}  // namespace base::text
