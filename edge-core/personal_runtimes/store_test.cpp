/*
 * Exercises the personal runtime store from its JSON text up to its saved file. The StoreFile
 * tests feed text through from_json and to_json and compare exact output or error wording. The
 * PersonalRuntimeStore tests work in a temporary folder: they change a store, then look at its
 * copies in memory, at the file on disk and at a second store opened on the same path. The later
 * ones share a fixture that pairs the store with an in-memory secret store, whose failures can be
 * switched on. A test that needs a parsed file, store or result asserts success before using it,
 * because its later lines dereference it.
 */
#include "edge-core/personal_runtimes/store.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fs/files.hpp"
#include "edge-core/secrets/secrets.hpp"
#include "tests/support/temp_dir.hpp"

namespace edge::personal_runtimes {
namespace {

// Connection ids in upper case without hyphens and hyphenated: the same UUID twice, and one that sorts first.
constexpr const char* kRoundTripInput = R"({
  "unknown": [[{"deep": true}]],
  "connections": {
    "F0000000000040008000000000000001": {"id": "f0000000-0000-4000-8000-000000000001", "provider": "kimi",
      "device_id": "d", "user_id": "u", "auth_kind": "device_code", "status": "error"},
    "f0000000-0000-4000-8000-000000000001": {
      "model": "k2", "last_error_code": {"rate_limited": null},
      "allowed_task_classes": ["review", 3, {"coding": null, "x": null}, "interactive_agent", {"coding": null},
                               "interactive_agent"],
      "capabilities": ["write", "read", "write"],
      "connected_at": "2026-01-02T10:00:00.250+02:00", "last_verified_at": "2026-01-02T08:00:00.000Z",
      "status": "connected", "auth_kind": "subscription_key", "user_id": "u-2", "device_id": "d-2",
      "provider": "kimi_code", "id": "{F0000000-0000-4000-8000-000000000001}", "extra": 1},
    "urn:uuid:0a000000-0000-4000-8000-000000000002": ["0a000000-0000-4000-8000-000000000002", "openai_codex",
      "d-3", "u-3", "managed_oauth", "not_installed"]
  },
  "version": 1
} )";

// The text expected for the input above. The two spellings of the f0000000 id fall together and
// the later entry wins, hence `d-2` and not `d`. 10:00:00.250+02:00 becomes 08:00:00.250Z, and a
// zero fraction disappears. "review", 3 and the two-member object are no task classes, so they are
// dropped. The connection given as an array is read by position, and its six values end at
// `status`; the two sets are written even when empty, while the unset optional members are left
// out.
constexpr const char* kRoundTripOutput = R"({
  "version": 1,
  "connections": {
    "0a000000-0000-4000-8000-000000000002": {
      "id": "0a000000-0000-4000-8000-000000000002",
      "provider": "codex",
      "device_id": "d-3",
      "user_id": "u-3",
      "auth_kind": "managed_oauth",
      "status": "not_installed",
      "capabilities": [],
      "allowed_task_classes": []
    },
    "f0000000-0000-4000-8000-000000000001": {
      "id": "f0000000-0000-4000-8000-000000000001",
      "provider": "kimi",
      "device_id": "d-2",
      "user_id": "u-2",
      "auth_kind": "subscription_key",
      "status": "connected",
      "connected_at": "2026-01-02T08:00:00.250Z",
      "last_verified_at": "2026-01-02T08:00:00Z",
      "capabilities": [
        "read",
        "write"
      ],
      "allowed_task_classes": [
        "coding",
        "interactive_agent"
      ],
      "last_error_code": "rate_limited",
      "model": "k2"
    }
  }
})";

// Compares the whole text, so a change in member order, indentation, or the handling of aliases or
// times shows up here.
TEST(StoreFile, RoundTripNormalisesAliasesSetsAndTimes) {
  auto file = StoreFile::from_json(kRoundTripInput);
  ASSERT_TRUE(file) << file.error().to_string();
  // Three entries go in and two come out, since two of the member names are the same UUID.
  EXPECT_EQ(file->connections.size(), 2u);
  EXPECT_EQ(file->to_json(), kRoundTripOutput);
  // What was written reads back to the same store.
  auto again = StoreFile::from_json(file->to_json());
  ASSERT_TRUE(again);
  // Equal structures matter as well as equal text: reading must lose nothing that writing put
  // there.
  EXPECT_EQ(*again, *file);
}

