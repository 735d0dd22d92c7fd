#include "edge-core/redact/redact.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/text/ascii.hpp"

namespace edge::redact {
namespace {

// The sensitive names, grouped by length so that a lookup compares against at most four of them.
constexpr std::array<std::string_view, 21> kSensitiveNames = {
    "key",      "pwd",           "auth",          "code",          "token",           "apikey",  "cookie",
    "passwd",   "secret",        "api-key",       "api_key",       "session",         "id_token", "password",
    "user_code", "device_code",  "access_token",  "authorization", "client_secret",   "refresh_token",
    "subscription_key",
};
constexpr std::size_t kLongestSensitiveName = 16;

// Byte classes, one table so the inner loops cost one load per byte.
enum : std::uint16_t {
  kAlnum = 1,
  kKeyChar = 2,    // alphanumeric, "_", "." and "-"
  kTokenChar = 4,  // alphanumeric, "_" and "-"
  kUpper = 8,
  kLower = 16,
  kDigit = 32,
  kKeySeparator = 64,  // "_", "-", "." and " " inside key names
  kWordBreak = 128,    // starts a white space character, or may (lead bytes of the non-ASCII ones)
  kQuote = 256,
  kAssign = 512,  // "=" and ":"
  kComma = 1024,
  kNameStart = 2048,  // a letter that a sensitive name can start with, either case
};

constexpr std::array<std::uint16_t, 256> make_classes() {
  std::array<std::uint16_t, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kAlnum | kKeyChar | kTokenChar | kLower;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kAlnum | kKeyChar | kTokenChar | kUpper;
  for (int c = '0'; c <= '9'; ++c) t[c] = kAlnum | kKeyChar | kTokenChar | kDigit;
  t['_'] = kKeyChar | kTokenChar | kKeySeparator;
  t['-'] = kKeyChar | kTokenChar | kKeySeparator;
  t['.'] = kKeyChar | kKeySeparator;
  t[' '] = kKeySeparator | kWordBreak;
  for (int c = '\t'; c <= '\r'; ++c) t[c] = kWordBreak;
  t[0xC2] = t[0xE1] = t[0xE2] = t[0xE3] = kWordBreak;
  t['"'] = t['\''] = kQuote;
  t['='] = t[':'] = kAssign;
  t[','] = kComma;
  for (std::string_view name : kSensitiveNames) {
    t[static_cast<unsigned char>(name[0])] |= kNameStart;
    t[static_cast<unsigned char>(name[0] - 'a' + 'A')] |= kNameStart;
  }
  return t;
}
constexpr std::array<std::uint16_t, 256> kClass = make_classes();

bool has(char c, std::uint16_t cls) { return (kClass[static_cast<unsigned char>(c)] & cls) != 0; }

using base::text::ascii_lower;

// Length of the Unicode white space character that starts at `p`, or 0. Only called on bytes that the
// table marks as a possible start.
std::size_t white_space_length(const unsigned char* p, std::size_t remaining) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;  // the table marks only tab to carriage return and space
  if (c == 0xC2) return remaining >= 2 && (p[1] == 0x85 || p[1] == 0xA0) ? 2 : 0;
  if (remaining < 3) return 0;
  switch (c) {
    case 0xE1: return p[1] == 0x9A && p[2] == 0x80 ? 3 : 0;  // U+1680
    case 0xE2:
      if (p[1] == 0x80) {
        // U+2000..U+200A, U+2028, U+2029, U+202F
        return (p[2] >= 0x80 && p[2] <= 0x8A) || p[2] == 0xA8 || p[2] == 0xA9 || p[2] == 0xAF ? 3 : 0;
      }
      return p[1] == 0x81 && p[2] == 0x9F ? 3 : 0;  // U+205F
    case 0xE3: return p[1] == 0x80 && p[2] == 0x80 ? 3 : 0;  // U+3000
    default: return 0;
  }
}

struct NameRange {
  std::uint8_t first = 0;
  std::uint8_t count = 0;
};
constexpr std::array<NameRange, kLongestSensitiveName + 1> make_name_ranges() {
  std::array<NameRange, kLongestSensitiveName + 1> r{};
  for (std::size_t i = 0; i < kSensitiveNames.size(); ++i) {
    auto& range = r[kSensitiveNames[i].size()];
    if (range.count == 0) range.first = static_cast<std::uint8_t>(i);
    ++range.count;
  }
  return r;
}
constexpr bool names_sorted_by_length() {
  for (std::size_t i = 1; i < kSensitiveNames.size(); ++i) {
    if (kSensitiveNames[i - 1].size() > kSensitiveNames[i].size()) return false;
  }
  return true;
}
static_assert(names_sorted_by_length(), "the length ranges need the names in length order");
constexpr auto kNamesByLength = make_name_ranges();

// Whether an already lowercased candidate is one of the sensitive names.
bool is_sensitive_name(std::string_view lowered) {
  if (lowered.size() > kLongestSensitiveName) return false;
  const NameRange range = kNamesByLength[lowered.size()];
  for (std::size_t i = range.first; i < std::size_t{range.first} + range.count; ++i) {
    if (kSensitiveNames[i][0] == lowered[0] && kSensitiveNames[i] == lowered) return true;
  }
  return false;
}

// Lowercases `part` into `buf` when it is short enough to be a sensitive name.
bool lowered_is_sensitive(std::string_view part, char* buf) {
  if (part.size() < 3 || part.size() > kLongestSensitiveName || !has(part[0], kNameStart)) return false;
  for (std::size_t i = 0; i < part.size(); ++i) buf[i] = ascii_lower(part[i]);
  return is_sensitive_name(std::string_view(buf, part.size()));
}

// The segment without its leading and trailing non-alphanumeric bytes.
std::string_view token_core(std::string_view segment) {
  std::size_t begin = 0;
  std::size_t end = segment.size();
  while (begin < end && !has(segment[begin], kAlnum)) ++begin;
  while (end > begin && !has(segment[end - 1], kAlnum)) --end;
  return segment.substr(begin, end - begin);
}

// For each byte, which prefixes of kAnyLengthTokenPrefixes start with it (one bit each), so that most cores
// are turned away by one load and the rest compare against one or two prefixes.
constexpr std::array<std::uint16_t, 256> make_any_length_starts() {
  std::array<std::uint16_t, 256> t{};
  for (std::size_t i = 0; i < kAnyLengthTokenPrefixes.size(); ++i) {
    t[static_cast<unsigned char>(kAnyLengthTokenPrefixes[i][0])] |= static_cast<std::uint16_t>(1u << i);
  }
  return t;
}
constexpr auto kAnyLengthStarts = make_any_length_starts();
static_assert(kAnyLengthTokenPrefixes.size() <= 16);

bool has_any_length_prefix(std::string_view core) {
  if (core.empty()) return false;
  for (std::uint16_t bits = kAnyLengthStarts[static_cast<unsigned char>(core[0])]; bits != 0; bits &= bits - 1) {
    const std::string_view prefix = kAnyLengthTokenPrefixes[static_cast<std::size_t>(__builtin_ctz(bits))];
    if (core.size() <= prefix.size()) continue;
    std::size_t k = 1;
    while (k < prefix.size() && (prefix[k] == '?' || prefix[k] == core[k])) ++k;
    if (k == prefix.size()) return true;
  }
  return false;
}

// The shortest segment that can be a token: a prefix of kAnyLengthTokenPrefixes and one byte more.
constexpr std::size_t kShortestToken = 4;

bool all_of_class(std::string_view s, std::uint16_t cls) {
  return std::all_of(s.begin(), s.end(), [cls](char c) { return has(c, cls); });
}

bool is_lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return has(c, kDigit) || (c >= 'a' && c <= 'f'); });
}

