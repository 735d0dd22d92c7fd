/*
 * Checks the choice of a file name through tables of input and expected result, first each stage
 * alone and then the three chained. An expected nullopt means that there is no proposal or that it
 * is refused, which is not the same as an empty string. The long inputs are measured against the
 * limits of 120 characters and 218 bytes, so changing either limit means working out those rows
 * again. The functions need only their arguments, so no server or file is set up.
 */
#include "desktop/edge_api/generated_file_names.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace desktop::edge_api {
namespace {

// The text has to be a valid id, because the parse result is unwrapped while the program starts,
// before the first test.
const base::text::Uuid kId = *base::text::Uuid::parse("7d444840-9dc0-11d1-b245-5ffdce74fad2");

TEST(ContentDispositionFileName, PicksTheProposedName) {
  // In the row with the quoted ";" the parts are filename="a and b.txt", and stripping the lone
  // quote leaves "a". "FILENAME=" finds nothing because parameter names are matched with case. A
  // value that is empty once its quotes are gone counts as no proposal.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"attachment; filename=\"report.pdf\"", "report.pdf"},
      {"attachment; filename=report.pdf", "report.pdf"},
      {"attachment; filename*=UTF-8''r%C3%A9sum%C3%A9%20final.pdf", "r\u00e9sum\u00e9 final.pdf"},
      // The extended form wins wherever it stands; one that decodes to nothing leaves the plain form.
      {"attachment; filename=\"plain.txt\"; filename*=UTF-8''extended.txt", "extended.txt"},
      {"attachment; filename*=UTF-8''; filename=\"plain.txt\"", "plain.txt"},
      {"attachment; filename*=\"\"; filename=plain.txt", "plain.txt"},
      // A quoted ";" still splits.
      {"attachment; filename=\"a;b.txt\"", "a"},
      // Undecodable escapes stay; invalid UTF-8 becomes U+FFFD.
      {"attachment; filename*=x%zz%4", "x%zz%4"},
      {"attachment; filename*=UTF-8''a%FFb", "a\uFFFDb"},
      // No backslash unescaping in the plain form.
      {"attachment; filename=\"a\\\"b\"", "a\\\"b"},
      {"attachment; FILENAME=report.pdf", std::nullopt},
      {"attachment; filename=", std::nullopt},
      {"attachment; filename=\"\"", std::nullopt},
      {"inline", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [header, expected] : cases) {
    EXPECT_EQ(content_disposition_file_name(header), expected) << header;
  }
}

TEST(SanitizeFileName, CleansOrRefuses) {
  // The first 120 characters are the 118 letters, the dot and the "p", so the kept name ends in
  // ".p".
  const std::string long_name = std::string(118, 'a') + ".pdf" + std::string(78, 'b');  // 200 characters
  // 117 letters and ". ." make exactly 120 characters. The cut drops "tail.exe" before the
  // extension is checked, and the second trim then removes the dots and the space.
  const std::string dots_at_cut = std::string(117, 'a') + ". ." + "tail.exe";
  std::string wide;  // 130 three-byte characters
  // 390 bytes in all, enough to go through both limits: 120 characters are kept first, which at
  // 360 bytes is still too long.
  for (int i = 0; i < 130; ++i) wide += "\u20ac";
  std::string wide_kept;
  for (int i = 0; i < 72; ++i) wide_kept += "\u20ac";  // 216 bytes: the 73rd would cross 218
  // The inputs are std::string so that the NUL row can carry its length of 7; read as a plain
  // literal it would end after "a". "setup.exe." is refused because its final dot goes before the
  // extension is read, and "notes.shtml" passes because the whole extension has to match, not just
  // its first letters.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"notes.txt", "notes.txt"},
      {"a/b/notes.txt", "notes.txt"},
      {"C:\\Users\\x\\notes.txt", "notes.txt"},
      {"C:notes.txt", "notes.txt"},
      {"\\\\server\\share\\notes.txt", "notes.txt"},
      {"\\\\?\\C:\\dir\\notes.txt", "notes.txt"},
      {"\\\\server\\share", std::nullopt},
      {"dir/..", std::nullopt},
      {"dir/./", "dir"},
      {"notes.txt. .", "notes.txt"},
      {"  notes.txt  ", "notes.txt"},
      {"README", "README"},
      {"report.exe.pdf", "report.exe.pdf"},
      {"Report.PDF", "Report.PDF"},
      {"setup.exe", std::nullopt},
      {"SETUP.EXE", std::nullopt},
      {"setup.exe.", std::nullopt},
      {".exe", std::nullopt},
      {"archive.pdf.lnk", std::nullopt},
      {"report:final.txt", std::nullopt},
      {"what?.txt", std::nullopt},
      {"a|b.txt", std::nullopt},
      {"a<b>.txt", std::nullopt},
      {"a*b.txt", std::nullopt},
      {"a\"b.txt", std::nullopt},
      {std::string("a\0b.txt", 7), std::nullopt},
      {" C:x.txt", std::nullopt},  // the drive appears only after trimming
      {". . .", std::nullopt},
      {"", std::nullopt},
      {"..", std::nullopt},
      // A control character other than NUL passes; the file is created with it.
      {"a\tb.txt", "a\tb.txt"},
      {long_name, std::string(118, 'a') + ".p"},
      {dots_at_cut, std::string(117, 'a')},
      {wide, wide_kept},
      // Launchable here as well.
      {"run.desktop", std::nullopt},
      {"install.sh", std::nullopt},
      {"tool.JAR", std::nullopt},
      {"app.AppImage", std::nullopt},
      {"script.py", std::nullopt},
      {"page.js", std::nullopt},
      {"notes.shtml", "notes.shtml"},
  };
  for (const auto& [proposed, expected] : cases) {
    EXPECT_EQ(sanitize_file_name(proposed), expected) << proposed;
  }
}

TEST(GeneratedFileName, ExtensionByMediaType) {
  // Parameters after ";" and spaces around the type are dropped before the lookup. The last three
  // rows reach the default: one for its capitals, one unknown, one empty.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"application/pdf; charset=binary", ".pdf"},
      {" image/jpeg ", ".jpg"},
      {"image/jpg", ".jpg"},
      {"image/svg+xml", ".svg"},
      {"text/csv", ".csv"},
      {"text/plain;charset=utf-8", ".txt"},
      {"text/html", ".html"},
      {"application/json", ".json"},
      {"image/png", ".png"},
      {"Application/PDF", ".bin"},
      {"application/octet-stream", ".bin"},
      {"", ".bin"},
  };
  for (const auto& [type, extension] : cases) {
    EXPECT_EQ(generated_file_name(type, kId), kId.to_string() + std::string(extension)) << type;
  }
}

TEST(ChooseFileName, FallsBackToTheIdName) {
  // An accepted name keeps its own extension, whatever the media type says.
  EXPECT_EQ(choose_file_name("attachment; filename=report.pdf", "text/plain", kId), "report.pdf");
  // Here the proposal is found but refused, and its extension goes with it: ".jpg" comes from the
  // media type.
  EXPECT_EQ(choose_file_name("attachment; filename=setup.exe", "image/jpeg", kId), kId.to_string() + ".jpg");
  EXPECT_EQ(choose_file_name("", "image/jpeg", kId), kId.to_string() + ".jpg");
}

}  // namespace
}  // namespace desktop::edge_api
