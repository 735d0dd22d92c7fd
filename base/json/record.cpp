#include "base/json/record.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include <fmt/format.h>

namespace base::json {

namespace {

// Equal bytes; keys are short, so the usual lengths are compared with a load or two in place of a call.
inline bool same_key(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  auto load8 = [](const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  };
  auto load4 = [](const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  };
  if (n >= 8 && n <= 16) return load8(x) == load8(y) && load8(x + n - 8) == load8(y + n - 8);
  if (n >= 4 && n < 8) return load4(x) == load4(y) && load4(x + n - 4) == load4(y + n - 4);
  return std::memcmp(x, y, n) == 0;
}

// Members mostly come in the order the record declares them, so the fields are tried from the one after the
// last found on, then from the first.
const FieldDesc* find_field(const RecordDesc& d, std::string_view key, std::size_t& next) {
  if ((d.key_hints >> key_hint(key) & 1) == 0) return nullptr;
  const std::size_t n = d.fields.size();
  auto find_in = [&](std::size_t from, std::size_t to) -> const FieldDesc* {
    for (std::size_t i = from; i < to; ++i) {
      const FieldDesc& f = d.fields[i];
      if (!f.flatten && same_key(f.name, key)) {
        next = i + 1;
        return &f;
      }
    }
    return nullptr;
  };
  if (const FieldDesc* f = find_in(next, n)) return f;
  return find_in(0, next);
}

std::optional<std::size_t> find_name(const std::vector<std::string_view>& names, std::string_view s) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == s) return i;
  }
  return std::nullopt;
}

// Read once for each kind of input: on text, the steps between members (the key, the colon) are taken in place.
template <class In>
Status read_object_form(In& in, const RecordDesc& d, void* record) {
  constexpr bool text = std::is_same_v<In, TextInput>;
  if (auto st = in.begin_object(); !st) return st;
  std::uint64_t seen = 0;
  std::optional<std::vector<Member>> rest;  // members left for a flattened member, once there is one
  std::string_view key;
  std::size_t next_field = 0;
  auto take_colon = [&in]() -> Status {
    if constexpr (text) {
      if (in.take_colon()) return {};
    }
    return in.colon();
  };
  for (;;) {
    // The key is judged before its colon: an unknown or repeated member is placed right after its name.
    const FieldDesc* f = nullptr;
    if constexpr (text) {
      // Members mostly come in their declared order: the one after the last found is compared in place.
      const auto expected = d.fields.begin() + static_cast<std::ptrdiff_t>(next_field);
      const bool ahead = expected < d.fields.end();
      const TextInput::KeyStep step = in.member_key(key, ahead ? &expected->pattern : nullptr);
      if (step == TextInput::KeyStep::end) break;
      if (step == TextInput::KeyStep::failed) return std::unexpected(in.take_failure());
      if (step == TextInput::KeyStep::expected) {
        f = &*expected;
        ++next_field;
      } else {
        f = find_field(d, key, next_field);
      }
    } else {
      auto more = in.next_key_before_colon(key);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      f = find_field(d, key, next_field);
    }
    if (!f) {
      if (d.refuse_unknown) return std::unexpected(in.locate_next(unknown_field(key, d.names)));
      if (auto st = take_colon(); !st) return st;
      if (d.has_flatten) {
        std::string k(key);
        auto v = in.read_value();
        if (!v) return std::unexpected(std::move(v.error()));
        if (!rest) rest.emplace();
        rest->emplace_back(std::move(k), std::move(*v));
        continue;
      }
      // A fault inside a skipped value is still placed under its key (which skipping leaves valid).
      if (auto st = in.skip(); !st) {
        st.error().prepend_key(key);
        return st;
      }
      continue;
    }
    // A member found is the one before next_field.
    const std::uint64_t bit = std::uint64_t{1} << (next_field - 1);
    if (seen & bit) return std::unexpected(in.locate_next(duplicate_field(f->name)));
    seen |= bit;
    if (auto st = take_colon(); !st) return st;
    auto read_member = [&] {
      if constexpr (text) {
        return f->read_text(in, record, *f);
      } else {
        return f->read(in, record, *f);
      }
    };
    if (auto st = read_member(); !st) {
      st.error().prepend_key(f->name);
      return std::unexpected(in.locate_at_close(std::move(st.error()), false));
    }
  }
  if (auto st = in.end_object(); !st) return st;
  if (!d.has_flatten && (seen & d.required) == d.required) return {};
  for (std::size_t i = 0; i < d.fields.size(); ++i) {
    const FieldDesc& f = d.fields[i];
    if (f.flatten) {
      ValueInput sub(rest ? std::span<const Member>(*rest) : std::span<const Member>(), true);
      if (auto st = f.read(sub, record, f); !st) return std::unexpected(in.locate(std::move(st.error())));
    } else if (f.required && !(seen & (std::uint64_t{1} << i))) {
      return std::unexpected(in.locate(missing_field(f.name)));
    }
  }
  return {};
}

