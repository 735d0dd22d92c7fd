// A generic JSON value.
//
// Numbers keep one of three kinds: an integer literal without a minus sign that fits in 64 bits unsigned is
// unsigned, one with a minus sign that fits in 64 bits signed is signed, and every other number (a fraction, an
// exponent, an integer outside both ranges, minus zero) is a double. Objects keep their members in ascending
// byte order of the keys and hold each key once: inserting a key that is already there replaces its value, so
// anything built as a Value prints sorted.
#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <new>
#include <span>
#include <utility>
#include <vector>

namespace base::json {

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;

enum class Kind : std::uint8_t { null, boolean, unsigned_integer, signed_integer, floating, string, array, object };

// Members ordered by key bytes, one per key.
class Object {
 public:
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  Object() = default;
  Object(std::initializer_list<Member> members);
  // Takes members in any order; of keys given twice the later one stays.
  static Object from_members(std::vector<Member> members);
  // The same, moving each member out of the span once, into its place.
  static Object from_range(std::span<Member> members);
  // The same, and for at most kPlaced members with no key twice, the place in the object of each member
  // (place[i] for members[i]); `placed` tells whether it set them.
  static constexpr std::size_t kPlaced = 16;
  struct Places {
    bool placed = false;
    std::array<std::uint8_t, kPlaced> place{};
  };
  static Object from_range(std::span<Member> members, Places& places);
  // Takes members that are already in ascending order of their keys, each key once (the caller has made
  // sure), as they are.
  static Object from_ordered(std::vector<Member> members);

  // Defined after Value, which the members need complete.
  std::size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;
  iterator begin();
  iterator end();
  const std::vector<Member>& members() const { return members_; }

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Inserts or replaces; returns the stored value.
  Value& insert_or_assign(std::string key, Value value);
  // The value under key, inserting null when absent.
  Value& operator[](std::string_view key);
  bool erase(std::string_view key);

  friend bool operator==(const Object& a, const Object& b);

 private:
  std::vector<Member> members_;
};

// Thirty-two bytes, so that a member (key and value) fills sixty-four: the first word tells the kind. A string
// keeps its own text pointer there, which points into the string itself or at the heap and is never below 8;
// every other kind keeps a tag there, its kind's number, with the number or container after it.
class Value {
 public:
  Value() noexcept : t_(Kind::null) {}
  Value(std::nullptr_t) noexcept : t_(Kind::null) {}
  Value(bool b) noexcept : t_(Kind::boolean) { t_.b_ = b; }
  // A signed integer that is not negative is kept as unsigned, as reading its text would give.
  Value(int i) noexcept : Value(static_cast<long long>(i)) {}
  Value(long i) noexcept : Value(static_cast<long long>(i)) {}
  Value(long long i) noexcept : t_(i < 0 ? Kind::signed_integer : Kind::unsigned_integer) {
    if (i < 0) {
      t_.i_ = static_cast<std::int64_t>(i);
    } else {
      t_.u_ = static_cast<std::uint64_t>(i);
    }
  }
  Value(unsigned u) noexcept : Value(static_cast<unsigned long long>(u)) {}
  Value(unsigned long u) noexcept : Value(static_cast<unsigned long long>(u)) {}
  Value(unsigned long long u) noexcept : t_(Kind::unsigned_integer) { t_.u_ = static_cast<std::uint64_t>(u); }
  Value(double d) noexcept : t_(Kind::floating) { t_.d_ = d; }
  Value(const char* s) : Value(std::string_view(s)) {}
  Value(std::string_view s) : s_(s) {}
  Value(std::string s) noexcept : s_(std::move(s)) {}
  Value(Array a) noexcept : t_(Kind::array) { new (&t_.a_) Array(std::move(a)); }
  Value(Object o) noexcept : t_(Kind::object) { new (&t_.o_) Object(std::move(o)); }

  Value(const Value& other) { copy_from(other); }
  Value(Value&& other) noexcept { move_from(other); }
  Value& operator=(const Value& other) {
    if (this != &other) {
      Value copy(other);
      destroy();
      move_from(copy);
    }
    return *this;
  }
  Value& operator=(Value&& other) noexcept {
    if (this == &other) return *this;
    const std::uintptr_t w = word();
    if (w == tag(Kind::array) || w == tag(Kind::object)) {
      // other may live inside this value.
      Value held(std::move(other));
      destroy();
      move_from(held);
    } else {
      destroy();
      move_from(other);
    }
    return *this;
  }
  ~Value() { destroy(); }

