// The continuation table: one per desktop process. Per conversation it remembers the provider session of the
// last completed personal turn with the fingerprints it was made under, so that the next turn may resume it;
// and it tracks the turns that are running, so that a sign-out, an account change, a lost platform connection
// or shutdown can invalidate them at once.
//
// A running turn holds a ContinuationLease. Turn admission makes it and decides between resuming and a fresh
// session; `complete` stores the continuation when the turn has ended; dropping a lease that is still active
// releases it, and a root turn's lease first clears its whole scope, so that the nested turns running under it
// are cancelled and none of them can store a continuation either.
//
// One mutex guards everything. Every operation takes it once, does only in-memory work (copying, cancelling
// tokens) and releases it; nothing waits while holding it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "base/rt/cancel.hpp"
#include "base/rt/clock.hpp"
#include "base/text/uuid.hpp"
#include "edge-core/runtime_drivers/model_run/model_run.hpp"
#include "edge-core/personal_runtimes/provider_failure.hpp"
#include "edge-core/runtime_drivers/model_run/run_events.hpp"
#include "edge-core/run_records/queued_runs.hpp"

namespace edge::personal_runtimes::model_run_continuation {

using model_run::Fingerprint;

inline constexpr std::uint64_t kDefaultTimeToLiveSecs = 7200;
inline constexpr std::size_t kDefaultEntryCap = 128;
// Characters (Unicode scalar values).
inline constexpr std::size_t kMaxConversationIdChars = 256;
inline constexpr std::size_t kMaxProviderSessionIdChars = 1024;

// A conversation on this PC: two keys are equal when all five parts are.
struct ContinuationKey {
  std::string conversation_id;
  base::text::Uuid user_id;
  base::text::Uuid node_key;
  base::text::Uuid connection_id;
  base::text::Uuid agent_id;

  // The dispatch's conversation, user, node, connection and agent.
  static ContinuationKey of(const run_records::PersonalModelRunDispatch& dispatch);

  friend bool operator==(const ContinuationKey&, const ContinuationKey&) = default;
};

// Where a turn comes from, as admission reads it.
struct TurnLineage {
  std::optional<run_records::PersonalModelRootScope> root_scope;  // a delegated turn
  base::rt::CancellationToken run_token;                           // the run's own token
  base::text::Uuid send_id;                                        // the send intent's client_send_id
  std::optional<base::text::Uuid> root_send_id;                    // a nested turn

  // From the dispatch, with the token that run acceptance made for the run.
  static TurnLineage of(const run_records::PersonalModelRunDispatch& dispatch, base::rt::CancellationToken run_token);
};

class ContinuationLease;

class ContinuationTable {
 public:
  // A cap of 0 is taken as 1. Expiry is read from `clock`.
  static std::shared_ptr<ContinuationTable> create(std::uint64_t time_to_live_secs = kDefaultTimeToLiveSecs,
                                                   std::size_t entry_cap = kDefaultEntryCap,
                                                   std::shared_ptr<base::rt::Clock> clock = base::rt::system_clock());
  ~ContinuationTable();

  // What the table holds, one sorted line per stored entry, active scope and cleared run, for tests and
  // diagnostics: "stored {conversation} {agent} {connection} generation {n}", "scope {conversation} {agent}
  // {connection} root {run}: {run} ...", "cleared {run}".
  std::string describe() const;
  bool has_stored(const ContinuationKey& key) const;

  struct Contents;

 private:
  ContinuationTable(std::uint64_t time_to_live_secs, std::size_t entry_cap, std::shared_ptr<base::rt::Clock> clock);

  friend class ContinuationLease;
  friend std::expected<ContinuationLease, ProviderFailure> admit_turn(const std::shared_ptr<ContinuationTable>&,
                                                                      ContinuationKey, base::text::Uuid, TurnLineage,
                                                                      const Fingerprint&, const Fingerprint&);
  friend std::expected<void, ProviderFailure> complete(ContinuationLease, std::string, const Fingerprint&);
  friend void clear_run_scope(ContinuationTable&, const base::text::Uuid&);
  friend void clear_all(ContinuationTable&);
  friend void forget_identity(ContinuationTable&, const base::text::Uuid&, const base::text::Uuid&,
                              const base::text::Uuid&);

