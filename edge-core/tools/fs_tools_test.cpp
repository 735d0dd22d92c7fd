/*
 * Runs the list, read and write tools against a real temporary tree and checks the returned JSON
 * or error text, the files left on disk, the audit records and, in places, the activity feed. Two
 * table tests come first and need no tree: one for encoding a workspace path into a folder name,
 * one for telling text from binary. The other tests share a fixture whose context carries the
 * grants, the cancel state and the audit log, and a test changes the grants by replacing the whole
 * set. Order matters inside a test: files and grants are set up before the audit log is broken,
 * the run is cancelled or a size limit is imposed.
 */
#include "edge-core/tools/fs_tools.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/json/writer.hpp"
#include "tests/support/files.hpp"
#include "tests/support/swap_loop.hpp"
#include "tests/support/tool_context.hpp"

namespace edge::tools::fs_tools {
namespace {

using namespace std::string_view_literals;

TEST(RuntimeSessionFolder, EncodesTheWorkspaceAsOneName) {
  // Slashes, spaces and non-ASCII bytes become %XX, so that the whole path is a single folder
  // name. A literal percent sign is encoded too: /w/%41 gives %2Fw%2F%2541, which stays distinct
  // from the encoding of /w/A. A workspace that is not valid UTF-8 has no folder name at all.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/home/ana/Velmor/c1", "/rt/grok/home/sessions/%2Fhome%2Fana%2FVelmor%2Fc1"},
      {"/w/a b~x_y-z.1", "/rt/grok/home/sessions/%2Fw%2Fa%20b~x_y-z.1"},
      {"/w/\xC3\xA9t\xC3\xA9", "/rt/grok/home/sessions/%2Fw%2F%C3%A9t%C3%A9"},
      {"/w/%41", "/rt/grok/home/sessions/%2Fw%2F%2541"},
      {"/w/\xFF", std::nullopt},
  };
  for (const auto& [workspace, want] : cases) {
    const auto got = runtime_session_folder("/rt/grok/home", "sessions", workspace);
    EXPECT_EQ(got ? std::optional(got->string()) : std::nullopt, want) << workspace;
  }
}

TEST(DecodeText, Table) {
  constexpr std::string_view binary = "binary file: only UTF-8 text files can be read";
  struct Case {
    std::string_view bytes;
    bool truncated;
    std::optional<std::string_view> text;  // none: refused as binary
  };
  // The sv suffix keeps the NUL bytes: a plain literal would end at the first one and merely
  // repeat the empty case. Control characters, NUL included, count as text, since only the
  // validity of the UTF-8 decides. In x\xc3(\xc3 the final byte could pass as a cut character, but
  // the broken sequence before it already makes the input binary.
  const Case cases[] = {
      {"plain text\n", false, "plain text\n"},
      {"", false, ""},
      {"caf\xc3\xa9", false, "caf\xc3\xa9"},
      {"caf\xc3\xa9", true, "caf\xc3\xa9"},
      // A character cut by the read limit: text when the file went on, binary when these were all its bytes.
      {"caf\xc3", true, "caf"},
      {"caf\xc3", false, std::nullopt},
      {"snow\xe2\x98", true, "snow"},
      {"\xf0\x9f\x98", true, ""},
      // Invalid bytes anywhere but a cut final character are binary, truncated or not.
      {"ab\xffyz", true, std::nullopt},
      {"ab\xffyz", false, std::nullopt},
      {"\xc3\xa9\xc3", false, std::nullopt},
      {"x\xc3(\xc3", true, std::nullopt},
      {"\x00\x01\x02"sv, false, "\x00\x01\x02"sv},
      {"\xed\xa0\x80", false, std::nullopt},  // an encoded surrogate
      {"abc\xc0", true, std::nullopt},        // a byte that never starts a character
  };
  for (const auto& c : cases) {
    auto result = decode_text(c.bytes, c.truncated);
    if (c.text) {
      // ASSERT stops the test here, because the next line dereferences the result, which is
      // undefined when it holds an error.
      ASSERT_TRUE(result.has_value()) << c.bytes;
      EXPECT_EQ(*result, *c.text);
    } else {
      ASSERT_FALSE(result.has_value()) << c.bytes;
      EXPECT_EQ(result.error(), binary);
    }
  }
}

}  // namespace
}  // namespace edge::tools::fs_tools

