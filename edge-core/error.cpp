/*
 * Builds the edge core's errors and renders them as text. An error holds one alternative of a
 * variant, and display() and debug() each visit it with one handler per alternative, the first for
 * readers and the second with the variant's name and a quoted payload. An I/O failure also keeps
 * its error code, which source() hands back.
 */
#include "edge-core/error.hpp"

#include <cstdio>

#include "base/text/quote.hpp"
#include "base/text/utf8.hpp"

namespace edge {
namespace {

// Merges several lambdas into one callable for std::visit. The using declaration brings all their
// call operators into one overload set, so the argument's type picks the handler.
template <typename... F>
struct Overload : F... {
  using F::operator()...;
};
// Lets Overload{...} deduce its base types from the lambdas, whose types cannot be written out.
template <typename... F>
Overload(F...) -> Overload<F...>;

using base::text::debug_quoted;

// The doubled braces are fmt escapes for literal ones. ENOENT in the system category gives `Os {
// code: 2, message: "No such file or directory" }`.
std::string debug_error_code(const std::error_code& ec) {
  const std::string_view category = ec.category().name();
  // Codes of these two categories share the "Os" form. Any other category is named in the output,
  // since a number means little without it.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return fmt::format("Os {{ code: {}, message: {} }}", ec.value(), debug_quoted(ec.message()));
  }
  return fmt::format("Error {{ category: {}, code: {}, message: {} }}", debug_quoted(category), ec.value(),
                     debug_quoted(ec.message()));
}

}  // namespace

// The constructor template excludes base::json::Error, so a bare JSON error comes here and is
// wrapped in its alternative explicitly.
EdgeError::EdgeError(base::json::Error error) : value_(Json{std::move(error)}) {}

EdgeError EdgeError::clone() const {
  // The visitor sees the payload as const, so building a new error from it copies the payload and
  // keeps the same alternative.
  return std::visit([](const auto& v) { return EdgeError(v); }, value_);
}

EdgeError EdgeError::io_at(const std::filesystem::path& path, std::error_code source) {
  return EdgeError(Io{path, source});
}

std::string EdgeError::display() const {
  // There is no catch-all handler, so a new alternative does not compile until it gets a text here
  // and in debug(). All handlers must return the same type, which is why the fixed text is made a
  // std::string.
  return std::visit(
      Overload{
          [](const Io& e) {
            // A path is raw bytes and need not be UTF-8; lossy decoding keeps the message valid
            // text.
            return fmt::format("io error at {}: {}", base::text::decode_lossy(e.path.native()), e.source.message());
          },
          [](const Config& e) { return "config error: " + e.message; },
          [](const Json& e) { return e.error.to_string(); },
          [](const AuditBroken& e) { return fmt::format("audit chain broken at seq {}", e.seq); },
          [](const AuditCheckpoint& e) { return "audit checkpoint mismatch: " + e.message; },
          [](const Secret& e) { return "secret store error: " + e.message; },
          [](const LlmAuth& e) { return "llm auth error: " + e.message; },
          [](const Llm& e) { return "llm error: " + e.message; },
          [](const Cancelled&) { return std::string("run cancelled"); },
          [](const Telegram& e) { return "telegram error: " + e.message; },
          [](const Velmor& e) { return "velmor platform error: " + e.message; },
      },
      value_);
}

std::string EdgeError::debug() const {
  // Shared by the alternatives that hold one message. Quoting escapes it, so a line break inside
  // shows as \n.
  auto text = [](std::string_view name, const std::string& message) {
    return fmt::format("{}({})", name, debug_quoted(message));
  };
  return std::visit(
      Overload{
          [](const Io& e) {
            return fmt::format("Io {{ path: {}, source: {} }}", debug_quoted(base::text::decode_lossy(e.path.native())), debug_error_code(e.source));
          },
          [&](const Config& e) { return text("Config", e.message); },
          [](const Json& e) {
            return fmt::format("Json(Error {{ message: {}, line: {}, column: {} }})", debug_quoted(e.error.message),
                               e.error.line, e.error.column);
          },
          [](const AuditBroken& e) { return fmt::format("AuditBroken {{ seq: {} }}", e.seq); },
          [&](const AuditCheckpoint& e) { return text("AuditCheckpoint", e.message); },
          [&](const Secret& e) { return text("Secret", e.message); },
          [&](const LlmAuth& e) { return text("LlmAuth", e.message); },
          [&](const Llm& e) { return text("Llm", e.message); },
          [](const Cancelled&) { return std::string("Cancelled"); },
          [&](const Telegram& e) { return text("Telegram", e.message); },
          [&](const Velmor& e) { return text("Velmor", e.message); },
      },
      value_);
}

std::optional<std::error_code> EdgeError::source() const {
  // An Io error reports its code even if that code is zero; the other alternatives give nullopt.
  if (const auto* io = get_if<Io>()) return io->source;
  return std::nullopt;
}

}  // namespace edge
