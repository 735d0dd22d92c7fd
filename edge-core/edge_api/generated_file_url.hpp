// The check of a generated file's address for the desktop's local API. Its one user is the /edge open route,
// desktop/edge_api/open_routes.cpp.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/text/uuid.hpp"

namespace edge::edge_api {

// Checks the address of a generated file that the web UI asks to open: an http(s) URL without credentials on
// the desktop's own loopback proxy, with the path "/api/generated-files/{id}/download". Only the id is
// returned: the port, query and fragment are not checked, so callers fetch the file from their own server
// rather than from the address they were given. The error is the refusal text shown to the page.
std::expected<base::text::Uuid, std::string> parse_generated_file_url(std::string_view url);

}  // namespace edge::edge_api
