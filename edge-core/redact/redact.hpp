// Removes secrets from text that came from a runtime, a provider, the platform or the environment before it
// is logged, stored, shown or reported. Pure functions: no state, safe from any thread.
//
// The desktop's problem report has a redactor of its own, desktop/diagnostics/redact.hpp: it rewrites whole
// files for the archive, keeping each file's lines and JSON documents readable, and knows no length limit and
// no provider token prefixes. This one works on single texts, knows the providers' token shapes and cuts its
// result to kOutputLimit: a text from a peer must be short and safe, a report file complete and safe.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace base::json {
class Value;
}

namespace edge::redact {

// At most this many bytes of redacted text are kept.
inline constexpr std::size_t kOutputLimit = 2000;
// Appended after a cut: a space, U+2026 and "[truncated]" (15 bytes).
inline constexpr std::string_view kTruncationMarker = " \xE2\x80\xA6[truncated]";
inline constexpr std::string_view kReplacement = "[redacted]";

// Prefixes that the providers put at the start of their keys and tokens, compared byte for byte. Add new
// providers here; every prefix must be short enough that a token core of 8 bytes can carry it.
inline constexpr std::array<std::string_view, 8> kProviderTokenPrefixes = {
    "sk-",    // secret keys
    "sk_",    // secret keys, underscore form
    "xai-",   // xAI API keys
    "gsk_",   // Groq API keys
    "ghp_",   // GitHub personal access tokens
    "gho_",   // GitHub OAuth access tokens
    "eyJ",    // JSON Web Tokens: base64url of `{"` followed by a letter
    "kimi-",  // Kimi keys
};

// Prefixes of tokens that are replaced whatever follows them (at least one byte) and however short they are:
// their shapes vary too much for the length and character tests. "xox?-" stands for any fourth byte.
inline constexpr std::array<std::string_view, 12> kAnyLengthTokenPrefixes = {
    "glpat-",  // GitLab personal access tokens
    "ya29.",   // Google OAuth access tokens
    "1//0",    // Google OAuth refresh tokens
    "SG.",     // SendGrid keys
    "hvs.",    // Vault service tokens
    "shpat_",  // Shopify access tokens
    "dapi",    // Databricks tokens
    "NRAK-",   // New Relic keys
    "xox?-",   // Slack tokens
    "sl.",     // Dropbox short-lived tokens
    "dp.st.",  // Doppler service tokens
    "ATATT",   // Atlassian API tokens (a checksum after an "=" ends them)
};

// The text with every recognised secret replaced by "[redacted]", cut to kOutputLimit bytes at a character
// boundary (then kTruncationMarker). White space is kept exactly as it was.
std::string redact(std::string_view text);

// Whether a key name denotes a secret: one of the known names, or a name made of parts (split at "_", "-",
// "." and " ") one of which is such a name. ASCII case is ignored.
bool is_sensitive_key(std::string_view name);

// Puts every object inside `value`, at every depth, into ascending byte order of its keys; arrays keep their
// element order. Digests of values are taken over this form.
void canonicalize_value(base::json::Value& value);

}  // namespace edge::redact
