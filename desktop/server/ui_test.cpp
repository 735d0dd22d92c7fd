/*
 * Checks the web UI helpers by calling them directly, without a server or a runtime. Tables of
 * inputs and exact outputs cover the media types, the tag insertion and the index check, while the
 * reference scan, the policy and the lookup get a few single calls. UI tables are made in memory
 * with FixtureUi, apart from the two declared at the top.
 */
#include "desktop/server/ui.hpp"

#include <gtest/gtest.h>

#include "desktop/server/test_server.hpp"

namespace fixtures {
// Both tables are only declared here. The index check below expects the first to pass and the
// second to lack the mount point.
const desktop::app_config::WebUi& basic_web_ui();
const desktop::app_config::WebUi& no_root_web_ui();
}  // namespace fixtures

namespace desktop::server {
namespace {

using testing::FixtureUi;

TEST(UiServing, MediaTypes) {
  // The less plain rows: "app.JS" shows that letter case is ignored, "a.b.css" and "app.js.map"
  // that the last dot counts, ".hidden" that a leading dot starts no extension, and "dir.v2/file"
  // that a dot in a directory name does not matter.
  const std::pair<std::string, std::string> cases[] = {
      {"index.html", "text/html"},
      {"assets/app.JS", "text/javascript"},
      {"assets/a.b.css", "text/css"},
      {"manifest.json", "application/json"},
      {"favicon.png", "image/png"},
      {"i.svg", "image/svg+xml"},
      {"robots.txt", "text/plain"},
      {"m.mjs", "application/javascript"},
      {"x.wasm", "application/wasm"},
      {"f.woff2", "font/woff2"},
      {"f.woff", "font/woff"},
      {"favicon.ico", "image/x-icon"},
      {"p.webp", "image/webp"},
      {"app.js.map", "application/json"},
      {".well-known/apple-app-site-association", "application/octet-stream"},
      {".well-known/.hidden", "application/octet-stream"},
      {"dir.v2/file", "application/octet-stream"},
      {"x.unknown", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(media_type(path), type) << path;
}

TEST(UiServing, BootTagInsertion) {
  const std::string tag(kDesktopBootTag);
  // The expected pages are built from the constant itself, so its length is pinned separately to
  // make a change of the tag show.
  ASSERT_EQ(tag.size(), 49u);
  // Only the first "</head>" takes the tag, and an upper-case one is not recognised. A page comes
  // back unchanged when it names the script already or holds the byte 0xFF, which cannot occur in
  // UTF-8.
  const std::pair<std::string, std::string> cases[] = {
      {"<html><head><title>x</title></head><body></body></html>",
       "<html><head><title>x</title>" + tag + "</head><body></body></html>"},
      {"<p>first</p></head>x</head>", "<p>first</p>" + tag + "</head>x</head>"},
      {"<p>no head at all</p>", tag + "<p>no head at all</p>"},
      {"<HEAD></HEAD>", tag + "<HEAD></HEAD>"},
      {"<head><script src=\"/__velmor_desktop_boot.js\"></script></head>",
       "<head><script src=\"/__velmor_desktop_boot.js\"></script></head>"},
      {"<head>\xff</head>", "<head>\xff</head>"},
  };
  for (const auto& [page, expected] : cases) EXPECT_EQ(inject_desktop_boot_tag(page), expected) << page;
}

TEST(UiServing, ReferenceScan) {
  // Values to keep are mixed with ones to skip: an absolute URL, data and blob URLs, a page link
  // and, at the end, a src without its closing quote. "/assets/a.js" occurs twice and must be
  // listed once.
  const std::string page =
      R"(<link href="/assets/b.css"><script src="/assets/a.js"></script><script src="https://cdn/x.js"></script>)"
      R"(<img src="data:image/png;base64,xx"><img src="blob:abc"><a href="/page">p</a><img data-src="/assets/i.png">)"
      R"(<script src="./rel.js"></script><script src="/assets/a.js"></script><link href="m.mjs"><img src="/open)";
  // The order is by bytes: "." (0x2E) sorts before "/" (0x2F), and both before "m".
  const std::vector<std::string> expected{"./rel.js", "/assets/a.js", "/assets/b.css", "/assets/i.png", "m.mjs"};
  EXPECT_EQ(referenced_assets(page), expected);
}

TEST(UiServing, EmbeddedIndexCheck) {
  const std::string fix = "rebuild with: cmake --build --preset release (the UI is embedded from web/)";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    // Empty when the index is expected to pass.
    std::string error;
  };
  const std::string root = R"(<div id="root"></div>)";
  const Case cases[] = {
      {"complete", {{"index.html", root + R"(<script src="/assets/a.js">)"}, {"assets/a.js", ""}}, ""},
      {"single quotes", {{"index.html", "<div id='root'></div>"}}, ""},
      {"only absolute scripts", {{"index.html", root + R"(<script src="https://x/a.js">)"}}, ""},
      {"no index", {{"other.html", root}}, "platform: missing index.html in embed — " + fix},
      {"no mount point", {{"index.html", "<div id=root></div>"}}, "platform: index.html has no #root mount point"},
      {"missing assets",
       {{"index.html", root + R"(<script src="/assets/a.js"></script><link href="//assets/b.css">)"
                              R"(<script src="./x.js"></script>)"},
        {"assets/a.js", ""},
        {"x.js", ""}},
       "platform: index references missing embed assets (black-screen risk): ./x.js, //assets/b.css"},
  };
  for (const auto& c : cases) {
    FixtureUi ui(c.files);
    auto r = check_embedded_index(ui.ui());
    // A pass is turned into an empty text, so one comparison covers both outcomes and prints the
    // message when they differ.
    EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.name;
  }
  EXPECT_TRUE(check_embedded_index(fixtures::basic_web_ui()));
  EXPECT_EQ(check_embedded_index(fixtures::no_root_web_ui()).error(), "platform: index.html has no #root mount point");
}

TEST(UiServing, ShellPolicy) {
  LocalServerState s;
  s.generated_frame_origin = "http://localhost:4567";
  EXPECT_EQ(shell_ui_csp(s),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: "
            "https:; font-src 'self' data:; connect-src 'self' ws: wss: ipc: http://ipc.localhost; frame-src 'self' "
            "blob: http://*.localhost:4567; object-src 'none'; base-uri 'none'");
  // An origin without a port gets no wildcard and appears in frame-src unchanged.
  s.generated_frame_origin = "http://localhost";
  EXPECT_NE(shell_ui_csp(s).find("frame-src 'self' blob: http://localhost; object-src"), std::string::npos);
}

TEST(UiServing, FindAsset) {
  FixtureUi ui({{"assets/a.js", "a"}, {"index.html", "i"}});
  // Only the backslash is translated: letter case has to match, and percent escapes are not
  // decoded.
  EXPECT_TRUE(find_asset(ui.ui(), "assets\\a.js"));
  EXPECT_FALSE(find_asset(ui.ui(), "assets/A.js"));
  EXPECT_FALSE(find_asset(ui.ui(), "assets%2Fa.js"));
}

}  // namespace
}  // namespace desktop::server
