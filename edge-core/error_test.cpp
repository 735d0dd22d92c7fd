/*
 * Pins down the texts, the variant order and the ownership rules of EdgeError. A table checks
 * display and debug output for the alternatives other than Io, whose texts depend on a path and a
 * system code and so have tests of their own. The remaining tests cover the numeric kinds,
 * undecodable paths, cloning and moving.
 */
#include "edge-core/error.hpp"

#include "base/json/reader.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <limits>
#include <vector>

namespace edge {
namespace {

struct TextCase {
  const char* name;
  // A function and not a stored error: EdgeError cannot be copied, and filling a vector from a
  // braced list copies its elements. Lambdas without captures convert to this pointer type.
  EdgeError (*make)();
  const char* display;
  const char* debug;
};

TEST(EdgeError, DisplayAndDebugTexts) {
  const std::vector<TextCase> cases = {
      {"config", [] { return EdgeError::config("no agents"); }, "config error: no agents", "Config(\"no agents\")"},
      {"audit seq 0", [] { return EdgeError::audit_broken(0); }, "audit chain broken at seq 0",
       "AuditBroken { seq: 0 }"},
      {"audit seq max", [] { return EdgeError::audit_broken(std::numeric_limits<std::uint64_t>::max()); },
       "audit chain broken at seq 18446744073709551615", "AuditBroken { seq: 18446744073709551615 }"},
      {"checkpoint", [] { return EdgeError::audit_checkpoint("head 3 != 4"); },
       "audit checkpoint mismatch: head 3 != 4", "AuditCheckpoint(\"head 3 != 4\")"},
      {"secret empty", [] { return EdgeError::secret(""); }, "secret store error: ", "Secret(\"\")"},
      {"llm auth", [] { return EdgeError::llm_auth("401"); }, "llm auth error: 401", "LlmAuth(\"401\")"},
      {"llm escapes", [] { return EdgeError::llm("bad \"reply\"\n\\"); }, "llm error: bad \"reply\"\n\\",
       "Llm(\"bad \\\"reply\\\"\\n\\\\\")"},
      {"cancelled", [] { return EdgeError::cancelled(); }, "run cancelled", "Cancelled"},
      {"telegram", [] { return EdgeError::telegram("409 Conflict"); }, "telegram error: 409 Conflict",
       "Telegram(\"409 Conflict\")"},
      {"platform", [] { return EdgeError::velmor("HTTP 502"); }, "velmor platform error: HTTP 502",
       "Velmor(\"HTTP 502\")"},
      {"json from the reader", [] { return EdgeError(base::json::parse("[1] x").error()); },
       "trailing characters at line 1 column 5",
       "Json(Error { message: \"trailing characters\", line: 1, column: 5 })"},
      {"json without a place", [] { return EdgeError(base::json::missing_field("node_key")); },
       "missing field `node_key`", "Json(Error { message: \"missing field `node_key`\", line: 0, column: 0 })"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to any failure reported inside the loop.
    SCOPED_TRACE(c.name);
    const EdgeError e = c.make();
    EXPECT_EQ(e.display(), c.display);
    EXPECT_EQ(e.debug(), c.debug);
    // The fmt formatter must give the display text, not the debug one.
    EXPECT_EQ(fmt::format("{}", e), c.display);
    // Holds for the whole table because it has no Io row.
    EXPECT_FALSE(e.source().has_value());
  }
}

// Kind is a cast of the variant's index, so the enum and the variant list must stay in step.
// Checking positions 2 and 8, the last kind and the size catches an insertion or removal made in
// just one of them.
TEST(EdgeError, VariantOrderIsFixed) {
  EXPECT_EQ(EdgeError::velmor("x").kind(), EdgeError::Kind::velmor);
  EXPECT_EQ(static_cast<int>(EdgeError::cancelled().kind()), 8);
  EXPECT_EQ(static_cast<int>(EdgeError(base::json::make_error("x")).kind()), 2);
  EXPECT_EQ(std::variant_size_v<EdgeError::Variant>, 11u);
}

TEST(EdgeError, IoCarriesPathAndSource) {
  const std::filesystem::path missing = std::filesystem::temp_directory_path() / "velmor-no-such-file.json";
  std::ifstream in(missing);
  ASSERT_FALSE(in.is_open());
  // Built by hand, because the stream above only shows that the file is absent and yields no error
  // code.
  const std::error_code ec(ENOENT, std::system_category());

  const EdgeError e = EdgeError::io_at(missing, ec);
  EXPECT_EQ(e.display(), "io error at " + missing.string() + ": No such file or directory");
  ASSERT_TRUE(e.source().has_value());
  // Error codes compare by both value and category, so the category must survive too.
  EXPECT_EQ(*e.source(), ec);
  EXPECT_EQ(e.debug(), "Io { path: \"" + missing.string() +
                           "\", source: Os { code: 2, message: \"No such file or directory\" } }");

  // The owned-path form copies; the caller keeps its value.
  std::filesystem::path owned = "/var/lib/x";
  const EdgeError copied = EdgeError::io_at_buf(owned, ec);
  EXPECT_EQ(owned, "/var/lib/x");
  EXPECT_EQ(copied.get_if<EdgeError::Io>()->path, owned);
}

TEST(EdgeError, PathThatIsNotUtf8ShowsReplacementCharacters) {
  // The byte FF cannot occur in UTF-8. It must come out as U+FFFD, the bytes EF BF BD, with the
  // text around it unchanged.
  const EdgeError e = EdgeError::io_at(std::filesystem::path("/tmp/bad\xFFname"), std::error_code(EACCES, std::system_category()));
  EXPECT_EQ(e.display(), "io error at /tmp/bad\xEF\xBF\xBDname: Permission denied");
}

TEST(EdgeError, CloneAndMoveKeepThePayload) {
  EdgeError a = EdgeError::secret("entry velmor/session");
  // Cloned before the move, while `a` still holds its message. After the move `a` is not read
  // again; `b` and `c` must each own the full text.
  EdgeError b = a.clone();
  EdgeError c = std::move(a);
  EXPECT_EQ(b.display(), "secret store error: entry velmor/session");
  EXPECT_EQ(c.display(), b.display());
}

}  // namespace
}  // namespace edge