// Both members may be absent, and an array stands for the members by position, so `[0]` gives only
// the version. An absent version reads as 0, unlike a store loaded from a missing file, which
// starts at 1.
TEST(StoreFile, EmptyForms) {
  for (const char* text : {"{}", " [] ", "[0]", R"({"connections": {}})"}) {
    auto file = StoreFile::from_json(text);
    ASSERT_TRUE(file) << text;
    EXPECT_EQ(file->version, 0u);
    EXPECT_TRUE(file->connections.empty());
  }
  // An empty map stays on one line as `{}`, although the object around it is spread over several.
  EXPECT_EQ(StoreFile{}.to_json(), "{\n  \"version\": 0,\n  \"connections\": {}\n}");
}

// Wraps the given members in a version 1 file with a single connection. The text is pasted in
// unchanged, so callers can pass incomplete, duplicate or badly typed members. The closing braces
// end the connection, the `connections` map and the file, in that order.
std::string with_connection(std::string_view members) {
  return std::string(R"({"version": 1, "connections": {"0a000000-0000-4000-8000-000000000002": {)") +
         std::string(members) + "}}}";
}

// The required members except `status`. It ends in a comma, so whatever is appended must supply at
// least one more member, or the text is not valid JSON and the case fails for the wrong reason.
constexpr const char* kRequired =
    R"("id": "0a000000-0000-4000-8000-000000000002", "provider": "grok", "device_id": "d", "user_id": "u", )"
    R"("auth_kind": "device_code", )";

