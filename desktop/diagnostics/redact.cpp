/*
 * Replaces credential-like values in a report entry. redact_entry first tries the content as one
 * JSON document and otherwise hands each line to redact_line, which tries JSON again before
 * falling back to redact_text. In JSON, redact_value walks the tree and judges members by their
 * keys, yet still sends other strings through redact_text, so free text inside a document follows
 * the same rules. Both routes share is_sensitive_key. When nothing in a JSON text changes, the
 * original bytes are returned instead of a rewritten document.
 */
#include "desktop/diagnostics/redact.hpp"

#include <algorithm>
#include <array>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"
#include "base/text/whitespace.hpp"

namespace desktop::diagnostics {
namespace {

// Compared with whole lower-cased words, never with parts of words, so "monkey" does not match
// "key". Plurals and joined forms such as "apikey" therefore need entries of their own, and a new
// entry must be in lower case.
constexpr std::array<std::string_view, 19> kSensitiveWords = {
    "key",    "keys",     "pwd",       "auth",   "token",  "tokens",     "secret",      "secrets",      "apikey", "apikeys",
    "passwd", "password", "passwords", "cookie", "cookies", "bearer", "credential", "credentials", "authorization"};

bool ascii_lower(char32_t c) { return c >= 'a' && c <= 'z'; }
bool ascii_upper(char32_t c) { return c >= 'A' && c <= 'Z'; }
bool ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool key_char(char32_t c) { return ascii_lower(c) || ascii_upper(c) || ascii_digit(c) || c == '_' || c == '-' || c == '.'; }
bool quote(char32_t c) { return c == '"' || c == '\''; }

bool is_delimiter(char32_t c) {
  return c == '"' || c == '&' || c == '\'' || c == ')' || c == ',' || c == ';' || c == ']' || c == '|' || c == '}';
}

// Decoding first lets the scanner step backwards and compare single characters without landing
// inside a multi-byte sequence.
std::vector<char32_t> scalars(std::string_view utf8) {
  std::vector<char32_t> out;
  base::text::for_each_scalar(utf8, [&](char32_t c) { out.push_back(c); });
  return out;
}

std::string utf8_of(const std::vector<char32_t>& chars, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) base::text::append_utf8(out, chars[i]);
  return out;
}

std::string lower(const std::vector<char32_t>& chars, std::size_t from, std::size_t to) {
  return base::text::to_ascii_lower(utf8_of(chars, from, to));
}

bool is_scheme_word(const std::string& lowered) { return lowered == "basic" || lowered == "bearer"; }

// An optional sign, then inf, infinity or nan (any case), or digits with an optional point and exponent.
bool is_decimal_number(const std::string& text) {
  std::string_view s(text);
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  const auto word = base::text::to_ascii_lower(s);
  if (word == "inf" || word == "infinity" || word == "nan") return true;
  std::size_t i = 0, digits = 0;
  while (i < s.size() && ascii_digit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && ascii_digit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  // Digits on one side of the point are enough: ".5" and "1." are numbers, a lone "." is not.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exponent = 0;
    while (i < s.size() && ascii_digit(static_cast<unsigned char>(s[i]))) ++i, ++exponent;
    // An exponent mark needs digits after it, so "1e" is not a number and gets redacted.
    if (exponent == 0) return false;
  }
  // The whole text must be used up: for "0x1F" the scan stops at the "x", so it does not count as
  // a number.
  return i == s.size();
}

// Values left readable even after a sensitive key: nothing at all, the JSON literals in any case,
// numbers, and runs of backslashes alone.
bool kept_value(const std::string& value) {
  if (value.empty()) return true;
  const auto lowered = base::text::to_ascii_lower(value);
  if (lowered == "true" || lowered == "false" || lowered == "null") return true;
  if (is_decimal_number(value)) return true;
  return std::all_of(value.begin(), value.end(), [](char c) { return c == '\\'; });
}

std::size_t skip_spaces(const std::vector<char32_t>& chars, std::size_t i) {
  while (i < chars.size() && chars[i] == ' ') ++i;
  return i;
}

// The value after a sensitive key's "=" or ":" at `v`; `out` gets what replaces it. Answers where to go on,
// or none when nothing is replaced (go on at `v`).
std::optional<std::size_t> redact_after_key(const std::vector<char32_t>& chars, std::size_t v, std::string& out) {
  const std::size_t n = chars.size();
  const char32_t c = chars[v];
  // A list or object is not replaced as a whole. The caller goes on inside it, where keys and
  // tokens are still checked one by one.
  if (c == '[' || c == '{') return std::nullopt;
  if (quote(c)) {
    // A backslash takes the next character with it, so the inner quote in "a\"b" does not end the
    // value. That step can carry k past n, which is why the test below uses >=.
    std::size_t k = v + 1;
    while (k < n && chars[k] != c) k += chars[k] == '\\' ? 2 : 1;
    if (k >= n || k == v + 1) return std::nullopt;
    base::text::append_utf8(out, c);
    out += kRedacted;
    base::text::append_utf8(out, c);
    return k + 1;
  }
  // Quotes escaped inside another string: for token:\"abc\" the value starts two characters on and
  // ends at the next backslash followed by the same quote. Both escaped quotes are written back,
  // so the surrounding string stays well formed.
  if (c == '\\' && v + 1 < n && quote(chars[v + 1])) {
    const char32_t q = chars[v + 1];
    std::size_t k = v + 2;
    while (k + 1 < n && !(chars[k] == '\\' && chars[k + 1] == q)) ++k;
    if (k + 1 >= n || k == v + 2) return std::nullopt;
    out += '\\';
    base::text::append_utf8(out, q);
    out += kRedacted;
    out += '\\';
    base::text::append_utf8(out, q);
    return k + 2;
  }
  std::size_t end = token_end(chars, v);
  if (kept_value(utf8_of(chars, v, end))) return std::nullopt;
  // The scheme word and the credential after it go together: "Bearer abcdefgh12345 tail" leaves
  // "[redacted] tail". With nothing after it, the word itself is replaced.
  if (is_scheme_word(lower(chars, v, end))) {
    const auto next = skip_spaces(chars, end);
    if (next < n) end = std::max(end, token_end(chars, next));
  }
  out += kRedacted;
  return end;
}

}  // namespace

