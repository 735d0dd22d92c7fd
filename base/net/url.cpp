/*
 * Turns text into a Url by the rules of the URL Standard and writes the result back as one
 * normalised string. Url::parse first tries UrlParser::parse_plain, which handles plain absolute
 * input, and otherwise runs the state machine in UrlParser::run. Both fill the parts of a Url and
 * must finish with serialize(), because href_ and host_text_ are derived from those parts. Hosts
 * of special schemes pass through percent-decoding, IDNA and the IPv4 reader on the way. Separate
 * functions read and write form-encoded text.
 */
#include "base/net/url.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <expected>
#include <cstdio>
#include <limits>
#include <memory>
#include <span>

#include "base/sys/library.hpp"
#include "base/text/ascii.hpp"
#include "base/text/hex.hpp"
#include "base/text/utf8.hpp"

namespace base::net {

std::string_view message(UrlError error) {
  switch (error) {
    case UrlError::empty_host: return "empty host";
    case UrlError::idna_error: return "invalid international domain name";
    case UrlError::invalid_port: return "invalid port number";
    case UrlError::invalid_ipv4_address: return "invalid IPv4 address";
    case UrlError::invalid_ipv6_address: return "invalid IPv6 address";
    case UrlError::invalid_domain_character: return "invalid domain character";
    case UrlError::relative_url_without_base: return "relative URL without a base";
    case UrlError::relative_url_with_cannot_be_a_base_base: return "relative URL with a cannot-be-a-base base";
    case UrlError::set_host_on_cannot_be_a_base_url:
      return "a cannot-be-a-base URL doesn\u2019t have a host to set";
    case UrlError::overflow: return "URLs more than 4 GB are not supported";
  }
  return "invalid URL";
}

namespace {

// libidn2 is opened for the first host name that is not plain ASCII (see base/sys/library.hpp).
#define VELMOR_IDN2_SYMBOLS(F) \
  F(library, idn2_to_ascii_8z) \
  F(library, idn2_free)

struct Idn2 {
  VELMOR_IDN2_SYMBOLS(VELMOR_LIBRARY_MEMBER)
};

// The Library object is static so that it outlives the table filled from it.
std::expected<Idn2, std::string> open_idn2() {
  static base::sys::Library library("libidn2.so.0");
  Idn2 table;
  VELMOR_IDN2_SYMBOLS(VELMOR_LIBRARY_BIND)
  return table;
}

// The outcome of the first call is kept, success or error, so a library that could not be opened
// then is not tried again.
const std::expected<Idn2, std::string>& idn2_library() {
  static const std::expected<Idn2, std::string> opened = open_idn2();
  return opened;
}

// Only after `idn2_library()` has succeeded.
const Idn2& idn2() { return *idn2_library(); }


// run() holds both the raw input and the finished href_ to this limit.
constexpr std::size_t max_url_size = std::numeric_limits<std::uint32_t>::max();

// These tests take an int so that the -1 which at() gives outside the text can be passed straight
// in and matches nothing.
bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return c >= 0 && base::text::hex_digit_value(static_cast<char>(c)) >= 0; }
int hex_value(int c) { return base::text::hex_digit_value(static_cast<char>(c)); }
using base::text::ascii_lower;

// Percent-encode sets, as predicates on one byte. Every byte of a multi-byte UTF-8 character is above 0x7E and
// so belongs to every set.
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

// special_query and path both contain query, and userinfo contains path. The percent sign is in
// none of the sets, which leaves escapes already in the input untouched; adding it would turn
// "%20" into "%2520".
constexpr bool in_set_by_rule(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::c0_control: return false;
    case EncodeSet::fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query: return in_set_by_rule(c, EncodeSet::query) || c == '\'';
    case EncodeSet::path:
      return in_set_by_rule(c, EncodeSet::query) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::userinfo:
      return in_set_by_rule(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

// For every byte, one bit per set that holds it.
constexpr auto kEncodeSets = [] {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    // The bound relies on userinfo being the last enumerator, and a byte has room for eight sets.
    // The entry for '?' is 0x30: bit 4 for path and bit 5 for userinfo.
    for (int set = 0; set <= static_cast<int>(EncodeSet::userinfo); ++set) {
      if (in_set_by_rule(static_cast<unsigned char>(c), static_cast<EncodeSet>(set))) table[c] |= 1u << set;
    }
  }
  return table;
}();

inline bool in_set(unsigned char c, EncodeSet set) { return (kEncodeSets[c] >> static_cast<int>(set)) & 1u; }

inline void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  if (!in_set(c, set)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  static constexpr char digits[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(digits[c >> 4]);
  out.push_back(digits[c & 0xF]);
}

// Expects lower case, as both parsers store the scheme. For a special scheme a backslash counts as
// a slash and parse_host applies the domain rules.
bool special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "file" || scheme == "ftp" || scheme == "ws" ||
         scheme == "wss";
}

// "file" is special but has no port, which parse_plain uses to turn it away.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "ftp") return 21;
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

// Invalid UTF-8 reaches the parser as U+FFFD, one per maximal invalid subpart, as a browser's string
// conversion would produce.
std::string to_scalar_values(std::string_view in) {
  return base::text::is_valid_utf8(in) ? std::string(in) : base::text::decode_lossy(in);
}

// The input may use '|' for the colon. The path state stores ':' instead, so checks on stored
// segments use the normalised test below.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
// A drive letter counts only as a whole component: "C:/x", "C|" and "C:?q" qualify, "C:x" does
// not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

using base::text::equals_ignore_ascii_case;
// Escaped dots have to be recognised here because the path state keeps escapes undecoded: "%2e%2E"
// climbs a level just as ".." does.
bool is_single_dot(std::string_view s) { return s == "." || equals_ignore_ascii_case(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignore_ascii_case(s, ".%2e") || equals_ignore_ascii_case(s, "%2e.") ||
         equals_ignore_ascii_case(s, "%2e%2e");
}

// ---- host parsing ----

bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
// A domain is checked after percent-decoding, so a '%' left in it is refused. An opaque host keeps
// its escapes and is checked with forbidden_host, which lets '%' through.
bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// Takes the text between the brackets. piece is the index of the next 16-bit group to fill;
// compress is the index where groups after the "::" begin, or -1 while none has been seen, which
// is how a second "::" is caught.
std::expected<std::array<std::uint16_t, 8>, UrlError> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  const std::size_t n = in.size();
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(in[i]) : -1; };
  const auto fail = std::unexpected(UrlError::invalid_ipv6_address);
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return fail;
    if (at(p) == ':') {
      if (compress != -1) return fail;
      ++p;
      compress = ++piece;
      continue;
    }
    int value = 0, length = 0;
    // Four digits at most, so value fits 16 bits. A fifth digit stays unread and fails the
    // separator test further down.
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail;
      // The digits just read as hex were the first decimal part of an embedded IPv4 address, so
      // they are read again. That address fills two groups, hence the limit of 6 on piece.
      p -= length;
      if (piece > 6) return fail;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail;
          }
        }
        if (!is_digit(at(p))) return fail;
        while (is_digit(at(p))) {
          int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            // A digit after a part that is already 0 means a leading zero, as in "01", which
            // parse_ipv4 would take as octal but this form does not allow.
            return fail;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return fail;
          ++p;
        }
        // Two decimal parts share one group: 1 and 2 give 1 * 0x100 + 2 = 0x0102. So piece
        // advances only after the second and fourth part.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return fail;
    } else if (at(p) != -1) {
      return fail;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Moves the groups read after the "::" to the end and leaves zeros between. For "1::2", piece is
  // 3 and compress 2, so one swap exchanges address[2] with address[7].
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail;
  }
  return address;
}

