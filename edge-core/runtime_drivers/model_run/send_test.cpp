/*
 * Pins the Send rules, their limits and their order with a table of cases. Each case starts from a
 * dispatch that passes, applies one change and states the refusal expected from validate_send, or
 * none. Cases that break several rules at once fix which rule decides. The comparison covers code,
 * whole message and the retryable flag, so a reworded refusal fails here as well.
 */
#include "edge-core/runtime_drivers/model_run/send.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "base/text/base64.hpp"

namespace edge::personal_runtimes::model_run {
namespace {

using base::text::Uuid;
using run_records::PersonalModelInputContext;
using run_records::PersonalModelRootScope;
using run_records::PersonalModelRunDispatch;
using run_records::PersonalModelSurface;
using run_records::RuntimeToolImage;

// Two different ids: kSend is the Send's own in valid_dispatch and kRoot stands for another Send.
// A case makes a proper nested run by taking kRoot as root_send_id, and a run that names itself by
// taking kSend.
const Uuid kSend = *Uuid::parse("fedcba98-7654-4321-8fed-cba987654321");
const Uuid kRoot = *Uuid::parse("0a0b0c0d-1111-4222-8333-444455556666");

// The base of every case. It has to pass validate_send unchanged, or a refusal in the table could
// come from something other than the change under test. It has no input context, root Send or root
// scope; cases add them.
PersonalModelRunDispatch valid_dispatch() {
  PersonalModelRunDispatch d;
  // The versions are written as numbers rather than taken from send.hpp, so that raising a
  // constant there makes the table fail until it is looked at again.
  d.protocol_version = 3;
  d.surface = PersonalModelSurface::agent;
  d.conversation_id = "conv-1";
  d.send_intent.version = 1;
  d.send_intent.request_text = "Summarise the file";
  d.send_intent.fallback_model = "gpt";
  d.send_intent.client_send_id = kSend;
  return d;
}

// The content is filler, not a real PNG, which is enough because the rules check the type, the
// encoding and the size but never the image bytes. Three bytes encode to four characters without
// padding.
RuntimeToolImage png(std::size_t bytes = 3) {
  return {"image/png", base::text::base64_encode(std::string(bytes, 'x')), std::nullopt};
}

// Builds texts out of multi-byte characters, whose length in bytes differs from their length in
// characters: 300000 pieces of three bytes make 900000 bytes.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The images are valid one by one, so a refusal of five can only come from their number.
PersonalModelInputContext images(std::size_t n) {
  PersonalModelInputContext c;
  for (std::size_t i = 0; i < n; ++i) c.images.push_back(png());
  return c;
}

PersonalModelInputContext one_image(RuntimeToolImage image) {
  PersonalModelInputContext c;
  c.images.push_back(std::move(image));
  return c;
}

// What a failing case must report; retryable is not listed because the loop expects false
// throughout.
struct Refusal {
  ProviderErrorCode code;
  std::string message;
};

// One row of the table. The change edits a valid dispatch in place, and the name shows up in the
// failure output.
struct Case {
  const char* name;
  std::function<void(PersonalModelRunDispatch&)> change;
  std::optional<Refusal> refusal;  // none: the Send passes
};

constexpr auto kMismatch = ProviderErrorCode::protocol_mismatch;
constexpr auto kUnsupported = ProviderErrorCode::unsupported_capability;
constexpr auto kDenied = ProviderErrorCode::user_authorization_denied;
// Repeated here because the originals sit in an unnamed namespace in send.cpp and cannot be
// reached. A change of wording has to be made in both places.
const std::string kRequestTooLarge = "personal model send intent request_text must contain at most 1048576 UTF-8 bytes";
const std::string kFallback = "personal model send intent fallback_model must contain 1 to 256 normalized characters";
const std::string kConversation = "personal model send intent conversation_id is too large";
const std::string kEmpty = "A Send requires text or an attachment";
const std::string kAttachment = "Attachment context exceeds the personal runtime limits or contains an invalid image";
const std::string kNested = "nested Agent run requires a distinct root Send identity";
const std::string kDelegated = "delegated Agent run requires an original root Send and scope";

TEST(ModelRunSend, RulesInTheirOrder) {
  // Tells character limits from byte limits: 256 of these are 512 bytes and must pass where 256
  // characters are allowed, while 257 must fail.
  const std::string e_acute = "\xC3\xA9";  // two bytes, one character
  // The rows run roughly in the order of the rules. Limits are tested on both sides where
  // possible, as with 1048576 and 1048577 bytes of request text. The images of 262144 and 262145
  // bytes both encode to 349528 characters, under the limit for the encoded text, so the decoded
  // size alone separates them.
  const Case cases[] = {
      {"valid", [](auto&) {}, std::nullopt},
      {"version 2 with everything else wrong too",
       [](auto& d) {
         // The version is the first rule, so the four faults that follow must leave no trace in
         // the refusal.
         d.send_intent.version = 2;
         d.send_intent.request_text = std::string(1'048'577, 'a');
         d.send_intent.fallback_model = "";
         d.protocol_version = 2;
         d.root_scope = PersonalModelRootScope{};
       },
       Refusal{kMismatch, "personal model send intent uses version 2, this Desktop speaks v1"}},
      {"request text of 1048576 bytes", [](auto& d) { d.send_intent.request_text = std::string(1'048'576, 'a'); },
       std::nullopt},
      {"request text of 1048577 bytes", [](auto& d) { d.send_intent.request_text = std::string(1'048'577, 'a'); },
       Refusal{kMismatch, kRequestTooLarge}},
      {"request text of 300000 three-byte characters",
       [](auto& d) { d.send_intent.request_text = repeat("\xE2\x82\xAC", 300'000); }, std::nullopt},
      {"fallback model empty", [](auto& d) { d.send_intent.fallback_model = ""; }, Refusal{kMismatch, kFallback}},
      {"fallback model with a leading blank", [](auto& d) { d.send_intent.fallback_model = " gpt"; },
       Refusal{kMismatch, kFallback}},
      {"fallback model with a trailing line feed", [](auto& d) { d.send_intent.fallback_model = "gpt\n"; },
       Refusal{kMismatch, kFallback}},
      {"fallback model ending in a no-break space", [](auto& d) { d.send_intent.fallback_model = "gpt\xC2\xA0"; },
       Refusal{kMismatch, kFallback}},
      {"fallback model of 256 two-byte characters",
       [&](auto& d) { d.send_intent.fallback_model = repeat(e_acute, 256); }, std::nullopt},
      {"fallback model of 257 two-byte characters",
       [&](auto& d) { d.send_intent.fallback_model = repeat(e_acute, 257); }, Refusal{kMismatch, kFallback}},
      {"send conversation id empty", [](auto& d) { d.send_intent.conversation_id = ""; }, std::nullopt},
      {"send conversation id of 256 characters",
       [&](auto& d) { d.send_intent.conversation_id = repeat(e_acute, 256); }, std::nullopt},
      {"send conversation id of 257 characters",
       [](auto& d) { d.send_intent.conversation_id = std::string(257, 'c'); }, Refusal{kMismatch, kConversation}},
      {"no text, no input context", [](auto& d) { d.send_intent.request_text = ""; }, Refusal{kMismatch, kEmpty}},
      {"no text, empty input context",
       [](auto& d) {
         d.send_intent.request_text = "";
         // Present but empty: the context must not count as an attachment merely because it is
         // there.
         d.input_context = PersonalModelInputContext{};
       },
       Refusal{kMismatch, kEmpty}},
      {"no text, one image",
       [](auto& d) {
         d.send_intent.request_text = "";
         // An image alone makes a Send, without request text or attachment text.
         d.input_context = images(1);
       },
       std::nullopt},
      {"no text, attachment text",
       [](auto& d) {
         d.send_intent.request_text = "";
         // Attachment text alone is enough too; the list of images stays empty.
         d.input_context = PersonalModelInputContext{"doc", {}};
       },
       std::nullopt},
      {"text and an empty input context", [](auto& d) { d.input_context = PersonalModelInputContext{}; },
       std::nullopt},
      {"attachment text of 1048577 bytes",
       [](auto& d) { d.input_context = PersonalModelInputContext{std::string(1'048'577, 'a'), {}}; },
       Refusal{kUnsupported, kAttachment}},
      {"four images", [](auto& d) { d.input_context = images(4); }, std::nullopt},
      {"five valid images", [](auto& d) { d.input_context = images(5); }, Refusal{kUnsupported, kAttachment}},
      {"image/webp", [](auto& d) { d.input_context = one_image({"image/webp", png().data, "a.webp"}); },
       std::nullopt},
      {"image/JPEG", [](auto& d) { d.input_context = one_image({"image/JPEG", png().data, {}}); },
       Refusal{kUnsupported, kAttachment}},
      {"image/jpg", [](auto& d) { d.input_context = one_image({"image/jpg", png().data, {}}); },
       Refusal{kUnsupported, kAttachment}},
      {"a MIME parameter", [](auto& d) { d.input_context = one_image({"image/png; q=1", png().data, {}}); },
       Refusal{kUnsupported, kAttachment}},
      {"image/svg+xml", [](auto& d) { d.input_context = one_image({"image/svg+xml", png().data, {}}); },
       Refusal{kUnsupported, kAttachment}},
      {"base64 without its final padding", [](auto& d) { d.input_context = one_image({"image/png", "eHg", {}}); },
       Refusal{kUnsupported, kAttachment}},
      {"base64 with non-zero trailing bits", [](auto& d) { d.input_context = one_image({"image/png", "eHh=", {}}); },
       Refusal{kUnsupported, kAttachment}},
      {"base64 with a line break", [](auto& d) { d.input_context = one_image({"image/png", "eHh4\neHh4", {}}); },
       Refusal{kUnsupported, kAttachment}},
      {"base64 of zero bytes", [](auto& d) { d.input_context = one_image({"image/png", "", {}}); },
       Refusal{kUnsupported, kAttachment}},
      {"an image of 262144 bytes", [](auto& d) { d.input_context = one_image(png(262'144)); }, std::nullopt},
      {"an image of 262145 bytes", [](auto& d) { d.input_context = one_image(png(262'145)); },
       Refusal{kUnsupported, kAttachment}},
      {"image data of 360001 characters",
       [](auto& d) { d.input_context = one_image({"image/png", std::string(360'001, 'A'), {}}); },
       Refusal{kUnsupported, kAttachment}},
      {"protocol 2 with a valid Send", [](auto& d) { d.protocol_version = 2; },
       Refusal{kMismatch, "model run uses protocol v2, this Desktop speaks v3"}},
      {"protocol 2 with an empty Send: the content decides",
       [](auto& d) {
         d.protocol_version = 2;
         // The version is wrong as well, but it is compared after the content, so the empty Send
         // is what gets reported.
         d.send_intent.request_text = "";
       },
       Refusal{kMismatch, kEmpty}},
      {"protocol 2 with a bad image: the content decides",
       [](auto& d) {
         d.protocol_version = 2;
         // Five images break the attachment limit, which is also checked before the protocol
         // version; hence unsupported_capability and not protocol_mismatch.
         d.input_context = images(5);
       },
       Refusal{kUnsupported, kAttachment}},
      {"root scope without root Send", [](auto& d) { d.root_scope = PersonalModelRootScope{kRoot, "root-conv"}; },
       Refusal{kDenied, kDelegated}},
      {"nested run without root scope", [](auto& d) { d.root_send_id = kRoot; }, std::nullopt},
      {"root Send is the Send itself", [](auto& d) { d.root_send_id = kSend; }, Refusal{kDenied, kNested}},
      {"nested run from the builder",
       [](auto& d) {
         d.root_send_id = kRoot;
         // The root is a proper, distinct one, so the builder surface alone causes the refusal.
         d.surface = PersonalModelSurface::builder;
       },
       Refusal{kDenied, kNested}},
      {"identity checked before the scope",
       [](auto& d) {
         // The root repeats the Send's own id and the scope below has an empty conversation id.
         // Both are refused with the same code, so only the message shows which check came first.
         d.root_send_id = kSend;
         d.root_scope = PersonalModelRootScope{kRoot, ""};
       },
       Refusal{kDenied, kNested}},
      {"delegated run, root conversation empty",
       [](auto& d) {
         d.root_send_id = kRoot;
         // An empty conversation id is refused in a root scope, though the send intent accepts
         // one.
         d.root_scope = PersonalModelRootScope{kRoot, ""};
       },
       Refusal{kDenied, kDelegated}},
      {"delegated run, root conversation of 256 characters",
       [&](auto& d) {
         d.root_send_id = kRoot;
         // These are 512 bytes but 256 characters, so the case passes only if the scope's limit
         // counts characters.
         d.root_scope = PersonalModelRootScope{kRoot, repeat(e_acute, 256)};
       },
       std::nullopt},
      {"delegated run, root conversation of 257 characters",
       [](auto& d) {
         d.root_send_id = kRoot;
         // One character over the limit.
         d.root_scope = PersonalModelRootScope{kRoot, std::string(257, 'r')};
       },
       Refusal{kDenied, kDelegated}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh dispatch for each case, so that no change carries over into the next one.
    auto d = valid_dispatch();
    c.change(d);
    const auto result = validate_send(d);
    if (!c.refusal) {
      // The streamed message is evaluated only when the expectation fails, which is the one time
      // that there is an error to read.
      EXPECT_TRUE(result.has_value()) << result.error().message;
      continue;
    }
    // An assertion rather than an expectation: error() must not be called on a result that holds a
    // value. A failure here therefore ends the test and leaves the remaining cases unrun.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, c.refusal->code);
    EXPECT_EQ(result.error().message, c.refusal->message);
    EXPECT_FALSE(result.error().retryable);
  }
}

}  // namespace
}  // namespace edge::personal_runtimes::model_run
