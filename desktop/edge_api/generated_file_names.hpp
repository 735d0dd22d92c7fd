// The name under which a generated file from the platform is saved before it is opened: the name that the
// reply's Content-Disposition proposes, cleaned to one plain file name that no program launches, or else the
// file's id with an extension chosen by its media type. The opening route puts "{id}-" in front of it.
//
// The header may come from any system, so a proposed name is read with Windows path rules too (cut at "\" and
// "/", drive and network prefixes dropped).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/text/uuid.hpp"

namespace desktop::edge_api {

// A cleaned name keeps at most this many characters, and at most this many bytes: with "{id}-" in front it
// must fit a file name of 255 bytes.
inline constexpr std::size_t kFileNameMaxChars = 120;
inline constexpr std::size_t kFileNameMaxBytes = 218;

// The name that a Content-Disposition value proposes: the first non-empty "filename*=" (percent-decoded, the
// charset and language before "''" dropped), else the first non-empty "filename="; none without either.
std::optional<std::string> content_disposition_file_name(std::string_view content_disposition);

// The proposed name as one plain file name, or none when it is refused: empty, only dots and spaces, a
// reserved character, or an extension that launches a program.
std::optional<std::string> sanitize_file_name(std::string_view proposed);

// "{id}.{extension}", the extension chosen by the media type of `content_type` ("bin" when unknown).
std::string generated_file_name(std::string_view content_type, const base::text::Uuid& id);

// The three above in the order the route applies them.
std::string choose_file_name(std::string_view content_disposition, std::string_view content_type,
                             const base::text::Uuid& id);

}  // namespace desktop::edge_api
