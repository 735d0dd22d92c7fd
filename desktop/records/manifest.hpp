// "latest.json", the manifest that comes with a local update folder. Nothing in the program writes it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/describe.hpp"
#include "base/json/error.hpp"

namespace desktop::records {

// Where the new copy of one file lies, relative to the update folder, and the SHA-256 of its content as
// hexadecimal text. Neither is checked for form here.
struct LocalFileEntry {
  std::string path;
  std::string sha256;

  friend bool operator==(const LocalFileEntry&, const LocalFileEntry&) = default;
};

struct LocalManifest {
  std::string version;
  std::optional<std::string> notes;
  // Keyed by the file's path relative to the folder of the running executable, in ascending byte order; a
  // name given twice keeps its later entry.
  std::map<std::string, LocalFileEntry> files;

  friend bool operator==(const LocalManifest&, const LocalManifest&) = default;

  // The whole text of the file: one JSON value, white space around it allowed.
  static base::json::Result<LocalManifest> deserialize(std::string_view text);
};

const base::json::Record<LocalFileEntry>& json_describe(base::json::Tag<LocalFileEntry>);
const base::json::Record<LocalManifest>& json_describe(base::json::Tag<LocalManifest>);

}  // namespace desktop::records
