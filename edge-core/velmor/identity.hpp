// Who is signed in to the platform on this PC: the platform's answer for a session token, and a resolver that
// reads the stored session itself and remembers the answer for a while.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/describe.hpp"
#include "base/rt/clock.hpp"
#include "edge-core/error.hpp"
#include "edge-core/secrets/secrets.hpp"
#include "edge-core/velmor/client.hpp"

namespace edge::velmor {

struct PlatformUser {
  std::string id;
  std::string email;
  std::string name;

  friend bool operator==(const PlatformUser&, const PlatformUser&) = default;
};
const base::json::Record<PlatformUser>& json_describe(base::json::Tag<PlatformUser>);

// The user of a "/auth/me" reply body: "id", "email" and "name" where they are strings, empty texts where not.
// Nobody when the body's id is missing, not a string or empty: such a reply names no user.
std::optional<PlatformUser> user_from_me(std::string_view body, std::string* error);

// What GET "/auth/me" answered: the session rejected (401), or the user a 2xx reply names (nobody when its
// body has no user id). Only a rejection says that the session is no longer good.
struct MeAnswer {
  bool rejected = false;
  std::optional<PlatformUser> user;
};
boost::asio::awaitable<std::expected<MeAnswer, EdgeError>> me_answer(const PlatformClient& client, std::string session);

// GET "/auth/me" with the session. Nobody on 401 or on a reply without a user id.
boost::asio::awaitable<std::expected<std::optional<PlatformUser>, EdgeError>> me(const PlatformClient& client,
                                                                                 std::string session);

// One per desktop, shared by every task that asks. Answers from a cache of one entry, keyed by the digest of
// the session token (the token itself is never kept), while the entry is younger than the lifetime.
class IdentityResolver {
 public:
  static constexpr std::chrono::seconds kCacheLifetime{300};

  // The session is read from `secrets` ("velmor/session") at every question; ages are measured on the
  // clock of the runtime that asks.
  IdentityResolver(std::string base_url, std::shared_ptr<secrets::SecretStore> secrets);
  IdentityResolver(PlatformClient platform, std::shared_ptr<secrets::SecretStore> secrets);

  // The signed-in user, or nothing whenever anything fails (no session, no reply, 401, any other failure).
  // Callers that need only the id take `->id`.
  boost::asio::awaitable<std::optional<PlatformUser>> signed_in_identity() const;

 private:
  struct Entry {
    std::string session_digest;
    PlatformUser user;
    base::rt::Instant cached_at;
  };
  struct Shared {
    std::mutex mutex;  // held only to compare, copy or replace the entry
    std::optional<Entry> entry;
  };

  PlatformClient platform_;
  std::shared_ptr<secrets::SecretStore> secrets_;
  std::shared_ptr<Shared> cache_;
};

}  // namespace edge::velmor
