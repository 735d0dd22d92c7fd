/*
 * Checks the dispatch of a queued run and returns either nothing or the first refusal.
 * validate_send starts with validate_send_intent, goes on to the content and the protocol version,
 * and ends with the root Send and its scope. The code of a refusal tells the groups apart:
 * protocol_mismatch for the intent, an empty Send and the version, unsupported_capability for
 * attachments, user_authorization_denied for the lineage. Reordering the checks changes which
 * refusal a Send with several faults gets.
 */
#include "edge-core/runtime_drivers/model_run/send.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "base/text/base64.hpp"
#include "base/text/utf8.hpp"
#include "base/text/whitespace.hpp"

namespace edge::personal_runtimes::model_run {

namespace {

using run_records::PersonalModelInputContext;
using run_records::PersonalModelRunDispatch;
using run_records::PersonalModelRunSendIntent;
using run_records::PersonalModelSurface;

// The limits in these texts are written out by hand, so a changed constant in send.hpp needs its
// text changed too.
constexpr std::string_view kRequestTextTooLarge =
    "personal model send intent request_text must contain at most 1048576 UTF-8 bytes";
constexpr std::string_view kFallbackModelInvalid =
    "personal model send intent fallback_model must contain 1 to 256 normalized characters";
constexpr std::string_view kConversationIdTooLarge = "personal model send intent conversation_id is too large";
constexpr std::string_view kSendIsEmpty = "A Send requires text or an attachment";
constexpr std::string_view kAttachmentRefused =
    "Attachment context exceeds the personal runtime limits or contains an invalid image";
constexpr std::string_view kNestedIdentity = "nested Agent run requires a distinct root Send identity";
constexpr std::string_view kDelegatedScope = "delegated Agent run requires an original root Send and scope";

// Compared byte for byte: no parameters, no other case.
constexpr std::array<std::string_view, 4> kImageTypes = {"image/png", "image/gif", "image/jpeg", "image/webp"};

std::unexpected<ProviderFailure> fail(ProviderErrorCode code, std::string_view message) {
  return std::unexpected(ProviderFailure(code, message));
}

// Both size limits are needed: 360000 base64 characters can decode to 270000 bytes, which is more
// than the 262144 allowed. An image of exactly 262144 bytes takes 349528 characters and passes
// both.
bool image_acceptable(const run_records::RuntimeToolImage& image) {
  // The encoded bound comes first, so that the decode below stays small.
  if (image.data.size() > kMaxImageDataBytes) return false;
  bool known_type = false;
  for (const auto type : kImageTypes) known_type = known_type || image.mime_type == type;
  if (!known_type) return false;
  // Decoded only to learn the size; the bytes are not inspected and go with the temporary.
  const auto bytes = base::text::base64_decode(image.data);
  // Malformed base64 yields no value and is refused here, as is data that decodes to nothing.
  return bytes && !bytes->empty() && bytes->size() <= kMaxImageBytes;
}

bool attachment_acceptable(const PersonalModelInputContext& context) {
  if (context.text.size() > kMaxAttachmentTextBytes) return false;
  // Counted before the loop, so that no more than four images are ever decoded for one Send.
  if (context.images.size() > kMaxImagesPerSend) return false;
  for (const auto& image : context.images) {
    if (!image_acceptable(image)) return false;
  }
  return true;
}

}  // namespace

std::expected<void, ProviderFailure> validate_send_intent(const PersonalModelRunSendIntent& intent) {
  if (intent.version != kSendIntentVersion) {
    return fail(ProviderErrorCode::protocol_mismatch,
                fmt::format("personal model send intent uses version {}, this Desktop speaks v{}", intent.version,
                            kSendIntentVersion));
  }
  if (intent.request_text.size() > kMaxRequestTextBytes) {
    return fail(ProviderErrorCode::protocol_mismatch, kRequestTextTooLarge);
  }
  // A value that would need trimming is refused, never trimmed and used.
  const std::string_view model = intent.fallback_model;
  // Equal sizes before and after trimming mean that there was nothing to trim: " gpt" shrinks from
  // 4 bytes to 3 and is refused. The limit counts characters, so 256 two-byte characters, 512
  // bytes, still pass.
  if (model.empty() || base::text::trim(model).size() != model.size() ||
      base::text::count_scalars(model) > kMaxFallbackModelChars) {
    return fail(ProviderErrorCode::protocol_mismatch, kFallbackModelInvalid);
  }
  // Only the upper bound applies: an absent id and an empty one both pass.
  if (intent.conversation_id && base::text::count_scalars(*intent.conversation_id) > kMaxSendConversationIdChars) {
    return fail(ProviderErrorCode::protocol_mismatch, kConversationIdTooLarge);
  }
  return {};
}

std::expected<void, ProviderFailure> validate_send(const PersonalModelRunDispatch& dispatch) {
  if (auto intent = validate_send_intent(dispatch.send_intent); !intent) return intent;

  const auto& context = dispatch.input_context;
  // Text or an attachment is enough, and an input context that is present but holds neither counts
  // as no attachment. Request text made of blanks is not empty and passes.
  if (dispatch.send_intent.request_text.empty() &&
      !(context && (!context->text.empty() || !context->images.empty()))) {
    return fail(ProviderErrorCode::protocol_mismatch, kSendIsEmpty);
  }
  if (context && !attachment_acceptable(*context)) {
    return fail(ProviderErrorCode::unsupported_capability, kAttachmentRefused);
  }

  if (dispatch.protocol_version != kModelRunProtocolVersion) {
    return fail(ProviderErrorCode::protocol_mismatch,
                fmt::format("model run uses protocol v{}, this Desktop speaks v{}", dispatch.protocol_version,
                            kModelRunProtocolVersion));
  }

  // Without a root Send this is a run of its own, and a scope would have no root to belong to.
  if (!dispatch.root_send_id) {
    if (dispatch.root_scope) return fail(ProviderErrorCode::user_authorization_denied, kDelegatedScope);
    return {};
  }
  // A nested run may not come from the builder or name itself as its root. This is decided before
  // the scope is looked at.
  if (dispatch.surface == PersonalModelSurface::builder || *dispatch.root_send_id == dispatch.send_intent.client_send_id) {
    return fail(ProviderErrorCode::user_authorization_denied, kNestedIdentity);
  }
  if (dispatch.root_scope) {
    // The scope is optional for a nested run, but once present its conversation id needs 1 to 256
    // characters; unlike the id in the send intent, it may not be empty.
    const auto chars = base::text::count_scalars(dispatch.root_scope->conversation_id);
    if (chars == 0 || chars > kMaxRootScopeConversationIdChars) {
      return fail(ProviderErrorCode::user_authorization_denied, kDelegatedScope);
    }
  }
  return {};
}

}  // namespace edge::personal_runtimes::model_run