namespace edge::tools::fs_tools {
namespace {

namespace fs = std::filesystem;
using base::json::Object;
using base::json::Value;

// Expected strings in these tests list object keys in alphabetical order, as in
// {"bytes":3,"overwrite":true}, whatever order the arguments were written in.
std::string compact(const Value& v) { return base::json::to_string(v); }

// A run's context over a temporary tree:
//   granted/   read and write
//   reading/   read only
//   outside/   not granted
//   home/      the profile folder (its .ssh, .aws are denylisted)
class FsTools : public ::testing::Test {
 protected:
  // The folders must exist before the grants are validated and before a test writes into them.
  // Only granted and reading are granted here, so a test that works in home has to call grant
  // itself.
  FsTools() {
    for (auto d : {"granted", "reading", "outside", "home/.ssh", "home/.aws", "home/Notes"}) {
      fs::create_directories(f.dir / d);
    }
    // Links in the temporary path are resolved once, because expected texts built with at() are
    // compared with resolved paths, such as the target of a link named in a denial.
    root = fs::canonical(f.dir.path());
    grant({{root / "granted", true, true}, {root / "reading", true, false}}, false);
  }

  // Replaces every earlier grant instead of adding to them: after a call that names only granted,
  // reading is no longer readable. The overwrite consent belongs to the set as a whole, not to one
  // folder.
  void grant(std::vector<records::FolderGrant> folders, bool allow_overwrite) {
    records::GrantSet set;
    set.folders = std::move(folders);
    set.allow_overwrite = allow_overwrite;
    f.context.grants = f.validated(set);
  }
  // The argument must be relative, since joining an absolute path would drop the root. Nothing
  // checks that the path exists, so refusals can use it for missing files.
  std::string at(std::string_view rel) const { return (root / rel).string(); }
  // Each helper builds a new tool for every call, so whatever carries over from one call to the
  // next lives in the fixture's context and on disk.
  ToolResult list(Value args) { return f.call(FsListTool{}, std::move(args)); }
  ToolResult read(Value args) { return f.call(FsReadTool{}, std::move(args)); }
  ToolResult write(Value args) { return f.call(FsWriteTool{}, std::move(args)); }
  // Flattens the newest audit record into "action target outcome detail", so that one comparison
  // covers all four. An empty log gives "(none)", which fails a comparison readably where back()
  // on an empty vector would be undefined.
  std::string last_record() {
    const auto records = f.records();
    if (records.empty()) return "(none)";
    const auto& e = records.back().event;
    return e.action + " " + e.target + " " + e.outcome + " " + compact(e.detail);
  }

