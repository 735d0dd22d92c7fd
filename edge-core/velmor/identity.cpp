/*
 * Asks the platform whose session a token is and remembers the latest user it named. me_answer
 * sends the request and keeps a rejected session apart from a reply that names nobody; me folds
 * both into an empty optional. IdentityResolver reads the stored session at each question,
 * compares its digest with the single cache entry and goes through me to the network only on a
 * miss. The entry and its mutex live in one shared block.
 */
#include "edge-core/velmor/identity.hpp"

#include <boost/asio.hpp>

#include <utility>

#include "base/json/members.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "edge-core/velmor/node.hpp"
#include "edge-core/velmor/request.hpp"
#include "edge-core/velmor/texts.hpp"

namespace asio = boost::asio;

namespace edge::velmor {

using base::json::string_member;

const base::json::Record<PlatformUser>& json_describe(base::json::Tag<PlatformUser>) {
  static const base::json::Record<PlatformUser> r("PlatformUser", {
      base::json::field<&PlatformUser::id>("id"),
      base::json::field<&PlatformUser::email>("email"),
      base::json::field<&PlatformUser::name>("name"),
  });
  return r;
}

std::optional<PlatformUser> user_from_me(std::string_view body, std::string* error) {
  auto parsed = base::json::parse(body);
  if (!parsed) {
    if (error) *error = parsed.error().to_string();
    return std::nullopt;
  }
  PlatformUser user{string_member(*parsed, "id"), string_member(*parsed, "email"), string_member(*parsed, "name")};
  // Leaves error untouched, which is how me_answer tells a reply without a user from one that is
  // not JSON.
  if (user.id.empty()) return std::nullopt;
  return user;
}

asio::awaitable<std::expected<MeAnswer, EdgeError>> me_answer(const PlatformClient& client, std::string session) {
  request::Call call{texts::kMe, "GET", "/auth/me"};
  call.session = std::move(session);
  call.body = request::Body::read;
  // Lets a 401 arrive as a reply, so that the status check below can turn it into a rejection and
  // not an error.
  call.answer_401 = true;
  auto reply = co_await request::send(client, std::move(call));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (reply->status == 401) co_return MeAnswer{.rejected = true, .user = std::nullopt};
  if (!reply->body) co_return std::unexpected(EdgeError::velmor(texts::bad_json(texts::kMe, reply->body.error().text())));
  std::string error;
  auto user = user_from_me(*reply->body, &error);
  // The optional is empty for bad JSON and for a missing id alike, so the error text decides which
  // of the two it was.
  if (!error.empty()) co_return std::unexpected(EdgeError::velmor(texts::bad_json(texts::kMe, error)));
  co_return MeAnswer{.rejected = false, .user = std::move(user)};
}

asio::awaitable<std::expected<std::optional<PlatformUser>, EdgeError>> me(const PlatformClient& client,
                                                                          std::string session) {
  auto answer = co_await me_answer(client, std::move(session));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::move(answer->user);
}

IdentityResolver::IdentityResolver(PlatformClient platform, std::shared_ptr<secrets::SecretStore> secrets)
    : platform_(std::move(platform)), secrets_(std::move(secrets)), cache_(std::make_shared<Shared>()) {}

IdentityResolver::IdentityResolver(std::string base_url, std::shared_ptr<secrets::SecretStore> secrets)
    : IdentityResolver(PlatformClient(std::move(base_url)), std::move(secrets)) {}

asio::awaitable<std::optional<PlatformUser>> IdentityResolver::signed_in_identity() const {
  auto stored = secrets_->get(secrets::session_name);
  // The first test covers a store that could not be read, the second a store that holds no
  // session; neither costs a request.
  if (!stored || !*stored) co_return std::nullopt;
  std::string session = std::move(**stored);
  // Taken before the token is moved into the request, because the new entry needs it afterwards.
  const std::string digest = sha256_hex(session);

  auto cache = cache_;
  const auto clock = co_await base::rt::current_clock();
  {
    // The lock ends with this block and is not held across the request. Two tasks that miss
    // together therefore both ask, and the one that finishes last leaves its entry.
    std::lock_guard lock(cache->mutex);
    // The comparison is strict: an entry 299 seconds old still answers, one of exactly 300 seconds
    // does not.
    if (cache->entry && cache->entry->session_digest == digest && clock->now() - cache->entry->cached_at < kCacheLifetime) {
      co_return cache->entry->user;
    }
  }

  auto answer = co_await me(platform_, std::move(session));
  // A failure or a reply without a user returns before the entry is written, so it is not cached
  // and the old entry stays.
  if (!answer || !*answer) co_return std::nullopt;
  {
    std::lock_guard lock(cache->mutex);
    // Copies the user, since the same object is moved out as the result below. The age counts from
    // the arrival of the reply, not from the question.
    cache->entry = Entry{digest, **answer, clock->now()};
  }
  co_return std::move(**answer);
}

}  // namespace edge::velmor
