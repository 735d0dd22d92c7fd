/*
 * Declares the JSON members of the two update records, in the order in which their compact text
 * carries them.
 */
#include "desktop/records/updates.hpp"

#include "base/json/record.hpp"

namespace desktop::records {

namespace json = base::json;

// The Record is built at the first call and shared by later ones; the names given here, not the
// C++ member names, are what the page reads.
const json::Record<UpdateInfo>& json_describe(json::Tag<UpdateInfo>) {
  static const json::Record<UpdateInfo> r("UpdateInfo", {
      json::field<&UpdateInfo::current_version>("current_version"),
      json::field<&UpdateInfo::version>("version"),
      json::field<&UpdateInfo::body>("body"),
      json::field<&UpdateInfo::date>("date"),
  });
  return r;
}

const json::Record<UpdateProgress>& json_describe(json::Tag<UpdateProgress>) {
  static const json::Record<UpdateProgress> r("UpdateProgress", {
      json::field<&UpdateProgress::downloaded>("downloaded"),
      json::field<&UpdateProgress::total>("total"),
      json::field<&UpdateProgress::installing>("installing"),
      json::field<&UpdateProgress::done>("done"),
  });
  return r;
}

}  // namespace desktop::records
