/*
 * Remembers, per conversation key, the provider session that the next root turn may resume, and
 * lets only one root turn at a time run for a key. admit_turn opens a scope for a root turn or
 * joins a nested turn to an existing one, and returns a lease. complete consumes the lease and,
 * for a root, stores the session; a lease dropped without it releases its turn, and a root's also
 * cancels its scope. The clearing functions cancel scopes but leave their removal to the leases.
 * One mutex guards all the maps, and helpers taking Contents expect it to be held.
 */
#include "edge-core/runtime_drivers/model_run/continuation.hpp"

#include <algorithm>
#include <cassert>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/crypto/siphash.hpp"
#include "base/text/utf8.hpp"

namespace edge::personal_runtimes::model_run_continuation {

using base::rt::CancellationToken;
using base::rt::Instant;
using base::text::Uuid;

namespace {

constexpr std::string_view kConversationIdInvalid = "Personal Agent conversation id is invalid";
constexpr std::string_view kCancelledBeforeAdmission = "Personal Agent turn was cancelled before admission";
constexpr std::string_view kRootScopeInvalid = "delegated Personal root scope is invalid";
constexpr std::string_view kChatBusy = "another Personal turn is already active for this chat";
constexpr std::string_view kNoActiveRoot = "nested Personal turn has no active root Send";
constexpr std::string_view kRootMismatch = "nested Personal turn does not match an active root Send";
constexpr std::string_view kSessionIdInvalid = "provider session id is invalid";
constexpr std::string_view kLeaseInactive = "Personal Agent continuation lease is no longer active";
constexpr std::string_view kClearedBeforeCompletion = "Personal Agent continuation was cleared before completion";

std::unexpected<ProviderFailure> fail(ProviderErrorCode code, std::string_view message) {
  return std::unexpected(ProviderFailure(code, message));
}

// Counts characters, not bytes, and refuses empty text.
bool chars_within(std::string_view text, std::size_t max) {
  const auto n = base::text::count_scalars(text);
  return n >= 1 && n <= max;
}

// Keyed with random bytes drawn when the table is made: conversation ids come from outside.
struct KeyedHash {
  base::crypto::SipHashKey key;

  std::size_t operator()(const Uuid& id) const {
    return base::crypto::siphash24(key, std::string_view(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size()));
  }
  // The four ids have a fixed length and come first, the conversation id of variable length last,
  // so different keys cannot run together into the same bytes even without separators.
  std::size_t operator()(const ContinuationKey& k) const {
    std::string bytes;
    bytes.reserve(k.conversation_id.size() + 4 * 16);
    for (const auto* id : {&k.user_id, &k.node_key, &k.connection_id, &k.agent_id}) {
      bytes.append(reinterpret_cast<const char*>(id->bytes.data()), id->bytes.size());
    }
    bytes += k.conversation_id;
    return base::crypto::siphash24(key, bytes);
  }
};

// The key is the turn's own, which for a delegated turn differs from the key of the scope it sits
// in. The token belongs to this run alone.
struct ActiveTurn {
  ContinuationKey key;
  CancellationToken run_token;
};

// A root turn and the nested turns that joined it. The token is shared by all their leases.
// root_run_id stays set after the root has left turns, so being the root and still being active
// are separate questions. A nested turn has to present root_send_id to join.
struct ActiveScope {
  CancellationToken token;
  std::unordered_map<Uuid, ActiveTurn, KeyedHash> turns;
  Uuid root_run_id;
  Uuid root_send_id;
};

// What a completed root turn leaves for the next one. Both fingerprints decide whether the session
// may be resumed; the generation rises with each store and orders the entries for eviction.
struct ContinuationEntry {
  std::string conversation_id;
  std::string provider_session_id;
  Instant expiry;
  Fingerprint context_fingerprint;
  Fingerprint history_fingerprint;
  std::uint64_t generation = 0;
};

// Leaves out the conversation and the agent, so one match covers all chats of a connection.
bool same_connection(const ContinuationKey& k, const Uuid& user_id, const Uuid& node_key, const Uuid& connection_id) {
  return k.user_id == user_id && k.node_key == node_key && k.connection_id == connection_id;
}

}  // namespace

// Scopes are filed under the key of their root turn. The cleared set holds run ids of turns that
// were cancelled from here but whose leases still exist; such a turn may no longer store anything.
struct ContinuationTable::Contents {
  explicit Contents(KeyedHash h) : hash(h), stored(0, h), scopes(0, h), cleared(0, h) {}

