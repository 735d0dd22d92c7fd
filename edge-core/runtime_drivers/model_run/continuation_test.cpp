/*
 * Checks admission, resuming, expiry, eviction and clearing of the continuation table through its
 * public functions. A scenario is a list of steps, each a function that acts on one Harness: a
 * manual clock, a table and the leases held so far under the names the scenario gave them.
 * try_admit turns the small numbers of a Turn into ids, fingerprints and a lineage and calls
 * admit_turn; the lease then waits in the Harness until complete_turn or drop ends it. Steps
 * affect each other only through the Harness, so their order is part of each case. A separate test
 * races two threads for one chat.
 */
#include "edge-core/runtime_drivers/model_run/continuation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace edge::personal_runtimes::model_run_continuation {
namespace {

using base::rt::CancellationToken;
using base::text::Uuid;

// The low 16 bits of n go into the last two bytes, high byte first: 1001 (0x3E9) gives 0x03, 0xE9.
// Ids stay distinct only for numbers from 0 to 65535; the largest used here is 21999.
Uuid id(int n) {
  Uuid u;
  u.bytes[0] = 0x40;
  u.bytes[15] = static_cast<std::uint8_t>(n);
  u.bytes[14] = static_cast<std::uint8_t>(n >> 8);
  return u;
}

// Only the low byte of n counts, so fp(1) and fp(257) are equal. Keep fingerprint numbers that
// must differ within one byte.
Fingerprint fp(int n) {
  Fingerprint f{};
  f.fill(static_cast<std::uint8_t>(n));
  return f;
}

// Conversation, agent, connection and user; the node is the same everywhere.
ContinuationKey key(std::string conversation, int agent = 1, int connection = 1, int user = 1) {
  // Each kind of id has its own hundred, so a user can't equal an agent by accident. The
  // forget_identity scenario passes id(101), id(200) and id(301) directly for user 1 and
  // connection 1, so a changed offset must be changed there too.
  return {std::move(conversation), id(100 + user), id(200), id(300 + connection), id(400 + agent)};
}

// Scenarios fill this by position, so a new field belongs at the end. {"n", 3, c1, 7, 2} is run 3
// in c1 with Send 7, nested under Send 2; a value in root_send is what makes a turn nested.
struct Turn {
  std::string lease;  // the name the scenario gives the lease
  int run;
  ContinuationKey key;
  int send = 0;  // the Send's client_send_id; the run number when 0
  std::optional<int> root_send;
  std::optional<std::pair<std::string, int>> root_scope;  // conversation and agent of the root
  int context = 1;
  int prior = 1;
  bool cancelled_before = false;
};

// The defaults stand for a fresh session without a reset, the outcome for a chat that has nothing
// stored.
struct Admitted {
  std::optional<std::string> resume;
  bool reset = false;
  std::optional<ContextResetReason> reason;
};
struct Refused {
  ProviderErrorCode code;
  std::string message;
};

// The clock must be declared before the table, because the table's initializer already uses it.
struct Harness {
  std::shared_ptr<base::rt::ManualClock> clock = std::make_shared<base::rt::ManualClock>();
  std::shared_ptr<ContinuationTable> table = ContinuationTable::create(7200, 128, clock);
  std::map<std::string, ContinuationLease> leases;
  std::map<std::string, CancellationToken> run_tokens;  // by lease name
};

using Step = std::function<void(Harness&)>;

// The result is a variant because a lease is move-only and cannot be default constructed by a
// test; the caller decides which alternative it expected.
std::variant<ContinuationLease, ProviderFailure> try_admit(Harness& h, const Turn& t) {
  CancellationToken token;
  if (t.cancelled_before) token.cancel();
  // Kept before admission is tried, as a copy that shares its state with the one in the lineage:
  // this is how `cancelled` later sees whether the table cancelled the run's own token.
  h.run_tokens.insert_or_assign(t.lease, token);
  // A turn without a send number uses its run number, so run 1 has Send id(1001), and a nested
  // turn with root_send 1 refers to that same id.
  TurnLineage lineage{std::nullopt, token, id(1000 + (t.send ? t.send : t.run)),
                      t.root_send ? std::optional(id(1000 + *t.root_send)) : std::nullopt};
  // The pair holds conversation then agent, while the root scope takes the agent first. The agent
  // gets the same 400 offset as in `key`, so {"c1", 1} names the chat of key("c1").
  if (t.root_scope) lineage.root_scope = run_records::PersonalModelRootScope{id(400 + t.root_scope->second), t.root_scope->first};
  auto lease = admit_turn(h.table, t.key, id(t.run), std::move(lineage), fp(t.context), fp(t.prior));
  if (!lease) return std::move(lease.error());
  return std::move(*lease);
}

Step admit(Turn t, Admitted want = {}) {
  return [t, want](Harness& h) {
    SCOPED_TRACE("admit " + t.lease);
    auto got = try_admit(h, t);
    // The step ends here without storing a lease, so later steps that use this name fail as well;
    // the first failure is the one to read.
    if (auto* failure = std::get_if<ProviderFailure>(&got)) {
      ADD_FAILURE() << failure->message;
      return;
    }
    auto& lease = std::get<ContinuationLease>(got);
    EXPECT_EQ(lease.resume_session_id(), want.resume);
    EXPECT_EQ(lease.context_reset(), want.reset);
    EXPECT_EQ(lease.reset_reason(), want.reason);
    // Only a root turn owns the continuation. A nested turn may complete successfully, yet it
    // stores nothing, even when it runs in the root's own chat.
    EXPECT_EQ(lease.owns_continuation(), !t.root_send);
    EXPECT_EQ(lease.nested_parent_token().has_value(), t.root_send.has_value());
    EXPECT_TRUE(lease.active());
    // A lease has no assignment, and emplace would leave an existing entry in place, so a name
    // used before must be removed first.
    h.leases.erase(t.lease);
    h.leases.emplace(t.lease, std::move(lease));
  };
}

// Refused, and the table is as it was.
Step refuse(Turn t, Refused want) {
  return [t, want](Harness& h) {
    SCOPED_TRACE("refuse " + t.lease);
    // Comparing whole descriptions works only while no stored entry has expired, since even a
    // refused admission purges those. Don't put a refuse step after an advance that lets an entry
    // expire.
    const auto before = h.table->describe();
    auto got = try_admit(h, t);
    const auto* failure = std::get_if<ProviderFailure>(&got);
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->code, want.code);
    EXPECT_EQ(failure->message, want.message);
    EXPECT_FALSE(failure->retryable);
    EXPECT_EQ(h.table->describe(), before);
  };
}

