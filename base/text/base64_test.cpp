#include "base/text/base64.hpp"

#include <gtest/gtest.h>

#include "base/crypto/random.hpp"
#include "base/text/hex.hpp"
#include "tests/support/peer_process.hpp"

namespace base::text {
namespace {

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    std::string_view bytes, standard, url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xFB\xFF\xBF", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.standard);
    EXPECT_EQ(base64url_encode(c.bytes), c.url);
    EXPECT_EQ(base64_decode(c.standard), std::string(c.bytes)) << c.standard;
    EXPECT_EQ(base64url_decode(c.url), std::string(c.bytes)) << c.url;
  }
}

TEST(Base64, StrictDecodingRefusesNonCanonicalText) {
  const std::string_view standard_refused[] = {
      "Zg",     // padding missing
      "Zg=",    // padding short
      "Zh==",   // unused bits not zero
      "Zm9=",   // unused bits not zero
      "Z===",   // too much padding
      "====",
      "Zg==Zg==",  // padding inside
      "Zm9v\n",
      " Zm9v",
      "Zm-v",   // URL-safe character in the standard alphabet
  };
  for (auto text : standard_refused) EXPECT_FALSE(base64_decode(text).has_value()) << text;

  const std::string_view url_refused[] = {
      "Zg==",   // padding
      "Zg=",
      "Zh",     // unused bits not zero
      "Zm9",
      "Z",      // no length 4n+1 exists
      "Zm+v",   // standard character in the URL-safe alphabet
      "Zm/v",
      "Zm9v ",
  };
  for (auto text : url_refused) EXPECT_FALSE(base64url_decode(text).has_value()) << text;
}

TEST(Base64, NodeSecretForm) {
  // 32 random bytes are 43 URL-safe characters; the same bytes in padded standard form are not accepted.
  const auto bytes = crypto::random_bytes(32);
  const std::string url = base64url_encode(bytes);
  EXPECT_EQ(url.size(), 43u);
  EXPECT_EQ(base64url_decode(url)->size(), 32u);
  EXPECT_FALSE(base64url_decode(base64_encode(bytes)).has_value());
}

TEST(Base64, MatchesPythonForEveryLength) {
  std::string input;
  std::vector<std::string> samples;
  for (std::size_t n = 0; n <= 40; ++n) {
    const auto bytes = crypto::random_bytes(n);
    samples.emplace_back(bytes.begin(), bytes.end());
    input += hex_lower(bytes) + "\n";
  }
  const auto peer = test_support::run_peer(
      {"python3", "-c",
       "import sys, base64\n"
       "for line in sys.stdin.read().split('\\n')[:-1]:\n"
       "    b = bytes.fromhex(line)\n"
       "    print(base64.b64encode(b).decode(), base64.urlsafe_b64encode(b).decode().rstrip('='))\n"},
      input);
  ASSERT_TRUE(peer.has_value());
  ASSERT_EQ(peer->exit_code, 0) << peer->err;
  std::string expected;
  for (const auto& s : samples) expected += base64_encode(s) + " " + base64url_encode(s) + "\n";
  EXPECT_EQ(peer->out, expected);
  for (const auto& s : samples) {
    EXPECT_EQ(base64_decode(base64_encode(s)), s);
    EXPECT_EQ(base64url_decode(base64url_encode(s)), s);
  }
}

}  // namespace
}  // namespace base::text