// One part of an IPv4 address: decimal, octal with a leading "0", hexadecimal after "0x". Values above 2^32
// saturate, which the caller refuses anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  int radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  // A prefix with nothing after it, as in "0x", counts as 0, whereas a wholly empty part was
  // refused above.
  std::uint64_t value = 0;
  for (char ch : in) {
    int c = static_cast<unsigned char>(ch);
    int digit;
    if (radix == 16 && is_hex(c)) {
      digit = hex_value(c);
    } else if (is_digit(c) && c - '0' < radix) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    // The cap is twice the largest limit in parse_ipv4, so a number that is too large stays too
    // large, and the product cannot overflow however many digits follow.
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 33);
  }
  return value;
}

// Decides whether a host must be an IPv4 address. After a yes there is no way back to a domain, so
// "a.1" ends as an error of parse_ipv4. All-digit parts count even when they are no valid octal
// number, so "a.09" is refused as well.
bool ends_in_a_number(std::string_view in) {
  // The last dot-separated part, or the one before it when the last is empty.
  if (in.empty()) return false;
  if (in.back() == '.') in.remove_suffix(1);
  const std::size_t dot = in.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? in : in.substr(dot + 1);
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); })) return true;
  return parse_ipv4_number(last).has_value();
}

// Reads one to four numbers, the last of which fills all the bytes the others leave. For "1.2.3"
// the last must be below 1 << 16, and the address is (1 << 24) + (2 << 16) + 3.
std::expected<std::uint32_t, UrlError> parse_ipv4(std::string_view in) {
  // A last part left empty by a final dot does not count.
  if (!in.empty() && in.back() == '.') in.remove_suffix(1);
  const auto fail = std::unexpected(UrlError::invalid_ipv4_address);
  std::array<std::uint64_t, 4> parsed{};
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    const std::size_t dot = in.find('.', start);
    // Tested before the store, so a fifth part fails instead of writing past the array.
    if (count == parsed.size()) return fail;
    auto number = parse_ipv4_number(in.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (!number) return fail;
    parsed[count++] = *number;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  const std::span<const std::uint64_t> numbers(parsed.data(), count);
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail;
  }
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

// An address already in the form it is written back in: four decimal parts of at most 255, without leading
// zeros. Any other number form goes through parse_ipv4.
std::optional<std::uint32_t> dotted_quad(std::string_view in) {
  std::uint32_t address = 0;
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    const std::size_t start = i;
    std::uint32_t part = 0;
    while (i < in.size() && is_digit(static_cast<unsigned char>(in[i])) && i - start < 3) {
      part = part * 10 + static_cast<std::uint32_t>(in[i] - '0');
      ++i;
    }
    const std::size_t length = i - start;
    // A lone 0 passes, but "01" is left to parse_ipv4, which reads it as octal.
    if (length == 0 || part > 255 || (length > 1 && in[start] == '0')) return std::nullopt;
    address = (address << 8) | part;
    ++parts;
    if (parts == 4) break;
    if (i >= in.size() || in[i] != '.') return std::nullopt;
    ++i;
  }
  if (i != in.size()) return std::nullopt;
  return address;
}