// Keys of a mail service: "key-" and 32 lower-case letters and digits, or 32, 8 and 8 hexadecimal digits
// joined by hyphens (longer than a UUID, and grouped otherwise).
[[gnu::noinline]] bool is_mail_service_key(std::string_view core) {
  if (core.size() == 36 && core.starts_with("key-")) {
    return std::all_of(core.begin() + 4, core.end(), [](char c) { return has(c, kDigit | kLower); });
  }
  return core.size() == 50 && core[32] == '-' && core[41] == '-' && is_lower_hex(core.substr(0, 32)) &&
         is_lower_hex(core.substr(33, 8)) && is_lower_hex(core.substr(42));
}

// A chat service's bot token: the bot's id in base64 (whose first letter is M, N or O, as for every text of
// digits), a six-byte stamp and a signature of at least 27 bytes, joined by full stops.
[[gnu::noinline]] bool is_bot_id_token(std::string_view core) {
  const std::size_t first = core.find('.');
  if (first < 18 || first > 32 || (core[0] != 'M' && core[0] != 'N' && core[0] != 'O')) return false;
  const std::size_t second = core.find('.', first + 1);
  if (second != first + 7) return false;
  const std::string_view signature = core.substr(second + 1);
  return signature.size() >= 27 && all_of_class(core.substr(0, first), kTokenChar) &&
         all_of_class(core.substr(first + 1, 6), kTokenChar) && all_of_class(signature, kTokenChar);
}

// A client secret of a cloud directory: three bytes, a digit and "Q~", then up to 34 of letters, digits, "_",
// "~", "." and "-".
[[gnu::noinline]] bool is_directory_client_secret(std::string_view core) {
  if (core.size() < 30 || core.size() > 40 || !has(core[3], kDigit) || core[4] != 'Q' || core[5] != '~') return false;
  return std::all_of(core.begin(), core.end(), [](char c) { return has(c, kKeyChar) || c == '~'; });
}

bool is_token(std::string_view core) {
  if (has_any_length_prefix(core)) return true;
  if (core.size() < 8) return false;
  for (std::string_view prefix : kProviderTokenPrefixes) {
    if (core[0] == prefix[0] && core.starts_with(prefix)) return true;
  }
  // The shapes of single services, looked at only where the length fits one of them.
  if (core.size() >= 30 && core.size() <= 50) [[unlikely]] {
    if (is_directory_client_secret(core) || is_mail_service_key(core)) return true;
  }
  // One pass gathers what both shape tests need.
  std::uint16_t seen = 0;
  bool token_chars_only = true;  // ignoring full stops, which the three-part test splits at
  bool parts_ok = true;
  std::size_t dots = 0;
  std::size_t part_start = 0;
  for (std::size_t i = 0; i < core.size(); ++i) {
    const std::uint16_t cls = kClass[static_cast<unsigned char>(core[i])];
    seen |= cls;
    if (core[i] == '.') {
      if (i - part_start < 8) parts_ok = false;
      part_start = i + 1;
      ++dots;
    } else if ((cls & kTokenChar) == 0) {
      token_chars_only = false;
    }
  }
  if (!token_chars_only) return false;
  if (dots == 2) return (parts_ok && core.size() - part_start >= 8) || is_bot_id_token(core);
  if (dots != 0) return false;
  return core.size() >= 32 && (seen & kUpper) && (seen & kLower) && (seen & kDigit);
}

