// Record mappings: one declaration per type gives writing (members in declared order), reading from text
// (errors with line and column) and reading from a Value.
//
// A record, in its source file:
//
//   const json::Record<ModelRef>& json_describe(json::Tag<ModelRef>) {
//     static const json::Record<ModelRef> r("ModelRef", {
//         json::field<&ModelRef::provider>("provider"),
//         json::field<&ModelRef::model>("model"),
//         json::field<&ModelRef::base_url>("base_url").omit_absent(),
//     });
//     return r;
//   }
//
// Members are required, except std::optional members (absent or null read as none) and members marked
// or_default() (absent keeps the value of a default-constructed record). omit_absent() leaves an empty optional
// or an empty list out when writing; otherwise an empty optional is written as null. read_with() and
// write_with() replace the member's own reader or writer. A record reads from an object (members in any order,
// unknown members skipped unless refuse_unknown()) or from an array of its members in declared order (unless
// object_only()).
//
// A unit enumeration (values 0..N-1 in declaration order), written as its name:
//
//   const json::UnitEnum<ProviderKind>& json_describe(json::Tag<ProviderKind>) {
//     static const json::UnitEnum<ProviderKind> e("ProviderKind", {"anthropic", "open_ai_compat", "velmor"});
//     return e;
//   }
//
// An internally tagged enumeration is a std::variant of records, each declared with .variant() (its texts
// then read "struct variant TriggerSpec::Schedule"); empty structs need no declaration:
//
//   using TriggerSpec = std::variant<TelegramBot, FolderWatch, Schedule, CloudTasks>;
//   const json::Tagged<TriggerSpec>& json_describe(json::Tag<TriggerSpec>) {
//     static const json::Tagged<TriggerSpec> t("TriggerSpec", "type",
//                                              {"telegram_bot", "folder_watch", "schedule", "cloud_tasks"});
//     return t;
//   }
//
// An untagged enumeration (json::Untagged<V>) tries its alternatives in order.
//
// Then: json::read<T>(text), json::from_value<T>(value), json::write(x), json::write_pretty(x),
// json::to_value(x).
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/describe.hpp"
#include "base/json/error.hpp"
#include "base/json/input.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"

namespace base::json {

// How one type is read and written. Specialised below for the built-in kinds; described types (records and
// enums) go through their json_describe().
template <class T, class = void>
struct Codec;

// Untyped descriptions, shared by every record so that the reading logic is compiled once.
struct FieldDesc {
  std::string_view name;
  bool required = true;
  bool omit_absent = false;
  // The member's own members stand among the record's (a record or a tagged enum); name is empty.
  bool flatten = false;
  Status (*read)(Input&, void* record, const FieldDesc&) = nullptr;
  // The same reader on text input, through the kind's own quicker path where it has one.
  Status (*read_text)(TextInput&, void* record, const FieldDesc&) = nullptr;
  Status (*write)(Output&, const void* record, const FieldDesc&) = nullptr;
  bool (*absent)(const void* record) = nullptr;
  void (*custom_read)() = nullptr;
  void (*custom_write)() = nullptr;
  KeyPattern pattern;  // of name, for text input
};

struct RecordDesc {
  std::string name;
  std::string expecting;  // "struct X" or "struct variant E::X"
  std::vector<FieldDesc> fields;
  std::vector<std::string_view> names;
  bool refuse_unknown = false;
  bool array_form = true;
  bool has_flatten = false;
  std::uint64_t required = 0;  // a bit for each required member, by its place in fields
  // A bit for the key_hint() of each member's name, so that most unknown keys are told without a look at them.
  std::uint64_t key_hints = 0;
};

// Of a name's first byte and length: equal names have equal hints.
inline unsigned key_hint(std::string_view name) {
  const unsigned first = name.empty() ? 0u : static_cast<unsigned char>(name[0]);
  return (first + 7u * static_cast<unsigned>(name.size())) & 63u;
}

struct UnitEnumDesc {
  std::string name;
  std::vector<std::string_view> names;
};

struct TaggedDesc {
  std::string name;
  std::string tag;
  std::string expecting;  // "internally tagged enum X"
  std::vector<std::string_view> names;
  std::vector<const RecordDesc*> variants;
  bool integer_tags = false;
  void* (*emplace)(void* variant, std::size_t index) = nullptr;
};

Status read_record(Input& in, const RecordDesc& d, void* record);
Status write_record(Output& out, const RecordDesc& d, const void* record);
Status write_record_members(Output& out, const RecordDesc& d, const void* record);
Result<std::size_t> read_unit_enum(Input& in, const UnitEnumDesc& d);
Status read_tagged(Input& in, const TaggedDesc& d, void* variant);
// Reads the next value whole and hands it to try_each(sub) for each alternative until one succeeds.
Result<Value> buffer_value(Input& in);
Error untagged_failure(Input& in, std::string_view name);

Result<std::uint64_t> read_unsigned(Input& in, std::uint64_t max, std::string_view word);
Result<std::int64_t> read_signed(Input& in, std::int64_t min, std::int64_t max, std::string_view word);

namespace detail {

template <class>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Class = C;
  using Type = T;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
concept Emptiable = requires(const T& t) {
  { t.empty() } -> std::convertible_to<bool>;
};

template <class T>
bool is_absent(const T& t) {
  if constexpr (IsOptional<T>::value) {
    return !t.has_value();
  } else {
    return t.empty();
  }
}

template <class T>
const RecordDesc& empty_record() {
  static const RecordDesc d{};
  return d;
}

}  // namespace detail

template <class T>
concept Described = requires { json_describe(Tag<T>{}); };

// One member of a record.
template <auto M>
class Field {
  using Class = typename detail::MemberOf<decltype(M)>::Class;
  using Type = typename detail::MemberOf<decltype(M)>::Type;