// Pins the wording and, for the short texts, the position of reading errors. Columns count from 1
// and point at the last character of the offending token: in `{"version": null}` the null fills
// columns 13 to 16, so the error names 16. A duplicate is reported at the closing quote of its
// second name, column 24, before its value is read.
TEST(StoreFile, ReadErrors) {
  // `error` is only the beginning of the expected message. The longer cases leave out the
  // position, or the tail of a long list of variants, so that edits to the surrounding text don't
  // disturb them.
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  // A std::string, because the cases append to it with `+`, which two character pointers don't
  // support.
  const std::string required = kRequired;
  // Several cases omit required members on purpose. With only an unknown provider given, the
  // variant error comes back and not a missing `id`, so a bad value is reported before absent
  // members are looked for. When several members are missing, the first in declared order is
  // named: `id` before `status`.
  const Case cases[] = {
      {"not an object", "3", "invalid type: integer `3`, expected struct StoreFile at line 1 column 1"},
      {"trailing text", "{} x", "trailing characters at line 1 column 4"},
      {"version null", R"({"version": null})", "invalid type: null, expected u32 at line 1 column 16"},
      {"version negative", R"({"version": -1})", "invalid value: integer `-1`, expected u32 at line 1 column 14"},
      {"version fraction", R"({"version": 1.5})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 15"},
      {"connections null", R"({"connections": null})", "invalid type: null, expected a map at line 1 column 20"},
      {"duplicate version", R"({"version": 1, "version": 1})", "duplicate field `version` at line 1 column 24"},
      {"member name not a uuid", R"({"connections": {"c1": {}}})", "UUID parsing failed: "},
      {"status missing", with_connection(R"("id": "0a000000-0000-4000-8000-000000000002", "provider": "grok",
        "device_id": "d", "user_id": "u", "auth_kind": "device_code")"), "missing field `status`"},
      {"id and status missing", with_connection(R"("provider": "grok")"), "missing field `id`"},
      {"status capitalised", with_connection(required + R"("status": "Connected")"),
       "unknown variant `Connected`, expected one of `not_installed`, `disconnected`, `connecting`, `connected`, "
       "`expired`, `quota_exhausted`, `error`"},
      {"provider unknown", with_connection(R"("provider": "claude")"),
       "unknown variant `claude`, expected one of `codex`, `open_ai_codex`, `openai_codex`, `grok`, `kimi`, "
       "`kimi_code`, `minimax`"},
      {"auth kind unknown", with_connection(R"("auth_kind": "password")"),
       "unknown variant `password`, expected one of `managed_oauth`, `device_code`, `subscription_key`"},
      {"error code unknown", with_connection(required + R"("status": "error", "last_error_code": "Rate_limited")"),
       "unknown variant `Rate_limited`, expected one of `runtime_not_installed`, "},
      {"capability number", with_connection(required + R"("status": "error", "capabilities": ["a", 2])"),
       "invalid type: integer `2`, expected a string"},
      {"capabilities null", with_connection(required + R"("status": "error", "capabilities": null)"),
       "invalid type: null, expected a sequence"},
      {"task classes null", with_connection(required + R"("status": "error", "allowed_task_classes": null)"),
       "invalid type: null, expected a sequence"},
      {"id number", with_connection(R"("id": 7)"), "invalid type: integer `7`, expected a formatted UUID string"},
      {"duplicate member", with_connection(R"("model": "a", "model": "b")"), "duplicate field `model`"},
      {"time offset form", with_connection(required + R"("status": "error", "connected_at": "2026/01/02T10:00:00Z")"),
       "input contains invalid characters"},
  };
  for (const auto& c : cases) {
    auto file = StoreFile::from_json(c.text);
    // A text that is wrongly accepted ends the whole test here, as there would be no error to read
    // below; a wrong message lets the remaining cases run.
    ASSERT_FALSE(file) << c.name;
    const std::string text = file.error().to_string();
    EXPECT_TRUE(text.starts_with(c.error)) << c.name << ": " << text;
  }
}

// Null is accepted only where a member is optional. The cases above show that it is an error for
// `version`, `connections` and the two sets.
TEST(StoreFile, NullOptionalsReadAsAbsentAndAreLeftOut) {
  auto file = StoreFile::from_json(with_connection(
      std::string(kRequired) + R"("status": "connected", "last_error_code": null, "model": null, "plan_label": null)"));
  ASSERT_TRUE(file) << file.error().to_string();
  const auto& c = file->connections.begin()->second;
  EXPECT_FALSE(c.last_error_code);
  EXPECT_FALSE(c.model);
  EXPECT_EQ(file->to_json().find("last_error_code"), std::string::npos);
  // Also covers `model` and `plan_label`: no unset member may be written as null.
  EXPECT_EQ(file->to_json().find("null"), std::string::npos);
}

// Builds a connection with a fixed id, which ProviderConnection::create can't do because its ids
// are random. The id must parse, since the result is dereferenced unchecked. Members not set here
// keep their defaults, so the task classes are empty.
ProviderConnection connection(const char* id, PersonalProvider provider) {
  ProviderConnection c;
  c.id = *base::text::Uuid::parse(id);
  c.provider = provider;
  c.device_id = "device";
  c.user_id = "user";
  c.status = ConnectionStatus::connected;
  return c;
}

// Follows a store from a missing file to a saved one and back through a second load.
TEST(PersonalRuntimeStore, MissingFileThenPutWritesVersionOneInIdOrder) {
  test_support::TempDir dir;
  const auto path = dir / "personal-runtimes.json";
  auto store = PersonalRuntimeStore::load(path);
  ASSERT_TRUE(store) << store.error().display();
  EXPECT_EQ((*store)->snapshot().version, 1u);
  EXPECT_TRUE((*store)->snapshot().connections.empty());
  // Loading alone must not create the file; the first save does.
  EXPECT_FALSE(std::filesystem::exists(path));

  // The higher id goes in first, so the check on the start of the text proves sorting by id and
  // not insertion order.
  ASSERT_TRUE((*store)->put(connection("f0000000-0000-4000-8000-000000000001", PersonalProvider::grok)));
  ProviderConnection first = connection("0a000000-0000-4000-8000-000000000002", PersonalProvider::codex);
  ASSERT_TRUE((*store)->put(first));
  first.model = "gpt";
  ASSERT_TRUE((*store)->put(first));  // replaces the one held under that id

  auto text = base::fs::read_file(path);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("{\n  \"version\": 1,\n  \"connections\": {\n    \"0a000000-"));
  // The text is saved exactly as to_json gives it, without a final newline.
  EXPECT_FALSE(text->ends_with("\n"));
  EXPECT_FALSE(std::filesystem::exists(dir / "personal-runtimes.json.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits; what remains must allow reading and writing by the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto reopened = PersonalRuntimeStore::load(path);
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->snapshot(), (*store)->snapshot());
  // `first` carries the changed model here, so this also shows that the second put under its id
  // replaced the earlier record on disk.
  EXPECT_EQ((*reopened)->get(first.id), first);
  EXPECT_FALSE((*reopened)->get(base::text::Uuid{}));
}

TEST(PersonalRuntimeStore, FailuresNameTheirCause) {
  test_support::TempDir dir;
  const auto path = dir / "personal-runtimes.json";
  // Valid JSON of the wrong shape: an array may stand for the file or for a connection, but not
  // for the `connections` map.
  ASSERT_TRUE(base::fs::replace_file(path, R"({"version": 1, "connections": []})"));
  auto broken = PersonalRuntimeStore::load(path);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), EdgeError::Kind::json);

  // A folder in the file's place exists but can't be read as a file, so it must not pass for a
  // missing file and open as an empty store.
  std::filesystem::create_directory(dir / "folder.json");
  auto unreadable = PersonalRuntimeStore::load(dir / "folder.json");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind(), EdgeError::Kind::io);

  // A store whose folder cannot be made cannot save, and says so as an input/output error.
  auto store = PersonalRuntimeStore::load(dir / "gone" / "personal-runtimes.json");
  ASSERT_TRUE(store);
  // Comes after the load, which needs the folder to be merely missing. A plain file of that name
  // then keeps put from creating the folder.
  ASSERT_TRUE(base::fs::replace_file(dir / "gone", "a file"));
  auto saved = (*store)->put(connection("0a000000-0000-4000-8000-000000000002", PersonalProvider::codex));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), EdgeError::Kind::io);
}