  // Holds the temporary folder, the run's context and the audit log. GoogleTest builds a new
  // fixture for each test, so grants, records and a cancelled run do not leak into the next one.
  test_support::ToolContextFixture f;
  fs::path root;
};

// The schemas are compared as whole JSON text, so a reworded description, a changed type or a
// different required list fails here as well as a missing parameter.
TEST_F(FsTools, Definitions) {
  EXPECT_EQ(compact(FsListTool{}.definition().parameters),
            R"({"properties":{"max_depth":{"description":"Recursion depth, default 2","type":"integer"},)"
            R"("path":{"description":"Absolute folder path","type":"string"}},"required":["path"],"type":"object"})");
  EXPECT_EQ(compact(FsReadTool{}.definition().parameters),
            R"({"properties":{"path":{"description":"Absolute file path","type":"string"}},"required":["path"],)"
            R"("type":"object"})");
  const auto w = FsWriteTool{}.definition();
  EXPECT_EQ(w.name, "fs_write");
  EXPECT_EQ(w.native, std::nullopt);
  EXPECT_EQ(compact(w.parameters),
            R"({"properties":{"content":{"description":"Full file content","type":"string"},)"
            R"("overwrite":{"description":"Replace existing file, default false","type":"boolean"},)"
            R"("path":{"description":"Absolute file path","type":"string"}},"required":["path","content"],)"
            R"("type":"object"})");
}

TEST_F(FsTools, ListShowsEntriesSortedWithoutFollowingLinks) {
  test_support::write_text(root / "granted/b.txt", "hello");
  fs::create_directories(root / "granted/a/inner");
  test_support::write_text(root / "granted/a/inner/deep.txt", "x");
  test_support::write_text(root / "outside/secret.txt", "s");
  fs::create_directory_symlink(root / "reading", root / "granted/to_reading");  // into another grant: listed
  fs::create_directory_symlink(root / "outside", root / "granted/to_outside");  // out of every grant: left out
  test_support::write_text(root / "reading/r.txt", "r");

  // No max_depth is given, so the default of 2 applies: a/inner at depth 2 is listed, while
  // deep.txt at depth 3 is not.
  auto r = list(Object{{"path", at("granted")}});
  ASSERT_TRUE(r) << r.error();
  const std::string g = at("granted");
  // Sizes are taken from the disk because the size of a folder, unlike that of b.txt, depends on
  // the file system.
  const auto entry = [&](std::string_view kind, std::string_view rel) {
    struct stat st {};
    ::lstat((root / "granted" / rel).c_str(), &st);  // the size the folder's entry records
    return fmt::format(R"({{"kind":"{}","name":"{}","path":"{}/{}","size":{}}})", kind,
                       fs::path(rel).filename().string(), g, rel, st.st_size);
  };
  // The link into reading appears as a file under its own path and with its own size, and r.txt
  // behind it is missing, which shows that the walk did not enter it. The link to outside is
  // neither listed nor counted, hence the 4 in the audit record.
  EXPECT_EQ(compact(*r), R"({"entries":[)" + entry("dir", "a") + "," + entry("dir", "a/inner") + "," +
                             entry("file", "b.txt") + "," + entry("file", "to_reading") + R"(],"truncated":false})");
  EXPECT_EQ(last_record(), "fs_list " + g + " allowed {\"entries\":4}");
}

TEST_F(FsTools, ListDepth) {
  fs::path chain = root / "granted";
  // The loop extends chain as it goes, so each folder sits inside the previous one. With a single
  // folder per level, the number of entries equals the depth that was really walked.
  for (int i = 1; i <= 10; ++i) fs::create_directory(chain /= "d" + std::to_string(i));
  struct Case {
    Value depth;
    std::size_t entries;
  };
  // Whole numbers from 0 up are clamped to the range 1 to 8: 0 gives 1 and 1000 gives 8. A
  // negative number is not clamped but falls back to the default of 2, as do a fraction, a string
  // and a boolean.
  const Case cases[] = {
      {Value(), 2}, {Value(0), 1}, {Value(1), 1}, {Value(3), 3}, {Value(8), 8}, {Value(9), 8}, {Value(1000), 8},
      {Value(-1), 2}, {Value(2.5), 2}, {Value("3"), 2}, {Value(true), 2},
  };
  for (const auto& c : cases) {
    Object args{{"path", at("granted")}};
    // A null depth in the table means that the key is left out of the call, not that null is
    // passed.
    if (!c.depth.is_null()) args.insert_or_assign("max_depth", c.depth);
    auto r = list(std::move(args));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->find("entries")->as_array().size(), c.entries) << compact(c.depth);
  }
}

TEST_F(FsTools, ListStopsAtFiveHundredEntries) {
  // The pair sits on either side of the cap: 500 entries are complete and must not be flagged,
  // while 501 return the same number with truncated set.
  for (std::size_t count : {500u, 501u}) {
    SCOPED_TRACE(count);
    // Files of the previous round would otherwise add to the count of this one.
    fs::remove_all(root / "granted");
    fs::create_directories(root / "granted/sub");
    // Spread over two levels, so that the cap also ends the walk of the enclosing folder.
    for (std::size_t i = 0; i + 1 < count; ++i) {
      test_support::write_text(root / (i % 2 ? "granted/sub" : "granted") / ("f" + std::to_string(i)), "");
    }
    auto r = list(Object{{"path", at("granted")}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->find("entries")->as_array().size(), 500u);
    EXPECT_EQ(r->find("truncated")->as_bool(), count > 500);
    EXPECT_EQ(last_record(), "fs_list " + at("granted") + " allowed {\"entries\":500}");
  }
}

TEST_F(FsTools, ListLeavesOutDenylistedPlaces) {
  grant({{root / "home", true, false}}, false);
  test_support::write_text(root / "home/.ssh/id_rsa", "k");
  test_support::write_text(root / "home/Notes/plan.txt", "p");
  // Depth 3 would reach home/.ssh/id_rsa at depth 2, so its absence comes from the denylist and
  // not from the depth limit. The denylisted folders themselves are hidden too, although home is
  // granted.
  auto r = list(Object{{"path", at("home")}, {"max_depth", 3}});
  ASSERT_TRUE(r) << r.error();
  std::vector<std::string> names;
  for (const auto& e : r->find("entries")->as_array()) names.push_back(e.find("name")->as_string());
  EXPECT_EQ(names, (std::vector<std::string>{"Notes", "plan.txt"}));
}

TEST_F(FsTools, ListOfAFileOrMissingFolderIsEmpty) {
  test_support::write_text(root / "granted/f.txt", "x");
  // Neither case is an error: the caller gets an empty list, and the call is still audited as
  // allowed with zero entries.
  for (auto rel : {"granted/f.txt", "granted/missing"}) {
    auto r = list(Object{{"path", at(rel)}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(compact(*r), R"({"entries":[],"truncated":false})");
    EXPECT_EQ(last_record(), "fs_list " + at(rel) + " allowed {\"entries\":0}");
  }
}

TEST_F(FsTools, ReadLimits) {
  const std::string e_acute = "\xc3\xa9";
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t content_bytes;
    // Counts the bytes taken from the file, which can exceed the content returned when a cut
    // character was dropped at the end.
    std::size_t audited_bytes;
    bool truncated;
  };
  // The limit is 262,144 bytes. In the third case the file holds 300,000 bytes and the limit falls
  // after the first byte of the accented letter, so 262,143 bytes come back while 262,144 are
  // recorded.
  const Case cases[] = {
      {"exactly the limit", std::string(262'144, 'a'), 262'144, 262'144, false},
      {"one byte more", std::string(262'145, 'a'), 262'144, 262'144, true},
      // The cut falls inside a two-byte character, which is dropped from the content but counted as read.
      {"cut inside a character", std::string(262'143, 'a') + e_acute + std::string(37'855, 'b'), 262'143, 262'144,
       true},
      {"empty", "", 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::write_text(root / "reading/big.txt", c.bytes);
    auto r = read(Object{{"path", at("reading/big.txt")}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->find("content")->as_string(), c.bytes.substr(0, c.content_bytes));
    EXPECT_EQ(r->find("truncated")->as_bool(), c.truncated);
    EXPECT_EQ(last_record(), "fs_read " + at("reading/big.txt") + " allowed {\"bytes\":" +
                                 std::to_string(c.audited_bytes) + ",\"truncated\":" + (c.truncated ? "true" : "false") +
                                 "}");
  }
}

TEST_F(FsTools, ReadRefusals) {
  // The literal is split because c and d are hex digits: written together, \xffcd would be read as
  // one escape that does not fit a char.
  test_support::write_text(root / "granted/bin.dat", "ab\xff" "cd");
  // The whole file is far below the read limit, so its unfinished last character cannot be blamed
  // on a cut and makes the file binary.
  test_support::write_text(root / "granted/cut.txt", "caf\xc3");
  test_support::write_text(root / "outside/secret.txt", "s");
  ASSERT_EQ(::mkfifo((root / "granted/pipe").c_str(), 0600), 0);
  // The link lies in a granted folder but its target does not. The policy judges the target, which
  // the error names, while the audit record keeps the path that was asked for.
  fs::create_symlink(root / "outside/secret.txt", root / "granted/link.txt");
  const std::string binary = "binary file: only UTF-8 text files can be read";
  struct Case {
    Value args;
    std::string error;
    std::string record;  // the last audit record afterwards; empty: none written by this call
  };
  // Policy denials and binary content are audited; bad arguments, a missing file and objects that
  // are not regular files are not. home is not granted here either, yet the refusal names the
  // denylist rule, so that rule takes precedence over the missing grant.
  const Case cases[] = {
      {Object{{"path", at("granted/bin.dat")}}, binary,
       "fs_read " + at("granted/bin.dat") + " error {\"reason\":\"binary\"}"},
      {Object{{"path", at("granted/cut.txt")}}, binary,
       "fs_read " + at("granted/cut.txt") + " error {\"reason\":\"binary\"}"},
      // A FIFO answers at once rather than waiting for a writer that never comes.
      {Object{{"path", at("granted/pipe")}}, "only regular files can be read", ""},
      {Object{{"path", at("granted")}}, "only regular files can be read", ""},
      {Object{{"path", at("granted/missing.txt")}}, "read failed: No such file or directory", ""},
      {Object{{"path", at("granted/link.txt")}}, "denied (no_grant:read): " + at("outside/secret.txt"),
       "fs_read " + at("granted/link.txt") + " denied {\"rule\":\"no_grant:read\"}"},
      {Object{{"path", at("home/.ssh/id")}}, "denied (denylist:" + at("home/.ssh") + "): " + at("home/.ssh/id"),
       "fs_read " + at("home/.ssh/id") + " denied {\"rule\":\"denylist:" + at("home/.ssh") + "\"}"},
      {Object{{"path", ""}}, "missing required parameter: path", ""},
      {Object{{"path", 3}}, "missing required parameter: path", ""},
      {Value("just text"), "missing required parameter: path", ""},
  };
  for (const auto& c : cases) {
    // Comparing the count before and after shows that this call added nothing, which last_record
    // alone could not tell, as it would return the record of an earlier case.
    const auto before = f.records().size();
    auto r = read(c.args);
    ASSERT_FALSE(r) << compact(c.args);
    EXPECT_EQ(r.error(), c.error) << compact(c.args);
    if (c.record.empty()) {
      EXPECT_EQ(f.records().size(), before) << compact(c.args);
    } else {
      EXPECT_EQ(last_record(), c.record);
    }
  }
  EXPECT_TRUE(f.context.activity->recent(10).empty());  // the read tools' refusals are not in the feed
  EXPECT_TRUE(f.chain_verifies());
}

TEST_F(FsTools, WriteCreatesAndReplaces) {
  // Exactly the largest content accepted; one byte more is refused in WriteRefusals. The two
  // missing folders on the way are made by the same call.
  const std::string big(1'048'576, 'x');
  auto r = write(Object{{"path", at("granted/new1/new2/big.txt")}, {"content", big}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(compact(*r), R"({"bytes":1048576,"path":")" + at("granted/new1/new2/big.txt") + R"("})");
  EXPECT_EQ(test_support::read_text(root / "granted/new1/new2/big.txt"), big);
  EXPECT_EQ(last_record(), "fs_write " + at("granted/new1/new2/big.txt") + " allowed {\"bytes\":1048576,\"overwrite\":false}");

  // Empty content is a valid value and creates an empty file, unlike a missing or null content,
  // which is refused.
  r = write(Object{{"path", at("granted/empty.txt")}, {"content", ""}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(fs::exists(root / "granted/empty.txt"));
  EXPECT_EQ(fs::file_size(root / "granted/empty.txt"), 0u);

  // Replacing needs both the call's overwrite (the JSON value true only) and the grants' consent.
  test_support::write_text(root / "granted/plan.txt", "old");
  ::chmod((root / "granted/plan.txt").c_str(), 0640);
  const std::string exists = "file exists: " + at("granted/plan.txt") + "; pass overwrite=true to replace it";
  // A null here leaves the key out. The string "true" and the number 1 are not taken for consent,
  // so each of the four gets the same answer as no overwrite at all.
  for (Value overwrite : {Value(), Value("true"), Value(1), Value(false)}) {
    Object args{{"path", at("granted/plan.txt")}, {"content", "new"}};
    if (!overwrite.is_null()) args.insert_or_assign("overwrite", overwrite);
    r = write(std::move(args));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), exists) << compact(overwrite);
  }
  // The call now asks for the overwrite but the grants do not allow it, so the refusal changes
  // from a plain "file exists" to a policy denial, which is audited and shown in the activity
  // feed.
  r = write(Object{{"path", at("granted/plan.txt")}, {"content", "new"}, {"overwrite", true}});
  ASSERT_FALSE(r);
  const std::string reason = "overwrite of " + at("granted/plan.txt") +
                             " is not allowed: enable \"Allow overwriting files\" on the folder grant";
  EXPECT_EQ(r.error(), "denied by policy (overwrite_not_granted): " + reason);
  EXPECT_EQ(last_record(), "fs_write " + at("granted/plan.txt") + " denied {\"reason\":" +
                               compact(Value(reason)) + ",\"rule\":\"overwrite_not_granted\"}");
  EXPECT_EQ(f.context.activity->recent(1).at(0).kind, activity::ActivityKind::policy_denied("overwrite_not_granted"));
  EXPECT_EQ(test_support::read_text(root / "granted/plan.txt"), "old");

  // The same call succeeds once the set allows overwriting, which pins the earlier refusal on the
  // consent alone.
  grant({{root / "granted", true, true}}, true);
  r = write(Object{{"path", at("granted/plan.txt")}, {"content", "new"}, {"overwrite", true}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(test_support::read_text(root / "granted/plan.txt"), "new");
  // A replacement by rename puts a new file in place of the old one, so the old mode survives only
  // if it is copied; write_file passes it on through the replace options.
  EXPECT_EQ(test_support::file_mode(root / "granted/plan.txt") & 0777, 0640u);
  // A replacement is recorded as "overwritten", a newly created file as "allowed".
  EXPECT_EQ(last_record(), "fs_write " + at("granted/plan.txt") + " overwritten {\"bytes\":3,\"overwrite\":true}");
  EXPECT_TRUE(f.chain_verifies());

  // The iterator also returns hidden names, so a temporary file left behind would show up. Its
  // order is unspecified, hence the sort.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root / "granted")) names.push_back(e.path().filename().string());
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"empty.txt", "new1", "plan.txt"}));  // no temporary file left
}

TEST_F(FsTools, WriteRefusals) {
  fs::create_directories(root / "granted/folder");
  test_support::write_text(root / "reading/r.txt", "r");
  struct Case {
    Value args;
    std::string error;
  };
  // The order of the checks shows in the errors. Overwriting the folder reports its kind although
  // these grants do not allow overwriting, and the existing reading/r.txt reports the missing
  // write grant and not that the file exists.
  const Case cases[] = {
      {Object{{"path", at("granted/x.txt")}, {"content", std::string(1'048'577, 'x')}},
       "content too large: 1048577 bytes (maximum 1048576)"},
      {Object{{"path", at("granted/x.txt")}}, "missing required parameter: content"},
      {Object{{"path", at("granted/x.txt")}, {"content", Value(nullptr)}}, "missing required parameter: content"},
      {Object{{"content", "c"}}, "missing required parameter: path"},
      {Object{{"path", at("granted/folder")}, {"content", "c"}, {"overwrite", true}},
       "only regular files can be overwritten"},
      {Object{{"path", at("reading/r.txt")}, {"content", "c"}},
       "denied by policy (no_grant:write): denied (no_grant:write): " + at("reading/r.txt")},
      {Object{{"path", at("home/.aws/credentials")}, {"content", "c"}},
       "denied by policy (denylist:" + at("home/.aws") + "): denied (denylist:" + at("home/.aws") +
           "): " + at("home/.aws/credentials")},
  };
  for (const auto& c : cases) {
    auto r = write(c.args);
    ASSERT_FALSE(r) << compact(c.args);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(test_support::read_text(root / "reading/r.txt"), "r");
  EXPECT_FALSE(fs::exists(root / "granted/x.txt"));
  // The other five cases end before a record is written, so the log holds just the denials for
  // reading and home/.aws.
  EXPECT_EQ(f.records().size(), 2u);  // the two refusals by the policy
  EXPECT_EQ(f.records().at(0).event.target, at("reading/r.txt"));

  // Cancelling comes last because the context stays cancelled for the later calls. The three calls
  // below are otherwise permitted, so the cancelled run is the only reason left for them to fail.
  f.context.cancel.cancel();
  auto r = write(Object{{"path", at("granted/x.txt")}, {"content", "c"}});
  EXPECT_EQ(r.error(), "run cancelled");
  EXPECT_EQ(list(Object{{"path", at("granted")}}).error(), "run cancelled");
  EXPECT_EQ(read(Object{{"path", at("reading/r.txt")}}).error(), "run cancelled");
}

// A file size limit makes the write fail part-way, as a full disk would.
class FileSizeLimit {
 public:
  // By default SIGXFSZ ends the process, so it is ignored before the limit drops; a write past the
  // limit then fails with EFBIG instead.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    saved_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. An unprivileged process cannot raise a lowered hard limit
    // again, and the destructor could not restore it.
    rlimit limit{bytes, saved_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // The limit goes back up before the signal handler returns, so the default action is never in
  // force together with the small limit.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, saved_handler_);
  }

 private:
  rlimit saved_{};
  sighandler_t saved_handler_;
};

TEST_F(FsTools, AFailedWriteLeavesTheOldContent) {
  grant({{root / "granted", true, true}}, true);
  const std::string old(10'000, 'o');
  test_support::write_text(root / "granted/plan.txt", old);
  // Declared outside the block so that the results can be checked after the limit is lifted. The
  // limit holds for the whole process and would also hit any other file written meanwhile.
  ToolResult replaced, created;
  {
    // 64 KiB lies between the sizes used: the old 10,000 bytes are already on disk, and each write
    // of 1,000,000 bytes stops part-way.
    FileSizeLimit limit(64 * 1024);
    replaced = write(Object{{"path", at("granted/plan.txt")}, {"content", std::string(1'000'000, 'n')}, {"overwrite", true}});
    created = write(Object{{"path", at("granted/new.txt")}, {"content", std::string(1'000'000, 'n')}});
  }
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error(), "write failed: File too large");
  // write_file fills a temporary file and renames it over the old one only when complete, so a
  // failure leaves the old content untouched. For a new file, create_new unlinks what it had
  // written.
  EXPECT_EQ(test_support::read_text(root / "granted/plan.txt"), old);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "write failed: File too large");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root / "granted")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"plan.txt"});  // neither a temporary nor a half-written file
  EXPECT_TRUE(f.records().empty());
}

TEST_F(FsTools, AnUnwritableAuditLogWithholdsTheResult) {
  grant({{root / "granted", true, true}}, true);
  test_support::write_text(root / "granted/a.txt", "a");
  // Comes after the set-up, so that the five calls below are the first to meet the broken log.
  f.break_audit();
  // Covers allowed and denied calls alike: even a denial is replaced by the audit failure, so the
  // caller does not learn which rule applied.
  const ToolResult results[] = {
      list(Object{{"path", at("granted")}}),
      read(Object{{"path", at("granted/a.txt")}}),
      read(Object{{"path", at("outside/x")}}),
      write(Object{{"path", at("granted/b.txt")}, {"content", "b"}}),
      write(Object{{"path", at("outside/b.txt")}, {"content", "b"}}),
  };
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("audit failed: io error at ")) << r.error();
  }
  EXPECT_EQ(test_support::read_text(root / "granted/b.txt"), "b");  // written, though unrecorded
  EXPECT_TRUE(f.context.activity->recent(10).empty());
}

// A granted folder exchanged, over and over, with a link to a folder outside every grant: whatever the timing,
// each call works on the folder that the policy checked, or fails.
TEST_F(FsTools, AFolderSwappedForALinkNeverLeadsOutside) {
  grant({{root / "granted", true, true}}, true);
  fs::create_directories(root / "granted/sub");
  test_support::write_text(root / "granted/sub/f.txt", "inside");
  fs::create_directories(root / "outside/decoy");
  test_support::write_text(root / "outside/decoy/f.txt", "outside");
  test_support::write_text(root / "outside/decoy/only-outside.txt", "x");
  fs::create_directory_symlink(root / "outside/decoy", root / "granted/swap");
  constexpr int trials = 1000;
  // Escapes are counted and judged after the loop. A call that fails is acceptable at any moment,
  // since the path may be a link just then.
  int escapes = 0;
  int worked = 0;
  {
    test_support::SwapLoop swapping(root / "granted/sub", root / "granted/swap");
    // Each trial one of the four operations, in turn.
    for (int i = 0; i < trials; ++i) {
      ToolResult r;
      switch (i % 4) {
        case 0:
          r = read(Object{{"path", at("granted/sub/f.txt")}});
          // The quotes make the search match the decoy's content as a whole JSON string, and not a
          // path that merely contains the word.
          if (r && compact(*r).find("\"outside\"") != std::string::npos) ++escapes;
          break;
        case 1:
          r = list(Object{{"path", at("granted/sub")}});
          if (r && compact(*r).find("only-outside") != std::string::npos) ++escapes;
          break;
        // The trial number gives each write a new name, so it is not refused because an earlier
        // trial made the file. A write that escaped shows up in the decoy folder afterwards.
        case 2: r = write(Object{{"path", at(fmt::format("granted/sub/new-{}.txt", i))}, {"content", "n"}}); break;
        // Writes back the same text, so that the reads keep finding "inside" and only the decoy
        // can supply "outside".
        default: r = write(Object{{"path", at("granted/sub/f.txt")}, {"content", "inside"}, {"overwrite", true}});
      }
      if (r) ++worked;
    }
    // Without a single exchange the trials would prove nothing about the race.
    EXPECT_GT(swapping.swaps(), 0u);
  }
  EXPECT_EQ(escapes, 0);
  // Guards against an empty success: if every call failed, there would be no escapes either.
  EXPECT_GT(worked, 0);
  std::vector<std::string> outside;
  for (const auto& e : fs::directory_iterator(root / "outside/decoy")) outside.push_back(e.path().filename().string());
  std::ranges::sort(outside);
  // Nothing written outside: no new file, no replaced file, no temporary left behind.
  EXPECT_EQ(outside, (std::vector<std::string>{"f.txt", "only-outside.txt"}));
  EXPECT_EQ(test_support::read_text(root / "outside/decoy/f.txt"), "outside");
}

// Paths the system cannot open are refused at once, audited like any refusal; a long missing tail below PATH_MAX
// resolves in linear time.
TEST_F(FsTools, LongPathsAreRefusedBeforeAnyWork) {
  // The path grows to 40 KiB, well past PATH_MAX, inside a granted folder, so that its length is
  // the only ground for refusal.
  std::string long_path = at("granted");
  while (long_path.size() < 40 * 1024) long_path += "/a";
  const auto start = std::chrono::steady_clock::now();
  auto r = read(Object{{"path", long_path}});
  auto w = write(Object{{"path", long_path}, {"content", "c"}});
  const auto took = std::chrono::steady_clock::now() - start;
  // One bound covers both calls, so resolving the thousands of components one by one at growing
  // cost would exceed it.
  EXPECT_LT(took, std::chrono::milliseconds(500));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "denied (path_too_long): " + long_path);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "denied by policy (path_too_long): denied (path_too_long): " + long_path);
  const auto records = f.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(compact(records[0].event.detail), R"({"rule":"path_too_long"})");
  EXPECT_EQ(records[0].event.outcome, "denied");
  EXPECT_EQ(records[1].event.outcome, "denied");

  // Just below the limit: about 2,000 missing folders, created and written.
  std::string deep = at("granted");
  while (deep.size() < PATH_MAX - 16) deep += "/d";
  // Each step adds two characters, so the loop ends at PATH_MAX - 16 or PATH_MAX - 15. The six
  // characters of the file name bring that to PATH_MAX - 9 at most, which leaves room for the
  // terminating null.
  deep += "/f.txt";
  w = write(Object{{"path", deep}, {"content", "deep"}});
  ASSERT_TRUE(w) << w.error();
  r = read(Object{{"path", deep}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(compact(*r), R"({"content":"deep","truncated":false})");
  fs::remove_all(root / "granted/d");
}

// Replacing a file of another user keeps its owner and group, so that its set-id bits never pass to the node's
// own user. Needs root, which can make files of another user.
TEST_F(FsTools, AReplacedFileKeepsItsOwnerAndSetIdBits) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
  grant({{root / "granted", true, true}}, true);
  struct Case {
    const char* name;
    unsigned mode;
  };
  // The first mode carries both set-id bits, the second only set-group-id, and the third is an
  // ordinary file whose owner must be kept just the same.
  const Case cases[] = {{"setuid.bin", 06755}, {"setgid.bin", 02755}, {"plain.txt", 0640}};
  for (const auto& c : cases) {
    const auto file = root / "granted" / c.name;
    test_support::write_text(file, "old");
    // The owner is changed before the mode because Linux clears set-id bits on chown, even for
    // root; in the other order the test would start without them.
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    auto r = write(Object{{"path", file.string()}, {"content", "new"}, {"overwrite", true}});
    ASSERT_TRUE(r) << r.error();
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u) << c.name;
    EXPECT_EQ(st.st_gid, 65534u) << c.name;
    // The mask 07777 includes the set-id and sticky bits, which the usual 0777 would hide.
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.name;
    EXPECT_EQ(test_support::read_text(file), "new");
  }
}

}  // namespace
}  // namespace edge::tools::fs_tools
