// The edge core's one error type. Its display texts are shown to users and written into logs, audit
// records and daemon replies verbatim, so they are fixed here and nowhere else.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/json/error.hpp"

namespace edge {

class EdgeError {
 public:
  // A file or folder operation failed on `path`.
  struct Io {
    std::filesystem::path path;
    std::error_code source;
  };
  struct Config {
    std::string message;
  };
  // Reading or writing a JSON document failed.
  struct Json {
    base::json::Error error;
  };
  // Verification of the audit chain found its first bad record at `seq`.
  struct AuditBroken {
    std::uint64_t seq = 0;
  };
  struct AuditCheckpoint {
    std::string message;
  };
  struct Secret {
    std::string message;
  };
  // A model provider rejected the credentials.
  struct LlmAuth {
    std::string message;
  };
  // Any other model provider failure.
  struct Llm {
    std::string message;
  };
  struct Cancelled {};
  struct Telegram {
    std::string message;
  };
  // A call to the platform's HTTP API failed.
  struct Velmor {
    std::string message;
  };

  // The variants in their fixed order; `kind()` is the index into this list.
  using Variant = std::variant<Io, Config, Json, AuditBroken, AuditCheckpoint, Secret, LlmAuth, Llm, Cancelled,
                               Telegram, Velmor>;
  enum class Kind : std::uint8_t {
    io,
    config,
    json,
    audit_broken,
    audit_checkpoint,
    secret,
    llm_auth,
    llm,
    cancelled,
    telegram,
    velmor,
  };

  template <typename V>
    requires(std::is_constructible_v<Variant, V &&> && !std::is_same_v<std::remove_cvref_t<V>, base::json::Error>)
  explicit EdgeError(V&& v) : value_(std::forward<V>(v)) {}

  // A JSON reader or writer error converts implicitly.
  EdgeError(base::json::Error error);  // NOLINT(google-explicit-constructor)

  // Owns its payloads and moves freely, but is never copied by accident; `clone` makes a copy on purpose.
  EdgeError(EdgeError&&) noexcept = default;
  EdgeError& operator=(EdgeError&&) noexcept = default;
  EdgeError(const EdgeError&) = delete;
  EdgeError& operator=(const EdgeError&) = delete;
  ~EdgeError() = default;
  EdgeError clone() const;

  // Every I/O failure is wrapped with the path it happened on; a bare error code never becomes an EdgeError.
  static EdgeError io_at(const std::filesystem::path& path, std::error_code source);
  static EdgeError io_at_buf(const std::filesystem::path& path, std::error_code source) {
    return io_at(path, source);
  }
  static EdgeError config(std::string message) { return EdgeError(Config{std::move(message)}); }
  static EdgeError audit_broken(std::uint64_t seq) { return EdgeError(AuditBroken{seq}); }
  static EdgeError audit_checkpoint(std::string message) { return EdgeError(AuditCheckpoint{std::move(message)}); }
  static EdgeError secret(std::string message) { return EdgeError(Secret{std::move(message)}); }
  static EdgeError llm_auth(std::string message) { return EdgeError(LlmAuth{std::move(message)}); }
  static EdgeError llm(std::string message) { return EdgeError(Llm{std::move(message)}); }
  static EdgeError cancelled() { return EdgeError(Cancelled{}); }
  static EdgeError telegram(std::string message) { return EdgeError(Telegram{std::move(message)}); }
  static EdgeError velmor(std::string message) { return EdgeError(Velmor{std::move(message)}); }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const Variant& value() const { return value_; }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }

  // The text for users and logs.
  std::string display() const;
  // The text for diagnostic logs: the variant's name and its payload.
  std::string debug() const;
  // The underlying cause: the I/O error of `Io`; the JSON reader reports none of its own.
  std::optional<std::error_code> source() const;

 private:
  Variant value_;
};

}  // namespace edge

template <>
struct fmt::formatter<edge::EdgeError> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const edge::EdgeError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
