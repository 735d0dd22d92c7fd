/*
 * Exercises the open routes at three depths: the URL builder alone, the coroutines with real HTTP
 * and file access, and whole requests through an `EdgeServer`. `GeneratedFileTest` holds the setup
 * for downloads: a test pushes one scripted reply before each `open()`, which blocks until the
 * download, save and open are over, then checks the reply, the folder or the captured cookies. A
 * `RecordingProgram` takes the place of the real `xdg-open`, and its calls are read back as text.
 */
#include "desktop/edge_api/open_routes.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/fs/files.hpp"
#include "base/rt/runtime.hpp"
#include "desktop/edge_api/open_files.hpp"
#include "desktop/edge_api/test_fixture.hpp"
#include "platform/ui/opener.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/recording_program.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace desktop::edge_api {
namespace {

namespace fs = std::filesystem;
using test_support::ScriptedReply;

// Parsed from undashed capitals, while URLs and file names are expected in the dashed lower-case
// form of `kIdText`.
const base::text::Uuid kId = *base::text::Uuid::parse("7D4448409DC011D1B2455FFDCE74FAD2");
const std::string kIdText = "7d444840-9dc0-11d1-b245-5ffdce74fad2";

// A reply with exactly these headers (the fake's text() adds a Content-Type of its own).
ScriptedReply reply_with(std::uint16_t status, std::string body, test_support::HeaderList headers = {}) {
  ScriptedReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

struct Outcome {
  std::uint16_t status;
  std::string body;
};

class GeneratedFileTest : public ::testing::Test {
 protected:
  // Runs one download to its end on the runtime; the cookie callback may use `this` because
  // `block_on` returns after the fetch is over.
  Outcome open(std::chrono::milliseconds timeout = kGeneratedFileTimeout) {
    GeneratedFileFetch fetch;
    fetch.url = server_.url("/api/generated-files/" + kIdText + "/download");
    fetch.cookie = "a=1; session=s";
    fetch.capture_cookies = [this](const base::net::Headers& headers) -> base::rt::Task<void> {
      for (const auto& h : headers) {
        if (h.name == "Set-Cookie" || h.name == "set-cookie") captured_.push_back(h.value);
      }
      co_return;
    };
    fetch.timeout = timeout;
    auto reply = rt_.block_on(fetch_and_open_generated_file(kId, std::move(fetch), *opener_, folder_));
    EXPECT_TRUE(reply.has_value());
    return {reply->status, reply->body};
  }
  // With the error code overload a folder not created yet reads as empty instead of throwing,
  // which is the state a reply refused early leaves behind.
  std::vector<fs::path> saved() const {
    std::vector<fs::path> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder_, ec)) names.push_back(e.path().filename());
    return names;
  }

  test_support::TempDir tmp_;
  // Built from `tmp_`, so it must be declared after it. `cache` does not exist at first, which
  // leaves its creation to `OpenFilesFolder::open`.
  fs::path folder_ = tmp_ / "cache" / std::string(kOpenFilesFolderName);
  test_support::FakeHttpServer server_;
  test_support::RecordingProgram xdg_open_{"xdg-open"};
  std::shared_ptr<platform::ui::Opener> opener_ = platform::ui::make_xdg_opener();
  base::rt::Runtime rt_ = base::rt::Runtime::multi_thread(2);
  std::vector<std::string> captured_;
};

TEST_F(GeneratedFileTest, SavesPrivatelyAndOpensTheFile) {
  // In turn: a quoted name is kept; the extended form is percent-decoded as UTF-8, so `%C3%A9`
  // becomes U+00E9; a `.desktop` name gives way to the id with the content type's extension,
  // `.jpg`; and a Content-Type with bytes outside ASCII reads as no header, leaving the id with
  // `.bin`. The id and a dash come before each name.
  const std::pair<test_support::HeaderList, std::string> cases[] = {
      {{{"Content-Type", "application/pdf"}, {"Content-Disposition", "attachment; filename=\"report.pdf\""}},
       kIdText + "-report.pdf"},
      {{{"Content-Disposition", "attachment; filename*=UTF-8''r%C3%A9sum%C3%A9.txt"}}, kIdText + "-r\u00e9sum\u00e9.txt"},
      {{{"Content-Type", "image/jpeg"}, {"Content-Disposition", "attachment; filename=run.desktop"}},
       kIdText + "-" + kIdText + ".jpg"},
      {{{"Content-Type", "text/plain\xC3\xA9"}}, kIdText + "-" + kIdText + ".bin"},
  };
  for (const auto& [headers, name] : cases) {
    server_.push(reply_with(200, "content", headers));
    const auto reply = open();
    EXPECT_EQ(reply.status, 204) << reply.body;
    const fs::path path = folder_ / name;
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(*base::fs::read_file(path), "content");
  }
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].target, "/api/generated-files/" + kIdText + "/download");
  EXPECT_EQ(requests[0].header("cookie"), "a=1; session=s");
  // The recorder ends an argument with `|`, so searching for it as well shows that nothing
  // followed the path.
  EXPECT_NE(xdg_open_.calls().find((folder_ / (kIdText + "-report.pdf")).string() + "|"), std::string::npos);
}