// Whether a part of a key name ends before byte `i` because the letter case changes there: accessToken,
// ClientSecret, APIKey (the last capital of a run starts the next word when a small letter follows it).
bool case_break_at(std::string_view name, std::size_t i) {
  if (i == 0 || i >= name.size() || !has(name[i], kUpper)) return false;
  if (has(name[i - 1], kLower | kDigit)) return true;
  return has(name[i - 1], kUpper) && i + 1 < name.size() && has(name[i + 1], kLower);
}

bool equals_nocase(std::string_view word, std::string_view lower) {
  return word.size() == lower.size() &&
         std::equal(word.begin(), word.end(), lower.begin(), [](char a, char b) { return ascii_lower(a) == b; });
}

bool is_web_address(std::string_view word) {
  auto starts_with_nocase = [word](std::string_view prefix) {
    if (word.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      if (ascii_lower(word[i]) != prefix[i]) return false;
    }
    return true;
  };
  return starts_with_nocase("http://") || starts_with_nocase("https://");
}

// A chat-bot token: the bot's number, a colon and a secret of at least 30 token characters. Returns where its
// secret starts (after the colon), or 0 when `s` is not one. A "bot" before the number, as in the bot API's
// paths, belongs to it.
std::size_t bot_token_secret(std::string_view s) {
  const std::string_view number = s.starts_with("bot") ? s.substr(3) : s;
  const std::size_t colon = number.find(':');
  if (colon == std::string_view::npos || colon < 6 || !all_of_class(number.substr(0, colon), kDigit)) return 0;
  const std::string_view secret = number.substr(colon + 1);
  if (secret.size() < 30 || !all_of_class(secret, kTokenChar)) return 0;
  return s.size() - secret.size();
}

// The authentication schemes that an authorization header names before its credential.
bool is_auth_scheme(std::string_view word) {
  for (std::string_view scheme : {"bearer", "basic", "bot", "digest", "negotiate", "ntlm", "token"}) {
    if (word.size() == scheme.size() &&
        std::equal(word.begin(), word.end(), scheme.begin(), [](char a, char b) { return ascii_lower(a) == b; }))
      return true;
  }
  return false;
}

// A web address keeps its scheme, host and the shape of its path. Its user information, its query (with any
// fragment after it), a fragment that carries parameters, and every path segment or fragment that looks like
// a token are replaced.
void rewrite_web_address(std::string_view word, std::string& out) {
  const std::size_t authority_start = word.find("://") + 3;
  const std::size_t authority_end = std::min(word.find_first_of("/?#", authority_start), word.size());
  const std::string_view authority = word.substr(authority_start, authority_end - authority_start);
  out.append(word.substr(0, authority_start));
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos && at > 0) {
    out.append(kReplacement);
    out.append(authority.substr(at));
  } else {
    out.append(authority);
  }

  // The path of a chat service's incoming hook is its credential: every segment after the first.
  const bool hook = authority.size() == 15 && equals_nocase(authority, "hooks.slack.com");
  std::size_t segment = 0;
  const std::size_t query = std::min(word.find('?', authority_end), word.size());
  std::size_t pos = authority_end;
  while (pos < query) {
    // Each piece starts with its "/" or "#" delimiter.
    const std::size_t next = std::min(word.find_first_of("/#", pos + 1), query);
    const std::string_view piece = word.substr(pos + 1, next - pos - 1);
    out.push_back(word[pos]);
    if (word[pos] == '#' && word.find('=', pos) != std::string_view::npos) {
      // Parameters in the fragment, as sign-in flows return them (#access_token=...): the rest of the address
      // is hidden as a query is.
      out.append(kReplacement);
      return;
    }
    if ((hook && word[pos] == '/' && segment++ > 0 && !piece.empty()) || is_token(token_core(piece))) {
      out.append(kReplacement);
    } else if (const std::size_t secret = bot_token_secret(piece); secret > 0) {
      out.append(piece.substr(0, secret));
      out.append(kReplacement);
    } else {
      out.append(piece);
    }
    pos = next;
  }
  if (query < word.size()) {
    out.push_back('?');
    if (query + 1 < word.size()) out.append(kReplacement);
  }
}

// Where the user information of an address of any scheme ("postgres://admin:...@db/app") lies inside
// `segment`, as [first, second); none when it holds no such address.
std::optional<std::pair<std::size_t, std::size_t>> address_user_information(std::string_view segment) {
  for (std::size_t mark = segment.find("://"); mark != std::string_view::npos; mark = segment.find("://", mark + 1)) {
    std::size_t scheme = mark;
    while (scheme > 0 && (has(segment[scheme - 1], kAlnum) || segment[scheme - 1] == '+' ||
                          segment[scheme - 1] == '-' || segment[scheme - 1] == '.'))
      --scheme;
    if (scheme == mark || !has(segment[scheme], kUpper | kLower)) continue;
    const std::size_t start = mark + 3;
    const std::size_t end = std::min(segment.find_first_of("/?#", start), segment.size());
    const std::size_t at = segment.substr(start, end - start).rfind('@');
    if (at != std::string_view::npos && at > 0) return std::pair{start, start + at};
  }
  return std::nullopt;
}

