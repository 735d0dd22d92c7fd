// What a problem report does to every file before it is put into the archive: values that look like
// credentials become "[redacted]": members of JSON documents under a sensitive key, and in free text a value
// after "key=" or "key:", the token after a Basic or Bearer scheme word, and anything shaped like a JSON Web
// Token.
//
// The other redactor, edge-core/redact, cleans single texts from runtimes, providers and the platform: it knows
// the providers' token prefixes and cuts its result short. A report keeps every file whole, line for line and
// as a JSON document where it is one, with its own word list of credential keys; so the two stay apart.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"

namespace desktop::diagnostics {

inline constexpr std::string_view kRedacted = "[redacted]";

// Whether one of the key's words (split at "-", ".", "_" and lower-to-upper case changes) names a credential.
bool is_sensitive_key(std::string_view key);
// The end of the token that starts at `start`: the first white space or one of " & ' ) , ; ] | }.
std::size_t token_end(const std::vector<char32_t>& chars, std::size_t start);
// One line of free text.
std::string redact_text(std::string_view line);
// One line that may be a JSON document (written compact when something changed), else free text.
std::string redact_line(std::string_view line);
// Changes `value` in place; true when anything changed. Strings under a sensitive key (`sensitive`) are
// replaced; numbers, booleans and null never are.
bool redact_value(base::json::Value& value, bool sensitive);
// A document that begins with "{" or "[" (after white space) and parses whole.
std::optional<base::json::Value> parse_json_value(std::string_view text);
// A whole entry: one JSON document (rewritten indented when something changed), else line by line.
std::string redact_entry(std::string_view content);

}  // namespace desktop::diagnostics