TEST_F(GeneratedFileTest, RefusedRepliesSaveNothing) {
  const std::string limit(kGeneratedFileLimit, 'x');
  ScriptedReply stated_over = reply_with(200, "short");
  // The body is a mere five bytes, so the 413 has to come from the stated length alone.
  stated_over.content_length = kGeneratedFileLimit + 1;
  ScriptedReply unstated_over = reply_with(200, limit + "y");
  // Chunked encoding states no length, so here the limit is met while reading, at the one byte `y`
  // too many.
  unstated_over.chunked = true;
  ScriptedReply redirect = reply_with(302, "", {{"Location", "https://elsewhere.example/file"}});
  ScriptedReply stalled = reply_with(200, "");
  stalled.content_length = 10;
  // Ten bytes are promised but come after 5 s, past the 1.5 s this case is given, so the timeout
  // has to cover the body as well as the headers.
  stalled.parts = {{std::chrono::milliseconds(5000), "0123456789"}};
  const std::pair<ScriptedReply, std::pair<std::uint16_t, std::string>> cases[] = {
      {stated_over, {413, "file too large to open"}},
      {unstated_over, {413, "file too large to open"}},
      {redirect, {502, "download failed: 302 Found"}},
      {reply_with(404, "no such file"), {502, "download failed: 404 Not Found"}},
      {stalled, {502, "download failed: "}},
  };
  for (const auto& [script, expected] : cases) {
    // The stalled row is recognized by its address, so `script` must stay a reference into `cases`
    // and that row must stay at index 4.
    server_.push(script);
    // Only the stalled body is meant to run out of time.
    const auto reply = open(&script == &cases[4].first ? std::chrono::milliseconds(1500) : kGeneratedFileTimeout);
    EXPECT_EQ(reply.status, expected.first) << expected.second;
    EXPECT_TRUE(reply.body.starts_with(expected.second)) << reply.body;
    EXPECT_TRUE(saved().empty());
  }
  EXPECT_EQ(server_.request_count(), 5u);  // the redirect was not followed
}

TEST_F(GeneratedFileTest, TheLimitItselfIsAccepted) {
  // Exactly the limit must pass; refusal starts one byte higher.
  server_.push(reply_with(200, std::string(kGeneratedFileLimit, 'x'), {{"Content-Type", "text/csv"}}));
  EXPECT_EQ(open().status, 204);
  EXPECT_EQ(fs::file_size(folder_ / (kIdText + "-" + kIdText + ".csv")), kGeneratedFileLimit);
}

TEST_F(GeneratedFileTest, CookiesOfEveryReplyAreCaptured) {
  // A 404 still hands over its cookies, the clearing `session=; Max-Age=0` included, and the two
  // Set-Cookie headers arrive separately and in order.
  server_.push(reply_with(404, "", {{"Set-Cookie", "session=; Max-Age=0"}, {"Set-Cookie", "b=2"}}));
  EXPECT_EQ(open().status, 502);
  EXPECT_EQ(captured_, (std::vector<std::string>{"session=; Max-Age=0", "b=2"}));
}

TEST_F(GeneratedFileTest, FolderAndOpenerFailures) {
  // A link where the folder should be.
  fs::create_directories(tmp_ / "cache");
  fs::create_directory(tmp_ / "real");
  fs::create_symlink(tmp_ / "real", folder_);
  server_.push(reply_with(200, "x"));
  auto reply = open();
  EXPECT_EQ(reply.status, 500);
  EXPECT_TRUE(reply.body.starts_with("save failed: ")) << reply.body;
  EXPECT_TRUE(fs::is_empty(tmp_ / "real"));
  // Removes the link itself, not `real`, so that the second half can create the folder.
  fs::remove(folder_);

  // No opener on PATH: the file stays.
  test_support::TempDir empty;
  // Hides the fixture's recording `xdg-open`. The save comes before the lookup, so the 502 leaves
  // the file in place.
  test_support::ScopedEnv path("PATH", empty.path().c_str());
  server_.push(reply_with(200, "x", {{"Content-Type", "text/plain"}}));
  reply = open();
  EXPECT_EQ(reply.status, 502);
  EXPECT_TRUE(reply.body.starts_with("open failed: ")) << reply.body;
  EXPECT_TRUE(fs::exists(folder_ / (kIdText + "-" + kIdText + ".txt")));
}