// Completes the lease; `refusal` is the expected failure text, empty for success.
Step complete_turn(std::string lease, std::string session, int history, std::string refusal = "") {
  return [=](Harness& h) {
    SCOPED_TRACE("complete " + lease);
    // The lease leaves the map before it is completed, so the name is free again whether
    // completion succeeds or is refused.
    auto node = h.leases.extract(lease);
    ASSERT_FALSE(node.empty());
    const auto result = complete(std::move(node.mapped()), session, fp(history));
    if (refusal.empty()) {
      // The error is read only if the expectation fails, as gtest evaluates the streamed text only
      // then; on success there is no error to read.
      EXPECT_TRUE(result.has_value()) << result.error().message;
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message, refusal);
      EXPECT_FALSE(result.error().retryable);
    }
  };
}

// Erasing destroys the lease while it is still active, which is the release path. Expecting
// exactly one removal catches a misspelt name or a lease that has already ended.
Step drop(std::string lease) {
  return [=](Harness& h) { EXPECT_EQ(h.leases.erase(lease), 1u) << lease; };
}

// Nothing sleeps. With a lifetime of 7200 s, a turn completed 7199 s ago is resumed and one
// completed 7200 s ago is not; each completion starts the time anew.
Step advance(int secs) {
  return [=](Harness& h) { h.clock->advance(std::chrono::seconds(secs)); };
}

// Both the lease's token and the run's own token.
Step cancelled(std::string lease, bool want) {
  return [=](Harness& h) {
    SCOPED_TRACE("tokens of " + lease);
    ASSERT_TRUE(h.leases.contains(lease));
    EXPECT_EQ(h.leases.at(lease).token().is_cancelled(), want);
    EXPECT_EQ(h.run_tokens.at(lease).is_cancelled(), want);
  };
}

// An expired entry still counts as stored until some admission purges it, so this can be true for
// an entry that could no longer be resumed.
Step stored(ContinuationKey k, bool want) {
  return [=](Harness& h) { EXPECT_EQ(h.table->has_stored(k), want) << k.conversation_id; };
}

Step table_is(std::string description) {
  return [=](Harness& h) { EXPECT_EQ(h.table->describe(), description); };
}

