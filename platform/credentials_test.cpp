/*
 * Exercises the credential stores through their public read, write and remove calls. The size and
 * name rules run on the in-process store, a shared contract runs on each back end that backends()
 * lists, and the remaining tests cover the file store, the choice of a store and the scrubbing of
 * error texts. Tests that need a damaged or left-over file write it by hand before FileBackend
 * looks, so they also fix the file's form and its "<name>.velmor-edge" keys. Two tests change
 * process-wide environment variables and put them back before asserting, so no other thread may
 * use the environment meanwhile.
 */
#include "platform/credentials.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs/files.hpp"
#include "base/json/record.hpp"
#include "platform/fake_credentials.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace platform::credentials {
namespace {

TEST(Credentials, TargetNameIsTheNameAndTheService) {
  EXPECT_EQ(target_for("velmor/session"), "velmor/session.velmor-edge");
  // Joining does no checking: even the empty name gets a target.
  EXPECT_EQ(target_for(""), ".velmor-edge");
}

// The rules every back end shares, shown on the in-process store.
TEST(Credentials, SizeAndNameRules) {
  const std::string astral = "\xF0\x9F\x98\x80";  // one character, two UTF-16 units
  struct Case {
    const char* what;
    std::string name;
    std::string secret;
    // No value means that the write must succeed and the secret read back unchanged.
    std::optional<ErrorKind> error;
  };
  // The limit counts UTF-16 units: 1278 + 2 for the astral character is 1280 units or 2560 bytes
  // and fits, while 1279 + 2 is 1281 units or 2562 bytes and does not. The NUL name needs its
  // explicit length 3, or the string would end at "a". "\xC0\x80" is an overlong form of NUL,
  // which strict UTF-8 refuses.
  const Case cases[] = {
      {"1280 units fill the 2560 bytes", "a", std::string(1280, 'x'), std::nullopt},
      {"1281 units are too many", "a", std::string(1281, 'x'), ErrorKind::Failed},
      {"a character outside the BMP counts twice", "a", std::string(1278, 'x') + astral, std::nullopt},
      {"and tips the value over", "a", std::string(1279, 'x') + astral, ErrorKind::Failed},
      {"three bytes of UTF-8 are one unit", "a", [] {
         std::string s;
         // 1280 of these take 3840 bytes in UTF-8 but 2560 in UTF-16, so a limit on the string's
         // own size would wrongly refuse them.
         for (int i = 0; i < 1280; ++i) s += "\xE2\x82\xAC";
         return s;
       }(), std::nullopt},
      {"an empty secret", "a", "", std::nullopt},
      {"a secret that is not UTF-8", "a", "\xFF", ErrorKind::Failed},
      {"a name holding NUL", std::string("a\0b", 3), "s3cr3t", ErrorKind::BadEntry},
      {"a name that is not UTF-8", "\xC0\x80", "s3cr3t", ErrorKind::BadEntry},
      {"a name of 513 characters", std::string(513, 'n'), "s3cr3t", std::nullopt},
      {"a name of 514 characters", std::string(514, 'n'), "s3cr3t", ErrorKind::BadEntry},
  };
  for (const auto& c : cases) {
    // A new store for each case, since most share the name "a" and a refused write must be seen to
    // leave nothing behind.
    MemoryBackend store;
    auto written = store.write(c.name, c.secret);
    if (c.error) {
      ASSERT_FALSE(written) << c.what;
      EXPECT_EQ(written.error().kind, *c.error) << c.what;
      // An empty text is found at position 0 of any message, so an empty secret is swapped for a
      // control byte to keep the check meaningful.
      EXPECT_EQ(written.error().message.find(c.secret.empty() ? std::string("\x01") : c.secret), std::string::npos) << c.what;
      EXPECT_TRUE(store.entries().empty()) << c.what;
    } else {
      ASSERT_TRUE(written) << c.what << ": " << written.error().message;
      auto back = store.read(c.name);
      // Two layers: the call worked, and the entry exists. An empty secret has to pass both.
      ASSERT_TRUE(back && *back) << c.what;
      EXPECT_EQ(**back, c.secret) << c.what;
    }
  }
}

// What callers rely on of every back end. The Secret Service instance exists only when the test command runs
// the suite inside its own session bus with a fresh keyring (VELMOR_TEST_SECRET_SERVICE=1).
class BackendContract : public testing::TestWithParam<std::string> {
 protected:
  // gtest builds a new fixture for each test, so file entries of one test do not reach the next.
  test_support::TempDir tmp_;
  // The names must match those in backends(); any other name gets the in-process store. The file
  // sits in a subfolder that the fixture does not create, so the first write has to make it.
  std::unique_ptr<Backend> make() {
    if (GetParam() == "SecretService") return std::make_unique<SecretServiceBackend>();
    if (GetParam() == "File") return std::make_unique<FileBackend>(tmp_ / "velmor-edge" / "credentials.json");
    return std::make_unique<MemoryBackend>();
  }
};

TEST_P(BackendContract, StoresReplacesAndRemoves) {
  auto store = make();
  // The test's name carries the parameter as a suffix, so each back end works on an entry of its
  // own.
  const std::string name = "contract/" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name());
  auto missing = store->read(name);
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_FALSE(missing->has_value());
  EXPECT_TRUE(store->remove(name));
  ASSERT_TRUE(store->write(name, "v1"));
  ASSERT_TRUE(store->write(name, "v2 \xE2\x82\xAC"));
  // value() throws if the read failed, and an absent entry compares unequal to the text, so this
  // one line covers both failures.
  EXPECT_EQ(store->read(name).value(), "v2 \xE2\x82\xAC");
  ASSERT_TRUE(store->write(name, ""));
  auto empty = store->read(name);
  ASSERT_TRUE(empty && empty->has_value()) << "an empty secret is a value, not an absent one";
  EXPECT_EQ(**empty, "");
  ASSERT_TRUE(store->write(name, std::string(1280, 'x')));
  EXPECT_EQ(store->read(name).value(), std::string(1280, 'x'));
  ASSERT_TRUE(store->remove(name));
  EXPECT_FALSE(store->read(name).value().has_value());
}

