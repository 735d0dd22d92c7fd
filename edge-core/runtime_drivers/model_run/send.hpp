// The Send rules: what a queued personal model run must satisfy before it may touch a runtime. They are pure
// checks on the dispatch record: no lock, no I/O, no state. The first rule that fails decides, and its failure
// goes to the platform as the run's "failed" event; none of these failures is retryable, and none echoes
// anything of the Send but the two version numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include "edge-core/personal_runtimes/provider_failure.hpp"
#include "edge-core/run_records/queued_runs.hpp"

namespace edge::personal_runtimes::model_run {

inline constexpr std::uint32_t kSendIntentVersion = 1;
inline constexpr std::uint32_t kModelRunProtocolVersion = 3;

// Bytes are bytes of UTF-8 text; characters are Unicode scalar values.
inline constexpr std::size_t kMaxRequestTextBytes = 1'048'576;
inline constexpr std::size_t kMaxFallbackModelChars = 256;
inline constexpr std::size_t kMaxSendConversationIdChars = 256;
inline constexpr std::size_t kMaxAttachmentTextBytes = 1'048'576;
inline constexpr std::size_t kMaxImagesPerSend = 4;
inline constexpr std::size_t kMaxImageDataBytes = 360'000;  // the base64 text
inline constexpr std::size_t kMaxImageBytes = 262'144;      // after decoding; at least one
inline constexpr std::size_t kMaxRootScopeConversationIdChars = 256;

// The send intent alone: its version, request text, fallback model and conversation id.
std::expected<void, ProviderFailure> validate_send_intent(const run_records::PersonalModelRunSendIntent& intent);

// The whole Send of a dispatch: the send intent, text or attachment, the attachment limits, the protocol
// version (after the content, so that an empty Send of another version reports the content), then whether
// its lineage is well formed. Whether the root Send really runs here is turn admission's question.
std::expected<void, ProviderFailure> validate_send(const run_records::PersonalModelRunDispatch& dispatch);

}  // namespace edge::personal_runtimes::model_run