bool is_sensitive_key(std::string_view key) {
  std::vector<std::string> words(1);
  char previous = '\0';
  for (const char c : key) {
    if (c == '-' || c == '.' || c == '_') {
      words.emplace_back();
    } else if (c >= 'A' && c <= 'Z') {
      // A capital starts a new word only after a lower-case letter or a digit: "v2Token" gives
      // "v2" and "token", while "APIKEYS" stays one word and matches as "apikeys".
      if ((previous >= 'a' && previous <= 'z') || (previous >= '0' && previous <= '9')) words.emplace_back();
      words.back() += base::text::ascii_lower(c);
    } else {
      words.back() += c;
    }
    previous = c;
  }
  return std::any_of(words.begin(), words.end(), [](const std::string& w) {
    // Neighbouring, leading or trailing separators leave empty words, which are passed over.
    return !w.empty() && std::find(kSensitiveWords.begin(), kSensitiveWords.end(), w) != kSensitiveWords.end();
  });
}

// Answers `start` itself when a token cannot begin there; redact_text reads that as no token at
// this position.
std::size_t token_end(const std::vector<char32_t>& chars, std::size_t start) {
  std::size_t i = start;
  while (i < chars.size() && !base::text::is_white_space(chars[i]) && !is_delimiter(chars[i])) ++i;
  return i;
}