Status read_array_form(Input& in, const RecordDesc& d, void* record) {
  if (auto st = in.begin_array(); !st) return st;
  const std::size_t n = d.fields.size();
  for (std::size_t i = 0; i < n; ++i) {
    auto more = in.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) {
      // Members left out keep their defaults; the first required one fails, named by its position.
      for (std::size_t j = i; j < n; ++j) {
        if (!d.fields[j].required) continue;
        if (auto st = in.end_array(); !st) return st;
        return std::unexpected(in.locate(invalid_length(j, with_elements(d.expecting, n))));
      }
      break;
    }
    const FieldDesc& f = d.fields[i];
    if (auto st = f.read(in, record, f); !st) {
      st.error().prepend_index(i);
      return std::unexpected(in.locate_at_close(std::move(st.error()), true));
    }
  }
  return in.end_array();
}

// A variant named by a string: its position among `names`, or "unknown variant".
Result<std::size_t> read_variant_name(Input& in, const std::vector<std::string_view>& names) {
  auto s = in.read_string();
  if (!s) return std::unexpected(std::move(s.error()));
  if (auto i = find_name(names, *s)) return *i;
  return std::unexpected(in.locate(unknown_variant(*s, names)));
}

Result<std::size_t> read_tag(Input& in, const TaggedDesc& d) {
  auto t = in.peek();
  if (!t) return std::unexpected(std::move(t.error()));
  if (*t == Token::string) return read_variant_name(in, d.names);
  if (*t == Token::number && d.integer_tags) {
    auto n = in.read_number();
    if (!n) return std::unexpected(std::move(n.error()));
    if (n->kind() != Kind::unsigned_integer) {
      return std::unexpected(in.locate(invalid_type(describe(*n), text::variant_identifier)));
    }
    if (n->as_u64() < d.names.size()) return static_cast<std::size_t>(n->as_u64());
    return std::unexpected(in.locate(
        invalid_value(describe(*n), fmt::format("variant index 0 <= i < {}", d.names.size()))));
  }
  return std::unexpected(in.invalid_type(text::variant_identifier));
}

}  // namespace

Status read_record(Input& in, const RecordDesc& d, void* record) {
  if (TextInput* text = in.text_input(); text && text->next_is('{')) return read_object_form(*text, d, record);
  auto t = in.peek();
  if (!t) return std::unexpected(std::move(t.error()));
  if (*t == Token::object) return read_object_form(in, d, record);
  if (*t == Token::array && d.array_form) return read_array_form(in, d, record);
  return std::unexpected(in.invalid_type(d.expecting));
}

Status write_record_members(Output& out, const RecordDesc& d, const void* record) {
  for (const auto& f : d.fields) {
    if (f.omit_absent && f.absent(record)) continue;
    if (!f.flatten) out.key(f.name);
    if (auto st = f.write(out, record, f); !st) return st;
  }
  return {};
}

Status write_record(Output& out, const RecordDesc& d, const void* record) {
  out.begin_object();
  if (auto st = write_record_members(out, d, record); !st) return st;
  out.end_object();
  return {};
}

Result<std::size_t> read_unit_enum(Input& in, const UnitEnumDesc& d) {
  auto t = in.peek();
  if (!t) return std::unexpected(std::move(t.error()));
  if (*t == Token::string) return read_variant_name(in, d.names);
  if (*t == Token::object) {
    // {"name": null}
    if (auto size = in.object_size(); size && *size != 1) {
      return std::unexpected(invalid_value("map", text::map_with_single_key));
    }
    if (auto st = in.begin_object(); !st) return std::unexpected(std::move(st.error()));
    std::size_t index = 0;
    if (in.is_text()) {
      // The name is read as a value of its own: anything but a string, a closing brace included, fails as
      // a variant name would.
      auto kt = in.peek();
      if (!kt) return std::unexpected(std::move(kt.error()));
      if (*kt != Token::string) return std::unexpected(in.invalid_type(text::variant_identifier));
      auto i = read_variant_name(in, d.names);
      if (!i) return std::unexpected(std::move(i.error()));
      index = *i;
    } else {
      std::string_view key;
      auto more = in.next_key_before_colon(key);
      if (!more) return std::unexpected(std::move(more.error()));
      auto i = find_name(d.names, key);
      if (!i) return std::unexpected(in.locate_key(unknown_variant(key, d.names)));
      index = *i;
    }
    if (auto st = in.colon(); !st) return std::unexpected(std::move(st.error()));
    auto vt = in.peek();
    if (!vt) return std::unexpected(std::move(vt.error()));
    if (*vt != Token::null) return std::unexpected(in.invalid_type(text::unit));
    if (auto st = in.read_null(); !st) return std::unexpected(std::move(st.error()));
    if (!in.is_text()) {
      std::string_view key;
      auto more = in.next_key(key);
      if (!more) return std::unexpected(std::move(more.error()));
    }
    if (auto st = in.end_single_member_object(); !st) return std::unexpected(std::move(st.error()));
    return index;
  }
  // Text gives the reader's own error here; a parsed value names what it found.
  if (in.is_text()) return std::unexpected(in.locate_peek(syntax_error(text::expected_value)));
  return std::unexpected(in.invalid_type(text::string_or_map));
}

