/*
 * Builds the failure texts of the platform client, most of them as an operation prefix, a colon
 * and a detail. The session-expired texts are complete literals in a constant table that is
 * searched by prefix, so a hit costs no allocation and its view stays valid for the whole run. The
 * other functions format a new string that the caller owns. They share no changing state and can
 * be called in whatever order suits the caller.
 */
#include "edge-core/velmor/texts.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "base/net/http_status.hpp"
#include "base/text/utf8.hpp"

namespace edge::velmor::texts {

namespace {

// The dash is U+2014 with a blank on each side. The personal-model-run protocol uses the short form.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kSessionExpired{{
    {kRegisterNode, "register node: session expired \u2014 sign in to Velmor again"},
    {kPollTasks, "poll tasks: session expired \u2014 sign in to Velmor again"},
    {kRuntimeConfig, "runtime config: session expired \u2014 sign in to Velmor again"},
    {kPollPersonalModelRuns, "poll personal model runs: session expired \u2014 sign in to Velmor again"},
    {kPollPersonalModelControls, "poll personal model controls: session expired \u2014 sign in again"},
    {kPostPersonalModelEvents, "post personal model events: session expired \u2014 sign in again"},
}};

// How much of an unreadable runtime configuration is shown, in characters.
constexpr std::size_t kBodyShown = 200;

}  // namespace

// Compares by content, so an equal prefix from elsewhere also matches. "me" and "post result" have
// no row and give nullopt, which leaves the choice of another text, such as unexpected_status, to
// the caller.
std::optional<std::string_view> session_expired(std::string_view prefix) {
  for (const auto& [p, text] : kSessionExpired) {
    if (p == prefix) return text;
  }
  return std::nullopt;
}

std::string transport(std::string_view prefix, std::string_view error) { return fmt::format("{}: {}", prefix, error); }

std::string unexpected_status(std::string_view prefix, unsigned status) {
  // The cast keeps the low 16 bits; three-digit HTTP codes pass through it unchanged.
  return fmt::format("{}: unexpected status {}", prefix, base::net::status_text(static_cast<std::uint16_t>(status)));
}

std::string bad_json(std::string_view prefix, std::string_view error) {
  return fmt::format("{}: bad json: {}", prefix, error);
}

std::string insecure_base(std::string_view prefix) {
  return fmt::format(
      "{}: the platform address (setting velmor_base_url) must use https unless it is on this computer; "
      "the session is not sent over plain http",
      prefix);
}

// Formats only: the test of the id belongs to the caller, and `what` says which id it was.
std::string bad_path_id(std::string_view prefix, std::string_view what) {
  return fmt::format("{}: the {} is empty or a dot segment and cannot be sent", prefix, what);
}

std::string activity_status(unsigned status) {
  return fmt::format("{}: status {}", kPostActivity, base::net::status_text(static_cast<std::uint16_t>(status)));
}

std::string runtime_config_read_body(std::string_view error) {
  return fmt::format("{}: read body: {}", kRuntimeConfig, error);
}

std::string runtime_config_bad_json(unsigned status, std::string_view error, std::string_view body) {
  // The body comes last and is cut to kBodyShown, so a long reply cannot push the status or the
  // reader's error out of sight.
  return fmt::format("{}: bad json ({}): {}; body={}", kRuntimeConfig,
                     base::net::status_text(static_cast<std::uint16_t>(status)), error,
                     base::text::take_scalars(body, kBodyShown));
}

std::string rag_bad_chunks(std::string_view error) { return fmt::format("{}: bad chunks: {}", kRagSearch, error); }

}  // namespace edge::velmor::texts
