/*
 * Checks how secrets are split, stored, replaced, deleted and read back, by comparing what a store
 * answers with what really lies in its back end or file. The credential store tests run over
 * several back ends through one parameterized fixture, while injected faults on the in-memory back
 * end show what is left when a step fails midway. The file store tests work on a real path in a
 * temporary folder, with second stores, a second process and direct writes playing the other
 * writer. Tests that reach past the store rely on its exact entry names, manifest texts and JSON
 * layout, so a change to any of these shows up here.
 */
#include "edge-core/secrets/secrets.hpp"

#include <array>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fs/files.hpp"
#include "base/text/base64.hpp"
#include "platform/credentials.hpp"
#include "platform/fake_credentials.hpp"
#include "tests/support/files.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"


namespace edge::secrets {
namespace {

namespace cred = platform::credentials;

const std::string smiley = "\xF0\x9F\x98\x80";  // outside the BMP: two UTF-16 units

// Counts UTF-16 units straight from UTF-8 bytes: continuation bytes (10xxxxxx) add nothing, a lead
// byte from 0xF0 up adds two, anything else adds one. The smiley F0 9F 98 80 gives 2 and the three
// bytes E2 82 AC give 1. The input must be valid UTF-8, since nothing is checked.
std::size_t units(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) != 0x80) n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

// Piece sizes are compared in units and the pieces are joined again, so a lost, doubled or
// reordered character fails even when the sizes are right. With 999 letters and a smiley the total
// is 1001 units; cutting at 1000 would halve the pair, so the first piece stops at 999 and the
// second holds 2.
TEST(SecretChunks, SplitKeepsCharactersWhole) {
  struct Case {
    const char* what;
    std::string value;
    std::vector<std::size_t> piece_units;
  };
  const Case cases[] = {
      {"empty", "", {0}},
      {"1000 units fit one piece", std::string(1000, 'a'), {1000}},
      {"1001 units", std::string(1001, 'a'), {1000, 1}},
      {"a pair that would straddle the limit moves on", std::string(999, 'a') + smiley, {999, 2}},
      {"a pair that ends exactly at the limit stays", std::string(998, 'a') + smiley + "b", {1000, 1}},
      {"2000 units", std::string(2000, 'a'), {1000, 1000}},
      {"three-byte characters count one unit", [] {
         // 1001 of these characters are 3003 bytes but 1001 units, so a splitter that counted
         // bytes would give four pieces instead of two.
         std::string s;
         for (int i = 0; i < 1001; ++i) s += "\xE2\x82\xAC";
         return s;
       }(), {1000, 1}},
  };
  for (const auto& c : cases) {
    auto pieces = split_chunks(c.value);
    std::vector<std::size_t> got;
    std::string joined;
    for (const auto& p : pieces) {
      got.push_back(units(p));
      joined += p;
    }
    EXPECT_EQ(got, c.piece_units) << c.what;
    EXPECT_EQ(joined, c.value) << c.what;
  }
}

// Parsing settles only the form of a manifest, not whether its count makes sense: 0 and
// 18446744073709551615 (the largest 64-bit value) both parse, and reading the secret refuses them
// later. One more than that overflows, so the text counts as a plain value. A leading plus is
// accepted; a minus, a space or an empty number is not, nor is a v2 id that is empty or holds a
// colon.
TEST(SecretChunks, ManifestParsing) {
  using V = ChunkManifest::Version;
  struct Case {
    std::string text;
    std::optional<V> version;
    std::string id;
    std::uint64_t count;
  };
  const Case cases[] = {
      {"velmor-edge:chunks:v1:3", V::v1, "", 3},
      {"velmor-edge:chunks:v1:+3", V::v1, "", 3},
      {"velmor-edge:chunks:v1:18446744073709551615", V::v1, "", 18446744073709551615ull},
      {"velmor-edge:chunks:v1:18446744073709551616", std::nullopt, "", 0},
      {"velmor-edge:chunks:v1:x", std::nullopt, "", 0},
      {"velmor-edge:chunks:v1:", std::nullopt, "", 0},
      {"velmor-edge:chunks:v1:-1", std::nullopt, "", 0},
      {"velmor-edge:chunks:v1: 3", std::nullopt, "", 0},
      {"velmor-edge:chunks:v2:abc:2", V::v2, "abc", 2},
      {"velmor-edge:chunks:v2:a:b:2", std::nullopt, "", 0},
      {"velmor-edge:chunks:v2::2", std::nullopt, "", 0},
      {"velmor-edge:chunks:v2:abc", std::nullopt, "", 0},
      {"velmor-edge:chunks:v2:abc:0", V::v2, "abc", 0},
      {"plain", std::nullopt, "", 0},
  };
  for (const auto& c : cases) {
    auto m = parse_chunk_manifest(c.text);
    // Must come before the dereferences below: it stops the test when only one side has a
    // manifest, so past the next line both are present.
    ASSERT_EQ(m.has_value(), c.version.has_value()) << c.text;
    if (!m) continue;
    EXPECT_EQ(m->version, *c.version) << c.text;
    EXPECT_EQ(m->id, c.id) << c.text;
    EXPECT_EQ(m->count, c.count) << c.text;
  }
}

TEST(SecretNames, FixedNames) {
  EXPECT_EQ(llm_secret_name(records::ProviderKind::anthropic), "llm/anthropic");
  EXPECT_EQ(llm_secret_name(records::ProviderKind::open_ai_compat), "llm/openai_compat");
  EXPECT_EQ(llm_secret_name(records::ProviderKind::velmor), "llm/velmor_session_unused");
  // Parsed from upper-case hex on purpose: the entry name must carry the lower-case form, or the
  // same service could end up under two names.
  auto id = base::text::Uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF").value();
  EXPECT_EQ(service_secret_name(id, "telegram_token"), "service/6f9619ff-8b86-d011-b42d-00c04fc964ff/telegram_token");
}

// The credential store over every back end: the in-process stand-in, the owner-only file, and (when the test
// command provides one) a real Secret Service.
class CredentialStoreTable : public testing::TestWithParam<std::string> {
 protected:
  // The key is built from the running test's name, so tests that share one keyring do not meet
  // each other's entries.
  void SetUp() override {
    if (GetParam() == "SecretService") {
      backend_ = std::make_shared<cred::SecretServiceBackend>();
    } else if (GetParam() == "File") {
      backend_ = std::make_shared<cred::FileBackend>(tmp_ / "velmor-edge" / "credentials.json");
    } else {
      backend_ = std::make_shared<cred::MemoryBackend>();
    }
    store_ = std::make_unique<CredentialSecretStore>(backend_);
    key_ = std::string("table/") + testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  // The result is dropped because the key may already be gone or hold a damaged manifest. Removing
  // through the store also takes the chunk entries that the main entry names.
  void TearDown() override {
    // Leave nothing behind in a shared keyring.
    (void)store_->remove(key_);
  }

  // Reads an entry past the store, as the back end holds it, without joining chunks or stripping
  // the value marker. An absent entry gives no value; a failed read throws from value() and so
  // fails the test.
  std::optional<std::string> raw(std::string_view name) { return backend_->read(name).value(); }

  // Declared first so that it is destroyed last: the folder outlives the back end and the store
  // that may keep a file in it.
  test_support::TempDir tmp_;
  std::shared_ptr<cred::Backend> backend_;
  std::unique_ptr<CredentialSecretStore> store_;
  std::string key_;
};

// Looks at both sides of each value: the raw entries must have the expected layout, and get must
// give the value back unchanged. All cases use one key in turn, so each set also replaces the
// layout that the case before it left behind.
TEST_P(CredentialStoreTable, ValuesRoundTripInTheirLayout) {
  struct Case {
    const char* what;
    std::string value;
    std::string main_text;                 // when stored in the main entry alone
    std::vector<std::size_t> chunk_units;  // when chunked
  };
  // A short value that begins with a marker is stored behind the value marker, so that reading it
  // does not mistake it for a manifest. A long one is chunked as it is: the 21 characters of the
  // marker and 1500 letters are 1521 units, hence 1000 and 521, with no second marker added.
  const Case cases[] = {
      {"1000 units: main entry alone", std::string(1000, 'a'), std::string(1000, 'a'), {}},
      {"1001 units: two chunks", std::string(1001, 'a'), "", {1000, 1}},
      {"999 units and a surrogate pair", std::string(999, 'a') + smiley, "", {999, 2}},
      {"empty value", "", "", {}},
      {"v2 marker value", "velmor-edge:chunks:v2:x:3", "velmor-edge:value:v1:velmor-edge:chunks:v2:x:3", {}},
      {"v1 marker value", "velmor-edge:chunks:v1:2", "velmor-edge:value:v1:velmor-edge:chunks:v1:2", {}},
      {"value marker value", "velmor-edge:value:v1:abc", "velmor-edge:value:v1:velmor-edge:value:v1:abc", {}},
      {"marker-prefixed long value", "velmor-edge:value:v1:" + std::string(1500, 'z'), "", {1000, 521}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store_->set(key_, c.value)) << c.what;
    auto main = raw(key_);
    ASSERT_TRUE(main) << c.what;
    // No expected chunks means the main entry must hold the whole text. The empty value takes this
    // way too: its main entry exists and is empty, which differs from an absent key.
    if (c.chunk_units.empty()) {
      EXPECT_EQ(*main, c.main_text) << c.what;
    } else {
      auto manifest = parse_chunk_manifest(*main);
      ASSERT_TRUE(manifest) << c.what;
      EXPECT_EQ(manifest->version, ChunkManifest::Version::v2);
      EXPECT_EQ(manifest->id.size(), 36u) << c.what;
      ASSERT_EQ(manifest->count, c.chunk_units.size()) << c.what;
      for (std::size_t i = 0; i < c.chunk_units.size(); ++i) {
        auto chunk = raw(manifest->entry_name(key_, i));
        ASSERT_TRUE(chunk) << c.what << " chunk " << i;
        EXPECT_EQ(units(*chunk), c.chunk_units[i]) << c.what << " chunk " << i;
      }
    }
    auto back = store_->get(key_);
    ASSERT_TRUE(back) << c.what << ": " << back.error().display();
    ASSERT_TRUE(back->has_value()) << c.what;
    EXPECT_EQ(**back, c.value) << c.what;
  }
}

// A new value gets its own id, so its chunks do not overwrite those the current main entry still
// points to. 2500 units make three chunks and 1200 make two; after each set the chunks of the
// earlier layout must be gone, also when the new value needs none.
TEST_P(CredentialStoreTable, ChunkedValueReplacedUsesNewIdAndDropsOldChunks) {
  ASSERT_TRUE(store_->set(key_, std::string(2500, 'a')));
  auto first = parse_chunk_manifest(*raw(key_)).value();
  ASSERT_TRUE(store_->set(key_, std::string(1200, 'b')));
  auto second = parse_chunk_manifest(*raw(key_)).value();
  EXPECT_NE(first.id, second.id);
  for (std::uint64_t i = 0; i < first.count; ++i) EXPECT_FALSE(raw(first.entry_name(key_, i))) << i;
  EXPECT_EQ(store_->get(key_).value(), std::string(1200, 'b'));
  ASSERT_TRUE(store_->set(key_, "short"));
  for (std::uint64_t i = 0; i < second.count; ++i) EXPECT_FALSE(raw(second.entry_name(key_, i))) << i;
  EXPECT_EQ(*raw(key_), "short");
}

// The entries are written straight to the back end, since the store itself writes only v2
// manifests. The chunks hold x, y and z, so the joined value also proves their order.
TEST_P(CredentialStoreTable, VersionOneManifestIsReadAndCleanedUp) {
  ASSERT_TRUE(backend_->write(key_, "velmor-edge:chunks:v1:3"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(backend_->write(key_ + "/chunk/" + std::to_string(i), std::string(1, 'x' + i)));
  EXPECT_EQ(store_->get(key_).value(), "xyz");
  ASSERT_TRUE(store_->set(key_, "short"));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(raw(key_ + "/chunk/" + std::to_string(i))) << i;
  EXPECT_EQ(store_->get(key_).value(), "short");
}

// Text that begins like a manifest but does not parse as one comes back whole instead of failing
// as damaged.
TEST_P(CredentialStoreTable, MarkerLookalikesArePlainValues) {
  for (std::string text : {"velmor-edge:chunks:v1:x", "velmor-edge:chunks:v2::3"}) {
    ASSERT_TRUE(backend_->write(key_, text));
    EXPECT_EQ(store_->get(key_).value(), text);
  }
}

// Shows where a count is refused and where reading begins. 0 and 1025 fail as invalid manifests,
// while 1024, the largest count allowed, passes that check and fails only because chunk 0 was not
// written. A gap in the middle names the first absent chunk by its index.
TEST_P(CredentialStoreTable, DamagedManifestsFailWithTheirTexts) {
  struct Case {
    std::string main;
    std::vector<std::string> chunks;  // written at v1 names
    std::string get_error;
  };
  const Case cases[] = {
      {"velmor-edge:chunks:v1:0", {}, "secret store error: invalid chunk manifest for {}"},
      {"velmor-edge:chunks:v2:id:0", {}, "secret store error: invalid chunk manifest for {}"},
      {"velmor-edge:chunks:v1:1025", {}, "secret store error: invalid chunk manifest for {}"},
      {"velmor-edge:chunks:v1:18446744073709551615", {}, "secret store error: invalid chunk manifest for {}"},
      {"velmor-edge:chunks:v1:1024", {}, "secret store error: missing secret chunk 0 for {}"},
      {"velmor-edge:chunks:v1:3", {"a", "", "c"}, "secret store error: missing secret chunk 1 for {}"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(backend_->write(key_, c.main));
    // An empty string in the table stands for an absent chunk, so that name is removed rather than
    // written as an empty entry.
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      auto name = key_ + "/chunk/" + std::to_string(i);
      if (c.chunks[i].empty()) ASSERT_TRUE(backend_->remove(name));
      else ASSERT_TRUE(backend_->write(name, c.chunks[i]));
    }
    auto got = store_->get(key_);
    ASSERT_FALSE(got) << c.main;
    // The expected text is picked from a table at run time, and fmt checks format strings at
    // compile time unless they are wrapped in fmt::runtime. The key fills the braces.
    EXPECT_EQ(got.error().display(), fmt::format(fmt::runtime(c.get_error), key_)) << c.main;
  }
}

// A damaged count names no more chunks than were written: delete removes those up to the first absent one and
// then the main entry, so the key can always be cleared; set replaces such an entry the same way.
TEST_P(CredentialStoreTable, ADamagedManifestCanBeClearedAndReplaced) {
  // Parses as a manifest, but a loop over all the indexes it claims would practically not end, so
  // clearing has to stop at the first absent chunk.
  const std::string damaged = "velmor-edge:chunks:v1:18446744073709551615";
  const auto chunk = [&](int i) { return key_ + "/chunk/" + std::to_string(i); };
  for (const char* op : {"delete", "set"}) {
    SCOPED_TRACE(op);
    ASSERT_TRUE(backend_->write(key_, damaged));
    ASSERT_TRUE(backend_->write(chunk(0), "a"));
    ASSERT_TRUE(backend_->write(chunk(1), "b"));
    // Lies behind the gap at index 2, so it tells where the clean-up stopped: chunks 0 and 1 go,
    // this one stays in both rounds.
    ASSERT_TRUE(backend_->write(chunk(3), "after the gap"));
    if (std::string_view(op) == "delete") {
      ASSERT_TRUE(store_->remove(key_));
      EXPECT_FALSE(raw(key_));
    } else {
      ASSERT_TRUE(store_->set(key_, "new"));
      EXPECT_EQ(store_->get(key_).value(), "new");
    }
    EXPECT_FALSE(raw(chunk(0)));
    EXPECT_FALSE(raw(chunk(1)));
    EXPECT_EQ(raw(chunk(3)), "after the gap");
    // Neither operation on the store reaches this entry, so the test removes it itself, for the
    // next round and for a shared keyring.
    ASSERT_TRUE(backend_->remove(chunk(3)));
  }
  ASSERT_TRUE(store_->set(key_, "again"));
  EXPECT_EQ(store_->get(key_).value(), "again");
}

// With a count in the allowed range a gap does not end the clean-up: chunk 1 is gone beforehand,
// yet chunk 2 must be removed as well. This differs from the out-of-range count above, where the
// first absent chunk is the end.
TEST_P(CredentialStoreTable, DeleteOfChunkedValueWithAMissingChunkSucceeds) {
  ASSERT_TRUE(store_->set(key_, std::string(2500, 'a')));
  auto layout = parse_chunk_manifest(*raw(key_)).value();
  ASSERT_EQ(layout.count, 3u);
  ASSERT_TRUE(backend_->remove(layout.entry_name(key_, 1)));
  ASSERT_TRUE(store_->remove(key_));
  EXPECT_FALSE(raw(key_));
  for (std::uint64_t i = 0; i < 3; ++i) EXPECT_FALSE(raw(layout.entry_name(key_, i))) << i;
  EXPECT_FALSE(store_->get(key_).value().has_value());
  EXPECT_TRUE(store_->remove(key_)) << "deleting an absent key succeeds";
}

// Keys and values are text, on every store: bytes of another encoding are refused before anything is written,
// and what was stored stays readable.
TEST_P(CredentialStoreTable, ValuesThatAreNotTextAreRefused) {
  FileSecretStore file(tmp_ / "velmor-edge" / "secrets.json");
  // Both stores are driven through the base interface, so they must refuse the same input with the
  // same error text.
  for (SecretStore* store : {static_cast<SecretStore*>(store_.get()), static_cast<SecretStore*>(&file)}) {
    ASSERT_TRUE(store->set(key_, "kept"));
    struct Case {
      std::string key;
      std::string value;
      std::string error;
    };
    // In the second case the bad bytes come after 1500 letters and so would fall into the second
    // chunk; the check has to cover the whole value before the first chunk is written. In the
    // third the name itself is bad, and the error shows U+FFFD (EF BF BD) in place of its byte so
    // that the message stays valid text.
    const Case cases[] = {
        {key_, "caf\xE9", "secret store error: the value for " + key_ + " is not UTF-8 text; secrets are kept as text"},
        {key_, std::string(1500, 'a') + "\xC0\x80",
         "secret store error: the value for " + key_ + " is not UTF-8 text; secrets are kept as text"},
        {"k\xFF", "v", "secret store error: the secret name k\xEF\xBF\xBD is not UTF-8 text"},
    };
    for (const auto& c : cases) {
      auto set = store->set(c.key, c.value);
      ASSERT_FALSE(set);
      EXPECT_EQ(set.error().display(), c.error);
    }
    EXPECT_EQ(store->get(key_).value(), "kept");
    // Only the credential store has entries that raw can see; the file store is covered by the get
    // above.
    if (store == store_.get()) {
      EXPECT_EQ(raw(key_), "kept") << "no chunk of the refused value was written";
    }
  }
}

// The real Secret Service joins only when the variable is exactly "1", so a plain run needs no
// keyring. GoogleTest builds test names from these strings, which is why they are plain letters.
std::vector<std::string> backends() {
  std::vector<std::string> out{"Memory", "File"};
  if (const char* v = std::getenv("VELMOR_TEST_SECRET_SERVICE"); v != nullptr && std::string(v) == "1")
    out.push_back("SecretService");
  return out;
}

INSTANTIATE_TEST_SUITE_P(All, CredentialStoreTable, testing::ValuesIn(backends()),
                         [](const auto& info) { return info.param; });

// Failures of the credential store itself, shown with the in-process stand-in.
class CredentialStoreFaults : public testing::Test {
 protected:
  // Kept as the concrete type because set_fault and entries belong to the in-memory back end. It
  // must stay above the store, whose initializer uses it.
  std::shared_ptr<cred::MemoryBackend> backend_ = std::make_shared<cred::MemoryBackend>();
  CredentialSecretStore store_{backend_};

  // Makes one kind of operation fail for names that end in the given text. Matching by ending is
  // needed because a chunk's name holds an id that is not known before the set. The needle is
  // captured by value, since the fault stays in place after this call returns.
  void fail(cred::MemoryBackend::Op op, std::string needle) {
    backend_->set_fault([op, needle](cred::MemoryBackend::Op o, std::string_view name) -> std::optional<cred::Error> {
      if (o == op && name.ends_with(needle)) return cred::Error{cred::ErrorKind::Failed, "boom"};
      return std::nullopt;
    });
  }
};

// 2500 units need chunks 0, 1 and 2. Chunk 0 is written, chunk 1 fails, and the set must take
// chunk 0 back and leave the main entry alone, so the earlier value stays readable.
TEST_F(CredentialStoreFaults, FailedChunkWriteKeepsTheOldValueAndLeavesNoChunks) {
  ASSERT_TRUE(store_.set("k", "old"));
  fail(cred::MemoryBackend::Op::Write, "/1");
  auto r = store_.set("k", std::string(2500, 'a'));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("secret store error: keyring set k/chunk/v2/")) << r.error().display();
  EXPECT_TRUE(r.error().display().ends_with("/1: boom")) << r.error().display();
  EXPECT_EQ(backend_->entries(), (std::map<std::string, std::string>{{"k", "old"}}));
}

// The main entry is written last, as the step that switches to the new value. When it fails all
// three chunks already exist and have to be removed. The fault compares the full name, so the
// chunk writes pass.
TEST_F(CredentialStoreFaults, FailedManifestWriteRemovesEveryNewChunk) {
  ASSERT_TRUE(store_.set("k", "old"));
  backend_->set_fault([](cred::MemoryBackend::Op o, std::string_view name) -> std::optional<cred::Error> {
    if (o == cred::MemoryBackend::Op::Write && name == "k") return cred::Error{cred::ErrorKind::Failed, "full"};
    return std::nullopt;
  });
  auto r = store_.set("k", std::string(2500, 'a'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "secret store error: keyring set k: full");
  EXPECT_EQ(backend_->entries(), (std::map<std::string, std::string>{{"k", "old"}}));
}

// A set can report an error although the new value is in place: the main entry is replaced first
// and the old chunks are removed afterwards. Here chunk 0 goes, chunk 1 fails and chunk 2 is not
// tried, so 1 and 2 remain without a manifest that names them.
TEST_F(CredentialStoreFaults, FailedRemovalOfOldChunksStillStoresTheNewValue) {
  ASSERT_TRUE(store_.set("k", std::string(2500, 'a')));
  auto old = parse_chunk_manifest(backend_->entries().at("k")).value();
  fail(cred::MemoryBackend::Op::Remove, old.id + "/1");
  auto r = store_.set("k", "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "secret store error: keyring delete " + old.entry_name("k", 1) + ": boom");
  backend_->set_fault({});
  EXPECT_EQ(store_.get("k").value(), "new");
  auto left = backend_->entries();
  EXPECT_FALSE(left.contains(old.entry_name("k", 0)));
  EXPECT_TRUE(left.contains(old.entry_name("k", 1)));
  EXPECT_TRUE(left.contains(old.entry_name("k", 2))) << "the chunks after the failure are left";
}

// Unlike the clean-up within a set, a delete does not stop at the first failure. Chunk 0 fails,
// chunks 1 and 2 and the main entry still go, and the error of chunk 0 is returned, so the caller
// sees a failure although the key is cleared.
TEST_F(CredentialStoreFaults, DeleteContinuesAfterAChunkFailureAndReportsIt) {
  ASSERT_TRUE(store_.set("k", std::string(2500, 'a')));
  auto old = parse_chunk_manifest(backend_->entries().at("k")).value();
  fail(cred::MemoryBackend::Op::Remove, old.id + "/0");
  auto r = store_.remove("k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "secret store error: keyring delete " + old.entry_name("k", 0) + ": boom");
  EXPECT_EQ(backend_->entries().size(), 1u) << "only the chunk that failed is left";
}

TEST_F(CredentialStoreFaults, ReadFailuresAndRefusedNamesKeepTheirTexts) {
  fail(cred::MemoryBackend::Op::Read, "k");
  auto got = store_.get("k");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "secret store error: keyring get k: boom");
  // A set first reads the main entry to learn which old chunks it will have to remove. When that
  // read fails nothing is written, and the error speaks of a get, not a set.
  auto set = store_.set("k", "v");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().display(), "secret store error: keyring get k: boom");
  EXPECT_TRUE(backend_->entries().empty());
  backend_->set_fault({});
  auto refused = store_.set(std::string(600, 'n'), "v");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().display().starts_with("secret store error: keyring entry nnnn")) << refused.error().display();
}

using test_support::read_text;
using test_support::write_text;

class FileStore : public testing::Test {
 protected:
  test_support::TempDir tmp_;
  std::filesystem::path path_ = tmp_ / "velmor-edge" / "secrets.json";
  FileSecretStore store_{path_};

  // Directory iteration has no fixed order, so the names are sorted before they are compared. The
  // folder must exist, otherwise the iterator throws.
  std::vector<std::string> files() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path_.parent_path())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(FileStore, WritesSortedPrettyOwnerOnlyFile) {
  EXPECT_FALSE(store_.get("a").value().has_value()) << "a missing file is an empty store";
  // Reading must not create the folder; it appears with the first change, owner-only like the file
  // in it.
  EXPECT_FALSE(std::filesystem::exists(path_.parent_path()));
  ASSERT_TRUE(store_.set("velmor/session", "s\"1"));
  ASSERT_TRUE(store_.set("llm/anthropic", "k"));
  ASSERT_TRUE(store_.set("velmor/session", "s2"));
  // The keys come out sorted although "velmor/session" was set first, and the second set replaced
  // its value instead of adding another member.
  EXPECT_EQ(read_text(path_), "{\n  \"llm/anthropic\": \"k\",\n  \"velmor/session\": \"s2\"\n}");
  EXPECT_EQ(store_.get("velmor/session").value(), "s2");
  EXPECT_EQ(test_support::file_mode(path_), 0600u);
  EXPECT_EQ(test_support::file_mode(path_.parent_path()), 0700u);
  EXPECT_EQ(files(), (std::vector<std::string>{"secrets.json", "secrets.json.lock"})) << "no temporary file is left";

  ASSERT_TRUE(store_.remove("llm/anthropic"));
  ASSERT_TRUE(store_.remove("velmor/session"));
  ASSERT_TRUE(store_.remove("never-there"));
  EXPECT_EQ(read_text(path_), "{}");
}

TEST_F(FileStore, DeleteOfAnAbsentKeyStillWritesTheFile) {
  ASSERT_TRUE(store_.remove("x"));
  EXPECT_EQ(read_text(path_), "{}");
}

// A file that cannot be read as a JSON object of strings fails get, set and remove with the same
// error. A change must not start over from an empty store, as that would wipe whatever the file
// still holds.
TEST_F(FileStore, BadFilesFailEveryOperation) {
  test_support::LogCapture log;
  std::filesystem::create_directories(path_.parent_path());
  struct Case {
    std::string content;
    std::string error;
  };
  const Case cases[] = {
      {R"({"a": 1})", "invalid type: integer, expected a string at line 1 column 7"},
      {R"("sk-live-the-secret")", "invalid type: string, expected a map at line 1 column 20"},
      {R"(["a"])", "invalid type: sequence, expected a map at line 1 column 0"},
      {R"({"a": "x"} {})", "trailing characters at line 1 column 12"},
      {"{\"a\": \"\xFF\"}", "io error at " + path_.string() + ": Invalid or incomplete multibyte or wide character"},
  };
  for (const auto& c : cases) {
    write_text(path_, c.content);
    auto got = store_.get("a");
    ASSERT_FALSE(got) << c.content;
    EXPECT_EQ(got.error().display(), c.error) << c.content;
    auto set = store_.set("a", "v");
    ASSERT_FALSE(set) << c.content;
    EXPECT_EQ(set.error().display(), c.error) << c.content;
    auto removed = store_.remove("a");
    ASSERT_FALSE(removed) << c.content;
    EXPECT_EQ(read_text(path_), c.content) << "a failed change leaves the file as it was";
    // The log names the file, which the text of a reading error does not.
    EXPECT_NE(log.text().find("ERROR velmor_edge::secrets: " + c.error + " path=" + path_.string()), std::string::npos)
        << log.text();
  }
  // One of the bad files is a bare string that looks like a key. The error names only its type and
  // position, so the secret's text must not reach the log.
  EXPECT_EQ(log.text().find("sk-live"), std::string::npos);
  // Whitespace before and after the object is accepted, unlike the second object that fails above
  // as trailing characters.
  write_text(path_, " {\"a\": \"1\", \"a\": \"2\"}\r\n\t");
  EXPECT_EQ(store_.get("a").value(), "2") << "the later of two members wins";
}

TEST_F(FileStore, TemporariesOfDeadWritersGoWithTheNextSave) {
  std::filesystem::create_directories(path_.parent_path());
  // Named the way the store names its own temporaries, as if a writer had died before its rename.
  // Such a leftover holds secrets in plain text, so the next save has to remove it.
  const auto stale = base::fs::temp_path_unique(path_, "tmp-");
  write_text(stale, R"({"velmor/session": "left behind"})");
  ASSERT_TRUE(store_.set("a", "1"));
  EXPECT_EQ(files(), (std::vector<std::string>{"secrets.json", "secrets.json.lock"}));
}

// Each set reads the whole file, changes one key and writes it all back. The mutex belongs to one
// store object and does not reach the other process, so only the lock file keeps both from
// starting at the same content and the later rename dropping the other's key. All 60 keys must be
// there at the end.
TEST_F(FileStore, TwoProcessesSettingKeysLoseNone) {
  constexpr int rounds = 30;
  auto work = [&](const char* who) {
    FileSecretStore store(path_);
    for (int i = 0; i < rounds; ++i)
      if (!store.set(fmt::format("{}/{}", who, i), "v")) return false;
    return true;
  };
  ASSERT_TRUE(test_support::run_in_two_processes(work));
  auto text = read_text(path_);
  for (int i = 0; i < rounds; ++i) {
    EXPECT_NE(text.find(fmt::format("\"child/{}\"", i)), std::string::npos) << i;
    EXPECT_NE(text.find(fmt::format("\"parent/{}\"", i)), std::string::npos) << i;
  }
}

// What a store has read is answered again only while the file is the one it read: every change by another
// writer, a deletion and the store's own writes show at the next read, whatever size and times the changed file
// has, whether the store learns of changes from its folder's notices or by stat. The files are left alone a
// while first, so that their reads are kept.
TEST_F(FileStore, EveryReadSeesTheFileAsItIsNow) {
  using std::chrono_literals::operator""ms;
  namespace stdfs = std::filesystem;
  const std::string session(session_name);
  // Spells out the exact layout a store writes, so that a file written by hand matches one written
  // by the store byte for byte. Session values of equal length therefore give files of equal size.
  auto content = [&](std::string_view value) {
    return "{\n  \"other\": \"o\",\n  \"" + session + "\": \"" + std::string(value) + "\"\n}";
  };
  // Writers of the same length that keep the file's modification time.
  auto in_place = [&](const stdfs::path& p, std::string_view value) {
    const auto modified = stdfs::last_write_time(p);
    std::ofstream(p, std::ios::binary | std::ios::in | std::ios::out) << content(value);
    stdfs::last_write_time(p, modified);
  };
  // The counterpart with a new inode: the modification time is set on the new file before the
  // rename, which keeps it, so size and modification time give nothing away.
  auto renamed_over = [&](const stdfs::path& p, std::string_view value) {
    const auto modified = stdfs::last_write_time(p);
    const auto next = stdfs::path(p).concat(".next");
    std::ofstream(next, std::ios::binary) << content(value);
    stdfs::last_write_time(next, modified);
    stdfs::rename(next, p);
  };
  struct Case {
    std::string name;
    std::function<void(FileSecretStore& reader, const stdfs::path& p)> change;
    std::optional<std::string> session, other;
  };
  const std::vector<Case> cases = {
      {"left alone", [](FileSecretStore&, const stdfs::path&) {}, "s1", "o"},
      {"another writer sets it",
       [&](FileSecretStore&, const stdfs::path& p) { ASSERT_TRUE(FileSecretStore(p).set(session, "s2")); }, "s2",
       "o"},
      {"another writer removes it",
       [&](FileSecretStore&, const stdfs::path& p) { ASSERT_TRUE(FileSecretStore(p).remove(session)); },
       std::nullopt, "o"},
      {"the file is deleted", [](FileSecretStore&, const stdfs::path& p) { stdfs::remove(p); }, std::nullopt,
       std::nullopt},
      {"replaced by a rename, same size and modification time",
       [&](FileSecretStore&, const stdfs::path& p) { renamed_over(p, "s2"); }, "s2", "o"},
      {"rewritten in place, same size and modification time",
       [&](FileSecretStore&, const stdfs::path& p) { in_place(p, "s2"); }, "s2", "o"},
      {"rewritten in place twice within a moment",
       [&](FileSecretStore& reader, const stdfs::path& p) {
         // Reading between the two writes makes the store read a file that changed only a moment
         // ago. If it kept those values, the second write could carry the same times and size and
         // go unnoticed by stat.
         in_place(p, "s2");
         EXPECT_EQ(reader.get(session).value(), "s2");
         in_place(p, "s3");
       },
       "s3", "o"},
      {"this store sets it", [&](FileSecretStore& reader, const stdfs::path&) { ASSERT_TRUE(reader.set(session, "s2")); },
       "s2", "o"},
      {"this store removes it",
       [&](FileSecretStore& reader, const stdfs::path&) { ASSERT_TRUE(reader.remove(session)); }, std::nullopt, "o"},
      // A link's target changes without a notice for the link's name.
      {"replaced by a link, whose target then changes",
       [&](FileSecretStore& reader, const stdfs::path& p) {
         const auto target = stdfs::path(p).concat(".target");
         std::ofstream(target, std::ios::binary) << content("s2");
         const auto link = stdfs::path(p).concat(".link");
         // The link is made under another name and renamed over the file, so the path is not
         // absent in between. Its target is a bare file name and resolves within the same folder.
         stdfs::create_symlink(target.filename(), link);
         stdfs::rename(link, p);
         EXPECT_EQ(reader.get(session).value(), "s2");
         in_place(target, "s3");
       },
       "s3", "o"},
      {"its folder is removed and made again",
       [&](FileSecretStore&, const stdfs::path& p) {
         // An inotify watch follows the folder itself, not its path. Once the folder is gone the
         // old watch can tell nothing about the new one of the same name, so the store has to
         // notice the removal and begin again.
         stdfs::remove_all(p.parent_path());
         stdfs::create_directories(p.parent_path());
         std::ofstream(p, std::ios::binary) << content("s2");
       },
       "s2", "o"},
      {"its folder is moved away and another put in its place",
       [&](FileSecretStore&, const stdfs::path& p) {
         stdfs::rename(p.parent_path(), stdfs::path(p.parent_path()).concat(".old"));
         stdfs::create_directories(p.parent_path());
         std::ofstream(p, std::ios::binary) << content("s2");
       },
       "s2", "o"},
  };
  using Notice = FileSecretStore::ChangeNotice;
  constexpr std::array notices{Notice::watch, Notice::by_stat};
  std::vector<std::unique_ptr<FileSecretStore>> readers;
  // Each case runs once per notice kind, each in a numbered folder of its own so that no change
  // touches another reader. The case is i / 2 and the kind i % 2: i = 5 is the third case, read by
  // stat.
  for (std::size_t i = 0; i < cases.size() * notices.size(); ++i) {
    const auto p = tmp_ / std::to_string(i) / "secrets.json";
    FileSecretStore writer(p);
    ASSERT_TRUE(writer.set("other", "o"));
    ASSERT_TRUE(writer.set(session, "s1"));
    // Guards the hand-written layout: if the store's format changed, the same-size rewrites below
    // would no longer be same-size.
    ASSERT_EQ(read_text(p), content("s1"));
    readers.push_back(std::make_unique<FileSecretStore>(p, notices[i % notices.size()]));
  }
  // One wait serves all the readers, which is why they are set up in a loop of their own. Without
  // it the files would be too fresh for their values to be kept by stat, and the cases would pass
  // without testing a kept read.
  std::this_thread::sleep_for(300ms);
  for (std::size_t i = 0; i < readers.size(); ++i) {
    const auto& c = cases[i / notices.size()];
    const auto name = c.name + (notices[i % notices.size()] == Notice::watch ? ", watched" : ", by stat");
    auto& reader = *readers[i];
    // The first two reads fill the kept values, one key each; the third asks for a key already
    // read and can be answered from them. The change then meets a store that has something stale
    // to give.
    EXPECT_EQ(reader.get(session).value(), "s1") << name;
    EXPECT_EQ(reader.get("other").value(), "o") << name;
    EXPECT_EQ(reader.get(session).value(), "s1") << name;
    c.change(reader, reader.path());
    EXPECT_EQ(reader.get(session).value(), c.session) << name;
    EXPECT_EQ(reader.get("other").value(), c.other) << name;
  }
}

// A change that passes the file's folder by, here a folder further up renamed and another put in its place,
// shows within a second to a watched store too.
TEST_F(FileStore, AChangeAboveTheFolderShowsWithinASecond) {
  using std::chrono_literals::operator""ms;
  namespace stdfs = std::filesystem;
  const std::string session(session_name);
  using Notice = FileSecretStore::ChangeNotice;
  std::vector<std::unique_ptr<FileSecretStore>> readers;
  for (const auto notice : {Notice::watch, Notice::by_stat}) {
    const auto p = tmp_ / std::to_string(readers.size()) / "up" / "secrets.json";
    ASSERT_TRUE(FileSecretStore(p).set(session, "s1"));
    readers.push_back(std::make_unique<FileSecretStore>(p, notice));
  }
  std::this_thread::sleep_for(300ms);
  for (auto& reader : readers) {
    // This read has to come before the rename, so that the store holds the old value and could
    // wrongly answer with it.
    EXPECT_EQ(reader->get(session).value(), "s1");
    const auto above = reader->path().parent_path().parent_path();
    stdfs::rename(above, stdfs::path(above).concat(".old"));
    ASSERT_TRUE(FileSecretStore(reader->path()).set(session, "s2"));
  }
  // Just over the second that may pass between two stats of a watched store; a read made sooner
  // could still answer "s1".
  std::this_thread::sleep_for(1100ms);
  for (auto& reader : readers) EXPECT_EQ(reader->get(session).value(), "s2") << reader->path();
}

// 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters without padding. A
// second call must return the stored text and not make a new secret, as whatever depends on it
// would stop matching.
TEST(NodeSecret, CreatedOnceAndReplacedWhenMalformed) {
  auto backend = std::make_shared<cred::MemoryBackend>();
  CredentialSecretStore store(backend);
  auto first = node_secret(store);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 43u);
  EXPECT_EQ(base::text::base64url_decode(*first).value().size(), 32u);
  EXPECT_EQ(node_secret(store).value(), *first);
  EXPECT_EQ(store.get("velmor/node-secret").value(), *first);

  const std::string thirty_two(32, '\x01');
  // Each is refused for a different reason. The first holds the right 32 bytes but ends in a
  // padding sign; the second is proper URL-safe text, but 31 bytes give only 42 characters.
  const std::string cases[] = {
      base::text::base64_encode(thirty_two),               // standard alphabet with padding: 44 characters
      base::text::base64url_encode(std::string(31, 'x')),  // the wrong length
      "not base64 at all",
  };
  for (const auto& stored : cases) {
    ASSERT_TRUE(store.set("velmor/node-secret", stored));
    auto replaced = node_secret(store);
    ASSERT_TRUE(replaced) << stored;
    EXPECT_NE(*replaced, stored);
    EXPECT_EQ(replaced->size(), 43u);
    EXPECT_EQ(store.get("velmor/node-secret").value(), *replaced);
  }
  // The same 32 bytes as in the first refused case, now without padding: a well-formed secret is
  // kept even though node_secret did not create it.
  const auto valid = base::text::base64url_encode(thirty_two);
  ASSERT_TRUE(store.set("velmor/node-secret", valid));
  EXPECT_EQ(node_secret(store).value(), valid);
}

// Reading works and finds nothing, so a secret is made and its write fails. The error must come
// back instead of the secret, since one that was not stored would be a different one at the next
// call.
TEST(NodeSecret, StoreFailureIsReturned) {
  auto backend = std::make_shared<cred::MemoryBackend>();
  backend->set_fault([](cred::MemoryBackend::Op op, std::string_view) -> std::optional<cred::Error> {
    if (op == cred::MemoryBackend::Op::Write) return cred::Error{cred::ErrorKind::Failed, "locked"};
    return std::nullopt;
  });
  CredentialSecretStore store(backend);
  auto r = node_secret(store);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "secret store error: keyring set velmor/node-secret: locked");
}

}  // namespace
}  // namespace edge::secrets
