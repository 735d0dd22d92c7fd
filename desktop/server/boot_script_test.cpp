#include "desktop/server/boot_script.hpp"

#include <gtest/gtest.h>

namespace desktop::server {
namespace {

TEST(DesktopBootScript, BootObjectIsJsonWithTheServerUrlAsConfigured) {
  LocalServerState s;
  s.generated_frame_origin = "http://localhost:1";
  s.api_base = "https://a.example/\"q\"\\é/";
  const auto js = desktop_boot_js(s);
  const std::string tail = R"(,"generatedFrameOrigin":"http://localhost:1","serverUrl":"https://a.example/\"q\"\\é/"};)";
  const auto end = js.find(";\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_TRUE(js.substr(0, end + 1).ends_with(tail)) << js.substr(0, end + 1);
  EXPECT_TRUE(js.starts_with(R"(window.__VELMOR_DESKTOP__={"capabilities":{"approvals":false,)"));
  // The handler script follows the line break and runs at once.
  EXPECT_TRUE(js.substr(end + 2).starts_with("(function () {"));
  EXPECT_TRUE(js.ends_with("})();\n"));
}

}  // namespace
}  // namespace desktop::server
