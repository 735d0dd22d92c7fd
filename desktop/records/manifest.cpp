/*
 * Describes the local manifest and its file entries to the JSON layer and reads a manifest from
 * text.
 */
#include "desktop/records/manifest.hpp"

#include "base/json/record.hpp"

namespace desktop::records {

namespace json = base::json;

const json::Record<LocalFileEntry>& json_describe(json::Tag<LocalFileEntry>) {
  static const json::Record<LocalFileEntry> r("LocalFileEntry", {
      json::field<&LocalFileEntry::path>("path"),
      json::field<&LocalFileEntry::sha256>("sha256"),
  });
  return r;
}

const json::Record<LocalManifest>& json_describe(json::Tag<LocalManifest>) {
  // The entries under `files` are read through the LocalFileEntry description above, so a bad
  // entry fails the whole manifest.
  static const json::Record<LocalManifest> r("LocalManifest", {
      json::field<&LocalManifest::version>("version"),
      json::field<&LocalManifest::notes>("notes"),
      json::field<&LocalManifest::files>("files"),
  });
  return r;
}

// A failure comes back as the Result's error, never as a partly filled manifest.
json::Result<LocalManifest> LocalManifest::deserialize(std::string_view text) {
  return json::read<LocalManifest>(text);
}

}  // namespace desktop::records