// Checks that overlapping saves neither mix their content nor lose a connection. Each put saves
// the whole store, so the last write must hold all 4 × 10 = 40 connections.
TEST(PersonalRuntimeStore, ConcurrentPutsLeaveEveryConnectionInAWholeFile) {
  test_support::TempDir dir;
  const auto path = dir / "personal-runtimes.json";
  auto store = PersonalRuntimeStore::load(path);
  ASSERT_TRUE(store);
  constexpr int kThreads = 4;
  constexpr int kPuts = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPuts; ++i) {
        ProviderConnection c = connection("0a000000-0000-4000-8000-000000000000", PersonalProvider::grok);
        // The last two bytes make each id unique: thread 2 at its put 7 ends in 0207. With equal
        // ids the puts would replace one another and the count would fall short.
        c.id.bytes[14] = static_cast<std::uint8_t>(t);
        c.id.bytes[15] = static_cast<std::uint8_t>(i);
        c.account_label = std::string(200, static_cast<char>('a' + t));  // long enough for writes to overlap
        EXPECT_TRUE((*store)->put(std::move(c)));
      }
    });
  }
  // All writers must have finished before the file is read, otherwise the count could be taken too
  // early.
  for (auto& th : threads) th.join();
  auto text = base::fs::read_file(path);
  ASSERT_TRUE(text);
  auto file = StoreFile::from_json(*text);
  ASSERT_TRUE(file) << file.error().to_string();
  EXPECT_EQ(file->connections.size(), static_cast<std::size_t>(kThreads * kPuts));
}

// Secrets in memory, with a record of every removal.
class MemorySecrets final : public secrets::SecretStore {
 public:
  std::expected<void, EdgeError> set(std::string_view key, std::string_view value) override {
    values[std::string(key)] = std::string(value);
    return {};
  }
  // A key that isn't held is a success with an empty optional, which callers must tell apart from
  // the error of a locked store.
  std::expected<std::optional<std::string>, EdgeError> get(std::string_view key) override {
    if (fail) return std::unexpected(EdgeError::secret("store locked"));
    auto it = values.find(std::string(key));
    if (it == values.end()) return std::optional<std::string>();
    return it->second;
  }
  std::expected<void, EdgeError> remove(std::string_view key) override {
    if (fail) return std::unexpected(EdgeError::secret("store locked"));
    // Recorded even when no value is held under the key, so a test can see the request itself. A
    // failing removal returns earlier and leaves no record.
    removed.emplace_back(key);
    values.erase(std::string(key));
    return {};
  }
  std::map<std::string, std::string> values;
  std::vector<std::string> removed;
  // Makes get and remove fail with an error of the secret kind; set doesn't look at it.
  bool fail = false;
};