  const base::rt::Duration time_to_live_;
  const std::size_t entry_cap_;
  const std::shared_ptr<base::rt::Clock> clock_;
  std::unique_ptr<Contents> contents_;  // behind the mutex inside it
};

// A turn's claim on its conversation. Move-only; dropping it while it is still active is the release.
class ContinuationLease {
 public:
  ContinuationLease(ContinuationLease&& other) noexcept;
  ContinuationLease& operator=(ContinuationLease&&) = delete;
  ContinuationLease(const ContinuationLease&) = delete;
  ContinuationLease& operator=(const ContinuationLease&) = delete;
  ~ContinuationLease();

  const ContinuationKey& key() const { return key_; }
  // The root conversation's key for a nested turn; the key otherwise.
  const ContinuationKey& scope_key() const { return scope_key_; }
  const std::string& conversation_id() const { return conversation_id_; }
  const std::optional<std::string>& resume_session_id() const { return resume_session_id_; }
  // Cancelled when the turn's scope is cleared.
  const base::rt::CancellationToken& token() const { return token_; }
  const base::text::Uuid& run_id() const { return run_id_; }
  const Fingerprint& context_fingerprint() const { return context_fingerprint_; }
  bool context_reset() const { return context_reset_; }
  std::optional<ContextResetReason> reset_reason() const { return reset_reason_; }
  bool owns_continuation() const { return owns_continuation_; }
  bool active() const { return active_; }

  // The runtime cannot resume the session that admission chose: a fresh one starts, and the platform hears why.
  void mark_resume_unsupported();
  // None for a root turn; for a nested turn, the scope's token, which clearing the root turn's scope cancels.
  std::optional<base::rt::CancellationToken> nested_parent_token() const;

 private:
  ContinuationLease() = default;
  friend std::expected<ContinuationLease, ProviderFailure> admit_turn(const std::shared_ptr<ContinuationTable>&,
                                                                      ContinuationKey, base::text::Uuid, TurnLineage,
                                                                      const Fingerprint&, const Fingerprint&);
  friend std::expected<void, ProviderFailure> complete(ContinuationLease, std::string, const Fingerprint&);

  ContinuationKey key_;
  ContinuationKey scope_key_;
  std::string conversation_id_;
  std::optional<std::string> resume_session_id_;
  std::shared_ptr<ContinuationTable> table_;  // none once moved from
  base::rt::CancellationToken token_;
  base::text::Uuid run_id_;
  Fingerprint context_fingerprint_{};
  bool context_reset_ = false;
  bool owns_continuation_ = false;
  bool active_ = false;
  std::optional<ContextResetReason> reset_reason_;
};

// Admits one turn of the agent surface. A root turn is refused while its conversation has a turn running; a
// nested turn only while the root turn of its root Send still runs, and joins that turn's scope. A refusal
// leaves the table as it was, apart from the expired entries it purged.
std::expected<ContinuationLease, ProviderFailure> admit_turn(const std::shared_ptr<ContinuationTable>& table,
                                                             ContinuationKey key, base::text::Uuid run_id,
                                                             TurnLineage lineage, const Fingerprint& context,
                                                             const Fingerprint& prior_history);

// Stores the turn's provider session under the lease's key (a root turn) and ends the lease. A refusal stores
// nothing; the lease is then dropped here, still active.
std::expected<void, ProviderFailure> complete(ContinuationLease lease, std::string provider_session_id,
                                              const Fingerprint& completed_history);

// Clears the scope that the run opened as a root turn: its token and every turn's token are cancelled and none
// of them can store a continuation. Nothing for a run that opened no scope.
void clear_run_scope(ContinuationTable& table, const base::text::Uuid& run_id);

// Every stored entry removed and every scope cleared: nothing can be resumed or stored afterwards.
void clear_all(ContinuationTable& table);

// The same for one personal connection: its stored entries removed, its scopes cleared.
void forget_identity(ContinuationTable& table, const base::text::Uuid& user_id, const base::text::Uuid& node_key,
                     const base::text::Uuid& connection_id);

}  // namespace edge::personal_runtimes::model_run_continuation