 public:
  explicit Field(std::string_view name) {
    d_.name = name;
    d_.required = !detail::IsOptional<Type>::value;
    d_.read = &read_thunk;
    d_.read_text = &read_text_thunk;
    d_.write = &write_thunk;
    if constexpr (detail::IsOptional<Type>::value || detail::Emptiable<Type>) d_.absent = &absent_thunk;
  }
  // Absent from the input: the member keeps the value of a default-constructed record.
  Field&& or_default() && {
    d_.required = false;
    return std::move(*this);
  }
  // Not written when it is an empty optional or an empty list.
  Field&& omit_absent() && {
    static_assert(detail::IsOptional<Type>::value || detail::Emptiable<Type>);
    d_.omit_absent = true;
    return std::move(*this);
  }
  Field&& read_with(Status (*f)(Input&, Type&)) && {
    d_.custom_read = reinterpret_cast<void (*)()>(f);
    return std::move(*this);
  }
  Field&& write_with(Status (*f)(Output&, const Type&)) && {
    d_.custom_write = reinterpret_cast<void (*)()>(f);
    return std::move(*this);
  }
  operator FieldDesc() const { return d_; }

  // A member whose members are written and read among the record's own (see flatten<M>()).
  static Field flattened() {
    Field f{std::string_view()};
    f.d_.flatten = true;
    f.d_.required = false;
    f.d_.write = &write_flat_thunk;
    return f;
  }

 private:
  static Status write_flat_thunk(Output& out, const void* record, const FieldDesc&) {
    return json_describe(Tag<Type>{}).write_members(out, static_cast<const Class*>(record)->*M);
  }
  static Status read_thunk(Input& in, void* record, const FieldDesc& d) {
    Type& m = static_cast<Class*>(record)->*M;
    if (d.custom_read) return reinterpret_cast<Status (*)(Input&, Type&)>(d.custom_read)(in, m);
    return Codec<Type>::read(in, m);
  }
  static Status read_text_thunk(TextInput& in, void* record, const FieldDesc& d) {
    Type& m = static_cast<Class*>(record)->*M;
    if (d.custom_read) return reinterpret_cast<Status (*)(Input&, Type&)>(d.custom_read)(in, m);
    return Codec<Type>::read(in, m);
  }
  static Status write_thunk(Output& out, const void* record, const FieldDesc& d) {
    const Type& m = static_cast<const Class*>(record)->*M;
    if (d.custom_write) return reinterpret_cast<Status (*)(Output&, const Type&)>(d.custom_write)(out, m);
    return Codec<Type>::write(out, m);
  }
  static bool absent_thunk(const void* record) { return detail::is_absent(static_cast<const Class*>(record)->*M); }