// One pass forward that looks back at each "=" or ":" for a key. In "api_key": "sk-1" the colon
// steps back over the quote, finds api_key, copies the colon and the space, and has the quoted
// value replaced.
std::string redact_text(std::string_view line) {
  const auto chars = scalars(line);
  const std::size_t n = chars.size();
  std::string out;
  out.reserve(line.size());
  std::size_t i = 0;
  while (i < n) {
    const char32_t c = chars[i];
    if (c == '=' || c == ':') {
      // The key before it: spaces, then at most one quote, then a run of key characters.
      std::size_t j = i;
      while (j > 0 && chars[j - 1] == ' ') --j;
      if (j > 0 && quote(chars[j - 1])) --j;
      const std::size_t key_end = j;
      while (j > 0 && key_char(chars[j - 1])) --j;
      if (j < key_end && is_sensitive_key(utf8_of(chars, j, key_end))) {
        base::text::append_utf8(out, c);
        i = i + 1;
        while (i < n && chars[i] == ' ') out += ' ', ++i;
        if (i >= n) break;
        // Without a replacement, i stays on the value's first character. The separator is already
        // consumed, so the loop still advances, and the value then meets the rules for scheme
        // words and tokens.
        if (auto next = redact_after_key(chars, i, out)) i = *next;
        continue;
      }
    }
    // Tokens are tested only where they begin: after a key character the text is copied as it is,
    // so "xeyJ..." is not taken for a web token.
    if (i > 0 && key_char(chars[i - 1])) {
      base::text::append_utf8(out, c);
      ++i;
      continue;
    }
    const std::size_t end = token_end(chars, i);
    if (end > i) {
      const auto word = lower(chars, i, end);
      if (is_scheme_word(word)) {
        const auto next = skip_spaces(chars, end);
        const auto next_end = token_end(chars, next);
        // Scheme words also occur in plain prose, so the next token must have at least 8
        // characters: "Bearer short" stays. The spaces between the two are written as one.
        if (next_end - next >= 8) {
          out += utf8_of(chars, i, end);
          out += ' ';
          out += kRedacted;
          i = next_end;
          continue;
        }
      }
      const auto token = utf8_of(chars, i, end);
      // All three conditions must hold: "eyJshort.x" has the prefix and the dot but only 10 bytes,
      // so it stays.
      if (token.starts_with("eyJ") && token.size() >= 20 && token.find('.') != std::string::npos) {
        out += kRedacted;
        i = end;
        continue;
      }
    }
    base::text::append_utf8(out, c);
    ++i;
  }
  return out;
}

bool redact_value(base::json::Value& value, bool sensitive) {
  if (value.is_string()) {
    auto& s = value.as_string();
    if (sensitive) {
      // A value redacted earlier counts as unchanged, so running over a cleaned document again
      // does not rewrite it.
      if (s == kRedacted) return false;
      s = std::string(kRedacted);
      return true;
    }
    std::string joined;
    std::string_view rest(s);
    for (;;) {
      const auto at = rest.find('\n');
      // When `at` is npos, substr takes all that is left. A line feed is added only where one was
      // found, so the pieces join up exactly as before.
      joined += redact_text(rest.substr(0, at));
      if (at == std::string_view::npos) break;
      joined += '\n';
      rest.remove_prefix(at + 1);
    }
    if (joined == s) return false;
    s = std::move(joined);
    return true;
  }
  bool changed = false;
  if (value.is_array()) {
    // The call stands before `|| changed` so that it runs for each element; the other way round,
    // the first change would end the redaction. Elements inherit `sensitive`, whereas object
    // members are judged by their own keys: under "auth", "user" keeps its value.
    for (auto& element : value.as_array()) changed = redact_value(element, sensitive) || changed;
  } else if (value.is_object()) {
    for (auto& [key, member] : value.as_object()) changed = redact_value(member, is_sensitive_key(key)) || changed;
  }
  return changed;
}

std::optional<base::json::Value> parse_json_value(std::string_view text) {
  const auto start = text.find_first_not_of(" \t\n\r");
  // A bare string or number is refused although it is valid JSON, so such a line gets the
  // free-text rules.
  if (start == std::string_view::npos || (text[start] != '{' && text[start] != '[')) return std::nullopt;
  auto parsed = base::json::parse(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// A carriage return at the end of a JSON line is white space to the parser, so it is lost when the
// line is rewritten and kept when nothing changes.
std::string redact_line(std::string_view line) {
  if (auto value = parse_json_value(line)) {
    if (redact_value(*value, false)) return base::json::to_string(*value);
    return std::string(line);
  }
  return redact_text(line);
}

std::string redact_entry(std::string_view content) {
  if (auto value = parse_json_value(content)) {
    if (!redact_value(*value, false)) return std::string(content);
    auto text = base::json::to_pretty_string(*value);
    // The writer ends without a line feed, so the document's own is put back.
    if (content.ends_with('\n')) text += '\n';
    return text;
  }
  std::string out;
  std::string_view rest = content;
  for (;;) {
    const auto at = rest.find('\n');
    out += redact_line(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    out += '\n';
    rest.remove_prefix(at + 1);
  }
  return out;
}

}  // namespace desktop::diagnostics