struct StoreFixture {
  test_support::TempDir dir;
  std::shared_ptr<MemorySecrets> secrets = std::make_shared<MemorySecrets>();
  // Must stay below `dir` and `secrets`, which its initialiser uses: members are initialised in
  // declaration order. The `conf` folder doesn't exist yet, so the first save has to create it.
  // The result is dereferenced unchecked, so opening has to succeed.
  std::unique_ptr<PersonalRuntimeStore> store = std::move(*PersonalRuntimeStore::open(dir / "conf", secrets));
  std::filesystem::path file() const { return dir / "conf" / "personal-runtimes.json"; }
};

TEST(PersonalRuntimeStore, NewConnectionsByProvider) {
  StoreFixture f;
  struct Case {
    PersonalProvider provider;
    AuthKind auth;
  };
  const Case cases[] = {
      {PersonalProvider::codex, AuthKind::managed_oauth},
      {PersonalProvider::grok, AuthKind::managed_oauth},
      {PersonalProvider::kimi, AuthKind::device_code},
      {PersonalProvider::minimax, AuthKind::subscription_key},
  };
  for (const auto& c : cases) {
    auto made = f.store->find_or_create(c.provider, "u", "d");
    ASSERT_TRUE(made);
    EXPECT_EQ(made->auth_kind, c.auth);
    EXPECT_EQ(made->status, ConnectionStatus::not_installed);
    EXPECT_EQ(made->allowed_task_classes, (std::set{records::TaskClass::coding, records::TaskClass::interactive_agent}));
    // The high half of byte 6 holds the UUID version; 4 marks a random id.
    EXPECT_EQ(made->id.bytes[6] >> 4, 4);
    // The second call finds the first connection again.
    EXPECT_EQ(f.store->find_or_create(c.provider, "u", "d")->id, made->id);
  }
  // The folder was made by the first save.
  auto reopened = PersonalRuntimeStore::open(f.dir / "conf", f.secrets);
  ASSERT_TRUE(reopened);
  // One connection per provider: the repeated calls above added none.
  EXPECT_EQ((*reopened)->list("u", "d").size(), 4u);
  EXPECT_TRUE((*reopened)->list("u", "other").empty());
}

TEST(PersonalRuntimeStore, FindAndListOrder) {
  StoreFixture f;
  // Ids chosen against the provider order.
  ASSERT_TRUE(f.store->put(connection("00000000-0000-4000-8000-000000000001", PersonalProvider::minimax)));
  ASSERT_TRUE(f.store->put(connection("00000000-0000-4000-8000-000000000002", PersonalProvider::kimi)));
  ASSERT_TRUE(f.store->put(connection("00000000-0000-4000-8000-000000000004", PersonalProvider::codex)));
  ASSERT_TRUE(f.store->put(connection("00000000-0000-4000-8000-000000000003", PersonalProvider::grok)));
  ASSERT_TRUE(f.store->put(connection("00000000-0000-4000-8000-000000000005", PersonalProvider::codex)));
  // A UUID's text has 36 characters, so substr(34) keeps the last two digits. Codex comes first
  // with 04 and 05, then grok 03, kimi 02 and minimax 01: provider before id, the reverse of what
  // the ids alone would give.
  std::vector<std::string> order;
  for (const auto& c : f.store->list("user", "device")) order.push_back(c.id.to_string().substr(34));
  EXPECT_EQ(order, (std::vector<std::string>{"04", "05", "03", "02", "01"}));
  // Of the two codex connections find returns the one with the lower id.
  EXPECT_EQ(f.store->find(PersonalProvider::codex, "user", "device")->id.to_string().substr(34), "04");
  EXPECT_FALSE(f.store->find(PersonalProvider::codex, "User", "device"));
}