  FieldDesc d_;
};

template <auto M>
Field<M> field(std::string_view name) {
  return Field<M>(name);
}

// A member (a record or an internally tagged enum) whose members stand among the record's own: when reading,
// the members that the record does not name are collected and read as the flattened member, at its place in
// the declaration. A record with such a member reads from an object only.
template <auto M>
Field<M> flatten() {
  return Field<M>::flattened();
}

template <class T>
class Record {
 public:
  Record(std::string_view name, std::initializer_list<FieldDesc> fields) {
    d_.name = std::string(name);
    d_.expecting = "struct " + d_.name;
    d_.fields = fields;
    assert(d_.fields.size() <= 64);
    for (std::size_t i = 0; i < d_.fields.size(); ++i) {
      FieldDesc& f = d_.fields[i];
      if (f.required) d_.required |= std::uint64_t{1} << i;
      if (f.flatten) {
        d_.has_flatten = true;
        d_.array_form = false;
      } else {
        f.pattern = KeyPattern::of(f.name);
        d_.key_hints |= std::uint64_t{1} << key_hint(f.name);
        d_.names.push_back(f.name);
      }
    }
  }
  // A variant of an internally tagged enumeration: name is "Enum::Variant".
  Record&& variant() && {
    d_.expecting = "struct variant " + d_.name;
    return std::move(*this);
  }
  // Members that the record does not name fail with "unknown field".
  Record&& refuse_unknown() && {
    d_.refuse_unknown = true;
    return std::move(*this);
  }
  // Only the object form is read; an array is an invalid type.
  Record&& object_only() && {
    d_.array_form = false;
    return std::move(*this);
  }

  const RecordDesc& desc() const { return d_; }
  Status read(Input& in, T& out) const { return read_record(in, d_, &out); }
  Status write(Output& out, const T& v) const { return write_record(out, d_, &v); }
  Status write_members(Output& out, const T& v) const { return write_record_members(out, d_, &v); }

 private:
  RecordDesc d_;
};

template <class E>
class UnitEnum {
 public:
  UnitEnum(std::string_view name, std::initializer_list<std::string_view> names) {
    d_.name = std::string(name);
    d_.names = names;
  }
  std::string_view name_of(E e) const { return d_.names[static_cast<std::size_t>(e)]; }
  Status read(Input& in, E& out) const {
    auto i = read_unit_enum(in, d_);
    if (!i) return std::unexpected(std::move(i.error()));
    out = static_cast<E>(*i);
    return {};
  }
  Status write(Output& out, E e) const {
    out.string(name_of(e));
    return {};
  }

 private:
  UnitEnumDesc d_;
};

template <class... Alts>
class Tagged<std::variant<Alts...>> {
  using V = std::variant<Alts...>;

 public:
  Tagged(std::string_view name, std::string_view tag, std::initializer_list<std::string_view> names) {
    d_.name = std::string(name);
    d_.tag = std::string(tag);
    d_.expecting = "internally tagged enum " + d_.name;
    d_.names = names;
    d_.variants = {&variant_desc<Alts>()...};
    d_.emplace = &emplace_thunk;
    assert(d_.names.size() == sizeof...(Alts));
  }
  // The tag may also be the variant's position, as an unsigned integer.
  Tagged&& integer_tags() && {
    d_.integer_tags = true;
    return std::move(*this);
  }

  Status read(Input& in, V& out) const { return read_tagged(in, d_, &out); }
  Status write(Output& out, const V& v) const {
    out.begin_object();
    if (auto st = write_members(out, v); !st) return st;
    out.end_object();
    return {};
  }
  // The tag first, then the variant's members.
  Status write_members(Output& out, const V& v) const {
    out.key(d_.tag);
    out.string(d_.names[v.index()]);
    const void* alt = std::visit([](const auto& a) -> const void* { return &a; }, v);
    return write_record_members(out, *d_.variants[v.index()], alt);
  }

 private:
  template <class A>
  static const RecordDesc& variant_desc() {
    if constexpr (Described<A>) {
      return json_describe(Tag<A>{}).desc();
    } else {
      static_assert(std::is_empty_v<A>, "a variant with members needs its json_describe()");
      return detail::empty_record<A>();
    }
  }
  static void* emplace_thunk(void* variant, std::size_t index) {
    return emplace_at(*static_cast<V*>(variant), index, std::index_sequence_for<Alts...>{});
  }
  template <std::size_t... I>
  static void* emplace_at(V& v, std::size_t index, std::index_sequence<I...>) {
    void* p = nullptr;
    ((index == I ? (p = &v.template emplace<I>(), 0) : 0), ...);
    return p;
  }

