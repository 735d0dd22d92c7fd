// The pull interface that the record mappings read through, with one implementation over JSON text and one
// over an already parsed Value. A mapping is written once against Input and so reads both.
//
// Differences between the two, which the mappings rely on:
// - Text input places errors (line and column) and sees repeated keys; a Value holds each key once and
//   yields its members in key order.
// - An array form with elements left over: text input reports "trailing characters" / "trailing comma";
//   Value input reports "invalid length N, expected fewer elements in array", or, for content buffered by a
//   tagged or untagged enum, "invalid length N, expected M elements in sequence".
#pragma once

#include <array>
#include <cassert>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json/error.hpp"
#include "base/json/reader.hpp"
#include "base/json/value.hpp"

namespace base::json {

enum class Token : std::uint8_t { null, boolean, number, string, array, object };

// A member name as it stands in JSON text when it needs no escape (printable ASCII, at most 15 bytes): its
// bytes and the closing quote, so that text input tells in one comparison whether the next key is this name.
// Any other name has no pattern (mask 0).
struct KeyPattern {
  std::array<char, 16> bytes{};
  std::uint32_t mask = 0;  // a bit for each byte compared: the name's and its quote
  std::uint8_t size = 0;

  static KeyPattern of(std::string_view name);
#if defined(__SSE2__)
  // Whether the name and its closing quote stand at p, which has sixteen bytes to read.
  bool matches16(const char* p) const {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i want = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data()));
    const auto same = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, want)));
    return (same & mask) == mask;
  }
#endif
};

class TextInput;
struct ObjectShape;  // the DOM reader's guess at how an object is laid out

class Input {
 public:
  virtual ~Input() = default;

  // The same input when it reads JSON text, for readers that take the text's own quicker paths.
  TextInput* text_input() { return text_; }

  // The kind of the next value, without taking it.
  virtual Result<Token> peek() = 0;
  virtual Status read_null() = 0;
  virtual Result<bool> read_bool() = 0;
  // A Value of one of the three number kinds.
  virtual Result<Value> read_number() = 0;
  // Valid until the next call on this input.
  virtual Result<std::string_view> read_string() = 0;
  virtual Result<Value> read_value() = 0;
  // Leaves the key that next_key() gave valid.
  virtual Status skip() = 0;

  virtual Status begin_array() = 0;
  // True when another element follows; it is then the next value.
  virtual Result<bool> next_element() = 0;
  // Ends the array, whether or not every element was taken.
  virtual Status end_array() = 0;

  virtual Status begin_object() = 0;
  // True when another member follows: key is set (valid until the next call) and its value is next.
  virtual Result<bool> next_key(std::string_view& key) = 0;
  // After next_key() returned false.
  virtual Status end_object() = 0;
  // As next_key(), leaving the colon after the key to colon(), for readers that judge the key first.
  virtual Result<bool> next_key_before_colon(std::string_view& key) { return next_key(key); }
  virtual Status colon() { return {}; }
  // Number of members of the next value when it is an object and the input knows it without reading.
  virtual std::optional<std::size_t> object_size() { return std::nullopt; }
  // Number of elements of the array just begun, when the input knows it.
  virtual std::optional<std::size_t> array_size() { return std::nullopt; }

  virtual bool is_text() const = 0;
  // Places an error that has no place yet: after the last byte taken, after the last key, after the white
  // space before the next value (so before an opening bracket), on the next byte.
  virtual Error locate(Error e) { return e; }
  virtual Error locate_key(Error e) { return e; }
  virtual Error locate_next(Error e) { return e; }
  virtual Error locate_peek(Error e) { return e; }
  // An error that a buffered value gave back without a place is placed by the container that holds the value,
  // once it has looked for its closing bracket (an array also takes a comma): at the first place in the text
  // where the reader is no longer inside the failed value.
  virtual Error locate_at_close(Error e, bool /*array*/) { return e; }
  // Ends an object that holds an enumeration's one member: anything but the closing brace is
  // "expected value" (text only; a Value has been checked for its size before).
  virtual Status end_single_member_object() { return end_object(); }