  Kind kind() const {
    const std::uintptr_t w = word();
    return w < kTags ? static_cast<Kind>(w) : Kind::string;
  }
  bool is_null() const { return kind() == Kind::null; }
  bool is_bool() const { return kind() == Kind::boolean; }
  bool is_number() const;
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }

  // Accessors assume the kind (checked: another kind throws std::bad_variant_access).
  bool as_bool() const { return expect(Kind::boolean).t_.b_; }
  std::uint64_t as_u64() const { return expect(Kind::unsigned_integer).t_.u_; }
  std::int64_t as_i64() const { return expect(Kind::signed_integer).t_.i_; }
  double as_double() const { return expect(Kind::floating).t_.d_; }
  const std::string& as_string() const { return expect(Kind::string).s_; }
  std::string& as_string() { return const_cast<Value&>(expect(Kind::string)).s_; }
  const Array& as_array() const { return expect(Kind::array).t_.a_; }
  Array& as_array() { return const_cast<Value&>(expect(Kind::array)).t_.a_; }
  const Object& as_object() const { return expect(Kind::object).t_.o_; }
  Object& as_object() { return const_cast<Value&>(expect(Kind::object)).t_.o_; }

  // Any number as a double (signed and unsigned integers converted).
  double number_as_double() const;

  // Member of an object, or nullptr when this is not an object or the key is absent.
  const Value* find(std::string_view key) const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  // Tags are the kinds' numbers, all below this; the string's number is never stored.
  static constexpr std::uintptr_t kTags = 8;
  static constexpr std::uintptr_t tag(Kind k) { return static_cast<std::uintptr_t>(k); }

  // The first word of the storage, whichever kind it holds.
  std::uintptr_t word() const {
    std::uintptr_t w;
    std::memcpy(&w, static_cast<const void*>(this), sizeof w);
    return w;
  }

  [[noreturn]] static void wrong_kind();
  const Value& expect(Kind k) const {
    if (kind() != k) [[unlikely]]
      wrong_kind();
    return *this;
  }
  void destroy() noexcept {
    const std::uintptr_t w = word();
    if (w >= kTags) {
      s_.~basic_string();
    } else if (w == tag(Kind::array)) {
      t_.a_.~Array();
    } else if (w == tag(Kind::object)) {
      t_.o_.~Object();
    }
  }
  // Into a value whose storage holds nothing; other keeps its kind, its contents moved out.
  void move_from(Value& other) noexcept {
    const std::uintptr_t w = other.word();
    if (w >= kTags) {
      new (&s_) std::string(std::move(other.s_));
      return;
    }
    new (&t_) Tagged(static_cast<Kind>(w));
    if (w == tag(Kind::array)) {
      new (&t_.a_) Array(std::move(other.t_.a_));
    } else if (w == tag(Kind::object)) {
      new (&t_.o_) Object(std::move(other.t_.o_));
    } else {
      t_.u_ = other.t_.u_;
    }
  }
  void copy_from(const Value& other);

  // Every kind but the string: its tag, then what it holds.
  struct Tagged {
    explicit Tagged(Kind k) noexcept : tag(static_cast<std::uintptr_t>(k)) {}
    ~Tagged() {}
    std::uintptr_t tag;
    union {
      bool b_;
      std::uint64_t u_ = 0;
      std::int64_t i_;
      double d_;
      Array a_;
      Object o_;
    };
  };
  union {
    std::string s_;
    Tagged t_;
  };
};

static_assert(sizeof(std::string) == 32 && sizeof(Value) == 32, "a value is a string's size: its first word tells the kind");

inline Object Object::from_ordered(std::vector<Member> members) {
#ifndef NDEBUG
  for (std::size_t i = 1; i < members.size(); ++i) assert(members[i - 1].first < members[i].first);
#endif
  Object o;
  o.members_ = std::move(members);
  return o;
}

inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }
inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }

}  // namespace base::json