// The four full stops that IDNA treats as label separators.
std::vector<std::string_view> split_labels(std::string_view in) {
  static constexpr std::string_view separators[] = {"\xE3\x80\x82", "\xEF\xBC\x8E", "\xEF\xBD\xA1"};
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  for (std::size_t i = 0; i < in.size();) {
    std::size_t width = 0;
    if (in[i] == '.') {
      width = 1;
    } else {
      for (auto sep : separators) {
        if (in.substr(i, sep.size()) == sep) width = sep.size();
      }
    }
    if (width == 0) {
      ++i;
      continue;
    }
    labels.push_back(in.substr(start, i - start));
    i += width;
    start = i;
  }
  // Whatever follows the last separator is a label even when empty, so "a." keeps its final dot
  // once the caller joins the labels again.
  labels.push_back(in.substr(start));
  return labels;
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// IDNA's ToASCII without the DNS length limits and hyphen rules, as the URL Standard asks: plain ASCII labels
// are only lowercased, everything else (non-ASCII labels and "xn--" labels, which must round-trip) goes
// through libidn2's non-transitional processing one label at a time.
std::expected<std::string, UrlError> domain_to_ascii(std::string_view domain) {
  std::string out;
  bool first = true;
  for (std::string_view label : split_labels(domain)) {
    if (!first) out.push_back('.');
    first = false;
    std::string lowered(label);
    if (is_ascii(label)) {
      lowered = base::text::to_ascii_lower(lowered);
      if (!lowered.starts_with("xn--")) {
        out += lowered;
        continue;
      }
    }
    // ASCII passes IDNA mapping unchanged, so a forbidden character would only come back out; refusing it
    // here also keeps a decoded NUL from cutting the label short on its way into libidn2.
    auto forbidden = [](char c) { return forbidden_domain(static_cast<unsigned char>(c)); };
    if (std::any_of(lowered.begin(), lowered.end(), forbidden)) {
      return std::unexpected(UrlError::invalid_domain_character);
    }
    // Only labels that need libidn2 get this far, so plain ASCII hosts work where the library
    // cannot be opened.
    if (!idn2_library()) return std::unexpected(UrlError::idna_error);
    char* converted = nullptr;
    int rc = idn2().idn2_to_ascii_8z(lowered.c_str(), &converted, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    // Takes ownership before the result is examined, so the buffer is also released on the error
    // returns.
    std::unique_ptr<char, void (*)(void*)> owned(converted, idn2().idn2_free);
    if (rc != IDN2_OK || converted == nullptr) return std::unexpected(UrlError::idna_error);
    std::string ascii = base::text::to_ascii_lower(converted);
    // An "xn--" label has to come out exactly as it went in; one that changes was not in canonical
    // form.
    if (lowered.starts_with("xn--") && ascii != lowered) return std::unexpected(UrlError::idna_error);
    out += ascii;
  }
  if (out.empty()) return std::unexpected(UrlError::empty_host);
  return out;
}

// ASCII with no percent sign and no label that begins with "xn--" in any case.
bool is_plain_domain(std::string_view in) {
  for (std::size_t i = 0; i < in.size(); ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (c >= 0x80 || c == '%') return false;
    if ((i == 0 || in[i - 1] == '.') && base::text::starts_with_ignore_ascii_case(in.substr(i), "xn--")) return false;
  }
  return true;
}

}  // namespace

// Decodes in one pass, so "%2541" gives "%41" and no more. A '%' without two hex digits after it
// is copied as it stands. The result may hold NUL or invalid UTF-8, which callers that need text
// have to convert, as parse_host does.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Splits before decoding, so "%26" and "%3D" stay inside their name or value. "a=1&&b" gives (a,
// 1) and (b, empty): empty pieces are dropped, and a missing '=' means an empty value. Order and
// duplicates are kept.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view text) {
  auto decode = [](std::string_view part) {
    std::string plus(part);
    // Has to come before percent-decoding; afterwards a real plus sign, sent as "%2B", would also
    // become a space.
    std::replace(plus.begin(), plus.end(), '+', ' ');
    return base::text::decode_lossy(percent_decode(plus));
  };
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    const std::string_view name = piece.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    pairs.emplace_back(decode(name), decode(value));
  }
  return pairs;
}

std::string serialize_form_urlencoded(std::span<const std::pair<std::string, std::string>> pairs) {
  static constexpr char digits[] = "0123456789ABCDEF";
  auto append = [](std::string& out, std::string_view text) {
    for (const char ch : text) {
      const auto c = static_cast<unsigned char>(ch);
      if (c == ' ') {
        out.push_back('+');
      } else if (is_alpha(c) || is_digit(c) || c == '*' || c == '-' || c == '.' || c == '_') {
        out.push_back(ch);
      } else {
        out.push_back('%');
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0xF]);
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Each pair writes at least its '=', so out is empty only before the first pair, even if that
    // pair has an empty name and value.
    if (!out.empty()) out.push_back('&');
    append(out, name);
    out.push_back('=');
    append(out, value);
  }
  return out;
}

