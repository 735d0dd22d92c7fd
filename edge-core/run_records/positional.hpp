// Records whose optional members may not be left off the end of their array form.
//
// The record mapping lets an array stop before any member that is optional or defaulted. Some records of the
// run and chat protocol are stricter: an optional member reads as none when its key is missing from an
// object, but an array that stops before it is too short. Such a record keeps its one mapping for the object
// form and for writing, and reads its array form through this class, which names the members that the array
// may leave off:
//
//   const run_records::StrictPositions<SavedLocalTurn>& json_describe(json::Tag<SavedLocalTurn>) {
//     static const run_records::StrictPositions<SavedLocalTurn> r(saved_local_turn_record(), {});
//     return r;
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "base/json/record.hpp"

namespace edge::run_records {

// An array of the record's members in declared order. When it ends early, the members at the positions in
// left_off (bit i: member i) take their defaults; the first other member fails with "invalid length {i},
// expected struct X with N elements".
base::json::Status read_strict_positions(base::json::Input& in, const base::json::RecordDesc& d, void* record,
                                         std::uint64_t left_off);

template <class T>
class StrictPositions {
 public:
  StrictPositions(const base::json::Record<T>& record, std::initializer_list<std::size_t> may_be_left_off)
      : record_(record) {
    for (std::size_t i : may_be_left_off) left_off_ |= std::uint64_t{1} << i;
  }
  base::json::Status read(base::json::Input& in, T& out) const {
    auto t = in.peek();
    if (!t) return std::unexpected(std::move(t.error()));
    if (*t == base::json::Token::array) return read_strict_positions(in, record_.desc(), &out, left_off_);
    return record_.read(in, out);
  }
  base::json::Status write(base::json::Output& out, const T& v) const { return record_.write(out, v); }

 private:
  const base::json::Record<T>& record_;
  std::uint64_t left_off_ = 0;
};

}  // namespace edge::run_records
