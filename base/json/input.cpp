/*
 * Holds the typed reads and error building shared by the inputs, and the input that walks a parsed
 * Value. That walk copies no containers: current_ points at the next value, and a stack of frames
 * remembers each open array or object and how far it has been read. Beginning a container pushes a
 * frame, next_element and next_key move current_ to a child, and ending it pops the frame. The
 * Value or member list must therefore outlive the input.
 */
#include "base/json/input.hpp"

#include <algorithm>

namespace base::json {

// A scalar is read first, both to quote it in the message and so that locate places the error
// after its last byte. Arrays and objects are not taken; locate_next places their error before the
// opening bracket. If reading the scalar itself fails, that error is returned instead.
Error Input::invalid_type(std::string_view expected) {
  auto t = peek();
  if (!t) return t.error();
  switch (*t) {
    case Token::null:
      if (auto st = read_null(); !st) return st.error();
      return locate(json::invalid_type("null", expected));
    case Token::boolean: {
      auto b = read_bool();
      if (!b) return b.error();
      return locate(json::invalid_type(*b ? "boolean `true`" : "boolean `false`", expected));
    }
    case Token::number: {
      auto n = read_number();
      if (!n) return n.error();
      return locate(json::invalid_type(describe(*n), expected));
    }
    case Token::string: {
      auto s = read_string();
      if (!s) return s.error();
      return locate(json::invalid_type(describe_string(*s), expected));
    }
    case Token::array: return locate_next(json::invalid_type("sequence", expected));
    case Token::object: return locate_next(json::invalid_type("map", expected));
  }
  return make_error(expected);
}

Result<Value> Input::read_number_for(std::string_view expected) {
  auto t = peek();
  if (!t) return std::unexpected(std::move(t.error()));
  if (*t != Token::number) return std::unexpected(invalid_type(expected));
  return read_number();
}

Status Input::read_string_into(std::string& out) {
  auto t = peek();
  if (!t) return std::unexpected(std::move(t.error()));
  if (*t != Token::string) return std::unexpected(invalid_type(text::a_string));
  auto s = read_string();
  if (!s) return std::unexpected(std::move(s.error()));
  out.assign(*s);
  return {};
}

// The closing quote needs a byte too, so a name of 16 bytes or more gets no pattern. For "id" the
// size is 2 and the mask is (1 << 3) - 1 = 7, covering i, d and the quote; 15 bytes give 0xFFFF.
// An empty name gives mask 1, the quote alone, which still differs from the mask 0 of no pattern.
KeyPattern KeyPattern::of(std::string_view name) {
  KeyPattern k;
  if (name.size() >= k.bytes.size()) return k;
  for (char c : name) {
    // Where char is signed, bytes of 0x80 and above are negative and fail the first test; where it
    // is unsigned, they fail the second.
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return k;
  }
  std::copy(name.begin(), name.end(), k.bytes.begin());
  k.bytes[name.size()] = '"';
  k.size = static_cast<std::uint8_t>(name.size());
  k.mask = (std::uint32_t{1} << (name.size() + 1)) - 1;
  return k;
}

Status Input::read_bool_into(bool& out) {
  auto t = peek();
  if (!t) return std::unexpected(std::move(t.error()));
  if (*t != Token::boolean) return std::unexpected(invalid_type(text::a_boolean));
  auto b = read_bool();
  if (!b) return std::unexpected(std::move(b.error()));
  out = *b;
  return {};
}

ValueInput::ValueInput(const Value& root, bool content) : current_(&root), content_(content) {}

ValueInput::ValueInput(std::span<const Member> members, bool content)
    : current_(nullptr), root_members_(members), content_(content) {}

// A null current_ stands for the member-list root, which has no Value of its own. The scalar reads
// dereference current_, so they rely on the caller having seen a scalar here.
Result<Token> ValueInput::peek() {
  if (!current_) return Token::object;
  switch (current_->kind()) {
    case Kind::null: return Token::null;
    case Kind::boolean: return Token::boolean;
    case Kind::unsigned_integer:
    case Kind::signed_integer:
    case Kind::floating: return Token::number;
    case Kind::string: return Token::string;
    case Kind::array: return Token::array;
    case Kind::object: return Token::object;
  }
  return Token::null;
}

Status ValueInput::read_null() { return {}; }
Result<bool> ValueInput::read_bool() { return current_->as_bool(); }
Result<Value> ValueInput::read_number() { return *current_; }
Result<std::string_view> ValueInput::read_string() { return std::string_view(current_->as_string()); }

Result<Value> ValueInput::read_value() {
  if (!current_) return Value(Object::from_members({root_members_.begin(), root_members_.end()}));
  return *current_;
}

Status ValueInput::begin_array() {
  frames_.push_back(Frame{current_, {}, 0});
  return {};
}

Result<bool> ValueInput::next_element() {
  // The frame keeps the array itself, because reading a nested element moves current_ away from
  // it.
  Frame& f = frames_.back();
  const Array& a = f.array->as_array();
  if (f.index >= a.size()) return false;
  current_ = &a[f.index++];
  return true;
}

Status ValueInput::end_array() {
  // Copied, since pop_back would leave a reference dangling. The frame goes even when elements are
  // left over: with 2 of 3 taken, the length reported is 3, and buffered content names the 2 that
  // were expected.
  Frame f = frames_.back();
  frames_.pop_back();
  std::size_t size = f.array->as_array().size();
  if (f.index < size) {
    return std::unexpected(
        invalid_length(size, content_ ? elements_in_sequence(f.index) : std::string(text::fewer_elements_in_array)));
  }
  return {};
}

Status ValueInput::begin_object() {
  std::span<const Member> members = current_ ? std::span<const Member>(current_->as_object().members())
                                             : root_members_;
  // The null array pointer marks an object's frame, which array_size relies on to give no answer
  // there.
  frames_.push_back(Frame{nullptr, members, 0});
  return {};
}

Result<bool> ValueInput::next_key(std::string_view& key) {
  Frame& f = frames_.back();
  if (f.index >= f.members.size()) return false;
  const Member& m = f.members[f.index++];
  key = m.first;
  current_ = &m.second;
  return true;
}

Status ValueInput::end_object() {
  // current_ stays on the last member read; the enclosing container's next step moves it on.
  frames_.pop_back();
  return {};
}

std::optional<std::size_t> ValueInput::object_size() {
  if (!current_) return root_members_.size();
  if (current_->is_object()) return current_->as_object().size();
  return std::nullopt;
}

std::optional<std::size_t> ValueInput::array_size() {
  // Looks at the innermost open frame, so it answers after begin_array, whereas object_size looks
  // at current_ and must be asked before begin_object.
  if (frames_.empty() || !frames_.back().array) return std::nullopt;
  return frames_.back().array->as_array().size();
}

}  // namespace base::json
