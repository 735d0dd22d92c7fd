/*
 * Reads a JSON array into a record, one member per element in declared order, and accepts an early
 * end only when each remaining position is marked in left_off.
 */
#include "edge-core/run_records/positional.hpp"

namespace edge::run_records {

namespace json = base::json;

json::Status read_strict_positions(json::Input& in, const json::RecordDesc& d, void* record,
                                   std::uint64_t left_off) {
  if (auto st = in.begin_array(); !st) return st;
  const std::size_t n = d.fields.size();
  for (std::size_t i = 0; i < n; ++i) {
    auto more = in.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) {
      // With four members and left_off 0b1000, two values fail with length 2, while three pass and
      // leave the last member as the caller set it.
      for (std::size_t j = i; j < n; ++j) {
        if (left_off & (std::uint64_t{1} << j)) continue;
        if (auto st = in.end_array(); !st) return st;
        return std::unexpected(in.locate(json::invalid_length(j, json::with_elements(d.expecting, n))));
      }
      break;
    }
    const json::FieldDesc& f = d.fields[i];
    if (auto st = f.read(in, record, f); !st) {
      // Adds the element's position, so the error's path leads to the failing member.
      st.error().prepend_index(i);
      return st;
    }
  }
  return in.end_array();
}

}  // namespace edge::run_records
