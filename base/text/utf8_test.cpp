#include "base/text/utf8.hpp"

#include <gtest/gtest.h>

#include <random>

#include "base/text/hex.hpp"
#include "tests/support/peer_process.hpp"

namespace base::text {
namespace {

using namespace std::string_literals;

// Byte strings that exercise every branch of the decoder: overlong forms, surrogates, values above U+10FFFF,
// bytes that never occur, lone continuation bytes and characters cut short in the middle and at the end.
const std::vector<std::string> kTrickyInputs = {
    ""s,
    "plain ascii"s,
    "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"s,
    "\xC0\x80"s,
    "\xC1\xBF"s,
    "\xE0\x80\x80"s,
    "\xE0\x9F\xBF"s,
    "\xED\xA0\x80"s,
    "\xED\xBF\xBF"s,
    "\xED\x9F\xBF"s,
    "\xF0\x80\x80\x80"s,
    "\xF0\x8F\xBF\xBF"s,
    "\xF4\x90\x80\x80"s,
    "\xF4\x8F\xBF\xBF"s,
    "\xF5\x80\x80\x80"s,
    "\xFE\xFF"s,
    "\x80\xBF\x80"s,
    "a\xE2\x82"s,
    "a\xE2\x82z"s,
    "\xF0\x9F\x98"s,
    "\xF0\x9F\x98z\xF0\x9F"s,
    "\xE2\x28\xA1"s,
    "\xF1\x80\x80\xE1\x80\xC2\x61\x80\xE1"s,
    "x\0y"s,
    "\xEF\xBF\xBD"s,
    // Long ASCII runs around faults, for the word-at-a-time path.
    "0123456789abcdef\xFF" "0123456789abcdefg\xE2\x82"s,
    "01234567\x80" "01234567\xC3\xA9" "0123456789"s,
};

// The same inputs plus a few hundred short random strings biased to the bytes that start or continue
// multi-byte characters, fixed by the seed.
std::vector<std::string> lossy_inputs() {
  std::vector<std::string> inputs = kTrickyInputs;
  std::mt19937 gen(20240601);
  const unsigned char interesting[] = {0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2,
                                       0xDF, 0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF3, 0xF4, 0xF5, 0xFF};
  for (int i = 0; i < 400; ++i) {
    std::string s;
    const int len = static_cast<int>(gen() % 9);
    for (int k = 0; k < len; ++k) s.push_back(static_cast<char>(interesting[gen() % std::size(interesting)]));
    inputs.push_back(s);
  }
  return inputs;
}

TEST(Utf8, LossyDecodingMatchesPython) {
  const auto inputs = lossy_inputs();
  std::string stdin_text;
  for (const auto& in : inputs) stdin_text += hex_lower(in) + "\n";
  const auto peer = test_support::run_peer(
      {"python3", "-c",
       "import sys\n"
       "for line in sys.stdin.read().split('\\n')[:-1]:\n"
       "    print(bytes.fromhex(line).decode('utf-8', 'replace').encode('utf-8').hex())\n"},
      stdin_text);
  ASSERT_TRUE(peer.has_value()) << "python3 could not be started";
  ASSERT_EQ(peer->exit_code, 0) << peer->err;

  std::vector<std::string> expected;
  std::size_t start = 0;
  for (std::size_t nl; (nl = peer->out.find('\n', start)) != std::string::npos; start = nl + 1) {
    expected.push_back(peer->out.substr(start, nl - start));
  }
  ASSERT_EQ(expected.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::string ours = decode_lossy(inputs[i]);
    EXPECT_EQ(hex_lower(ours), expected[i]) << "input " << hex_lower(inputs[i]);
    // Lossy output is always valid, and valid input passes through unchanged.
    EXPECT_TRUE(is_valid_utf8(ours));
    EXPECT_EQ(is_valid_utf8(inputs[i]), ours == inputs[i]) << "input " << hex_lower(inputs[i]);
  }
}

TEST(Utf8, ValidUntilCut) {
  struct Case {
    std::string bytes;
    std::optional<std::size_t> expected;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"ab\xE2\x82\xAC", 5},
      {"ab\xE2\x82", 2},                // euro sign cut after two bytes
      {"ab\xE2", 2},
      {"ab\xF0\x9F\x98", 2},            // emoji cut after three bytes
      {"ab\xE2\x82x", std::nullopt},    // cut in the middle, not at the end
      {"\xFF" "ab", std::nullopt},
      {"ab\xC0", std::nullopt},         // never a lead byte: invalid, not cut
      {"ab\xED\xA0", std::nullopt},     // would be a surrogate: invalid, not cut
      {"ab\x80", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_utf8_until_cut(c.bytes), c.expected) << hex_lower(c.bytes);
  }
}

TEST(Utf8, ScalarsAndUtf16Units) {
  struct Case {
    std::string text;
    std::size_t scalars;
    std::size_t utf16_units;
  };
  const Case cases[] = {
      {"", 0, 0},
      {"abc", 3, 3},
      {"\xC3\xA9\xE2\x82\xAC", 2, 2},
      {"\xF0\x9F\x98\x80x", 2, 3},
      {"a\xFF\xFE" "b", 4, 4},  // each invalid byte is one U+FFFD
  };
  for (const auto& c : cases) {
    EXPECT_EQ(count_scalars(c.text), c.scalars) << hex_lower(c.text);
    EXPECT_EQ(count_utf16_units(c.text), c.utf16_units) << hex_lower(c.text);
  }
}

TEST(Utf8, TakeScalarsNeverSplitsACharacter) {
  const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80z";
  EXPECT_EQ(take_scalars(text, 0), "");
  EXPECT_EQ(take_scalars(text, 1), "a");
  EXPECT_EQ(take_scalars(text, 2), "a\xC3\xA9");
  EXPECT_EQ(take_scalars(text, 3), "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(take_scalars(text, 4), text);
  EXPECT_EQ(take_scalars(text, 100), text);
}

TEST(Utf8, Utf16LittleEndianWithoutMark) {
  EXPECT_EQ(hex_lower(encode_utf16le("")), "");
  EXPECT_EQ(hex_lower(encode_utf16le("A\xC3\xA9")), "4100e900");
  EXPECT_EQ(hex_lower(encode_utf16le("\xF0\x9F\x98\x80")), "3dd800de");
  EXPECT_EQ(hex_lower(encode_utf16le("\xFF")), "fdff");
}

TEST(Utf8, AppendEncodesAndReplacesNonScalars) {
  std::string out;
  for (char32_t cp : {U'\x41', U'\xE9', U'\x20AC', U'\x1F600', U'\x10FFFF', char32_t{0xD800}, char32_t{0x110000}}) {
    append_utf8(out, cp);
  }
  EXPECT_EQ(hex_lower(out), "41c3a9e282acf09f9880f48fbfbfefbfbdefbfbd");
}

TEST(TruncateText, CountsCharacters) {
  struct Case {
    std::string_view text;
    std::size_t max;
    std::string_view marker;
    std::string_view want;
  };
  const Case cases[] = {
      {"abc", 3, "~", "abc"},
      {"abcd", 3, "~", "abc~"},
      {"abc", 0, "~", "~"},
      {"", 0, "~", ""},
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xE2\x80\xA6", "\xc3\xa9\xc3\xa9\xE2\x80\xA6"},
      {"\xf0\x9f\x98\x80x", 1, "", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_text(c.text, c.max, c.marker), c.want) << c.text;
}

}  // namespace
}  // namespace base::text