  // "invalid type: <found>, expected <expected>" for the next value; a scalar is taken to describe it.
  Error invalid_type(std::string_view expected);

  // The next value as a number; any other kind is invalid_type(expected).
  virtual Result<Value> read_number_for(std::string_view expected);
  // The next value as a string, copied into out; any other kind is "invalid type: …, expected a string".
  virtual Status read_string_into(std::string& out);
  // The next value as a boolean; any other kind is "invalid type: …, expected a boolean".
  virtual Status read_bool_into(bool& out);

 protected:
  TextInput* text_ = nullptr;
};

class TextInput final : public Input {
 public:
  // `limit_skipped_nesting`: the nesting limit covers the values that skip() passes over as well, so that a
  // text nested too deep is refused wherever the depth lies.
  explicit TextInput(std::string_view text, bool limit_skipped_nesting = false);

  // Reads the whole text as one value: only white space may follow it.
  Result<Value> parse_document();
  // After the top-level value: only white space may follow.
  Status finish();

  Result<Token> peek() override;
  Status read_null() override;
  Result<bool> read_bool() override;
  Result<Value> read_number() override;
  Result<std::string_view> read_string() override;
  Result<Value> read_value() override;
  Status skip() override;
  Status begin_array() override;
  Result<bool> next_element() override;
  Status end_array() override;
  inline Status begin_object() override;
  Result<bool> next_key(std::string_view& key) override;
  inline Status end_object() override;
  Result<bool> next_key_before_colon(std::string_view& key) override;
  Status colon() override;
  bool is_text() const override { return true; }
  Error locate(Error e) override;
  Error locate_key(Error e) override;
  Error locate_next(Error e) override;
  Error locate_peek(Error e) override;
  Error locate_at_close(Error e, bool array) override;
  Status end_single_member_object() override;
  Result<Value> read_number_for(std::string_view expected) override;
  inline Status read_string_into(std::string& out) override;
  Status read_bool_into(bool& out) override;

  // A record's member loop on text, without a call per step for what is usually one byte.
  enum class KeyStep : std::uint8_t { key, expected, end, failed };
  // As next_key_before_colon(), white space after the key taken; a failure is then in take_failure(). When
  // the key is the one `expected` stands for, the result is KeyStep::expected.
  inline KeyStep member_key(std::string_view& key, const KeyPattern* expected = nullptr);
  Error take_failure() { return std::move(failure_); }
  // The colon after a member's key, when it stands next; otherwise colon() tells what stands there.
  bool take_colon() {
    if (p_ < end_ && *p_ == ':') {
      ++p_;
      return true;
    }
    return false;
  }
  // The next value when it is a number that fits, read straight away: true when taken. Otherwise nothing is
  // taken but white space, and the number (or whatever stands there) is left to the usual reading.
  bool take_unsigned(std::uint64_t max, std::uint64_t& out);
  bool take_signed(std::int64_t min, std::int64_t max, std::int64_t& out);
  bool take_double(double& out);
  // Whether the next value starts with the byte c (white space before it taken).
  bool next_is(char c) {
    skip_ws();
    return p_ < end_ && *p_ == c;
  }

 private:
  struct NumberSpan;