// Gives a lambda the type Step, so that it can stand in a list beside the other steps.
Step act(std::function<void(Harness&)> f) { return f; }

// Expected for a second root turn in a busy chat, also when the running turn there is a nested
// one, and for a root turn in another chat whose run id is already active.
const Refused kBusy{ProviderErrorCode::user_authorization_denied,
                    "another Personal turn is already active for this chat"};
// Expected when the root chat has no scope at all, either because none was opened or because the
// last turn in it has ended. kMismatch is for a scope that can't be joined: another root Send, a
// root turn that is done while a nested one still runs, or a scope cleared before its turns ended.
const Refused kNoRoot{ProviderErrorCode::user_authorization_denied, "nested Personal turn has no active root Send"};
const Refused kMismatch{ProviderErrorCode::user_authorization_denied,
                        "nested Personal turn does not match an active root Send"};
const Refused kBadConversation{ProviderErrorCode::user_authorization_denied,
                               "Personal Agent conversation id is invalid"};
// The result for root and nested leases alike once their scope is cleared. Completing them still
// ends them, and when the last one has ended the table describes itself as empty.
const std::string kCleared = "Personal Agent continuation was cleared before completion";
// Expected for an empty id and for 1025 characters, while 1024 pass. The refused lease is dropped
// still active, so a root turn refused this way also cancels its nested turns.
const std::string kBadSession = "provider session id is invalid";

struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