  TaggedDesc d_;
};

template <class... Alts>
class Untagged<std::variant<Alts...>> {
  using V = std::variant<Alts...>;

 public:
  explicit Untagged(std::string_view name) : name_(name) {}

  Status read(Input& in, V& out) const {
    auto buffered = buffer_value(in);
    if (!buffered) return std::unexpected(std::move(buffered.error()));
    if (try_each(*buffered, out, std::index_sequence_for<Alts...>{})) return {};
    return std::unexpected(untagged_failure(in, name_));
  }
  Status write(Output& out, const V& v) const {
    return std::visit([&](const auto& a) { return Codec<std::decay_t<decltype(a)>>::write(out, a); }, v);
  }

 private:
  template <std::size_t... I>
  static bool try_each(const Value& buffered, V& out, std::index_sequence<I...>) {
    return (try_one<I>(buffered, out) || ...);
  }
  template <std::size_t I>
  static bool try_one(const Value& buffered, V& out) {
    ValueInput sub(buffered, true);
    std::variant_alternative_t<I, V> alt{};
    if (!Codec<decltype(alt)>::read(sub, alt)) return false;
    out.template emplace<I>(std::move(alt));
    return true;
  }

  std::string name_;
};

// Built-in kinds.

template <>
struct Codec<bool> {
  static Status read(Input& in, bool& out);
  static Status read(TextInput& in, bool& out) { return in.read_bool_into(out); }
  static Status write(Output& out, bool b) {
    out.boolean(b);
    return {};
  }
};

template <>
struct Codec<std::string> {
  static Status read(Input& in, std::string& out);
  static Status read(TextInput& in, std::string& out) { return in.read_string_into(out); }
  static Status write(Output& out, const std::string& s) {
    out.string(s);
    return {};
  }
};

template <>
struct Codec<double> {
  static Status read(Input& in, double& out);
  static Status read(TextInput& in, double& out) {
    if (in.take_double(out)) return {};
    return read(static_cast<Input&>(in), out);
  }
  static Status write(Output& out, double d) {
    out.f64(d);
    return {};
  }
};

template <>
struct Codec<Value> {
  static Status read(Input& in, Value& out);
  static Status write(Output& out, const Value& v) {
    out.value(v);
    return {};
  }
};

namespace detail {
template <class T>
constexpr std::string_view integer_word() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}
}  // namespace detail

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>>> {
  static Status read(Input& in, T& out) {
    if constexpr (std::is_signed_v<T>) {
      auto v = read_signed(in, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                           detail::integer_word<T>());
      if (!v) return std::unexpected(std::move(v.error()));
      out = static_cast<T>(*v);
    } else {
      auto v = read_unsigned(in, std::numeric_limits<T>::max(), detail::integer_word<T>());
      if (!v) return std::unexpected(std::move(v.error()));
      out = static_cast<T>(*v);
    }
    return {};
  }
  // A number in range taken straight away; anything else (out of range included) read as above, which tells
  // what is wrong with it.
  static Status read(TextInput& in, T& out) {
    if constexpr (std::is_signed_v<T>) {
      std::int64_t v = 0;
      if (in.take_signed(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), v)) {
        out = static_cast<T>(v);
        return {};
      }
    } else {
      std::uint64_t v = 0;
      if (in.take_unsigned(std::numeric_limits<T>::max(), v)) {
        out = static_cast<T>(v);
        return {};
      }
    }
    return read(static_cast<Input&>(in), out);
  }
  static Status write(Output& out, T v) {
    if constexpr (std::is_signed_v<T>) {
      out.i64(v);
    } else {
      out.u64(v);
    }
    return {};
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static Status read(Input& in, std::optional<T>& out) {
    auto t = in.peek();
    if (!t) return std::unexpected(std::move(t.error()));
    if (*t == Token::null) {
      out.reset();
      return in.read_null();
    }
    T v{};
    if (auto st = Codec<T>::read(in, v); !st) return st;
    out = std::move(v);
    return {};
  }
  static Status write(Output& out, const std::optional<T>& v) {
    if (!v) {
      out.null();
      return {};
    }
    return Codec<T>::write(out, *v);
  }
};