  void skip_ws() {
    while (p_ < end_ && is_ws(*p_)) ++p_;
  }
  static bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
  // At the byte `where`, once taken.
  [[gnu::cold]] Error error_at(const char* where, std::string_view message) const;
  [[gnu::cold]] Error error_at_end(std::string_view message) const;
  void place_after(Error& e, const char* consumed) const;
  // A string read: its bytes, or no data when it failed (the error is then in failure_). Plain, so that it
  // comes back in registers.
  struct Str {
    const char* data = nullptr;
    std::size_t size = 0;
    explicit operator bool() const { return data != nullptr; }
    std::string_view view() const { return {data, size}; }
  };
  // Scans the bytes of a string from p (past its opening quote) sixteen at a time, four blocks at most, while
  // they hold no quote, backslash, control character or byte of 0x80 and above. Returns the closing quote when
  // the string ends there; otherwise nullptr, with p at the first byte not known to be plain.
  const char* scan_plain(const char*& p) const;
  KeyStep member_key_slow(std::string_view& key, const KeyPattern* expected);
  Status read_string_into_slow(std::string& out);
  // A fault found reading a key: at the byte `at`, or at the end of the text when `at` is there.
  [[gnu::cold, gnu::noinline]] KeyStep key_fault(const char* at, std::string_view message);
  Str parse_str(bool skipping);
  Str parse_str_slow(bool skipping, const char* from);
  Result<NumberSpan> scan_number();
  Status skip_number();
  bool skip_well_formed();
  // A short number read in one pass; kind null when it is left to parse_number_in_full().
  struct QuickNumber {
    Kind kind = Kind::null;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0;
    const char* end = nullptr;
  };
  QuickNumber quick_number() const;
  Result<Value> parse_number();
  [[gnu::noinline]] Result<Value> parse_number_in_full();
  Status parse_literal(std::string_view rest);
  Result<Value> parse_value();
  // The DOM reader's steps: each reads one value into a Value that holds null and returns false on a fault,
  // which is then in failure_ (fail() puts it there).
  bool fail(Error e);
  bool parse_into(Value& out);
  bool parse_number_into(Value& out);
  bool parse_array_into(Value& out);
  bool parse_object_into(Value& out);
  bool member_colon();
  enum class MemberEnd : std::uint8_t { next, close, fault };
  MemberEnd after_member(Str& k);
  bool parse_members_on_stack(Value& out, Str first_key, std::uint64_t tag);
  bool finish_object(Value& out, std::span<Member> members, std::uint64_t tag);
  inline Status enter(const char* bracket);
  inline Status open_container();

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_ = 0;
  bool limit_skipped_nesting_ = false;
  const char* key_end_ = nullptr;
  std::string scratch_;
  Error failure_;
  // Members or elements seen, per container open through Input. Each of them counts towards the nesting limit,
  // so a fixed array holds them all and reading allocates nothing for them.
  std::array<std::uint32_t, kMaxDepth> counts_;
  std::size_t open_ = 0;
};

#if defined(__SSE2__)
namespace detail {
// The bytes among sixteen that end a plain run of string bytes: the quote, the backslash, and (by a signed
// compare with 0x20) both the control characters and the bytes of 0x80 and above.
inline unsigned special_bits16(__m128i v) {
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  const __m128i other = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), other)));
}
}  // namespace detail
#endif

// How many bytes from p (before end) a JSON string holds as they stand: the run up to the first quote,
// backslash, control character or byte of 0x80 and above, all of [p, end) when there is none. Reads nothing at
// or past end.
inline std::size_t plain_run(const char* p, const char* end) {
  const char* q = p;
#if defined(__SSE2__)
  while (end - q >= 16) {
    if (const unsigned bits = detail::special_bits16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)))) {
      return static_cast<std::size_t>(q - p) + static_cast<unsigned>(__builtin_ctz(bits));
    }
    q += 16;
  }
#endif
  while (q < end) {
    const auto c = static_cast<unsigned char>(*q);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    ++q;
  }
  return static_cast<std::size_t>(q - p);
}

[[gnu::always_inline]] inline const char* TextInput::scan_plain(const char*& p) const {
#if defined(__SSE2__)
  for (int block = 0; block < 4; ++block) {
    unsigned bits;
    if (end_ - p >= 16) {
      bits = detail::special_bits16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    } else {
      // Near the end of the text, its last sixteen bytes are read and those before p left out; when the end
      // comes first, the full reading reports it.
      if (end_ - begin_ < 16) return nullptr;
      bits = detail::special_bits16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(end_ - 16))) >> (16 - (end_ - p));
      if (bits == 0) return nullptr;
    }
    if (bits != 0) {
      p += __builtin_ctz(bits);
      return *p == '"' ? p : nullptr;
    }
    p += 16;
  }