// How a word ended, for what follows it in the text.
struct WordEnd {
  enum class Kind { done, quoted_value, credential_next };
  Kind kind = Kind::done;
  std::size_t quote = 0;  // quoted_value: the offset of the opening quote in the word
  int escapes = 0;        // quoted_value: 1 when the quote is written \" inside another string
};

// Rewrites a word that is not a web address, segment by segment; the segments are cut at quote characters.
class SegmentRewriter {
 public:
  explicit SegmentRewriter(std::string& out) : out_(out) {}

  // `classes` is the union of the classes of the segment's bytes.
  void text(std::string_view segment, std::uint16_t classes) {
    scheme_value_ = false;
    if (redact_next_) {
      replace();
      return;
    }
    const bool has_separator = (classes & kAssign) != 0;
    if (has_separator && (classes & ~(kAssign | kComma)) == 0) {
      // The value of a quoted key, as in compact JSON: "password":"..."
      out_.append(segment);
      redact_next_ = has_last_key_ && is_sensitive_key(last_key_);
      return;
    }
    if (has_separator && is_web_address(segment)) {
      // A quoted address, as in JSON: the same rules as for an address word, so that no user information or
      // token in it gets through.
      const std::size_t before = out_.size();
      rewrite_web_address(segment, out_);
      if (std::string_view(out_).substr(before) == segment) {
        last_key_ = segment;
        has_last_key_ = true;
      } else {
        has_last_key_ = false;
      }
      return;
    }
    // A token whose shape holds a separator of its own (an "=" before a checksum) is replaced whole before its
    // parts are taken for a key and a value.
    if (has_separator && segment.size() >= kShortestToken && kAnyLengthStarts[static_cast<unsigned char>(segment[0])] &&
        has_any_length_prefix(token_core(segment))) {
      replace();
      return;
    }
    if (has_separator && rewrite_assignment(segment)) return;
    if (segment.size() >= kShortestToken && is_token(token_core(segment))) {
      replace();
      return;
    }
    if (has_separator && rewrite_user_information(segment)) return;
    if (has_separator && rewrite_token_value(segment)) return;
    out_.append(segment);
    last_key_ = segment;
    has_last_key_ = true;
  }

  void quote(char c) {
    scheme_value_ = false;
    out_.push_back(c);
  }

  // Whether the last segment was a sensitive key set to an authentication scheme ("Authorization:Bearer"):
  // the credential is then the next word.
  bool credential_next() const { return scheme_value_; }

 private:
  void replace() {
    out_.append(kReplacement);
    redact_next_ = false;
    has_last_key_ = false;
  }

  // key=value or key:value inside one segment: the first sensitive key keeps its separator and loses the
  // rest of the segment.
  bool rewrite_assignment(std::string_view segment) {
    for (std::size_t i = 0; i + 1 < segment.size(); ++i) {
      if (segment[i] != '=' && segment[i] != ':') continue;
      std::size_t key_start = i;
      while (key_start > 0 && has(segment[key_start - 1], kKeyChar)) --key_start;
      if (is_sensitive_key(segment.substr(key_start, i - key_start))) {
        out_.append(segment.substr(0, i + 1));
        replace();
        scheme_value_ = is_auth_scheme(segment.substr(i + 1));
        return true;
      }
    }
    return false;
  }

  // The user information of an address of another scheme than http(s) inside the segment; the rest of the
  // segment is kept.
  bool rewrite_user_information(std::string_view segment) {
    const auto user = address_user_information(segment);
    if (!user) return false;
    std::string rewritten(segment.substr(0, user->first));
    rewritten += kReplacement;
    rewritten += segment.substr(user->second);
    // Without its user information the segment may pass the token tests that it failed whole (a byte of the
    // user information was what kept it from being a token): it is then replaced whole, as cleaning the
    // written text again would.
    if (rewritten.size() >= kShortestToken && is_token(token_core(rewritten))) {
      replace();
      return true;
    }
    out_.append(rewritten);
    redact_next_ = false;
    has_last_key_ = false;
    return true;
  }

  // Without a sensitive key, a value after the last separator that passes the token tests is replaced all the
  // same, so that OPENAI=sk-... or x:eyJ... never leaves the process because of how the variable happens to
  // be named. Tried after the whole segment failed the token tests, so what they catch is caught as before.
  // A chat-bot token (number:secret) loses its secret the same way.
  bool rewrite_token_value(std::string_view segment) {
    const std::size_t last_separator = segment.substr(0, segment.size() - 1).find_last_of("=:");
    if (last_separator == std::string_view::npos) return false;
    const auto token_after = [segment](std::size_t at) {
      const std::string_view value = segment.substr(at + 1);
      return value.size() >= kShortestToken && is_token(token_core(value));
    };
    std::size_t separator = last_separator;
    if (!token_after(last_separator)) {
      const std::string_view value = segment.substr(last_separator + 1);
      std::size_t number = last_separator;
      while (number > 0 && has(segment[number - 1], kDigit)) --number;
      if (number >= 3 && segment.substr(number - 3, 3) == "bot") number -= 3;
      if (bot_token_secret(segment.substr(number, token_core(value).size() + last_separator + 1 - number)) == 0) {
        // A token of a prefix that makes one, holding a separator itself (user:TOKEN=checksum), starts after an
        // earlier separator.
        separator = std::string_view::npos;
        for (std::size_t at = last_separator; at-- > 0;) {
          if (!has(segment[at], kAssign) || kAnyLengthStarts[static_cast<unsigned char>(segment[at + 1])] == 0) continue;
          if (token_after(at)) {
            separator = at;
            break;
          }
        }
        if (separator == std::string_view::npos) return false;
      }
    }
    const std::size_t start = out_.size();
    out_.append(segment.substr(0, separator + 1));
    out_.append(kReplacement);
    redact_next_ = false;
    // What was written is plain text with a redacted tail: it stays the last key, as it would when the
    // written text is cleaned again, so that a second pass changes nothing.
    owned_key_.assign(out_, start);
    last_key_ = owned_key_;
    has_last_key_ = true;
    return true;
  }