TEST(ModelRunContinuation, AdmissionAndTheTable) {
  const auto c1 = key("c1");
  const auto c2 = key("c2");
  // Each character takes two bytes, so 256 of them are 512 bytes. Accepting that as a conversation
  // id shows that the limit counts characters, not bytes.
  const auto e_acute = [](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "\xC3\xA9";
    return s;
  };
  const Scenario scenarios[] = {
      {"one turn per chat; every key part makes another chat",
       {admit({"a", 1, c1}), refuse({"a2", 2, c1}, kBusy), admit({"agent", 3, key("c1", 2)}),
        admit({"connection", 4, key("c1", 1, 2)}), admit({"user", 5, key("c1", 1, 1, 2)}), drop("a"),
        admit({"again", 6, c1})}},
      {"conversation ids",
       {admit({"256", 1, key(e_acute(256))}), refuse({"257", 2, key(std::string(257, 'c'))}, kBadConversation),
        refuse({"empty", 3, key("")}, kBadConversation),
        refuse({"cancelled", 4, c2, 0, {}, {}, 1, 1, true},
               {ProviderErrorCode::turn_cancelled, "Personal Agent turn was cancelled before admission"}),
        refuse({"scope without root Send", 5, c2, 0, {}, std::pair<std::string, int>{"c1", 1}},
               {ProviderErrorCode::user_authorization_denied, "delegated Personal root scope is invalid"}),
        refuse({"root conversation empty", 6, c2, 0, 1, std::pair<std::string, int>{"", 1}},
               {ProviderErrorCode::user_authorization_denied, "delegated Personal root scope is invalid"})}},
      {"a run id active elsewhere",
       {admit({"r", 1, c1}), refuse({"same run, other chat", 1, c2}, kBusy),
        refuse({"same run, nested", 1, c2, 9, 1, std::pair<std::string, int>{"c1", 1}}, kMismatch)}},
      {"resume, reset or neither",
       {admit({"t1", 1, c1, 0, {}, {}, 1, 1}), complete_turn("t1", "s-1", 2),
        admit({"t2", 2, c1, 0, {}, {}, 1, 2}, {"s-1"}), complete_turn("t2", "s-2", 3),
        admit({"t3", 3, c1, 0, {}, {}, 2, 3}, {std::nullopt, true, ContextResetReason::context_revision_changed}),
        stored(c1, false), complete_turn("t3", "s-3", 4), admit({"t4", 4, c1, 0, {}, {}, 2, 9}), stored(c1, false),
        act([](Harness& h) {
          // t3 completed with history 4 and t4 arrives with prior history 9 under the same
          // context, so admission chose a fresh session without a reset. The call adds the reset
          // and its reason but keeps the lease active, which lets the next step store s-4.
          auto& lease = h.leases.at("t4");
          lease.mark_resume_unsupported();
          EXPECT_EQ(lease.resume_session_id(), std::nullopt);
          EXPECT_TRUE(lease.context_reset());
          EXPECT_EQ(lease.reset_reason(), ContextResetReason::provider_resume_unsupported);
          EXPECT_TRUE(lease.active());
        }),
        complete_turn("t4", "s-4", 5), stored(c1, true)}},
      {"the 7200 s boundary",
       {admit({"t1", 1, c1}), complete_turn("t1", "s-1", 1), advance(7199), admit({"t2", 2, c1}, {"s-1"}),
        complete_turn("t2", "s-2", 1), advance(7200), admit({"t3", 3, c1}), stored(c1, false)}},
      {"an expired entry of another chat is purged by any admission",
       {admit({"t1", 1, c1}), complete_turn("t1", "s-1", 1), advance(7200), stored(c1, true), admit({"t2", 2, c2}),
        stored(c1, false)}},
      {"cap 128: eviction by generation, replacement without eviction",
       {act([](Harness& h) {
          for (int i = 0; i < 128; ++i) {
            admit({"t", 1000 + i, key("k" + std::to_string(i))})(h);
            complete_turn("t", "s", 1)(h);
          }
          // k0 is resumed and completed again, which replaces its entry under a newer generation.
          // The count stays at 128, so the loop below must still find every key.
          admit({"t", 2000, key("k0")}, {"s"})(h);
          complete_turn("t", "s", 1)(h);
          for (int i = 0; i < 128; ++i) EXPECT_TRUE(h.table->has_stored(key("k" + std::to_string(i)))) << i;
          // The 129th chat forces one entry out on completion. The clock has not moved, so age
          // can't decide; k1 now has the oldest generation and goes, while the renewed k0 stays.
          admit({"t", 2001, key("k128")})(h);
          complete_turn("t", "s", 1)(h);
        }),
        stored(key("k0"), true), stored(key("k1"), false), stored(key("k2"), true), stored(key("k128"), true)}},
      {"clear_all during a turn",
       {admit({"done", 1, c2}), complete_turn("done", "s-2", 1), admit({"r", 2, c1}), admit({"n", 3, c1, 7, 2}),
        act([](Harness& h) { clear_all(*h.table); }), cancelled("r", true), cancelled("n", true), stored(c2, false),
        refuse({"nested after clear", 4, c1, 8, 2}, kMismatch), complete_turn("n", "s-n", 1, kCleared),
        complete_turn("r", "s-r", 1, kCleared), stored(c1, false), table_is(""), admit({"fresh", 5, c1})}},
      {"clear_run_scope: only the scope the run opened",
       {admit({"r", 1, c1}), admit({"n", 2, c1, 7, 1}), admit({"other", 3, c2}),
        act([](Harness& h) { clear_run_scope(*h.table, id(2)); }), cancelled("r", false), cancelled("n", false),
        act([](Harness& h) { clear_run_scope(*h.table, id(1)); }), cancelled("r", true), cancelled("n", true),
        cancelled("other", false), complete_turn("r", "s-r", 1, kCleared), complete_turn("other", "s-o", 1),
        stored(c2, true)}},
      {"forget_identity: only that connection",
       {admit({"a", 1, key("c1", 1, 1)}), complete_turn("a", "s-a", 1), admit({"b", 2, key("c2", 1, 2)}),
        complete_turn("b", "s-b", 1), admit({"a-run", 3, key("c3", 1, 1)}), admit({"b-run", 4, key("c4", 1, 2)}),
        act([](Harness& h) { forget_identity(*h.table, id(101), id(200), id(301)); }), cancelled("a-run", true),
        cancelled("b-run", false), stored(key("c1", 1, 1), false), stored(key("c2", 1, 2), true),
        complete_turn("a-run", "s", 1, kCleared), complete_turn("b-run", "s", 1)}},
      {"nested turns joining and refused",
       {refuse({"no scope at all", 9, c1, 9, 1}, kNoRoot), admit({"root", 1, c1}),
        admit({"same chat", 2, c1, 2, 1}),
        admit({"delegated", 3, key("c2", 2), 3, 1, std::pair<std::string, int>{"c1", 1}}),
        refuse({"other root Send", 4, key("c3"), 4, 8, std::pair<std::string, int>{"c1", 1}}, kMismatch),
        refuse({"own Send as root", 5, key("c3"), 1, 1, std::pair<std::string, int>{"c1", 1}}, kMismatch),
        admit({"busy", 12, key("c5")}),
        refuse({"delegated to a chat busy elsewhere", 6, key("c5"), 6, 1, std::pair<std::string, int>{"c1", 1}}, kMismatch),
        refuse({"root key with no scope", 7, key("c3"), 7, 1, std::pair<std::string, int>{"c9", 1}}, kNoRoot),
        refuse({"a nested chat's own root turn", 8, key("c2", 2)}, kBusy),
        complete_turn("same chat", "s-n", 1), stored(c1, false), complete_turn("root", "s-root", 1), stored(c1, true),
        refuse({"root done, scope kept by another turn", 10, key("c4"), 10, 1, std::pair<std::string, int>{"c1", 1}}, kMismatch),
        complete_turn("delegated", "s-d", 1), stored(key("c2", 2), false),
        refuse({"root done, scope gone", 11, key("c4"), 11, 1, std::pair<std::string, int>{"c1", 1}}, kNoRoot)}},
      {"a nested turn ends without touching its root",
       {admit({"root", 1, c1}), admit({"n", 2, c1, 2, 1}), drop("n"), cancelled("root", false),
        complete_turn("root", "s", 1), stored(c1, true)}},
      {"a failing root cancels its nested turns",
       {admit({"root", 1, c1}), admit({"n", 2, key("c2"), 2, 1, std::pair<std::string, int>{"c1", 1}}),
        drop("root"), cancelled("n", true), refuse({"late nested", 3, key("c3"), 3, 1, std::pair<std::string, int>{"c1", 1}}, kMismatch),
        complete_turn("n", "s", 1, kCleared), table_is(""), admit({"root again", 4, c1})}},
      {"provider session ids",
       {admit({"a", 1, key("c1")}), complete_turn("a", std::string(1024, 's'), 1), admit({"b", 2, key("c2")}),
        complete_turn("b", "", 1, kBadSession), admit({"c", 3, key("c3")}), admit({"c-n", 4, key("c3"), 4, 3}),
        complete_turn("c", e_acute(1025), 1, kBadSession), cancelled("c-n", true),
        complete_turn("c-n", "s", 1, kCleared), stored(key("c1"), true), stored(key("c2"), false),
        stored(key("c3"), false)}},
      {"a lease completes once",
       {admit({"a", 1, c1}), act([](Harness& h) {
          // Moving out leaves an inactive lease in the map, so erasing it must not release the
          // claim. If it did, the completion in the next step would be refused as cleared.
          auto lease = std::move(h.leases.at("a"));
          h.leases.erase("a");
          auto again = ContinuationLease(std::move(lease));
          // The moved-from lease is inactive and its drop does nothing.
          EXPECT_FALSE(lease.active());
          h.leases.emplace("a", std::move(again));
        }),
        complete_turn("a", "s", 1), stored(c1, true)}},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    // A fresh clock and table for each scenario, so names and run numbers can be reused. Leases
    // still held at the end are dropped with it.
    Harness h;
    // A failed ASSERT returns only from its own step; the remaining steps still run and may report
    // failures that follow from it.
    for (const auto& step : s.steps) step(h);
  }
}