TEST_P(BackendContract, EntriesAreKeptApart) {
  auto store = make();
  ASSERT_TRUE(store->write("apart/a", "A"));
  // This name equals the target of "apart/a"; its own target is "apart/a.velmor-edge.velmor-edge".
  // A store that mixed up names and targets would let one entry overwrite the other.
  ASSERT_TRUE(store->write("apart/a.velmor-edge", "B"));
  ASSERT_TRUE(store->write("apart/b", "C"));
  EXPECT_EQ(store->read("apart/a").value(), "A");
  EXPECT_EQ(store->read("apart/a.velmor-edge").value(), "B");
  ASSERT_TRUE(store->remove("apart/a"));
  EXPECT_FALSE(store->read("apart/a").value().has_value());
  EXPECT_EQ(store->read("apart/b").value(), "C");
  // Clears what is left, since a keyring outlives the test.
  EXPECT_TRUE(store->remove("apart/a.velmor-edge"));
  EXPECT_TRUE(store->remove("apart/b"));
}

// gtest asks for this list while it sets up the tests, so the variable must be in the environment
// before the program starts. Only the exact value "1" counts.
std::vector<std::string> backends() {
  std::vector<std::string> out{"Memory", "File"};
  if (const char* v = std::getenv("VELMOR_TEST_SECRET_SERVICE"); v != nullptr && std::string(v) == "1")
    out.push_back("SecretService");
  return out;
}

// The parameter becomes part of the test's name, so back end names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(All, BackendContract, testing::ValuesIn(backends()),
                         [](const auto& info) { return info.param; });

TEST(Credentials, ProbeWithoutSessionBusNeverLaunchesOne) {
  const char* saved_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* saved_runtime = std::getenv("XDG_RUNTIME_DIR");
  // Copied because the pointer from getenv may not survive the changes below.
  std::string bus = saved_bus ? saved_bus : "";
  std::string runtime = saved_runtime ? saved_runtime : "";
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // Both ways to a bus are closed: no address, and a runtime folder without a "bus" socket.
  setenv("XDG_RUNTIME_DIR", "/nonexistent-velmor-runtime", 1);
  auto probed = SecretServiceBackend::probe();
  // No else branch here: if the address was unset before, it still is.
  if (saved_bus) setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  if (saved_runtime) setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  else unsetenv("XDG_RUNTIME_DIR");
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error().message, "no session bus");
}

TEST(Credentials, FileFallbackIsOwnerOnlyAndChosenWithoutSessionBus) {
  test_support::TempDir tmp;
  const char* saved_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string bus = saved_bus ? saved_bus : "";
  // The address points to a socket that does not exist. Merely unsetting it could let a real bus
  // under XDG_RUNTIME_DIR answer.
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (tmp / "no-bus").string()).c_str(), 1);
  auto backend = open_default(tmp / "velmor-edge");
  if (saved_bus) setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  else unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_EQ(backend->kind(), "file");
  ASSERT_TRUE(backend->write("velmor/session", "s3cr3t"));
  auto path = tmp / "velmor-edge" / "credentials.json";
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Another store object on the same folder (another process) sees the entry.
  EXPECT_EQ(FileBackend(path).read("velmor/session").value(), "s3cr3t");
  ASSERT_TRUE(backend->remove("velmor/session"));
  EXPECT_FALSE(FileBackend(path).read("velmor/session").value().has_value());
}

