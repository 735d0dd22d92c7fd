// Fuzzes the text reader, the writers and the record mappings. Properties checked on every input:
// - a text that reads as a Value is written back (compact and pretty) to a text that reads as the same Value;
// - a record that reads from the text reads from the parsed Value too, and both write the same bytes;
// - a record's written text reads back to the same bytes;
// - a record reads only from well-formed text, but for what skipping does not check: the range of numbers and
//   the nesting limit.
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/testdata/sample_records.hpp"
#include "base/json/writer.hpp"

namespace fuzz {

namespace json = base::json;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
  }
}

template <class T>
void check_record(std::string_view text, const base::json::Result<json::Value>& parsed) {
  auto from_text = json::read<T>(text);
  if (!from_text) return;
  if (!parsed) {
    check(parsed.error().message == json::text::number_out_of_range ||
              parsed.error().message == json::text::recursion_limit,
          "a record reads only from well-formed text");
  }
  std::string written = json::write(*from_text).value();
  auto again = json::read<T>(written);
  check(again.has_value(), "written record reads back");
  check(json::write(*again).value() == written, "record round trip is stable");
  if (parsed) {
    auto from_value = json::from_value<T>(*parsed);
    check(from_value.has_value(), "record read from text also reads from its value");
    check(json::write(*from_value).value() == written, "text and value give the same record");
  }
  check(json::to_value(*from_text).has_value(), "record converts to a value");
}

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = base::json::parse(text);
  if (parsed) {
    std::string compact = base::json::to_string(*parsed);
    auto back = base::json::parse(compact);
    fuzz::check(back.has_value() && *back == *parsed, "compact text reads back to the same value");
    auto pretty = base::json::parse(base::json::to_pretty_string(*parsed));
    fuzz::check(pretty.has_value() && *pretty == *parsed, "pretty text reads back to the same value");
  } else {
    fuzz::check(parsed.error().has_position(), "reader errors have a position");
  }
  fuzz::check_record<sample::AgentSpec>(text, parsed);
  fuzz::check_record<sample::Message>(text, parsed);
  fuzz::check_record<sample::TriggerSpec>(text, parsed);
  fuzz::check_record<sample::ServiceState>(text, parsed);
  fuzz::check_record<sample::StatusInfo>(text, parsed);
  fuzz::check_record<sample::Line>(text, parsed);
  fuzz::check_record<sample::InputContext>(text, parsed);
  fuzz::check_record<sample::Manifest>(text, parsed);
  fuzz::check_record<sample::Widths>(text, parsed);
  fuzz::check_record<sample::ProviderKind>(text, parsed);
  return 0;
}