// Reserved up front at most, whatever length the input announces.
inline constexpr std::size_t kMaxListReserveBytes = std::size_t{1} << 20;

Status begin_list(Input& in);
Status begin_map(Input& in);
std::size_t list_reserve(Input& in, std::size_t element_size);

template <class T, class A>
struct Codec<std::vector<T, A>> {
  static Status read(Input& in, std::vector<T, A>& out) {
    if (auto st = begin_list(in); !st) return st;
    out.clear();
    out.reserve(list_reserve(in, sizeof(T)));
    for (std::size_t i = 0;; ++i) {
      auto more = in.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      // Read in its place; an element that fails is taken off again, so the list holds the ones read whole.
      if (auto st = Codec<T>::read(in, out.emplace_back()); !st) {
        out.pop_back();
        st.error().prepend_index(i);
        return std::unexpected(in.locate_at_close(std::move(st.error()), true));
      }
    }
    return in.end_array();
  }
  static Status write(Output& out, const std::vector<T, A>& v) {
    out.begin_array();
    for (const auto& e : v) {
      if (auto st = Codec<T>::write(out, e); !st) return st;
    }
    out.end_array();
    return {};
  }
};

template <class T, class C, class A>
struct Codec<std::map<std::string, T, C, A>> {
  static Status read(Input& in, std::map<std::string, T, C, A>& out) {
    if (auto st = begin_map(in); !st) return st;
    out.clear();
    std::string_view key;
    for (;;) {
      auto more = in.next_key(key);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      std::string k(key);
      T v{};
      if (auto st = Codec<T>::read(in, v); !st) {
        st.error().prepend_key(k);
        return std::unexpected(in.locate_at_close(std::move(st.error()), false));
      }
      out.insert_or_assign(std::move(k), std::move(v));
    }
    return in.end_object();
  }
  static Status write(Output& out, const std::map<std::string, T, C, A>& m) {
    out.begin_object();
    for (const auto& [k, v] : m) {
      out.key(k);
      if (auto st = Codec<T>::write(out, v); !st) return st;
    }
    out.end_object();
    return {};
  }
};

template <Described T>
struct Codec<T> {
  static Status read(Input& in, T& out) { return json_describe(Tag<T>{}).read(in, out); }
  static Status write(Output& out, const T& v) { return json_describe(Tag<T>{}).write(out, v); }
};

// Entry points.

struct ReadOptions {
  // Whether the members and elements that the record skips count towards the nesting limit as those it reads
  // do, for a reader whose product caps the nesting of its whole input.
  bool limit_skipped_nesting = false;
};

// The record is read in the place it is returned from (every path returns `result`), so that a record with
// many strings is not moved once more on its way out.
template <class T>
Result<T> read(std::string_view text, const ReadOptions& options = {}) {
  TextInput in(text, options.limit_skipped_nesting);
  Result<T> result(std::in_place);
  if (auto st = Codec<T>::read(in, *result); !st) {
    result = std::unexpected(std::move(st.error()));
  } else if (auto done = in.finish(); !done) {
    result = std::unexpected(std::move(done.error()));
  }
  return result;
}

template <class T>
Result<T> from_value(const Value& v) {
  ValueInput in(v);
  T out{};
  if (auto st = Codec<T>::read(in, out); !st) return std::unexpected(std::move(st.error()));
  return out;
}

template <class T>
Status write_to(std::string& out, const T& v, bool pretty = false) {
  TextOutput o(out, pretty);
  return Codec<T>::write(o, v);
}

template <class T>
Result<std::string> write(const T& v) {
  std::string out;
  if (auto st = write_to(out, v); !st) return std::unexpected(std::move(st.error()));
  return out;
}

template <class T>
Result<std::string> write_pretty(const T& v) {
  std::string out;
  if (auto st = write_to(out, v, true); !st) return std::unexpected(std::move(st.error()));
  return out;
}

template <class T>
Result<Value> to_value(const T& v) {
  ValueOutput o;
  if (auto st = Codec<T>::write(o, v); !st) return std::unexpected(std::move(st.error()));
  return o.take();
}

}  // namespace base::json
