/*
 * Holds the digest, HMAC, comparison and random-byte helpers to fixed vectors, to each other and
 * to the openssl command line. The threaded and incremental tests take their expected values from
 * the one-shot functions, so they prove agreement only; the known values are what anchors them.
 */
#include "base/crypto/digest.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto/random.hpp"
#include "base/text/hex.hpp"
#include "tests/support/peer_process.hpp"

namespace base::crypto {
namespace {

TEST(Digest, KnownValues) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // The explicit length keeps the NUL, where a plain literal would end after "a". The two sides
  // use the string_view and the span overload, which must agree on all three bytes.
  const std::string with_nul("a\0b", 3);
  EXPECT_EQ(sha256_hex(with_nul), text::hex_lower(sha256(std::span(
                                      reinterpret_cast<const std::uint8_t*>(with_nul.data()), with_nul.size()))));
}

TEST(Digest, ThreadsHashAtTheSameTime) {
  // Each thread keeps its own context for one-shot digests: digests taken on several threads at once, alternating
  // the two kinds, agree with those taken on this thread.
  constexpr int kThreads = 4;
  std::vector<std::string> data, expected256, expected1;
  for (int t = 0; t < kThreads; ++t) {
    // The inputs have 100, 1100, 2100 and 3100 bytes, each of its own letter, so state shared
    // between threads would show as a wrong digest.
    data.emplace_back(100 + t * 1000, static_cast<char>('a' + t));
    expected256.push_back(sha256_hex(data.back()));
    expected1.push_back(sha1_hex(data.back()));
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (sha256_hex(data[t]) != expected256[t] || sha1_hex(data[t]) != expected1[t]) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Digest, IncrementalEqualsOneShot) {
  const std::string data(100'000, 'x');
  Sha256 h;
  // 128 pieces of 777 bytes make 99,456, so substr cuts the last piece to 544. As 777 is no
  // multiple of the 64-byte block, pieces also end inside blocks.
  for (std::size_t i = 0; i < data.size(); i += 777) h.update(std::string_view(data).substr(i, 777));
  EXPECT_EQ(h.finish(), sha256(data));
  // After finish the hasher starts over.
  h.update("abc");
  EXPECT_EQ(text::hex_lower(h.finish()), sha256_hex("abc"));
}

TEST(Hmac, Rfc4231) {
  struct Case {
    std::string key, data;
    std::string_view mac;
  };
  const Case cases[] = {
      // Test case 2.
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // Test case 6: a key longer than the block, hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      // Test case 7.
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) EXPECT_EQ(hmac_sha256_hex(c.key, c.data), c.mac) << c.data;
}

TEST(Hmac, MatchesOpenSslCommandLine) {
  struct Case {
    std::string key, data;
  };
  // 64 bytes is the longest key used as it is and 65 the shortest that is hashed first; the empty
  // key takes the branch in hmac_sha256 that replaces the pointer.
  const Case cases[] = {
      {"node-key", R"({"type":"status"})"},
      {"", "empty key"},
      {std::string(64, 'k'), "key of exactly one block"},
      {std::string(65, 'k'), "key of one block and a byte"},
  };
  for (const auto& c : cases) {
    // With no file named, openssl digests its standard input, which is where c.data has to arrive.
    const auto peer = test_support::run_peer({"openssl", "dgst", "-sha256", "-hmac", c.key, "-r"}, c.data);
    ASSERT_TRUE(peer.has_value());
    ASSERT_EQ(peer->exit_code, 0) << peer->err;
    // "-r" prints the digest, a blank and the input's name.
    EXPECT_EQ(peer->out.substr(0, 64), hmac_sha256_hex(c.key, c.data)) << c.data;
  }
}

TEST(ConstantTime, Equality) {
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "ab"));
  EXPECT_FALSE(constant_time_equal("", "a"));
  // The lengths are equal and the difference lies behind a NUL, where a C string comparison would
  // stop and report equality.
  EXPECT_FALSE(constant_time_equal(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

TEST(Random, FillsAndDiffers) {
  EXPECT_TRUE(random_bytes(0).empty());
  const auto a = random_bytes(32);
  const auto b = random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  // A large request is filled to the end, not only to what one system call returns.
  const auto big = random_bytes(1 << 20);
  // random_bytes starts from a zeroed vector, so a fill that stopped early would leave a long run
  // of zeros at the end. Eight or more zero bytes there by chance have a probability of 2^-64.
  std::size_t zero_tail = 0;
  for (auto it = big.rbegin(); it != big.rend() && *it == 0; ++it) ++zero_tail;
  EXPECT_LT(zero_tail, 8u);
}

TEST(Random, WipeClearsTheWholeBuffer) {
  std::string secret(100, 's');
  secret.resize(10);  // the bytes behind the end still hold the older, longer value
  // Pointer and capacity are noted before the wipe so that the old storage can be searched
  // afterwards. The ASSERT on the pointer must come before that search: had the string moved, the
  // search would read freed memory.
  const char* buffer = secret.data();
  const std::size_t capacity = secret.capacity();
  wipe(secret);
  EXPECT_TRUE(secret.empty());
  ASSERT_EQ(secret.data(), buffer);
  EXPECT_EQ(std::string_view(buffer, capacity).find('s'), std::string_view::npos);

  std::vector<std::uint8_t> key(32, 0xAB);
  // The vector goes to the span overload, which can clear bytes but not shorten their owner, so 32
  // zeros remain.
  wipe(key);
  EXPECT_EQ(key, std::vector<std::uint8_t>(32, 0));
}

}  // namespace
}  // namespace base::crypto