Status read_tagged(Input& in, const TaggedDesc& d, void* variant) {
  auto t = in.peek();
  if (!t) return std::unexpected(std::move(t.error()));
  std::optional<std::size_t> index;
  if (*t == Token::object) {
    // The tag may stand anywhere: the other members are collected first and read once it is known.
    if (auto st = in.begin_object(); !st) return st;
    std::vector<Member> rest;
    std::string_view key;
    for (;;) {
      auto more = in.next_key_before_colon(key);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      if (key == d.tag) {
        if (index) return std::unexpected(in.locate_next(duplicate_field(d.tag)));
        if (auto st = in.colon(); !st) return st;
        auto i = read_tag(in, d);
        if (!i) return std::unexpected(std::move(i.error()));
        index = *i;
        continue;
      }
      std::string k(key);
      if (auto st = in.colon(); !st) return st;
      auto v = in.read_value();
      if (!v) return std::unexpected(std::move(v.error()));
      rest.emplace_back(std::move(k), std::move(*v));
    }
    if (auto st = in.end_object(); !st) return st;
    if (!index) return std::unexpected(in.locate(missing_field(d.tag)));
    // The variant is read from the buffered members; its errors have no place of their own and are placed by
    // the container that holds this value (a top-level value stays unplaced).
    ValueInput sub(std::span<const Member>(rest), true);
    void* alt = d.emplace(variant, *index);
    return read_record(sub, *d.variants[*index], alt);
  }
  if (*t == Token::array) {
    // The tag first, then the variant's members in declared order.
    if (auto st = in.begin_array(); !st) return st;
    auto more = in.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) {
      if (auto st = in.end_array(); !st) return st;
      return std::unexpected(in.locate(missing_field(d.tag)));
    }
    auto i = read_tag(in, d);
    if (!i) return std::unexpected(std::move(i.error()));
    Array rest;
    for (;;) {
      more = in.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      auto v = in.read_value();
      if (!v) return std::unexpected(std::move(v.error()));
      rest.push_back(std::move(*v));
    }
    if (auto st = in.end_array(); !st) return st;
    Value members(std::move(rest));
    ValueInput sub(members, true);
    void* alt = d.emplace(variant, *i);
    return read_record(sub, *d.variants[*i], alt);
  }
  return std::unexpected(in.invalid_type(d.expecting));
}

Result<Value> buffer_value(Input& in) { return in.read_value(); }

// Like a tagged variant's, the failure has no place of its own: the container that holds the value places it.
Error untagged_failure(Input&, std::string_view name) { return untagged_mismatch(name); }

Result<std::uint64_t> read_unsigned(Input& in, std::uint64_t max, std::string_view word) {
  auto n = in.read_number_for(word);
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->kind()) {
    case Kind::unsigned_integer:
      if (n->as_u64() <= max) return n->as_u64();
      return std::unexpected(in.locate(invalid_value(describe(*n), word)));
    case Kind::signed_integer: return std::unexpected(in.locate(invalid_value(describe(*n), word)));
    default: return std::unexpected(in.locate(invalid_type(describe(*n), word)));
  }
}

Result<std::int64_t> read_signed(Input& in, std::int64_t min, std::int64_t max, std::string_view word) {
  auto n = in.read_number_for(word);
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->kind()) {
    case Kind::unsigned_integer:
      if (n->as_u64() <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(n->as_u64());
      return std::unexpected(in.locate(invalid_value(describe(*n), word)));
    case Kind::signed_integer:
      if (n->as_i64() >= min && n->as_i64() <= max) return n->as_i64();
      return std::unexpected(in.locate(invalid_value(describe(*n), word)));
    default: return std::unexpected(in.locate(invalid_type(describe(*n), word)));
  }
}

Status Codec<bool>::read(Input& in, bool& out) { return in.read_bool_into(out); }

Status Codec<std::string>::read(Input& in, std::string& out) {
  return in.read_string_into(out);
}

Status Codec<double>::read(Input& in, double& out) {
  auto n = in.read_number_for(text::f64);
  if (!n) return std::unexpected(std::move(n.error()));
  out = n->number_as_double();
  return {};
}

Status Codec<Value>::read(Input& in, Value& out) {
  auto v = in.read_value();
  if (!v) return std::unexpected(std::move(v.error()));
  out = std::move(*v);
  return {};
}

Status begin_list(Input& in) {
  auto t = in.peek();
  if (!t) return std::unexpected(std::move(t.error()));
  if (*t != Token::array) return std::unexpected(in.invalid_type(text::a_sequence));
  return in.begin_array();
}

Status begin_map(Input& in) {
  auto t = in.peek();
  if (!t) return std::unexpected(std::move(t.error()));
  if (*t != Token::object) return std::unexpected(in.invalid_type(text::a_map));
  return in.begin_object();
}

std::size_t list_reserve(Input& in, std::size_t element_size) {
  auto n = in.array_size();
  if (!n) return 0;
  return std::min(*n, kMaxListReserveBytes / std::max<std::size_t>(element_size, 1));
}

}  // namespace base::json