// ---- the state machine ----

class UrlParser {
 public:
  // Keeps a bare pointer to base, which must outlive the parser. A parser is good for one run(),
  // because run() edits in_ and moves url_ out.
  UrlParser(std::string input, const Url* base) : in_(std::move(input)), base_(base) {}

  std::expected<Url, UrlError> run();

  // The common absolute URL of a special scheme, in ASCII and already in the form that the steps above leave
  // alone: what they would give, or nothing when any step would change, refuse or look further at the input.
  static std::optional<Url> parse_plain(std::string_view input);

 private:
  enum class State {
    scheme_start, scheme, no_scheme, special_relative_or_authority, path_or_authority, relative,
    relative_slash, special_authority_slashes, special_authority_ignore_slashes, authority, host, port, file,
    file_slash, file_host, path_start, path, opaque_path, query, fragment,
  };

  // Bytes come back as 0 to 255 and positions outside the text as -1, so a NUL byte in the input
  // stays distinct from the end.
  int at(std::ptrdiff_t i) const {
    return i >= 0 && static_cast<std::size_t>(i) < in_.size() ? static_cast<unsigned char>(in_[i]) : -1;
  }
  std::string_view remaining_from(std::ptrdiff_t i) const {
    return static_cast<std::size_t>(i) < in_.size() ? std::string_view(in_).substr(i) : std::string_view();
  }
  bool special() const { return special_scheme(url_.scheme_); }
  // Drops the last segment, for ".." and for relative references. A file URL whose only segment is
  // a drive letter keeps it, so ".." cannot climb above the drive.
  void shorten_path() {
    auto& path = url_.segments_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }
  static std::expected<Url::Host, UrlError> parse_host(std::string_view input, bool not_special);
  static std::expected<Url::Host, UrlError> parse_opaque_host(std::string_view input);

  std::string in_;
  const Url* base_;
  Url url_;
};

// Hosts of schemes that are not special are neither decoded nor lowercased nor read as IPv4. '%'
// is not forbidden and not encoded, so escapes pass through. An empty host is allowed here.
std::expected<Url::Host, UrlError> UrlParser::parse_opaque_host(std::string_view input) {
  Url::Host host;
  host.kind = input.empty() ? HostKind::empty : HostKind::opaque;
  for (char c : input) {
    if (forbidden_host(static_cast<unsigned char>(c))) return std::unexpected(UrlError::invalid_domain_character);
    append_encoded(host.text, static_cast<unsigned char>(c), EncodeSet::c0_control);
  }
  return host;
}

// Brackets are tested first, so an IPv6 address is accepted under any scheme. For special schemes
// the order matters: decoding and IDNA come before the test for a number at the end, so an IPv4
// address written with escapes is still found.
std::expected<Url::Host, UrlError> UrlParser::parse_host(std::string_view input, bool not_special) {
  Url::Host host;
  if (input.starts_with('[')) {
    if (!input.ends_with(']') || input.size() < 2) return std::unexpected(UrlError::invalid_ipv6_address);
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return std::unexpected(v6.error());
    host.kind = HostKind::ipv6;
    host.v6 = *v6;
    return host;
  }
  if (not_special) return parse_opaque_host(input);
  if (input.empty()) return std::unexpected(UrlError::empty_host);
  // Plain ASCII without escapes and without "xn--" labels comes out of the IDNA steps only lowercased.
  auto ascii = is_plain_domain(input) ? std::expected<std::string, UrlError>(base::text::to_ascii_lower(input))
                                      : domain_to_ascii(to_scalar_values(percent_decode(input)));
  if (!ascii) return std::unexpected(ascii.error());
  // Needed although domain_to_ascii has a check of its own, because that one skips plain ASCII
  // labels. "a%20b" decodes to "a b" and is refused only here.
  for (char c : *ascii) {
    if (forbidden_domain(static_cast<unsigned char>(c))) return std::unexpected(UrlError::invalid_domain_character);
  }
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::unexpected(v4.error());
    host.kind = HostKind::ipv4;
    host.v4 = *v4;
    return host;
  }
  host.kind = HostKind::domain;
  host.text = std::move(*ascii);
  return host;
}