  std::string& out_;
  bool redact_next_ = false;
  bool has_last_key_ = false;
  bool scheme_value_ = false;
  std::string_view last_key_;
  std::string owned_key_;
};

// Whether the quote at `word[i]` opens the value of a sensitive key: `KEY="`, `--key='`, `"key":"` and, inside
// another JSON string, `\"key\":\"`. Sets `escapes` to the backslashes written before the quote.
bool opens_secret_value(std::string_view word, std::size_t i, int& escapes) {
  std::size_t j = i;
  escapes = 0;
  if (j > 0 && word[j - 1] == '\\') {
    escapes = 1;
    --j;
  }
  if (j == 0 || (word[j - 1] != '=' && word[j - 1] != ':')) return false;
  std::size_t key_end = j - 1;
  std::size_t key_start = key_end;
  if (key_end > 0 && has(word[key_end - 1], kQuote)) {
    // A quoted key: back to its opening quote (or the start of the word), leaving an escaping backslash out.
    const char q = word[key_end - 1];
    key_end -= 1;
    if (key_end > 0 && word[key_end - 1] == '\\') --key_end;
    key_start = key_end;
    while (key_start > 0 && word[key_start - 1] != q) --key_start;
  } else {
    while (key_start > 0 && has(word[key_start - 1], kKeyChar)) --key_start;
  }
  return is_sensitive_key(word.substr(key_start, key_end - key_start));
}

// `classes` is the union of the classes of the word's bytes.
WordEnd rewrite_word(std::string_view word, std::uint16_t classes, std::string& out) {
  if ((classes & (kQuote | kAssign)) == 0) {
    // Most words: one segment without separators (a web address has a colon), so only the token test applies.
    if (word.size() >= kShortestToken && is_token(token_core(word))) {
      out.append(kReplacement);
    } else {
      out.append(word);
    }
    return {};
  }
  if (is_web_address(word)) {
    rewrite_web_address(word, out);
    return {};
  }
  SegmentRewriter rewriter(out);
  if ((classes & kQuote) == 0) {
    rewriter.text(word, classes);
    return {rewriter.credential_next() ? WordEnd::Kind::credential_next : WordEnd::Kind::done};
  }
  std::size_t start = 0;
  std::uint16_t segment_classes = 0;
  for (std::size_t i = 0; i < word.size(); ++i) {
    const std::uint16_t cls = kClass[static_cast<unsigned char>(word[i])];
    if ((cls & kQuote) == 0) {
      segment_classes |= cls;
      continue;
    }
    if (i > start) rewriter.text(word.substr(start, i - start), segment_classes);
    rewriter.quote(word[i]);
    if (int escapes = 0; (segment_classes & kAssign) != 0 && opens_secret_value(word, i, escapes))
      return {WordEnd::Kind::quoted_value, i, escapes};
    start = i + 1;
    segment_classes = 0;
  }
  if (start < word.size()) rewriter.text(word.substr(start), segment_classes);
  return {rewriter.credential_next() ? WordEnd::Kind::credential_next : WordEnd::Kind::done};
}

// The offset of the quote that closes a value opened by `quote` at `from` (the value's first byte), or none.
// A quote escaped at the value's own level is part of it: with no escapes, one preceded by an odd number of
// backslashes; inside another string (\"...\"), only one preceded by 1, 5, 9, ... backslashes closes.
std::optional<std::size_t> closing_quote(std::string_view text, std::size_t from, char quote, int escapes) {
  for (std::size_t i = text.find(quote, from); i != std::string_view::npos; i = text.find(quote, i + 1)) {
    std::size_t run = 0;
    while (i - run > from && text[i - run - 1] == '\\') ++run;
    if (escapes == 0 ? run % 2 == 0 : run % 4 == 1) return i;
  }
  return std::nullopt;
}

// A credential written as lower-case hexadecimal, as many services issue them: at least 16 digits.
bool is_lower_hex_secret(std::string_view word) {
  if (word.size() < 16) return false;
  const std::string_view core = token_core(word);
  return core.size() >= 16 &&
         std::all_of(core.begin(), core.end(), [](char c) { return has(c, kDigit) || (c >= 'a' && c <= 'f'); });
}

// A value that stays visible after a sensitive key, as a number does in compact JSON: a number, a JSON literal,
// or punctuation alone (the opening of a nested object).
bool is_plain_literal(std::string_view word) {
  const std::string_view core = token_core(word);
  if (core.empty() || core == "true" || core == "false" || core == "null") return true;
  return std::all_of(core.begin(), core.end(), [](char c) { return has(c, kDigit) || c == '.'; });
}