// Two threads admitting turns of one chat in a loop: never two leases at once.
TEST(ModelRunContinuationThreads, OneChatNeverHoldsTwoLeases) {
  const auto table = ContinuationTable::create();
  const auto k = key("shared");
  std::atomic<int> holders{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> admitted{0};
  const auto worker = [&](int base) {
    // The bases keep the two threads' run and Send ids apart: 10000 to 11999 and 20000 to 21999. A
    // shared run id would be refused for that reason alone.
    for (int i = 0; i < 2000; ++i) {
      auto lease = admit_turn(table, k, id(base + i), TurnLineage{{}, {}, id(base + i), {}}, fp(1), fp(1));
      if (!lease) continue;
      // The counter is raised after admission and lowered before the lease ends, so its span lies
      // inside the lease's life. A value other than 0 here therefore means two leases at once;
      // lowering it after the release would report overlaps that never happened.
      if (holders.fetch_add(1) != 0) overlaps.fetch_add(1);
      admitted.fetch_add(1);
      holders.fetch_sub(1);
      // Even rounds end by completion, odd ones by dropping the active lease at the end of the
      // loop body, so both ways of freeing the chat are raced.
      if (i % 2 == 0) (void)complete(std::move(*lease), "session", fp(1));
    }
  };
  std::thread a(worker, 10'000);
  std::thread b(worker, 20'000);
  a.join();
  b.join();
  EXPECT_EQ(overlaps.load(), 0);
  // Without this the test would also pass if every admission were refused.
  EXPECT_GT(admitted.load(), 0);
}

}  // namespace
}  // namespace edge::personal_runtimes::model_run_continuation