#endif
  return nullptr;
}

// The usual step of compact text read in place: the comma (after the first member), the quote and the name
// the reader expects, which stands for itself as it needs no escape. Anything else is read in full.
inline TextInput::KeyStep TextInput::member_key(std::string_view& key, const KeyPattern* expected) {
#if defined(__SSE2__)
  const char* const p = p_;
  std::uint32_t& count = counts_[open_ - 1];
  const char* const q = p + (count != 0);
  if (expected && end_ - q > 16 && *q == '"' && (count == 0 || *p == ',')) {
    if (expected->mask != 0 && expected->matches16(q + 1)) {
      ++count;
      key = std::string_view(q + 1, expected->size);
      key_end_ = q + 1 + expected->size;
      p_ = key_end_ + 1;
      // The white space before the colon: an error placed before the colon (an unknown or repeated member)
      // would take it too.
      skip_ws();
      return KeyStep::expected;
    }
  }
#endif
  return member_key_slow(key, expected);
}

// A container opens at the bracket: one more level, within the nesting limit.
inline Status TextInput::enter(const char* bracket) {
  if (depth_ + 1 > kMaxDepth) [[unlikely]]
    return std::unexpected(error_at(bracket, text::recursion_limit));
  ++depth_;
  return {};
}

// A container opens at the next bracket, with no element or member read yet.
inline Status TextInput::open_container() {
  skip_ws();
  if (auto st = enter(p_); !st) return st;
  ++p_;
  assert(open_ < counts_.size());  // enter() bounds the containers open
  counts_[open_++] = 0;
  return {};
}

inline Status TextInput::begin_object() { return open_container(); }

inline Status TextInput::end_object() {
  skip_ws();
  ++p_;  // the closing brace that next_key() stopped at
  --depth_;
  --open_;
  return {};
}

// A string without escapes that ends within its first blocks is copied straight from the text.
inline Status TextInput::read_string_into(std::string& out) {
  if (p_ < end_ && is_ws(*p_)) skip_ws();
  if (p_ < end_ && *p_ == '"') {
    const char* p = p_ + 1;
    if (const char* quote = scan_plain(p)) {
      out.assign(p_ + 1, static_cast<std::size_t>(quote - p_ - 1));
      p_ = quote + 1;
      return {};
    }
  }
  return read_string_into_slow(out);
}

class ValueInput final : public Input {
 public:
  // content: the value was buffered from a larger input by an enum reader (changes the surplus-element text).
  explicit ValueInput(const Value& root, bool content = false);
  // Reads a list of members (in their given order, repeats kept) as one object.
  explicit ValueInput(std::span<const Member> members, bool content = true);

  Result<Token> peek() override;
  Status read_null() override;
  Result<bool> read_bool() override;
  Result<Value> read_number() override;
  Result<std::string_view> read_string() override;
  Result<Value> read_value() override;
  Status skip() override { return {}; }
  Status begin_array() override;
  Result<bool> next_element() override;
  Status end_array() override;
  Status begin_object() override;
  Result<bool> next_key(std::string_view& key) override;
  Status end_object() override;
  std::optional<std::size_t> object_size() override;
  std::optional<std::size_t> array_size() override;
  bool is_text() const override { return false; }

 private:
  struct Frame {
    const Value* array = nullptr;
    std::span<const Member> members;
    std::size_t index = 0;
  };
  const Value* current_;  // nullptr: the member-list root
  std::span<const Member> root_members_;
  bool content_;
  std::vector<Frame> frames_;
};

}  // namespace base::json
