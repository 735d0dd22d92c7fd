// Declaring that a type has a JSON mapping, without pulling in the mapping machinery.
//
// A record header declares the mapping next to the struct:
//
//   struct ModelRef { ProviderKind provider; std::string model; std::optional<std::string> base_url; };
//   const json::Record<ModelRef>& json_describe(json::Tag<ModelRef>);
//
// and defines it in its source file with base/json/record.hpp (see there). The function is found by
// argument-dependent lookup, so it lives in the record's own namespace.
#pragma once

namespace base::json {

template <class T>
struct Tag {};

template <class T>
class Record;
template <class T>
class UnitEnum;
template <class V>
class Tagged;
template <class V>
class Untagged;

}  // namespace base::json
