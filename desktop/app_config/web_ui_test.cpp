/*
 * Compares two embedded forms of one fixture folder, the compressed table and the uncompressed
 * copy, with the files read from disk while the test runs. Expected bytes come from on_disk and
 * expected script sources from policy_hash, while the rewritten page, its inline script and the
 * size of the noise file are literals that must follow a change of the fixtures. The last test
 * decodes and hashes again with outside commands, so that the embedded data is not checked by the
 * program's own code alone.
 */
#include "desktop/app_config/web_ui.hpp"

#include "base/crypto/digest.hpp"
#include "base/fs/files.hpp"
#include "base/text/base64.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/peer_process.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace fixtures {
const desktop::app_config::WebUi& basic_web_ui();
const desktop::app_config::WebUi& no_root_web_ui();
}  // namespace fixtures

namespace desktop::app_config {
namespace {

namespace ui = platform::ui;

// No trailing slash, because keys of the compressed table start with one and are appended as they
// are. Keys of the uncompressed copy need "/" put in front first.
const std::string kFolder = std::string(VELMOR_SOURCE_DIR) + "/tests/fixtures/web-ui-basic";

std::string on_disk(std::string_view key) { return base::fs::read_file(kFolder + std::string(key)).value(); }

std::string text(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// The single quotes belong to the source expression as a policy header writes it, so the result
// compares directly with PolicyHash::source.
std::string policy_hash(std::string_view data) {
  return "'sha256-" + base::text::base64_encode(base::crypto::sha256(data)) + "'";
}

TEST(EmbeddedWebUi, KeysAreExact) {
  const auto& t = fixtures::basic_web_ui().assets;
  EXPECT_TRUE(t.get("/index.html").has_value());
  // Each entry misses a real key by one step: no slash, a backslash, another case, a folder or no
  // extension. Lookup repairs none of these and gives no index page for "/".
  for (const auto* key : {"index.html", "\\index.html", "/Index.html", "/", "", "/index", "/assets", "/assets/"})
    EXPECT_FALSE(t.get(key).has_value()) << key;
  // A key for every regular file, whatever its name or folder, and nothing else.
  std::vector<std::string> keys;
  // Found through the namespace of its argument, platform::ui, which is why it needs no qualifier.
  make_asset_provider(t)->iterate([&](std::string_view k) { keys.emplace_back(k); });
  // The order is checked too. It is byte order, so "." comes before letters and "Upper.js" before
  // "app.css", as U is 0x55 and a is 0x61.
  EXPECT_EQ(keys, (std::vector<std::string>{"/.well-known/assetlinks.json", "/assets/Upper.js", "/assets/app.css",
                                            "/assets/app.js", "/assets/crlf.js", "/assets/noise.png", "/index.html",
                                            "/maintenance.html", "/sub/deeper/robots", "/sub/empty.txt"}));
}

TEST(EmbeddedWebUi, FilesOtherThanPagesComeBackByteForByte) {
  const auto& t = fixtures::basic_web_ui().assets;
  for (const auto& asset : t.assets) {
    // Every stream declares a 22-bit window.
    ASSERT_FALSE(asset.compressed.empty()) << asset.key;
    // Brotli starts a stream with its window size, and 1011 in the low four bits means 22. The
    // mask drops the high bits, which belong to what follows. An empty file has a stream as well,
    // so element 0 exists.
    EXPECT_EQ(asset.compressed[0] & 0x0F, 0x0B) << asset.key;
    if (asset.key.ends_with(".html")) continue;
    // The lookup gives an optional, so a missing key fails the comparison instead of being
    // dereferenced.
    EXPECT_EQ(t.get(asset.key), on_disk(asset.key)) << asset.key;
  }
  // Stored compressed even where that makes it larger.
  const auto* noise = t.find("/assets/noise.png");
  // The length before compression, fixed here as a number: another noise file needs another value.
  EXPECT_EQ(noise->size, 3995u);
  EXPECT_GT(noise->compressed.size(), noise->size);
  // An empty file is found and has empty content, unlike an unknown key, which has no value.
  EXPECT_EQ(t.get("/sub/empty.txt"), "");
  // A CR LF script keeps its line ends.
  EXPECT_NE(t.get("/assets/crlf.js")->find("\r\n"), std::string::npos);
}

TEST(EmbeddedWebUi, PagesAreRewritten) {
  const auto& t = fixtures::basic_web_ui().assets;
  // The page comes back as a parsed document written out again: boolean attributes get an empty
  // value and the apostrophe is the UTF-8 bytes E2 80 99. The script text must stay identical to
  // the literals in PolicyHashes and in the command test, since its hash covers every character
  // between the tags.
  EXPECT_EQ(*t.get("/maintenance.html"),
            "<!DOCTYPE html><html><head>\n"
            "<meta charset=\"utf-8\">\n"
            "<title>Down for maintenance</title>\n"
            "<style nonce=\"__VELMOR_STYLE_NONCE__\">body { font: 16px sans-serif; }</style>\n"
            "</head>\n"
            "<body>\n"
            "<p>We\xE2\x80\x99ll be back soon &amp; you won\xE2\x80\x99t lose anything.<br></p>\n"
            "<input type=\"checkbox\" checked=\"\" disabled=\"\">\n"
            "<script>setTimeout(function () { location.reload(); }, 30000 + Math.random() * 5000);</script>\n"
            "</body></html>");
  EXPECT_TRUE(t.get("/index.html")->starts_with("<!DOCTYPE html><html lang=\"en\"><head>"));
}

TEST(EmbeddedWebUi, PolicyHashes) {
  const auto& t = fixtures::basic_web_ui().assets;
  // One per script, in key order without regard to case; a CR LF script by its LF form.
  const auto crlf = on_disk("/assets/crlf.js");
  // Drops a CR only before an LF: "a\r\nb\rc" becomes "a\nb\rc".
  std::string lf;
  for (std::size_t i = 0; i < crlf.size(); ++i)
    if (!(crlf[i] == '\r' && i + 1 < crlf.size() && crlf[i + 1] == '\n')) lf += crlf[i];
  // Without regard to case, Upper.js sorts last; in the byte order of the keys it would come
  // first.
  const std::vector<std::string> global = {policy_hash(on_disk("/assets/app.js")), policy_hash(lf),
                                           policy_hash(on_disk("/assets/Upper.js"))};
  ASSERT_EQ(t.global_hashes.size(), global.size());
  for (std::size_t i = 0; i < global.size(); ++i) {
    EXPECT_EQ(t.global_hashes[i].source, global[i]) << i;
    EXPECT_EQ(t.global_hashes[i].kind, ui::PolicyHash::Kind::script);
    // 32 digest bytes make 44 base64 characters; with the 8 of the opening 'sha256- and the
    // closing quote that is 53.
    EXPECT_EQ(t.global_hashes[i].source.size(), 53u);
  }
  // Proves that the fixture really has CR LF line ends; otherwise both forms would hash alike and
  // the check above would show nothing.
  EXPECT_NE(global[1], policy_hash(crlf));

  // A page without inline script has an empty list; a key that is no page has none.
  ASSERT_TRUE(t.page("/index.html").has_value());
  EXPECT_TRUE(t.page("/index.html")->empty());
  EXPECT_FALSE(t.page("/assets/app.js").has_value());
  EXPECT_FALSE(t.page("/nowhere.html").has_value());
  const auto own = t.page("/maintenance.html");
  ASSERT_TRUE(own.has_value());
  ASSERT_EQ(own->size(), 1u);
  EXPECT_EQ((*own)[0].source,
            policy_hash("setTimeout(function () { location.reload(); }, 30000 + Math.random() * 5000);"));

  // The provider joins both lists, global hashes first: 3 + 0 for the index page, 3 + 1 for the
  // maintenance page with its own hash last, and the 3 global ones for a key that is no page.
  const auto provider = make_asset_provider(t);
  EXPECT_EQ(provider->csp_hashes("/index.html").size(), 3u);
  EXPECT_EQ(provider->csp_hashes("/maintenance.html").size(), 4u);
  EXPECT_EQ(provider->csp_hashes("/maintenance.html").back().source, (*own)[0].source);
  EXPECT_EQ(provider->csp_hashes("/assets/app.js").size(), 3u);
}

TEST(EmbeddedWebUi, UncompressedCopyHoldsTheOriginals) {
  const auto& web = fixtures::basic_web_ui();
  ASSERT_EQ(web.files.size(), web.assets.assets.size());
  for (const auto& f : web.files) {
    const std::string key(f.key);
    const auto original = on_disk("/" + key);
    EXPECT_EQ(text(f.bytes), original) << key;
    EXPECT_EQ(f.sha256, base::crypto::sha256(original)) << key;
    struct stat st {};
    ASSERT_EQ(::stat((kFolder + "/" + key).c_str(), &st), 0);
    // Compared with the file's present time, so touching a fixture after the build fails here
    // until the folder is embedded again.
    EXPECT_EQ(f.modified, st.st_mtime) << key;
    EXPECT_GE(f.created, 0) << key;
    // The pages differ from the layer's table, which holds them rewritten.
    EXPECT_EQ(web.assets.get("/" + key) == original, !key.ends_with(".html")) << key;
  }
  // Keys of this copy have no leading slash. For "assets" the binary search stops at
  // "assets/Upper.js", the first key not below it, and the equality test then turns that into
  // null.
  EXPECT_NE(web.find_file("index.html"), nullptr);
  EXPECT_EQ(web.find_file("/index.html"), nullptr);
  EXPECT_EQ(web.find_file("assets"), nullptr);
  // Any folder embeds; what it lacks is for the run-time check to find.
  EXPECT_NE(fixtures::no_root_web_ui().find_file("index.html"), nullptr);
  EXPECT_EQ(text(fixtures::no_root_web_ui().find_file("index.html")->bytes).find("id=\"root\""), std::string::npos);
}

// The brotli command reads every stream back to the bytes a lookup gives, and openssl hashes every script to the
// same source expression.
TEST(EmbeddedWebUi, AgreesWithTheBrotliAndOpensslCommands) {
  const auto& t = fixtures::basic_web_ui().assets;
  for (const auto& asset : t.assets) {
    const auto r = test_support::run_peer({"brotli", "-d", "-c"}, text(asset.compressed));
    ASSERT_TRUE(r.has_value() && r->exit_code == 0) << asset.key << (r ? r->err : " (brotli did not start)");
    EXPECT_EQ(r->out, *t.get(asset.key)) << asset.key;
  }
  const auto openssl = [](std::string_view data) {
    // The shell is there for the pipe and reports the exit code of base64, so a failing openssl
    // shows as a hash that differs.
    const auto r = test_support::run_peer({"sh", "-c", "openssl dgst -sha256 -binary | base64"}, data);
    EXPECT_TRUE(r.has_value() && r->exit_code == 0);
    auto out = r ? r->out : std::string();
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return "'sha256-" + out + "'";
  };
  // In the order of global_hashes, as the loop pairs them by index. A non-empty second field asks
  // for the CRs to be erased before hashing.
  const std::pair<std::string_view, std::string_view> scripts[] = {
      {"/assets/app.js", ""}, {"/assets/crlf.js", "\r"}, {"/assets/Upper.js", ""}};
  for (std::size_t i = 0; i < std::size(scripts); ++i) {
    auto data = on_disk(scripts[i].first);
    if (!scripts[i].second.empty()) std::erase(data, '\r');
    EXPECT_EQ(t.global_hashes[i].source, openssl(data)) << scripts[i].first;
  }
  EXPECT_EQ((*t.page("/maintenance.html"))[0].source,
            openssl("setTimeout(function () { location.reload(); }, 30000 + Math.random() * 5000);"));
}

}  // namespace
}  // namespace desktop::app_config