// Gives up with nullopt instead of reporting an error; the caller then starts over with run(),
// which decides. What is accepted here must match what run() would build, so a rule changed in one
// has to be changed in the other.
std::optional<Url> UrlParser::parse_plain(std::string_view in) {
  // Where the first of the given bytes is, or the end.
  const auto first_of = [](std::string_view s, auto... stops) {
    std::size_t i = 0;
    while (i < s.size() && ((s[i] != stops) && ...)) ++i;
    return i;
  };
  for (const char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F || c == '\\') return std::nullopt;
  }
  const std::size_t colon = in.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(static_cast<unsigned char>(in[0]))) {
    return std::nullopt;
  }
  Url url;
  url.scheme_.reserve(colon);
  for (const char ch : in.substr(0, colon)) {
    const auto c = static_cast<unsigned char>(ch);
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    url.scheme_.push_back(ascii_lower(ch));
  }
  const auto port_default = default_port(url.scheme_);
  if (!port_default) return std::nullopt;  // "file" and the schemes that are not special
  std::string_view rest = in.substr(colon + 1);
  if (!rest.starts_with("//") || rest.starts_with("///")) return std::nullopt;
  rest.remove_prefix(2);

  const std::size_t authority_end = first_of(rest, '/', '?', '#');
  const std::string_view authority = rest.substr(0, authority_end);
  if (first_of(authority, '@', '[', ']') != authority.size()) return std::nullopt;
  const std::size_t port_at = first_of(authority, ':');
  const std::string_view host_text = authority.substr(0, port_at);
  if (host_text.empty() || !is_plain_domain(host_text)) return std::nullopt;
  Url::Host host;
  host.text = base::text::to_ascii_lower(host_text);
  for (const char c : host.text) {
    if (forbidden_domain(static_cast<unsigned char>(c))) return std::nullopt;
  }
  // dotted_quad covers the usual spelling, and parse_ipv4 the rest, such as hex. The text is
  // cleared because parse_host leaves it empty for an IPv4 host too.
  if (const auto quad = dotted_quad(host.text)) {
    host.kind = HostKind::ipv4;
    host.v4 = *quad;
    host.text.clear();
  } else if (ends_in_a_number(host.text)) {
    const auto v4 = parse_ipv4(host.text);
    if (!v4) return std::nullopt;
    host.kind = HostKind::ipv4;
    host.v4 = *v4;
    host.text.clear();
  } else {
    host.kind = HostKind::domain;
  }
  url.host_ = std::move(host);
  if (port_at != authority.size()) {
    const std::string_view digits = authority.substr(port_at + 1);
    std::uint32_t value = 0;
    for (const char d : digits) {
      if (!is_digit(static_cast<unsigned char>(d))) return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(d - '0');
      // Tested after each digit, so value cannot overflow and leading zeros do no harm.
      if (value > 65535) return std::nullopt;
    }
    if (!digits.empty() && value != *port_default) url.port_ = static_cast<std::uint16_t>(value);
  }
  rest.remove_prefix(authority_end);

  // Path: segments as they stand, none of them a dot segment and no byte to encode.
  const std::size_t path_end = first_of(rest, '?', '#');
  std::string_view path = rest.substr(0, path_end);
  if (path.starts_with('/')) path.remove_prefix(1);
  // Runs at least once, so an absent path still gives one empty segment and is written as "/".
  // Likewise "/a/" becomes "a" and an empty segment.
  for (std::size_t start = 0;;) {
    const std::size_t slash = start + first_of(path.substr(start), '/');
    const std::string_view segment = path.substr(start, slash - start);
    if (is_single_dot(segment) || is_double_dot(segment)) return std::nullopt;
    for (const char c : segment) {
      if (in_set(static_cast<unsigned char>(c), EncodeSet::path)) return std::nullopt;
    }
    url.segments_.emplace_back(segment);
    if (slash == path.size()) break;
    start = slash + 1;
  }
  rest.remove_prefix(path_end);

  if (rest.starts_with('?')) {
    const std::size_t query_end = first_of(rest, '#');
    const std::string_view query = rest.substr(1, query_end - 1);
    for (const char c : query) {
      if (in_set(static_cast<unsigned char>(c), EncodeSet::special_query)) return std::nullopt;
    }
    url.query_.emplace(query);
    rest.remove_prefix(query_end);
  }
  if (rest.starts_with('#')) {
    const std::string_view fragment = rest.substr(1);
    for (const char c : fragment) {
      if (in_set(static_cast<unsigned char>(c), EncodeSet::fragment)) return std::nullopt;
    }
    url.fragment_.emplace(fragment);
  }
  url.serialize();
  return url;
}

