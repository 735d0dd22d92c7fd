/*
 * Runs parse_generated_file_url over two tables, one of addresses it must accept and one of
 * addresses it must refuse. Accepted spellings must all give the same canonical id, while refused
 * ones must give an exact text, since that text reaches the page. Most addresses are built by one
 * helper that varies the origin, the id or the tail, so a row shows just the part under test.
 */
#include "edge-core/edge_api/generated_file_url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace edge::edge_api {
namespace {

// Lower case with hyphens, the form to_string() gives, so it serves both as input and as the
// expected result.
constexpr std::string_view id = "7d444840-9dc0-11d1-b245-5ffdce74fad2";

std::string download_url(std::string_view origin, std::string_view id_text = id, std::string_view tail = "") {
  return std::string(origin) + "/api/generated-files/" + std::string(id_text) + "/download" + std::string(tail);
}

TEST(ParseGeneratedFileUrl, AcceptsDownloadsOnTheDesktopProxy) {
  const std::string accepted[] = {
      download_url("http://127.0.0.1:5173"),
      "  " + download_url("https://localhost") + " \n",
      "\u00a0\u3000" + download_url("http://localhost") + "\u2028",  // Unicode white space, not just ASCII
      download_url("HTTP://LOCALHOST:1"),
      download_url("http://app.localhost:8080"),
      download_url("http://127.1"),
      download_url("http://[::1]:9"),
      download_url("http://[0:0::1]"),
      download_url("http://localhost:65535", id, "?token=x#frag"),
      download_url("http://localhost", "7D444840-9DC0-11D1-B245-5FFDCE74FAD2"),
      download_url("http://localhost", "urn:uuid:7d444840-9dc0-11d1-b245-5ffdce74fad2"),
      download_url("http://localhost", "7d4448409dc011d1b2455ffdce74fad2"),
      "http://localhost/api/generated-files/x/../" + std::string(id) + "/download",  // dot segments resolved first
  };
  for (const auto& url : accepted) {
    auto result = parse_generated_file_url(url);
    // A fatal assertion, because the next line dereferences the result. The message may call
    // error() since it is evaluated only when there is no value.
    ASSERT_TRUE(result.has_value()) << url << ": " << result.error();
    // Upper-case, "urn:uuid:" and unhyphenated ids must all print as the same canonical text.
    EXPECT_EQ(result->to_string(), id) << url;
  }
}

TEST(ParseGeneratedFileUrl, RefusalTexts) {
  const std::pair<std::string, std::string_view> refused[] = {
      {"", "invalid URL: relative URL without a base"},
      {"/api/generated-files/" + std::string(id) + "/download", "invalid URL: relative URL without a base"},
      {"http://[::1/api/generated-files/", "invalid URL: invalid IPv6 address"},
      {download_url("http://localhost:99999"), "invalid URL: invalid port number"},
      {download_url("http://1.2.3.999"), "invalid URL: invalid IPv4 address"},
      {download_url("http://a b"), "invalid URL: invalid domain character"},
      {download_url("http://xn--a"), "invalid URL: invalid international domain name"},
      {download_url("http://:80"), "invalid URL: empty host"},
      {download_url("ftp://127.0.0.1"), "refusing to fetch a ftp: generated file"},
      {download_url("file://"), "refusing to fetch a file: generated file"},
      {download_url("ws://localhost"), "refusing to fetch a ws: generated file"},
      {download_url("http://user@localhost"), "generated file URL must not carry credentials"},
      {download_url("http://:secret@localhost"), "generated file URL must not carry credentials"},
      {download_url("http://localhost.example"), "generated file URL must be on the desktop proxy"},
      {download_url("http://localhostx"), "generated file URL must be on the desktop proxy"},
      {download_url("http://127.0.0.2"), "generated file URL must be on the desktop proxy"},
      {download_url("http://[::2]"), "generated file URL must be on the desktop proxy"},
      {download_url("http://example.com"), "generated file URL must be on the desktop proxy"},
      {download_url("http://localhost", id, "/"), "not a generated-file download"},
      {download_url("http://localhost", id, "s"), "not a generated-file download"},
      {"http://localhost/api/generated-files/" + std::string(id), "not a generated-file download"},
      {"http://localhost/api/generated-files/" + std::string(id) + "/raw", "not a generated-file download"},
      {"http://localhost/API/generated-files/" + std::string(id) + "/download", "not a generated-file download"},
      {download_url("http://localhost", "not-a-uuid"), "not a generated-file download"},
      {download_url("http://localhost", ""), "not a generated-file download"},
      {download_url("http://localhost", "{7d444840-9dc0-11d1-b245-5ffdce74fad2}"), "not a generated-file download"},
      {download_url("http://localhost", "%7B7d444840-9dc0-11d1-b245-5ffdce74fad2%7D"),
       "not a generated-file download"},
      {download_url("http://localhost", std::string(id) + "/extra"), "not a generated-file download"},
  };
  for (const auto& [url, text] : refused) {
    auto result = parse_generated_file_url(url);
    // Fatal as well: error() may be read only when the result holds no value.
    ASSERT_FALSE(result.has_value()) << url;
    EXPECT_EQ(result.error(), text) << url;
  }
}

}  // namespace
}  // namespace edge::edge_api
