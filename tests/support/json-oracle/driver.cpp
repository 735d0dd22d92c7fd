// Reads every case of a corpus with base/json and compares each outcome with the reference reader's.
//
//   json_diff_driver CORPUS REFERENCE_OUTCOMES
//
// Prints the agreement per category and every difference that the allowed list below does not explain; exits
// non-zero on any such difference. A case is "KIND<tab>HEX" (see make_corpus.py); an outcome is "ok <written
// compact form>" or "err <error text>".
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/testdata/sample_records.hpp"
#include "base/json/writer.hpp"

namespace {

namespace json = base::json;

std::string escape_newlines(std::string s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

template <class T>
std::string typed(std::string_view text) {
  auto r = json::read<T>(text);
  if (!r) return "err " + r.error().to_string();
  auto w = json::write(*r);
  if (!w) return "err write: " + w.error().to_string();
  return "ok " + *w;
}

std::string ours(std::string_view kind, std::string_view text) {
  if (kind == "value") {
    auto v = json::parse(text);
    if (!v) return "err " + v.error().to_string();
    return "ok " + json::to_string(*v);
  }
  if (kind == "ProviderKind") return typed<sample::ProviderKind>(text);
  if (kind == "ModelRef") return typed<sample::ModelRef>(text);
  if (kind == "AgentSpec") return typed<sample::AgentSpec>(text);
  if (kind == "Widths") return typed<sample::Widths>(text);
  if (kind == "InputContext") return typed<sample::InputContext>(text);
  if (kind == "Manifest") return typed<sample::Manifest>(text);
  if (kind == "TriggerSpec") return typed<sample::TriggerSpec>(text);
  if (kind == "Message") return typed<sample::Message>(text);
  if (kind == "Entry") return typed<sample::Entry>(text);
  if (kind == "Entries") return typed<std::vector<sample::Entry>>(text);
  return "err unknown kind " + std::string(kind);
}

std::string unhex(std::string_view hex) {
  auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(digit(hex[i]) << 4 | digit(hex[i + 1]));
  return out;
}

// The input as a reader of the report sees it: printable ASCII as it is, every other byte as \xHH.
std::string shown(std::string_view input) {
  std::string out;
  for (unsigned char c : input.substr(0, 300)) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  if (input.size() > 300) out += "...";
  return out;
}

struct Split {
  std::string text;      // without the position
  std::string position;  // " at line L column C", or empty
};

Split split(std::string_view message) {
  auto at = message.rfind(" at line ");
  if (at == std::string_view::npos) return {std::string(message), {}};
  return {std::string(message.substr(0, at)), std::string(message.substr(at))};
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// The allowed differences. Each is a place where the packaged reference build is older than what the records
// promise, or where base/json is stricter on purpose; everything else must agree byte for byte.
//
// 1. "floating point `5`": the packaged build names a whole floating-point number without ".0"; the records
//    promise "floating point `5.0`".
// 2. The expected texts of the UUID and point-in-time fields are the records' own ("a formatted UUID string",
//    "an RFC 3339 formatted date and time string"), not those of the packaged UUID and date crates.
// 3. A skipped string (an unknown member's) holding invalid UTF-8 or a lone surrogate is refused; the reference
//    does not look into skipped strings.
// 4. The UUID reader describes a malformed UUID in its own words: "UUID parsing failed: " is compared, and the
//    position, but not the description after it.
// 5. Points in time follow RFC 3339 where the packaged date crate does not: lower-case "t" and "z" are accepted;
//    "+0200", three-digit years and one-digit seconds are refused. Every date fault is the date reader's own
//    wording, so a case where either side reports a date fault is compared on the outcome's kind only.
std::string normalise_reference(std::string s) {
  for (std::size_t at = s.find("floating point `"); at != std::string::npos; at = s.find("floating point `", at + 1)) {
    std::size_t start = at + 16, end = s.find('`', start);
    if (end == std::string::npos) break;
    std::string_view n(s.data() + start, end - start);
    if (n.find('.') == std::string_view::npos && n != "NaN" && n.find("inf") == std::string_view::npos) {
      s.insert(end, ".0");
    }
  }
  replace_all(s, "expected a UUID string", "expected a formatted UUID string");
  replace_all(s, "expected a formatted date and time string or a unix timestamp",
              "expected an RFC 3339 formatted date and time string");
  replace_all(s, "expected a formatted date and time string", "expected an RFC 3339 formatted date and time string");
  return s;
}

constexpr std::string_view kUuidFault = "UUID parsing failed: ";

bool is_string_validity_fault(std::string_view text) {
  return text == "invalid unicode code point" || text == "lone leading surrogate in hex escape" ||
         text == "unexpected end of hex escape";
}

bool is_date_fault(std::string_view text) {
  static const std::string_view texts[] = {
      "input contains invalid characters", "premature end of input", "trailing input", "input is out of range",
      "input is not enough for unique date and time", "no possible date and time matching input",
      "bad or unsupported format string"};
  for (auto t : texts) {
    if (text == t) return true;
  }
  return false;
}

// Whether position a (" at line L column C") lies before position b in the text.
bool earlier(const std::string& a, const std::string& b) {
  unsigned al = 0, ac = 0, bl = 0, bc = 0;
  if (std::sscanf(a.c_str(), " at line %u column %u", &al, &ac) != 2) return false;
  if (std::sscanf(b.c_str(), " at line %u column %u", &bl, &bc) != 2) return false;
  return al < bl || (al == bl && ac < bc);
}

struct Tally {
  std::size_t same = 0;
  std::size_t total = 0;
  void add(bool ok) {
    ++total;
    same += ok ? 1 : 0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: json_diff_driver CORPUS REFERENCE_OUTCOMES\n");
    return 2;
  }
  std::ifstream corpus(argv[1]), reference(argv[2]);
  if (!corpus || !reference) {
    std::fprintf(stderr, "cannot open the corpus or the reference outcomes\n");
    return 2;
  }
  // JSON_DIFF_SHOW: how many differences to print (40 unless set).
  const char* show = std::getenv("JSON_DIFF_SHOW");
  const std::size_t shown_limit = show ? std::strtoul(show, nullptr, 10) : 40;
  std::map<std::string, Tally> tally;
  std::map<std::string, std::size_t> allowed;
  std::size_t cases = 0, differences = 0;
  std::string line, expected;
  while (std::getline(corpus, line)) {
    if (!std::getline(reference, expected)) {
      std::fprintf(stderr, "the reference outcomes end before the corpus\n");
      return 2;
    }
    ++cases;
    auto tab = line.find('\t');
    const std::string kind = line.substr(0, tab);
    const std::string input = unhex(std::string_view(line).substr(tab + 1));
    const std::string got = escape_newlines(ours(kind, input));
    const std::string want = normalise_reference(expected);
    const bool value = kind == "value";
    const std::string group = value ? "value" : "typed";

    const bool got_ok = got.starts_with("ok "), want_ok = want.starts_with("ok ");
    bool agree = true;
    if (got_ok != want_ok) {
      Split g = split(std::string_view(got).substr(4));
      Split w = split(std::string_view(want).substr(4));
      if (!value && !got_ok && is_string_validity_fault(g.text)) {
        ++allowed["skipped string refused"];
      } else if (kind.starts_with("Entr") && (is_date_fault(got_ok ? w.text : g.text))) {
        ++allowed["date reader"];
      } else {
        agree = false;
      }
      tally[group + " outcome"].add(agree);
    } else if (got_ok) {
      tally[group + " outcome"].add(true);
      tally["written forms"].add(got == want);
      agree = got == want;
    } else {
      tally[group + " outcome"].add(true);
      Split g = split(std::string_view(got).substr(4));
      Split w = split(std::string_view(want).substr(4));
      // Where the reference took a string or a date that ours refused, it fails further on (or not at all).
      if (!value && is_string_validity_fault(g.text) && (g.text != w.text || earlier(g.position, w.position))) {
        ++allowed["skipped string refused"];
      } else if (kind.starts_with("Entr") && is_date_fault(g.text) &&
                 (!is_date_fault(w.text) || earlier(g.position, w.position))) {
        ++allowed["date reader"];
      } else if (g.text.starts_with(kUuidFault) && w.text.starts_with(kUuidFault)) {
        ++allowed["UUID fault wording"];
        tally[group + " position"].add(g.position == w.position);
        agree = g.position == w.position;
      } else if (kind.starts_with("Entr") && is_date_fault(g.text) && is_date_fault(w.text)) {
        ++allowed["date reader"];
        tally[group + " position"].add(g.position == w.position);
        agree = g.position == w.position;
      } else {
        tally[group + " text"].add(g.text == w.text);
        tally[group + " position"].add(g.position == w.position);
        agree = g.text == w.text && g.position == w.position;
      }
    }
    if (!agree) {
      if (++differences <= shown_limit) {
        std::printf("DIFF %s %s\n  ours:      %s\n  reference: %s\n", kind.c_str(), shown(input).c_str(),
                    got.c_str(), want.c_str());
      }
    }
  }
  std::printf("json differential: %zu cases\n", cases);
  for (const auto& [name, t] : tally) std::printf("  %-16s %zu of %zu agree\n", name.c_str(), t.same, t.total);
  for (const auto& [name, n] : allowed) std::printf("  allowed: %-24s %zu\n", name.c_str(), n);
  if (differences) {
    std::printf("json differential: %zu differences\n", differences);
    return 1;
  }
  std::printf("json differential: no difference outside the allowed list\n");
  return 0;
}