// The key that a word ending in its separator assigns, as YAML and pretty JSON write it before a blank:
// `password:`, `key=`, `"api_key":`. Empty otherwise.
std::string_view key_before_separator(std::string_view word) {
  if (word.size() < 2 || (word.back() != ':' && word.back() != '=')) return {};
  std::size_t end = word.size() - 1;
  if (has(word[end - 1], kQuote)) {
    const char q = word[end - 1];
    if (end < 2) return {};
    const std::size_t open = word.rfind(q, end - 2);
    if (open == std::string_view::npos) return {};
    std::string_view key = word.substr(open + 1, end - 1 - (open + 1));
    if (key.ends_with('\\')) key.remove_suffix(1);  // \"key\": inside another string
    return key;
  }
  std::size_t start = end;
  while (start > 0 && has(word[start - 1], kKeyChar)) --start;
  return word.substr(start, end - start);
}

// A word that is a key by itself, as INI and spaced YAML write it before a separator of its own: `key`,
// `"api_key"`. Empty otherwise.
std::string_view bare_key(std::string_view word) {
  if (word.size() >= 2 && has(word.front(), kQuote) && word.back() == word.front()) word = word.substr(1, word.size() - 2);
  return all_of_class(word, kKeyChar) ? word : std::string_view{};
}

bool is_separator_word(std::string_view word) {
  return !word.empty() && word.size() <= 2 && all_of_class(word, kAssign);
}

// The name of a command-line option (`--verbose`, `-token`), or empty.
std::string_view option_name(std::string_view word) {
  if (word.size() < 2 || word[0] != '-') return {};
  word.remove_prefix(word[1] == '-' ? 2 : 1);
  return all_of_class(word, kKeyChar) ? word : std::string_view{};
}

// A command-line option that names a secret and takes its value as the next word: `--password`, `-token`.
bool is_secret_option(std::string_view word) { return is_sensitive_key(option_name(word)); }

bool contains_nocase(std::string_view text, std::string_view lower) {
  if (text.size() < lower.size()) return false;
  for (std::size_t i = 0; i + lower.size() <= text.size(); ++i) {
    if (equals_nocase(text.substr(i, lower.size()), lower)) return true;
  }
  return false;
}

// Cookies that hold a session or a credential: sessionid, PHPSESSID, connect.sid, auth_token, _session, ...
bool is_session_cookie(std::string_view name) {
  return is_sensitive_key(name) || contains_nocase(name, "sess") || contains_nocase(name, "token") ||
         contains_nocase(name, "auth") || (name.size() >= 3 && equals_nocase(name.substr(name.size() - 3), "sid"));
}

// One word of a Cookie or Set-Cookie header: the value of a session cookie is replaced up to its ";". Returns
// false for every other pair and attribute, which go through the other rules.
bool rewrite_cookie_word(std::string_view word, std::string& out) {
  const std::size_t eq = word.find('=');
  if (eq == std::string_view::npos) return false;
  std::size_t name_start = 0;
  while (name_start < eq && (word[name_start] == ';' || has(word[name_start], kQuote))) ++name_start;
  if (eq == name_start || !is_session_cookie(word.substr(name_start, eq - name_start))) return false;
  const std::size_t end = std::min(word.find(';', eq + 1), word.size());
  out.append(word.substr(0, eq + 1));
  if (end > eq + 1) out.append(kReplacement);
  out.append(word.substr(end));
  return true;
}

constexpr std::string_view kPemBegin = "-----BEGIN";
constexpr std::string_view kPemEnd = "-----END";
constexpr std::string_view kPemLabelEnd = "-----";

// A line of a PEM body standing alone, its BEGIN line logged apart: 64 bytes of the base64 alphabet with capitals,
// small letters and digits in the frequent changes of random data. A hexadecimal digest lacks capitals or small
// letters, a path of words changes between them seldom and mostly begins with "/".
bool is_base64_body_line(std::string_view word) {
  if (word.size() != 64 || word[0] == '/') return false;
  std::uint16_t seen = 0;
  int changes = 0;
  int last = -1;
  for (char c : word) {
    const std::uint16_t cls = kClass[static_cast<unsigned char>(c)];
    int kind;
    if (cls & kUpper) {
      kind = 0;
    } else if (cls & kLower) {
      kind = 1;
    } else if (cls & kDigit) {
      kind = 2;
    } else if (c == '+' || c == '/') {
      kind = 3;
    } else {
      return false;
    }
    seen |= cls;
    changes += last >= 0 && kind != last;
    last = kind;
  }
  return (seen & kUpper) && (seen & kLower) && (seen & kDigit) && changes >= 20;
}

// What a command word says of the -p option of the command it belongs to.
enum class PasswordOption : std::uint8_t {
  none,
  user,    // an option that names the user the password is for (-u, --user)
  glued,   // a program whose -p takes the password glued to it (the database clients)
  spaced,  // a program whose -p takes the password as the next word
};