// Each turn looks at one byte, c, or -1 at the end. A state that does --p hands the same byte to
// the next state, since the loop adds one again. buffer gathers text until a delimiter shows what
// it was; it must be empty on a change of state unless the next state is meant to continue it, as
// scheme does after scheme_start.
std::expected<Url, UrlError> UrlParser::run() {
  if (in_.size() > max_url_size) return std::unexpected(UrlError::overflow);
  {
    // Leading and trailing C0 controls and spaces go, and so does every tab and line break inside.
    std::size_t start = 0, end = in_.size();
    while (start < end && static_cast<unsigned char>(in_[start]) <= 0x20) ++start;
    while (end > start && static_cast<unsigned char>(in_[end - 1]) <= 0x20) --end;
    const std::string_view kept = std::string_view(in_).substr(start, end - start);
    const auto line_break_or_tab = [](char c) { return c == '\t' || c == '\n' || c == '\r'; };
    if (std::any_of(kept.begin(), kept.end(), line_break_or_tab)) {
      std::string cleaned;
      cleaned.reserve(kept.size());
      for (const char c : kept) {
        if (!line_break_or_tab(c)) cleaned.push_back(c);
      }
      in_ = std::move(cleaned);
    } else if (kept.size() != in_.size()) {
      in_ = std::string(kept);
    }
    // Repaired up front so that the states can encode byte by byte without minding character
    // boundaries. It follows the removal of tabs and line breaks because that can join bytes that
    // were apart.
    if (!base::text::is_valid_utf8(in_)) in_ = base::text::decode_lossy(in_);
  }

  State state = State::scheme_start;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;

  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = at(p);
    switch (state) {
      case State::scheme_start:
        if (is_alpha(c)) {
          buffer.push_back(ascii_lower(static_cast<char>(c)));
          state = State::scheme;
        } else {
          state = State::no_scheme;
          --p;
        }
        break;

      case State::scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(ascii_lower(static_cast<char>(c)));
        } else if (c == ':') {
          url_.scheme_ = std::move(buffer);
          buffer.clear();
          // With a base of the same special scheme "http:x" is relative to it; without one, x is
          // the host. For schemes that are not special the next byte decides: "web:/x" has a path
          // made of segments, "web:x" an opaque one.
          if (url_.scheme_ == "file") {
            state = State::file;
          } else if (special() && base_ != nullptr && base_->scheme_ == url_.scheme_) {
            state = State::special_relative_or_authority;
          } else if (special()) {
            state = State::special_authority_slashes;
          } else if (at(p + 1) == '/') {
            state = State::path_or_authority;
            ++p;
          } else {
            url_.opaque_path_ = true;
            state = State::opaque_path;
          }
        } else {
          // No scheme after all, as in "a/b". The bytes already read belong to a relative
          // reference, so reading starts over at the first byte.
          buffer.clear();
          state = State::no_scheme;
          p = -1;
        }
        break;

      case State::no_scheme:
        if (base_ == nullptr) return std::unexpected(UrlError::relative_url_without_base);
        // An opaque path has no segments to resolve against, so only a bare fragment can be
        // applied to it.
        if (base_->opaque_path_ && c != '#') return std::unexpected(UrlError::relative_url_with_cannot_be_a_base_base);
        if (base_->opaque_path_) {
          url_.scheme_ = base_->scheme_;
          url_.opaque_path_ = true;
          url_.opaque_ = base_->opaque_;
          url_.query_ = base_->query_;
          // The query and fragment states write through these optionals, so a value must be set
          // before either state is entered.
          url_.fragment_ = "";
          state = State::fragment;
        } else if (base_->scheme_ != "file") {
          state = State::relative;
          --p;
        } else {
          state = State::file;
          --p;
        }
        break;

      case State::special_relative_or_authority:
        if (c == '/' && at(p + 1) == '/') {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::relative;
          --p;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::relative:
        // Against the path /a/b, "x" gives /a/x, "?q" keeps the path and replaces the query, and
        // an empty reference keeps both. The fragment of the base is not taken over in any of
        // these cases.
        url_.scheme_ = base_->scheme_;
        if (c == '/' || (special() && c == '\\')) {
          state = State::relative_slash;
        } else {
          url_.username_ = base_->username_;
          url_.password_ = base_->password_;
          url_.host_ = base_->host_;
          url_.port_ = base_->port_;
          url_.segments_ = base_->segments_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_ = "";
            state = State::query;
          } else if (c == '#') {
            url_.fragment_ = "";
            state = State::fragment;
          } else if (c != -1) {
            url_.query_.reset();
            shorten_path();
            state = State::path;
            --p;
          }
        }
        break;

      case State::relative_slash:
        // Two slashes start a new authority, and only the scheme comes from the base. After a
        // single one the credentials, host and port are kept and the path starts afresh.
        if (special() && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          url_.username_ = base_->username_;
          url_.password_ = base_->password_;
          url_.host_ = base_->host_;
          url_.port_ = base_->port_;
          state = State::path;
          --p;
        }
        break;

      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        if (c == '/' && at(p + 1) == '/') {
          ++p;
        } else {
          --p;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;

      case State::authority:
        if (c == '@') {
          // The earlier '@' turned out to be part of the credentials, so it is put back escaped.
          // In "a@b@h" the first round stores "a", the second appends "%40b", and the username is
          // "a%40b".
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            // Only the first colon separates name and password. The flag outlives this loop, so in
            // "u:p@q@h" the q is added to the password.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url_.password_ : url_.username_, static_cast<unsigned char>(b),
                           EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return std::unexpected(UrlError::empty_host);
          // The text since the last '@' is host and port, so p goes back for the host state to
          // read it again. With "h:8" in buffer and p at 10, p becomes 6, and the loop's increment
          // makes it 7, the place of the h.
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::host:
        if (url_.scheme_ == "file") {
          --p;
          state = State::file_host;
        } else if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::unexpected(UrlError::empty_host);
          auto host = parse_host(buffer, !special());
          if (!host) return std::unexpected(host.error());
          url_.host_ = std::move(*host);
          buffer.clear();
          state = State::port;
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --p;
          if (special() && buffer.empty()) return std::unexpected(UrlError::empty_host);
          auto host = parse_host(buffer, !special());
          if (!host) return std::unexpected(host.error());
          url_.host_ = std::move(*host);
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::port:
        if (is_digit(c)) {
          buffer.push_back(static_cast<char>(c));
          // Leading zeros are allowed, so the value and not the length decides.
          std::uint32_t value = 0;
          for (char d : buffer) {
            value = value * 10 + static_cast<std::uint32_t>(d - '0');
            if (value > 65535) return std::unexpected(UrlError::invalid_port);
          }
          // Keeps buffer short however many zeros are sent: for "0080" it holds "0", "0", "08" and
          // then "080".
          if (value == 0) buffer = "0";
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buffer.empty()) {
            auto value = static_cast<std::uint16_t>(std::stoul(buffer));
            if (default_port(url_.scheme_) == value) {
              url_.port_.reset();
            } else {
              url_.port_ = value;
            }
            buffer.clear();
          }
          state = State::path_start;
          --p;
        } else {
          return std::unexpected(UrlError::invalid_port);
        }
        break;

      case State::file:
        url_.scheme_ = "file";
        // A file URL has a host even when none is written; with host_ set, serialize() writes the
        // "//".
        url_.host_ = Url::Host{};
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base_ != nullptr && base_->scheme_ == "file") {
          url_.host_ = base_->host_;
          url_.segments_ = base_->segments_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_ = "";
            state = State::query;
          } else if (c == '#') {
            url_.fragment_ = "";
            state = State::fragment;
          } else if (c != -1) {
            url_.query_.reset();
            // A reference with a drive letter of its own, such as "D|/x", replaces the base path
            // entirely; otherwise only the last segment goes.
            if (!starts_with_windows_drive_letter(remaining_from(p))) {
              shorten_path();
            } else {
              url_.segments_.clear();
            }
            state = State::path;
            --p;
          }
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          if (base_ != nullptr && base_->scheme_ == "file") {
            url_.host_ = base_->host_;
            // "/x" against a base on drive C: stays on that drive, so the first segment of the
            // base is carried over unless the reference names a drive itself.
            if (!starts_with_windows_drive_letter(remaining_from(p)) && !base_->segments_.empty() &&
                is_normalized_windows_drive_letter(base_->segments_[0])) {
              url_.segments_.push_back(base_->segments_[0]);
            }
          }
          state = State::path;
          --p;
        }
        break;

      case State::file_host:
        if (c == -1 || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            state = State::path;
          } else if (buffer.empty()) {
            url_.host_ = Url::Host{};
            state = State::path_start;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return std::unexpected(host.error());
            // "localhost" is stored like a host that was not written, so both spellings give the
            // same URL.
            if (host->kind == HostKind::domain && host->text == "localhost") *host = Url::Host{};
            url_.host_ = std::move(*host);
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::path_start:
        // Even at the end of the input a special URL goes through the path state, which adds an
        // empty segment and so the "/". Other schemes may end without a path.
        if (special()) {
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url_.query_ = "";
          state = State::query;
        } else if (c == '#') {
          url_.fragment_ = "";
          state = State::fragment;
        } else if (c != -1) {
          state = State::path;
          if (c != '/') --p;
        }
        break;

      case State::path:
        if (c == -1 || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special() && c == '\\');
          // A dot segment is not stored, but at the end of the path an empty one takes its place
          // to keep the trailing slash: "/a/b/.." and "/a/." both become /a/.
          if (is_double_dot(buffer)) {
            shorten_path();
            if (!slash) url_.segments_.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash) url_.segments_.emplace_back();
          } else {
            // Only the first segment can be a drive. "C|" is stored as "C:", the form that
            // shorten_path tests for.
            if (url_.scheme_ == "file" && url_.segments_.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            url_.segments_.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url_.query_ = "";
            state = State::query;
          } else if (c == '#') {
            url_.fragment_ = "";
            state = State::fragment;
          }
        } else {
          append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::path);
        }
        break;

      case State::opaque_path:
        if (c == '?') {
          url_.query_ = "";
          state = State::query;
        } else if (c == '#') {
          url_.fragment_ = "";
          state = State::fragment;
        } else if (c != -1) {
          append_encoded(url_.opaque_, static_cast<unsigned char>(c), EncodeSet::c0_control);
        }
        break;

      case State::query:
        if (c == '#') {
          url_.fragment_ = "";
          state = State::fragment;
        } else if (c != -1) {
          // The set depends on the scheme: an apostrophe becomes %27 under http but stays as it is
          // under a scheme that is not special.
          append_encoded(*url_.query_, static_cast<unsigned char>(c),
                         special() ? EncodeSet::special_query : EncodeSet::query);
        }
        break;

      case State::fragment:
        if (c != -1) append_encoded(*url_.fragment_, static_cast<unsigned char>(c), EncodeSet::fragment);
        break;
    }
    // Tested after the step, so the states also get a turn with c == -1. One that steps back on it
    // leaves p below the size, and the next state sees the end in its turn.
    if (p >= static_cast<std::ptrdiff_t>(in_.size())) break;
  }

  url_.serialize();
  // Encoding turns one byte into three, so input within the limit can still give an href_ beyond
  // it.
  if (url_.href_.size() > max_url_size) return std::unexpected(UrlError::overflow);
  return std::move(url_);
}

