/*
 * Implements a JSON value and its object type, which is a vector of members sorted by key with
 * each key once. Lookups and single changes use binary search and depend on that order, so every
 * way of building an object must establish it. Bulk construction sorts positions rather than
 * members, then moves the survivors into place. A value keeps either a string or a tagged payload
 * in the same storage, and copying and comparison first find out which is live.
 */
#include "base/json/value.hpp"

#include <algorithm>
#include <cstdint>
#include <variant>

namespace base::json {

namespace {

struct KeyLess {
  bool operator()(const Member& m, std::string_view key) const { return std::string_view(m.first) < key; }
};

}  // namespace

// Members are inserted one by one, so the list may be unsorted, and for a repeated key the last
// value wins, as in from_range.
Object::Object(std::initializer_list<Member> members) {
  for (const auto& m : members) insert_or_assign(m.first, m.second);
}

// The test looks for a neighbour pair that does not strictly rise, so an equal pair also leads to
// the slower path. Empty and one-member vectors have no pairs and are taken over directly.
Object Object::from_members(std::vector<Member> members) {
  // Members already in order with each key once (text this engine wrote, say) are kept as they are.
  if (std::adjacent_find(members.begin(), members.end(),
                         [](const Member& a, const Member& b) { return !(a.first < b.first); }) == members.end()) {
    Object o;
    o.members_ = std::move(members);
    return o;
  }
  return from_range(members);
}

namespace {

// The first eight bytes of a key as a big-endian number, zeros past its end: two keys whose numbers differ are
// in the order of their numbers; equal numbers need the whole keys compared.
std::uint64_t key_prefix(const std::string& key) {
  // "ab" gives 0x6162000000000000. The cast to unsigned char keeps bytes from 0x80 up above ASCII,
  // as std::string comparison does. "a" and "a" followed by a zero byte give the same number,
  // hence the full comparison on a tie.
  std::uint64_t v = 0;
  const std::size_t n = std::min<std::size_t>(key.size(), 8);
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{static_cast<unsigned char>(key[i])} << (56 - 8 * i);
  return v;
}

}  // namespace

Object Object::from_range(std::span<Member> members) {
  Places unused;
  return from_range(members, unused);
}

// Moves the kept members out of the span, so the caller must not rely on their contents
// afterwards. When places.placed is true, place[i] is the final index of input member i: keys b, a
// give places 1, 0. It stays false if a duplicate was dropped or n exceeds kPlaced.
Object Object::from_range(std::span<Member> members, Places& places) {
  places.placed = false;
  Object o;
  const std::size_t n = members.size();
  o.members_.reserve(n);
  // A stable order of positions, so that among equal keys the later one comes last and is the one kept.
  auto keep_in_order = [&](const auto& order, auto&& same) {
    for (std::size_t k = 0; k < n; ++k) {
      // Both keys are compared before either is moved from; a member already moved is not read
      // again. For keys b, a, b the order is 1, 0, 2, so position 0 is skipped and the b at
      // position 2 is kept.
      if (k + 1 < n && same(order[k], order[k + 1])) continue;
      o.members_.push_back(std::move(members[order[k]]));
    }
  };
  if (n <= kPlaced) {
    std::uint64_t prefix[kPlaced];
    std::uint8_t order[kPlaced];
    for (std::size_t i = 0; i < n; ++i) prefix[i] = key_prefix(members[i].first);
    auto less = [&](std::size_t a, std::size_t b) {
      return prefix[a] != prefix[b] ? prefix[a] < prefix[b] : members[a].first < members[b].first;
    };
    // Insertion sort that stops at an equal key, which keeps equal keys in input order. Positions
    // are stored in one byte, so kPlaced must not exceed 256.
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t j = i;
      while (j > 0 && less(i, order[j - 1])) {
        order[j] = order[j - 1];
        --j;
      }
      order[j] = static_cast<std::uint8_t>(i);
    }
    keep_in_order(order, [&](std::size_t a, std::size_t b) {
      return prefix[a] == prefix[b] && members[a].first == members[b].first;
    });
    if (o.members_.size() == n) {
      for (std::size_t k = 0; k < n; ++k) places.place[order[k]] = static_cast<std::uint8_t>(k);
      places.placed = true;
    }
  } else {
    std::vector<std::uint32_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return members[a].first < members[b].first; });
    keep_in_order(order, [&](std::size_t a, std::size_t b) { return members[a].first == members[b].first; });
  }
  return o;
}

const Value* Object::find(std::string_view key) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  // lower_bound gives the first key not less than the one sought, which may be a different key.
  if (it == members_.end() || it->first != key) return nullptr;
  return &it->second;
}

Value* Object::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Object*>(this)->find(key));
}

// The returned reference points into the vector, so a later insertion or removal can invalidate
// it.
Value& Object::insert_or_assign(std::string key, Value value) {
  auto it = std::lower_bound(members_.begin(), members_.end(), std::string_view(key), KeyLess{});
  if (it != members_.end() && it->first == key) {
    it->second = std::move(value);
    return it->second;
  }
  return members_.emplace(it, std::move(key), std::move(value))->second;
}

// A missing key is inserted with a default Value, so even a read through this operator can grow
// the object; find does not.
Value& Object::operator[](std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  if (it != members_.end() && it->first == key) return it->second;
  return members_.emplace(it, std::string(key), Value())->second;
}

bool Object::erase(std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  if (it == members_.end() || it->first != key) return false;
  members_.erase(it);
  return true;
}

// Sorted members make this independent of the order of insertion.
bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

void Value::wrong_kind() { throw std::bad_variant_access(); }

// Builds into raw storage with placement new, so no string, array or object may still be live
// here. A word of kTags or more means a string; a smaller one is the kind itself.
void Value::copy_from(const Value& other) {
  const std::uintptr_t w = other.word();
  if (w >= kTags) {
    new (&s_) std::string(other.s_);
    return;
  }
  new (&t_) Tagged(static_cast<Kind>(w));
  if (w == tag(Kind::array)) {
    new (&t_.a_) Array(other.t_.a_);
  } else if (w == tag(Kind::object)) {
    new (&t_.o_) Object(other.t_.o_);
  } else {
    // One copy through u_ serves the remaining kinds, whichever scalar they hold.
    t_.u_ = other.t_.u_;
  }
}

// Numbers of different kinds are unequal even at the same value: unsigned 1 does not equal
// floating 1.0. A NaN is unequal to itself.
bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::null: return true;
    case Kind::boolean: return a.t_.b_ == b.t_.b_;
    case Kind::unsigned_integer: return a.t_.u_ == b.t_.u_;
    case Kind::signed_integer: return a.t_.i_ == b.t_.i_;
    case Kind::floating: return a.t_.d_ == b.t_.d_;
    case Kind::string: return a.s_ == b.s_;
    case Kind::array: return a.t_.a_ == b.t_.a_;
    case Kind::object: return a.t_.o_ == b.t_.o_;
  }
  return false;
}

bool Value::is_number() const {
  auto k = kind();
  return k == Kind::unsigned_integer || k == Kind::signed_integer || k == Kind::floating;
}

// Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
double Value::number_as_double() const {
  switch (kind()) {
    case Kind::unsigned_integer: return static_cast<double>(as_u64());
    case Kind::signed_integer: return static_cast<double>(as_i64());
    default: return as_double();
  }
}

// A null result means either a missing key or a value that is not an object.
const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  return as_object().find(key);
}

}  // namespace base::json