PasswordOption password_option_of(std::string_view word) {
  if (word[0] == '-') {
    return word == "-u" || word == "--user" || word.starts_with("--user=") ? PasswordOption::user
                                                                           : PasswordOption::none;
  }
  // The program a word runs is the text after its last "/": only short words that may end in one of the names
  // are looked at, as a command is.
  const char first = word[0];
  const char last = word.back();
  if (word.size() < 5 || word.size() > 256 || (first != 'm' && first != 's' && first != '/' && first != '.') ||
      (last != 'l' && last != 'p' && last != 'n' && last != 't' && last != 'k' && last != 'b' && last != 's')) {
    return PasswordOption::none;
  }
  const void* slash = ::memrchr(word.data(), '/', word.size());
  const std::string_view program =
      slash ? word.substr(static_cast<const char*>(slash) - word.data() + 1) : word;
  if (program.size() < 5 || program.size() > 13) return PasswordOption::none;
  if (program[0] == 's') return program == "sshpass" ? PasswordOption::spaced : PasswordOption::none;
  if (program[0] != 'm') return PasswordOption::none;
  for (std::string_view p : {"mysql", "mysqldump", "mysqladmin", "mysqlimport", "mysqlcheck", "mariadb",
                             "mariadb-dump", "mariadb-admin"}) {
    if (program == p) return PasswordOption::glued;
  }
  return PasswordOption::none;
}

// What -p takes that is not a password: an option, a path, an address, or a port or port mapping
// (8080, 8080:80/tcp, 127.0.0.1:9000:9000).
bool may_be_password(std::string_view value) {
  if (value.empty() || value[0] == '-' || value[0] == '/' || value[0] == '.' || value[0] == '~') return false;
  if (value.find("://") != std::string_view::npos) return false;
  std::string_view port = value;
  if (port.ends_with("/tcp") || port.ends_with("/udp")) port.remove_suffix(4);
  return !std::all_of(port.begin(), port.end(), [](char c) { return has(c, kDigit) || c == ':' || c == '.'; });
}

}  // namespace

std::string redact(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kOutputLimit));
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t word_start = 0;
  std::uint16_t classes = 0;
  std::size_t i = 0;
  bool credential_next = false;  // the next word is the credential of an "Authorization:Bearer" before it
  // What the next word on the same line is, after the words before it.
  enum class Next : std::uint8_t {
    none,
    value,             // after `password:`, `"api_key":`, `key =` or `--token`
    credential,        // after "Authorization: Bearer": a token or lower-case hexadecimal is hidden
    basic_credential,  // after "Authorization: Basic": always hidden
    cookie,            // the rest of a Cookie or Set-Cookie header
  };
  Next next = Next::none;
  std::string_view previous;  // the word before, on the same line
  // A PEM block: every line between its BEGIN line and its END line is hidden, and what follows the BEGIN
  // line's label on that line.
  enum class Pem : std::uint8_t { none, begin_line, body };
  Pem pem = Pem::none;
  // What the line's command has named so far, for its -p option: a user, a program that takes the password
  // glued to -p, or one that takes it as the next word.
  bool names_user = false;
  bool glued_password = false;
  bool spaced_password = false;

  // Hides a quoted value whose opening quote is at `quote`, up to its closing quote wherever that is; the scan
  // goes on from there as in a new word.
  auto hide_quoted = [&](std::size_t quote, int escapes) {
    const std::size_t value = quote + 1;
    const auto close = closing_quote(text, value, text[quote], escapes);
    const std::size_t value_end = close ? *close - static_cast<std::size_t>(escapes) : n;
    if (value_end > value) out.append(kReplacement);
    i = value_end;
    word_start = value_end;
    classes = 0;
    previous = {};
  };
  // The value of a sensitive key or option: hidden whole (a quoted one up to its closing quote), unless it is
  // an authentication scheme (whose credential follows), another option or a plain number or literal: words
  // that no rule rewrites, so that a second pass decides the same.
  auto value_word = [&](std::string_view word) {
    if (is_auth_scheme(word)) {
      out.append(word);
      next = equals_nocase(word, "basic") ? Next::basic_credential : Next::credential;
      return true;
    }
    if (has(word[0], kQuote)) {
      out.push_back(word[0]);
      hide_quoted(word_start, 0);
      return true;
    }
    if (!option_name(word).empty() || is_plain_literal(word)) return false;
    out.append(kReplacement);
    return true;
  };
  // Rewrites the word [word_start, end).
  auto finish_word = [&](std::size_t end) {
    const std::string_view word = text.substr(word_start, end - word_start);
    const std::string_view before = std::exchange(previous, word);
    const Next pending = std::exchange(next, Next::none);
    // The marker words are kept as they are, so that a second pass sees the same block.
    if (pem == Pem::body) {
      if (word.starts_with(kPemEnd)) {
        pem = Pem::none;
        out.append(word);
      } else {
        out.append(kReplacement);
      }
      return;
    }
    if (word[0] == '-' && word.starts_with(kPemBegin)) {
      pem = Pem::begin_line;
      out.append(word);
      return;
    }
    if (pem == Pem::begin_line) {
      if (const std::size_t label_end = word.find(kPemLabelEnd); label_end != std::string_view::npos) {
        const std::size_t body = label_end + kPemLabelEnd.size();
        out.append(word.substr(0, body));
        if (body < word.size()) out.append(kReplacement);
        pem = Pem::body;
        return;
      }
    }
    if (before.empty() && (end == n || text[end] == '\n' || text[end] == '\r') && is_base64_body_line(word)) {
      out.append(kReplacement);
      return;
    }
    // The -p option of a command that has named a user, or of one whose -p takes a password.
    const bool password_after_p = before == "-p" && (names_user || spaced_password) && may_be_password(word);
    const bool password_glued_to_p =
        glued_password && word.size() > 2 && word.starts_with("-p") && may_be_password(word.substr(2));
    switch (password_option_of(word)) {
      case PasswordOption::none: break;
      case PasswordOption::user: names_user = true; break;
      case PasswordOption::glued: glued_password = names_user = true; break;
      case PasswordOption::spaced: spaced_password = true; break;
    }
    if (credential_next) {
      credential_next = false;
      out.append(kReplacement);
      return;
    }
    switch (pending) {
      case Next::cookie:
        next = Next::cookie;
        if (rewrite_cookie_word(word, out)) return;
        break;
      case Next::value:
        if (value_word(word)) return;
        break;
      case Next::basic_credential: out.append(kReplacement); return;
      case Next::credential:
        if (is_lower_hex_secret(word)) {
          out.append(kReplacement);
          return;
        }
        break;
      case Next::none:
        if (password_glued_to_p) {
          out.append(word.substr(0, 2));
          out.append(kReplacement);
          return;
        }
        if (password_after_p && value_word(word)) return;
        if (before.empty() || (word.size() > 2 && word.size() < 16 && before[0] != '-')) break;
        if (before[0] == '-' && is_secret_option(before)) {
          if (value_word(word)) return;
        } else if (is_separator_word(word)) {
          if (is_sensitive_key(bare_key(before))) {
            out.append(word);
            next = Next::value;
            return;
          }
        } else if (is_lower_hex_secret(word) && is_sensitive_key(bare_key(before))) {
          out.append(kReplacement);
          return;
        }
        break;
    }
    const std::size_t written = out.size();
    const WordEnd how = rewrite_word(word, classes, out);
    credential_next = how.kind == WordEnd::Kind::credential_next;
    if (how.kind == WordEnd::Kind::quoted_value) {
      hide_quoted(word_start + how.quote, how.escapes);
      return;
    }
    // A key that ends its word names the value of the next one. It is looked for in what was written, so
    // that a second pass finds the same key.
    if (how.kind == WordEnd::Kind::done && (word.back() == ':' || word.back() == '=')) {
      const std::string_view kept = std::string_view(out).substr(written);
      const std::string_view key = key_before_separator(kept);
      if (is_sensitive_key(key)) {
        const bool header = !has(kept[kept.size() - 2], kQuote);
        next = header && (equals_nocase(key, "cookie") || equals_nocase(key, "set-cookie")) ? Next::cookie : Next::value;
      }
    }
  };
  for (;;) {
    std::size_t ws = 0;
    {
      // The scan to the word's end, in locals: the lambdas above see `i` and `classes` only between words.
      std::size_t at = i;
      std::uint16_t seen = classes;
      for (; at < n; ++at) {
        const std::uint16_t cls = kClass[bytes[at]];
        if ((cls & kWordBreak) != 0 && (ws = white_space_length(bytes + at, n - at)) != 0) break;
        seen |= cls;
      }
      i = at;
      classes = seen;
    }
    // A word ends at `i`: at a white space character of `ws` bytes, or at the end of the text.
    if (i > word_start) {
      const std::size_t end = i;
      finish_word(end);
      if (i != end) continue;  // a quoted value took the text up to its closing quote; go on from there
    }
    if (i == n) break;
    out.append(text.substr(i, ws));
    if (ws != 1 || (text[i] != ' ' && text[i] != '\t')) {
      // Only on the same line.
      credential_next = false;
      next = Next::none;
      previous = {};
      names_user = glued_password = spaced_password = false;
      if (pem == Pem::begin_line && text[i] == '\n') pem = Pem::body;
    }
    i += ws;
    word_start = i;
    classes = 0;
    if (out.size() > kOutputLimit) break;
  }

  if (out.size() > kOutputLimit) {
    std::size_t cut = kOutputLimit;
    // Step back over at most three continuation bytes to the start of the character that straddles the limit.
    for (int k = 0; k < 3 && cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80; ++k) --cut;
    out.resize(cut);
    out.append(kTruncationMarker);
  }
  return out;
}