// ---- Url ----

std::expected<Url, UrlError> Url::parse(std::string_view input) {
  if (input.size() <= max_url_size) {
    if (auto plain = UrlParser::parse_plain(input)) return std::move(*plain);
  }
  return UrlParser(std::string(input), nullptr).run();
}

std::expected<Url, UrlError> Url::parse(std::string_view input, const Url& base) {
  return UrlParser(std::string(input), &base).run();
}

bool Url::is_special() const { return special_scheme(scheme_); }

std::optional<std::string_view> Url::host() const {
  if (!host_) return std::nullopt;
  return std::string_view(host_text_);
}

std::optional<HostKind> Url::host_kind() const {
  if (!host_) return std::nullopt;
  return host_->kind;
}

std::optional<std::uint32_t> Url::ipv4() const {
  if (!host_ || host_->kind != HostKind::ipv4) return std::nullopt;
  return host_->v4;
}

std::optional<std::array<std::uint16_t, 8>> Url::ipv6() const {
  if (!host_ || host_->kind != HostKind::ipv6) return std::nullopt;
  return host_->v6;
}

std::string Url::origin() const {
  if (scheme_ == "blob") {
    // A blob URL carries another URL as its path and takes that one's origin. Only http and https
    // are followed, so the call nests one level at most.
    auto inner = Url::parse(path());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  if (!host_ || !(scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp"))
    return "null";
  std::string out = scheme_ + "://" + host_text_;
  if (port_) out += ":" + std::to_string(*port_);
  return out;
}

std::string Url::path() const {
  if (opaque_path_) return opaque_;
  std::string out;
  for (const auto& segment : segments_) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

std::string Url::serialize_host(const Host& host) {
  char buf[8];
  switch (host.kind) {
    case HostKind::domain:
    case HostKind::opaque:
      return host.text;
    case HostKind::empty:
      return {};
    case HostKind::ipv4: {
      // Four numbers of at most three digits each, and three dots.
      char text[15];
      char* end = text;
      // Takes the bytes from the top down. For 105 the digits are 105 / 100 = 1, 105 / 10 % 10 = 0
      // and 105 % 10 = 5.
      for (int shift = 24; shift >= 0; shift -= 8) {
        const unsigned number = (host.v4 >> shift) & 0xFF;
        if (number >= 100) *end++ = static_cast<char>('0' + number / 100);
        if (number >= 10) *end++ = static_cast<char>('0' + number / 10 % 10);
        *end++ = static_cast<char>('0' + number % 10);
        if (shift != 0) *end++ = '.';
      }
      return std::string(text, end);
    }
    case HostKind::ipv6: {
      // The first longest run of two or more zero pieces is written "::".
      int best = -1, best_len = 1;
      for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && host.v6[j] == 0) ++j;
        // Strictly greater, so the earlier of two equal runs wins, and with best_len starting at 1
        // a lone zero piece stays "0". The pieces 1 0 0 2 0 0 3 4 are written "1::2:0:0:3:4".
        if (j - i > best_len) {
          best = i;
          best_len = j - i;
        }
        i = j == i ? i + 1 : j;
      }
      std::string out = "[";
      for (int i = 0; i < 8; ++i) {
        if (i == best) {
          // A piece before the run has already written one colon, so one more is enough; at the
          // very start both are needed. The loop's own ++i accounts for the last piece of the run.
          out += i == 0 ? "::" : ":";
          i += best_len - 1;
          continue;
        }
        const auto written = std::to_chars(buf, buf + sizeof buf, host.v6[i], 16);
        out.append(buf, written.ptr);
        if (i != 7) out.push_back(':');
      }
      out.push_back(']');
      return out;
    }
  }
  return {};
}

// Has to run after any change to the parts, since host() and origin() read host_text_ as it was
// left here.
void Url::serialize() {
  host_text_ = host_ ? serialize_host(*host_) : std::string();
  // Room to avoid reallocation; it need not be exact. The 8 covers ':' and '@' of the credentials
  // and ':' with five port digits, and the 2 without a host covers "/.".
  std::size_t size = scheme_.size() + 1 + (host_ ? 2 + host_text_.size() + username_.size() + password_.size() + 8 : 2);
  size += opaque_path_ ? opaque_.size() : segments_.size();
  for (const auto& segment : segments_) size += segment.size();
  if (query_) size += 1 + query_->size();
  if (fragment_) size += 1 + fragment_->size();
  href_.clear();
  href_.reserve(size);
  href_ += scheme_;
  href_.push_back(':');
  if (host_) {
    href_ += "//";
    if (!username_.empty() || !password_.empty()) {
      href_ += username_;
      if (!password_.empty()) {
        href_.push_back(':');
        href_ += password_;
      }
      href_.push_back('@');
    }
    href_ += host_text_;
    if (port_) {
      char digits[8];
      const auto written = std::to_chars(digits, digits + sizeof digits, *port_);
      href_.push_back(':');
      href_.append(digits, written.ptr);
    }
  } else if (!opaque_path_ && segments_.size() > 1 && segments_[0].empty()) {
    // Without this, a path whose first segment is empty would start with "//" and be read back as
    // a host. The segments "" and "x" are written "/.//x", and parsing drops the dot segment
    // again.
    href_ += "/.";
  }
  if (opaque_path_) {
    href_ += opaque_;
  } else {
    for (const auto& segment : segments_) {
      href_.push_back('/');
      href_ += segment;
    }
  }
  // A query that is present but empty keeps its '?', so "x?" and "x" remain different.
  if (query_) {
    href_.push_back('?');
    href_ += *query_;
  }
  if (fragment_) {
    href_.push_back('#');
    href_ += *fragment_;
  }
}

}  // namespace base::net