TEST(Credentials, DamagedFallbackFileIsAnErrorNotAnEmptyStore) {
  test_support::TempDir tmp;
  auto path = tmp / "credentials.json";
  { std::FILE* f = std::fopen(path.c_str(), "w"); std::fputs("{\"x.velmor-edge\": 1}", f); std::fclose(f); }
  FileBackend backend(path);
  auto read = backend.read("x");
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().message.find("expected struct StoredCredential"), std::string::npos) << read.error().message;
  // A write must fail too, since going ahead would replace entries that could not be read.
  EXPECT_FALSE(backend.write("y", "v"));
}

// Errors of files that hold secrets name the kind of value and its place, never the value.
TEST(Credentials, ReadingErrorsLeaveTheFoundValueOut) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // Each value under "a" is of the wrong kind for a list. The text "x, expected y" imitates the
  // message's own separator, so cutting at its first occurrence would leave part of the value. The
  // last case is a syntax error without a found value and stays as it is.
  const Case cases[] = {
      {R"({"a": "hunter2-secret"})", "invalid type: string, expected a sequence"},
      {R"({"a": 12345})", "invalid type: integer, expected a sequence"},
      {R"({"a": 1.5})", "invalid type: floating point, expected a sequence"},
      {R"({"a": true})", "invalid type: boolean, expected a sequence"},
      {R"({"a": null})", "invalid type: null, expected a sequence"},
      {R"({"a": {}})", "invalid type: map, expected a sequence"},
      {R"({"a": "x, expected y"})", "invalid type: string, expected a sequence"},
      {R"({"a" 1})", "expected `:`"},
  };
  for (const auto& c : cases) {
    auto read = base::json::read<std::map<std::string, std::vector<int>>>(c.text);
    ASSERT_FALSE(read) << c.text;
    // Copied before the move below, to compare positions afterwards.
    const auto found = read.error();
    const auto scrubbed = without_found_value(std::move(read.error()));
    EXPECT_EQ(scrubbed.message, c.expected) << c.text;
    EXPECT_TRUE(found.has_position()) << c.text;
    EXPECT_EQ(scrubbed.line, found.line);
    EXPECT_EQ(scrubbed.column, found.column);
  }
  auto variant = base::json::make_error("unknown variant `sk-live-secret`, expected `a` or `b`");
  EXPECT_EQ(without_found_value(variant).message, "unknown variant, expected `a` or `b`");
  // The backquote inside the value must not be taken for its end.
  auto value = base::json::invalid_value(base::json::describe_string("ab`c"), "a formatted UUID string");
  EXPECT_EQ(without_found_value(value).message, "invalid value: string, expected a formatted UUID string");
}

TEST(Credentials, TheFileStoreNeverShowsAStoredValueInItsErrors) {
  // In place before the read, so that it catches what the read logs.
  test_support::LogCapture log;
  test_support::TempDir tmp;
  auto path = tmp / "credentials.json";
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(R"({"x.velmor-edge": "ghp_the-token-itself"})", f);
    std::fclose(f);
  }
  auto read = FileBackend(path).read("x");
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().message.starts_with(path.string() +
                                               ": invalid type: string, expected struct StoredCredential at line 1"))
      << read.error().message;
  // Searching for the beginning alone also catches a shortened value.
  EXPECT_EQ(read.error().message.find("ghp_"), std::string::npos);
  // Logged with the file as a field, never the value.
  EXPECT_NE(log.text().find(" path=" + path.string()), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find("ghp_"), std::string::npos) << log.text();
}

TEST(Credentials, TheFileStoreRemovesTemporariesOfDeadWriters) {
  test_support::TempDir tmp;
  auto path = tmp / "credentials.json";
  // Named by the shared helper, so that the store can recognise it as a temporary of its own.
  const auto stale = base::fs::temp_path_unique(path, "tmp-");
  { std::FILE* f = std::fopen(stale.c_str(), "w"); std::fputs("{\"left\":\"behind\"}", f); std::fclose(f); }
  FileBackend backend(path);
  ASSERT_TRUE(backend.write("y", "v"));
  // Gone once the write has finished.
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_EQ(backend.read("y").value(), "v");
}

}  // namespace
}  // namespace platform::credentials