bool is_sensitive_key(std::string_view name) {
  char buf[kLongestSensitiveName * 2 + 1];
  if (lowered_is_sensitive(name, buf)) return true;

  std::string_view previous;
  bool has_previous = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    const bool separator = i < name.size() && has(name[i], kKeySeparator);
    if (i < name.size() && !separator && !case_break_at(name, i)) continue;
    const std::string_view part = name.substr(start, i - start);
    if (i < name.size() || start > 0) {  // a name of one part was checked whole above
      if (lowered_is_sensitive(part, buf)) return true;
      if (has_previous && previous.size() + 1 + part.size() <= kLongestSensitiveName && !previous.empty() &&
          has(previous[0], kNameStart)) {
        std::size_t len = 0;
        for (char c : previous) buf[len++] = ascii_lower(c);
        buf[len++] = '_';
        for (char c : part) buf[len++] = ascii_lower(c);
        if (is_sensitive_name(std::string_view(buf, len))) return true;
      }
    }
    previous = part;
    has_previous = true;
    start = separator ? i + 1 : i;
  }
  return false;
}

void canonicalize_value(base::json::Value& value) {
  if (value.is_array()) {
    for (base::json::Value& element : value.as_array()) canonicalize_value(element);
    return;
  }
  if (!value.is_object()) return;
  // Objects are kept ordered, but their keys can be rewritten in place through iterators; rebuilding the
  // object restores the order whatever happened to it.
  std::vector<base::json::Member> members;
  members.reserve(value.as_object().size());
  for (base::json::Member& member : value.as_object()) {
    canonicalize_value(member.second);
    members.push_back(std::move(member));
  }
  value = base::json::Value(base::json::Object::from_members(std::move(members)));
}

}  // namespace edge::redact