TEST(OpenExternalLink, OpensTheNormalizedLinkAndReportsTheOpenersFailure) {
  auto rt = base::rt::Runtime::multi_thread(1);
  auto opener = platform::ui::make_xdg_opener();
  const auto open = [&](std::string url) { return rt.block_on(open_external_link(*opener, std::move(url))).value(); };
  {
    // Scoped so that this succeeding program is gone before the failing one of the same name is
    // set up.
    test_support::RecordingProgram xdg_open("xdg-open");
    auto refused = open("file:///etc/passwd");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "refusing to open a file: URL externally");
    auto done = open(" HTTPS://Example.COM:443/a/../b ");
    EXPECT_EQ(done.status, 204);
    EXPECT_EQ(xdg_open.calls(), "https://example.com/b|\n");
  }
  // xdg-open's "the action failed".
  test_support::RecordingProgram failing("xdg-open", 4);
  auto failed = open("https://example.com/");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body, "open failed: exit status 4");
}

TEST(GeneratedFilePlatformUrl, FollowsTheApiPrefix) {
  server::LocalServerState state;
  // Both trailing slashes go before the path is joined. With the prefix stripped,
  // `/api/generated-files/` becomes `/generated-files/`.
  state.api_base = "https://platform.example//";
  EXPECT_EQ(generated_file_platform_url(state, kId), "https://platform.example/api/generated-files/" + kIdText +
                                                         "/download");
  state.strip_api_prefix = true;
  EXPECT_EQ(generated_file_platform_url(state, kId), "https://platform.example/generated-files/" + kIdText + "/download");
}

TEST(OpenRoutes, RefusalsAndGuards) {
  const std::string download = "http://127.0.0.1:1/api/generated-files/" + kIdText + "/download";
  // Each URL is refused on its text before anything is fetched, so port 1 needs no listener. The
  // near misses matter most: the right path on a foreign host, the right host with credentials,
  // and the right address with one slash too many.
  const std::pair<std::string, std::pair<std::string, std::string>> cases[] = {
      {"/edge/open-external", {"not a url", "invalid URL: relative URL without a base"}},
      {"/edge/open-external", {"file:///etc/passwd", "refusing to open a file: URL externally"}},
      {"/edge/open-generated-file", {"https://example.com/api/generated-files/" + kIdText + "/download",
                                     "generated file URL must be on the desktop proxy"}},
      {"/edge/open-generated-file",
       {"http://u:p@localhost/api/generated-files/" + kIdText + "/download",
        "generated file URL must not carry credentials"}},
      {"/edge/open-generated-file", {download + "/", "not a generated-file download"}},
      {"/edge/open-generated-file", {"ftp://localhost/x", "refusing to fetch a ftp: generated file"}},
  };
  // Neither route needs the shared state.
  testing::EdgeServer server(testing::Desktop::without_state);
  for (const auto& [target, c] : cases) {
    // The URL is pasted into the JSON unescaped, so rows must not contain quotes or backslashes.
    auto r = server.post(target, R"({"url":")" + c.first + R"("})");
    EXPECT_EQ(r.status, 400) << c.first;
    EXPECT_EQ(r.body, c.second);
  }
  for (const auto* target : {"/edge/open-external", "/edge/open-generated-file"}) {
    // Both requests go without a cookie. A wrongly typed `url` gives 422, so the body is checked
    // before the cookie; an empty `url` parses and gives 403, so the cookie is checked before the
    // link.
    EXPECT_EQ(server.send({.method = "POST", .target = target, .body = R"({"url":1})", .cookie = {}}).status, 422);
    EXPECT_EQ(server.send({.method = "POST", .target = target, .body = R"({"url":""})", .cookie = {}}).status, 403);
    testing::EdgeServer bare(testing::Desktop::none);
    auto r = bare.post(target, R"({"url":"https://example.com"})");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "desktop runtime unavailable");
  }

  test_support::RecordingProgram xdg_open("xdg-open");
  EXPECT_EQ(server.post("/edge/open-external", R"({"url":"http://localhost:9/a"})").status, 204);
  EXPECT_EQ(xdg_open.calls(), "http://localhost:9/a|\n");
}

}  // namespace
}  // namespace desktop::edge_api
