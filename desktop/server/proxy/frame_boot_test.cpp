/*
 * Checks where the boot tag lands in a page and how the served script is put together. Both
 * functions are pure text building, so the tests compare strings and need no server state or
 * runtime.
 */
#include "desktop/server/proxy/frame_boot.hpp"

#include <gtest/gtest.h>

#include <string>

namespace desktop::server::proxy {
namespace {

TEST(FrameBootTag, InsertedOnceBeforeTheHeadsEnd) {
  const std::string tag(kFrameBootTag);
  // Pins the tag's length, so an accidental edit of the constant fails here even though the cases
  // below use the constant itself.
  ASSERT_EQ(tag.size(), 57u);
  const std::pair<std::string, std::string> cases[] = {
      {"<html><head><title>x</title></head><body></body></html>",
       "<html><head><title>x</title>" + tag + "</head><body></body></html>"},
      {"<p>no head</p>", tag + "<p>no head</p>"},
      {"<HEAD></HEAD>", tag + "<HEAD></HEAD>"},  // the end tag is matched byte for byte
      {"<head></head></head>", "<head>" + tag + "</head></head>"},
      {"<head><script src=\"/__velmor_generated_frame_boot.js\"></script></head>",
       "<head><script src=\"/__velmor_generated_frame_boot.js\"></script></head>"},
      {"<head>\xff</head>", "<head>\xff</head>"},  // not UTF-8
      {"", tag},
  };
  for (const auto& [html, expected] : cases) EXPECT_EQ(inject_frame_boot_tag(html), expected) << html;
}

TEST(FrameBootScript, BootObjectInKeyOrderBetweenPreludeAndLinks) {
  const auto js = generated_frame_boot_js(base::json::Value(base::json::Array{}), "http://127.0.0.1:4321");
  // Exact text, without spaces: it fixes the key order as well as the values.
  const std::string object =
      "{\"capabilities\":{\"personalModelRunsV3\":true},\"edgeBase\":\"/edge\",\"generatedFrame\":true,"
      "\"personalBackends\":[],\"shellOrigin\":\"http://127.0.0.1:4321\"}";
  const auto at = js.find(object);
  ASSERT_NE(at, std::string::npos) << js;
  // One string known from the prelude and one from the link part stand in for the whole of each,
  // to show the object lies between them.
  EXPECT_LT(js.find("Velmor generated frame authorization is missing"), at);
  EXPECT_GT(js.find("velmor:open-external"), at);
  EXPECT_TRUE(js.starts_with("(function () {"));
  EXPECT_TRUE(js.ends_with("\n})();\n"));
}

}  // namespace
}  // namespace desktop::server::proxy