TEST(PersonalRuntimeStore, StatusAndVerification) {
  StoreFixture f;
  auto c = *f.store->find_or_create(PersonalProvider::grok, "u", "d");
  auto failed = f.store->set_status(c.id, ConnectionStatus::error, ProviderErrorCode::rate_limited);
  // Two layers are checked: the outer one says that the save worked, the inner one that the id was
  // known.
  ASSERT_TRUE(failed && *failed);
  EXPECT_EQ((*failed)->last_error_code, ProviderErrorCode::rate_limited);

  const auto t1 = *base::text::parse_rfc3339("2026-03-01T10:00:00Z");
  const auto t2 = *base::text::parse_rfc3339("2026-03-01T11:00:00Z");
  ConnectionVerification v{ConnectionStatus::connected, RuntimeVersion{1, 20, 3}, "me@example.com", "Pro", {"b", "a"}};
  auto first = f.store->record_verification(c.id, v, t1);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->connected_at, t1);
  EXPECT_EQ((*first)->last_verified_at, t1);
  EXPECT_EQ((*first)->runtime_version, "1.20.3");
  // The connected status clears the rate_limited error that set_status left above.
  EXPECT_EQ((*first)->last_error_code, std::nullopt);
  // The second verification lacks a version and a plan. Both must vanish from the connection,
  // since a verification replaces the earlier values and isn't merged with them. `connected_at`
  // stays at t1 and only `last_verified_at` moves on to t2.
  v.runtime_version.reset();
  v.plan_label.reset();
  auto second = f.store->record_verification(c.id, v, t2);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->connected_at, t1);
  EXPECT_EQ((*second)->last_verified_at, t2);
  EXPECT_EQ((*second)->runtime_version, std::nullopt);
  EXPECT_EQ((*second)->plan_label, std::nullopt);
  EXPECT_EQ(f.store->get(c.id), **second);

  // An unknown id changes nothing and writes nothing.
  std::filesystem::remove(f.file());
  auto unknown = f.store->set_status(base::text::Uuid::new_v4(), ConnectionStatus::connected, std::nullopt);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
  EXPECT_FALSE(std::filesystem::exists(f.file()));
}

TEST(PersonalRuntimeStore, SubscriptionKeysLiveOnlyInTheSecretStore) {
  StoreFixture f;
  auto c = *f.store->find_or_create(PersonalProvider::minimax, "u", "d");
  const std::string name = "personal_runtime/u/d/" + c.id.to_string() + "/subscription_key";
  EXPECT_EQ(subscription_key_name(c), name);
  // The fallback "x" stands for a failed read. Only a successful read that finds no key compares
  // equal to nullopt.
  EXPECT_EQ(read_subscription_key(*f.store, c).value_or("x"), std::nullopt);
  ASSERT_TRUE(write_subscription_key(*f.store, c, "sk-cp-very-secret"));
  EXPECT_EQ(f.secrets->values[name], "sk-cp-very-secret");
  // Here the fallback is nullopt, so that a failed read can't match the expected key.
  EXPECT_EQ(read_subscription_key(*f.store, c).value_or(std::nullopt), "sk-cp-very-secret");
  // Saves again now that the key exists; the file from find_or_create was written before it and
  // would prove nothing.
  ASSERT_TRUE(f.store->save());
  EXPECT_EQ(base::fs::read_file(f.file())->find("very-secret"), std::string::npos);

  auto unknown = f.store->remove(base::text::Uuid::new_v4());
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
  // An unknown id must not reach the secret store at all.
  EXPECT_TRUE(f.secrets->removed.empty());

  f.secrets->fail = true;
  auto locked = f.store->remove(c.id);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().kind(), EdgeError::Kind::secret);
  EXPECT_FALSE(f.store->get(c.id));  // removed in memory all the same
  // Has to be reset before the next removal, which would otherwise fail in the same way.
  f.secrets->fail = false;

  auto other = *f.store->find_or_create(PersonalProvider::kimi, "u", "d");
  auto removed = f.store->remove(other.id);
  ASSERT_TRUE(removed && *removed);
  EXPECT_EQ((*removed)->id, other.id);
  // This connection never had a key written, yet its deletion is requested under the derived name.
  EXPECT_EQ(f.secrets->removed.back(), subscription_key_name(other));
  EXPECT_EQ(base::fs::read_file(f.file())->find(other.id.to_string()), std::string::npos);
}

// The written name goes into the JSON, the display form into hints for people; the two must not be
// swapped.
TEST(ConnectionStatus, NamesAndDisplayForms) {
  EXPECT_EQ(name(ConnectionStatus::quota_exhausted), "quota_exhausted");
  EXPECT_EQ(display_name(ConnectionStatus::quota_exhausted), "QuotaExhausted");
  EXPECT_EQ(display_name(ConnectionStatus::not_installed), "NotInstalled");
}

}  // namespace
}  // namespace edge::personal_runtimes