  mutable std::mutex mutex;
  KeyedHash hash;
  std::unordered_map<ContinuationKey, ContinuationEntry, KeyedHash> stored;
  std::unordered_map<ContinuationKey, ActiveScope, KeyedHash> scopes;
  std::unordered_set<Uuid, KeyedHash> cleared;
  std::uint64_t generation = 0;
};

using Contents = ContinuationTable::Contents;

namespace {

// Whether a scope other than `excluded` has `key` as its own key or as the key of one of its turns.
bool active_turn_lookup(const Contents& c, const ContinuationKey& key, const ContinuationKey* excluded) {
  for (const auto& [scope_key, scope] : c.scopes) {
    // Passes over the turns of the excluded scope as well, so a nested turn may have the same key
    // as its root or a sibling.
    if (excluded && scope_key == *excluded) continue;
    if (scope_key == key) return true;
    for (const auto& [run_id, turn] : scope.turns) {
      if (turn.key == key) return true;
    }
  }
  return false;
}

// Looks through all scopes, because the cleared set knows a turn by its run id alone and two live
// turns with one id would be mixed up there.
bool run_is_active(const Contents& c, const Uuid& run_id) {
  return std::ranges::any_of(c.scopes, [&](const auto& s) { return s.second.turns.contains(run_id); });
}

// The turn leaves its scope, and the scope goes with its last turn. Nothing is cancelled.
void release_lease(Contents& c, const ContinuationKey& scope_key, const Uuid& run_id) {
  if (auto scope = c.scopes.find(scope_key); scope != c.scopes.end()) {
    // The scope can outlive its root. If the root completes while a nested turn still runs, the
    // scope stays, and a new root turn for that key is refused as busy until the nested turn has
    // ended too.
    scope->second.turns.erase(run_id);
    if (scope->second.turns.empty()) c.scopes.erase(scope);
  }
  // Keeps the cleared set limited to turns whose leases are still active.
  c.cleared.erase(run_id);
}

// Cancels the scope and every turn in it; their run ids go into the cleared set, so none of them can store a
// continuation. The scope, its turns and any stored entry stay where they are until the leases are dropped.
void clear_scope(Contents& c, const ContinuationKey& scope_key) {
  const auto scope = c.scopes.find(scope_key);
  if (scope == c.scopes.end()) return;
  scope->second.token.cancel();
  for (const auto& [run_id, turn] : scope->second.turns) {
    c.cleared.insert(run_id);
    turn.run_token.cancel();
  }
}

}  // namespace

ContinuationKey ContinuationKey::of(const run_records::PersonalModelRunDispatch& d) {
  return {d.conversation_id, d.user_id, d.node_key, d.connection_id, d.agent_id};
}

TurnLineage TurnLineage::of(const run_records::PersonalModelRunDispatch& d, CancellationToken run_token) {
  return {d.root_scope, std::move(run_token), d.send_intent.client_send_id, d.root_send_id};
}

// A cap of 0 is raised to 1; otherwise the eviction in complete would throw out the entry it has
// just stored.
ContinuationTable::ContinuationTable(std::uint64_t time_to_live_secs, std::size_t entry_cap,
                                     std::shared_ptr<base::rt::Clock> clock)
    : time_to_live_(std::chrono::seconds(time_to_live_secs)),
      entry_cap_(std::max<std::size_t>(entry_cap, 1)),
      clock_(std::move(clock)),
      contents_(std::make_unique<Contents>(KeyedHash{base::crypto::random_siphash_key()})) {}

ContinuationTable::~ContinuationTable() = default;

std::shared_ptr<ContinuationTable> ContinuationTable::create(std::uint64_t time_to_live_secs, std::size_t entry_cap,
                                                             std::shared_ptr<base::rt::Clock> clock) {
  return std::shared_ptr<ContinuationTable>(new ContinuationTable(time_to_live_secs, entry_cap, std::move(clock)));
}

// The maps are hashed with a random key, so their order differs from table to table; the runs and
// the lines are sorted to give equal contents equal text.
std::string ContinuationTable::describe() const {
  const auto name = [](const ContinuationKey& k) {
    return fmt::format("{} {} {}", k.conversation_id, k.agent_id.to_string(), k.connection_id.to_string());
  };
  std::vector<std::string> lines;
  std::lock_guard lock(contents_->mutex);
  for (const auto& [key, entry] : contents_->stored) {
    lines.push_back(fmt::format("stored {} generation {}", name(key), entry.generation));
  }
  for (const auto& [key, scope] : contents_->scopes) {
    std::vector<std::string> runs;
    for (const auto& [run_id, turn] : scope.turns) runs.push_back(run_id.to_string());
    std::ranges::sort(runs);
    lines.push_back(fmt::format("scope {} root {}: {}", name(key), scope.root_run_id.to_string(), fmt::join(runs, " ")));
  }
  for (const auto& run_id : contents_->cleared) lines.push_back("cleared " + run_id.to_string());
  std::ranges::sort(lines);
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// Does not look at the expiry: an entry past its time still counts here until the next admission
// purges it.
bool ContinuationTable::has_stored(const ContinuationKey& key) const {
  std::lock_guard lock(contents_->mutex);
  return contents_->stored.contains(key);
}

// Ownership of the active turn passes on with the exchange of active_, so exactly one of the two
// leases releases it.
ContinuationLease::ContinuationLease(ContinuationLease&& other) noexcept
    : key_(std::move(other.key_)),
      scope_key_(std::move(other.scope_key_)),
      conversation_id_(std::move(other.conversation_id_)),
      resume_session_id_(std::move(other.resume_session_id_)),
      table_(std::move(other.table_)),
      token_(other.token_),
      run_id_(other.run_id_),
      context_fingerprint_(other.context_fingerprint_),
      context_reset_(other.context_reset_),
      owns_continuation_(other.owns_continuation_),
      active_(std::exchange(other.active_, false)),
      reset_reason_(other.reset_reason_) {}

ContinuationLease::~ContinuationLease() {
  // Nothing to do for a lease that was moved from, refused or completed. An active one takes the
  // table's mutex below, so it must not be destroyed by a thread that already holds it.
  if (!table_ || !active_) return;
  auto& c = *table_->contents_;
  std::lock_guard lock(c.mutex);
  // A root turn that ends without completing takes its nested turns with it.
  if (owns_continuation_) clear_scope(c, scope_key_);
  // Comes after the clearing: released first, a root turn would be gone from the scope and its own
  // run token would not be cancelled. It also takes the run id back out of the cleared set.
  release_lease(c, scope_key_, run_id_);
}

// Only the lease changes. The stored entry was already taken out of the table at admission, so the
// session that cannot be resumed is not offered again.
void ContinuationLease::mark_resume_unsupported() {
  resume_session_id_.reset();
  context_reset_ = true;
  reset_reason_ = ContextResetReason::provider_resume_unsupported;
}

// A nested turn gets the token of the scope, so it hears when the scope is cleared; a root turn
// has no parent.
std::optional<CancellationToken> ContinuationLease::nested_parent_token() const {
  if (owns_continuation_) return std::nullopt;
  return token_;
}

std::expected<ContinuationLease, ProviderFailure> admit_turn(const std::shared_ptr<ContinuationTable>& table,
                                                             ContinuationKey key, Uuid run_id, TurnLineage lineage,
                                                             const Fingerprint& context,
                                                             const Fingerprint& prior_history) {
  const Instant now = table->clock_->now();
  if (!chars_within(key.conversation_id, kMaxConversationIdChars)) {
    return fail(ProviderErrorCode::user_authorization_denied, kConversationIdInvalid);
  }
  if (lineage.run_token.is_cancelled()) return fail(ProviderErrorCode::turn_cancelled, kCancelledBeforeAdmission);
  // A delegated root scope makes sense only for a nested turn, so it is refused without the root's
  // send id.
  if (lineage.root_scope &&
      (!lineage.root_send_id || !chars_within(lineage.root_scope->conversation_id, kMaxConversationIdChars))) {
    return fail(ProviderErrorCode::user_authorization_denied, kRootScopeInvalid);
  }

  auto& c = *table->contents_;
  std::lock_guard lock(c.mutex);
  // Purged before the lookup, so an expired session is never resumed. An entry ends at its expiry,
  // not after it: completed at second 100 with 60 seconds to live, it is gone for an admission at
  // second 160.
  std::erase_if(c.stored, [&](const auto& item) { return item.second.expiry <= now; });

  // Active only once admitted: a refused lease is dropped under the lock and must do nothing then.
  ContinuationLease lease;
  lease.table_ = table;
  lease.run_id_ = run_id;
  lease.context_fingerprint_ = context;
  lease.conversation_id_ = key.conversation_id;

  if (!lineage.root_send_id) {
    // The chat is also busy when its key is in use by a nested turn under another root, not only
    // when it has a scope of its own.
    if (active_turn_lookup(c, key, nullptr) || run_is_active(c, run_id)) {
      return fail(ProviderErrorCode::user_authorization_denied, kChatBusy);
    }
    // Taken out in every case: a turn that does not resume the entry does not put it back.
    if (auto node = c.stored.extract(key)) {
      const auto& entry = node.mapped();
      // Another context starts a new session and reports the reset. The same context with the same
      // history resumes the session. The same context with another history starts anew too, but
      // without a reset being reported.
      if (entry.context_fingerprint != context) {
        lease.context_reset_ = true;
        lease.reset_reason_ = ContextResetReason::context_revision_changed;
      } else if (entry.history_fingerprint == prior_history) {
        lease.resume_session_id_ = entry.provider_session_id;
      }
    }
    ActiveScope scope{CancellationToken(), decltype(ActiveScope::turns)(0, c.hash), run_id, lineage.send_id};
    scope.turns.emplace(run_id, ActiveTurn{key, std::move(lineage.run_token)});
    lease.token_ = scope.token;
    lease.owns_continuation_ = true;
    // Both copies are made before the key is moved into the map below.
    lease.scope_key_ = key;
    lease.key_ = key;
    c.scopes.emplace(std::move(key), std::move(scope));
    lease.active_ = true;
    return lease;
  }

  // A nested turn belongs to the root conversation's scope: the delegated one's, or its own conversation's.
  ContinuationKey root_key = lineage.root_scope ? ContinuationKey{lineage.root_scope->conversation_id, key.user_id,
                                                                  key.node_key, key.connection_id,
                                                                  lineage.root_scope->agent_id}
                                                : key;
  // For a delegated turn only the conversation and agent come from the root scope. User, node and
  // connection are the turn's own, so it cannot join a root of another user or connection.
  const auto found = c.scopes.find(root_key);
  if (found == c.scopes.end()) {
    return fail(ProviderErrorCode::user_authorization_denied, kNoActiveRoot);
  }
  auto& scope = found->second;
  const auto root_turn = scope.turns.find(scope.root_run_id);
  // Beyond the send id, the root must still be running: once it has completed, been cancelled or
  // been cleared, nothing more may join, even if a sibling keeps the scope alive. The turn's own
  // send id must differ from the root's, its run id must be new, and its key must not be in use in
  // another scope.
  if (scope.root_send_id != *lineage.root_send_id || *lineage.root_send_id == lineage.send_id ||
      root_turn == scope.turns.end() || root_turn->second.run_token.is_cancelled() ||
      c.cleared.contains(scope.root_run_id) || run_is_active(c, run_id) || active_turn_lookup(c, key, &root_key)) {
    return fail(ProviderErrorCode::user_authorization_denied, kRootMismatch);
  }
  scope.turns.emplace(run_id, ActiveTurn{key, std::move(lineage.run_token)});
  lease.token_ = scope.token;
  lease.owns_continuation_ = false;
  lease.key_ = std::move(key);
  lease.scope_key_ = std::move(root_key);
  lease.active_ = true;
  return lease;
}

std::expected<void, ProviderFailure> complete(ContinuationLease lease, std::string provider_session_id,
                                              const Fingerprint& completed_history) {
  // A bad session id ends the turn: the lease is dropped while active, and for a root turn this
  // cancels the nested turns as well.
  if (!chars_within(provider_session_id, kMaxProviderSessionIdChars)) {
    return fail(ProviderErrorCode::protocol_mismatch, kSessionIdInvalid);
  }
  assert(lease.table_ && "a lease that was moved from cannot complete");
  auto& table = *lease.table_;
  const Instant now = table.clock_->now();
  // The lock is released before the lease is dropped at the end of the call; a refused lease releases itself
  // then, still active.
  std::lock_guard lock(table.contents_->mutex);
  auto& c = *table.contents_;
  const auto scope = c.scopes.find(lease.scope_key_);
  if (scope == c.scopes.end() || !scope->second.turns.contains(lease.run_id_)) {
    return fail(ProviderErrorCode::user_authorization_denied, kLeaseInactive);
  }
  // Has to be asked before release_lease, which removes the run id from this set.
  if (c.cleared.contains(lease.run_id_)) {
    return fail(ProviderErrorCode::user_authorization_denied, kClearedBeforeCompletion);
  }
  release_lease(c, lease.scope_key_, lease.run_id_);
  // A nested turn is only released; its session id and history are not stored. Nested turns still
  // running under a completed root are not cancelled.
  if (lease.owns_continuation_) {
    c.stored.insert_or_assign(lease.key_, ContinuationEntry{lease.conversation_id_, std::move(provider_session_id),
                                                            base::rt::saturating_add(now, table.time_to_live_),
                                                            lease.context_fingerprint_, completed_history,
                                                            ++c.generation});
    // The lowest generation goes first. With a cap of 2 and generations 4 and 7 stored, adding 8
    // removes 4. The new entry has the highest number and the cap is at least 1, so it stays.
    while (c.stored.size() > table.entry_cap_) {
      c.stored.erase(std::ranges::min_element(c.stored, {}, [](const auto& item) { return item.second.generation; }));
    }
  }
  // Without this the destructor would treat a completed root as abandoned and cancel the nested
  // turns that still run in its scope.
  lease.active_ = false;
  return {};
}

void clear_run_scope(ContinuationTable& table, const Uuid& run_id) {
  auto& c = *table.contents_;
  std::lock_guard lock(c.mutex);
  for (const auto& [key, scope] : c.scopes) {
    // Acts only on a root turn that is still active; the id of a nested turn, or of a root that
    // has completed, matches nothing and is ignored.
    if (scope.root_run_id == run_id && scope.turns.contains(run_id)) {
      const ContinuationKey copy = key;
      clear_scope(c, copy);
      return;
    }
  }
}

void clear_all(ContinuationTable& table) {
  auto& c = *table.contents_;
  std::lock_guard lock(c.mutex);
  // Dropping the entries is not enough, as a running turn could store a new one on completion;
  // clearing the scopes marks those turns so that complete refuses them.
  c.stored.clear();
  // clear_scope leaves the scopes map itself unchanged, so it may be called while iterating over
  // it.
  for (const auto& [key, scope] : c.scopes) clear_scope(c, key);
}

void forget_identity(ContinuationTable& table, const Uuid& user_id, const Uuid& node_key, const Uuid& connection_id) {
  auto& c = *table.contents_;
  std::lock_guard lock(c.mutex);
  std::erase_if(c.stored, [&](const auto& item) { return same_connection(item.first, user_id, node_key, connection_id); });
  for (const auto& [key, scope] : c.scopes) {
    // The scope's key is enough to decide: nested turns join only with the same user, node and
    // connection, so they all share this identity.
    if (same_connection(key, user_id, node_key, connection_id)) clear_scope(c, key);
  }
}

}  // namespace edge::personal_runtimes::model_run_continuation
