/*
 * Drives run_local_chat_turn against a fake platform and a scripted agent run, then compares the
 * frames the page received and the HTTP requests the platform recorded as whole strings. A test
 * queues page frames, bends the script where it needs to, and calls relay(), which blocks until
 * the relay ends. Waits are measured on a manual clock, so a 30-second limit can be asserted
 * exactly. A PageSocket serves one relay() call; a test that relays again puts in a new one while
 * the fake keeps the turns already stored. Table-driven tests that need fresh state build their
 * own Relay for each row.
 */
#include "desktop/chat/relay.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "base/json/reader.hpp"
#include "base/rt/cancel.hpp"
#include "base/rt/select.hpp"
#include "desktop/chat/protocol.hpp"
#include "platform/ui/headless/headless.hpp"
#include "tests/support/fake_platform.hpp"
#include "base/rt/clock.hpp"
#include "base/rt/runtime.hpp"

namespace desktop::chat {
namespace {

namespace rt = base::rt;
namespace rr = edge::run_records;
using namespace std::chrono_literals;
using base::text::Uuid;
using test_support::FakePlatform;
using test_support::ScriptedReply;

// The ids are fixed so that routes, claim bodies and frames can be compared as complete strings.
constexpr std::string_view kAgent = "0d000000-0000-4000-8000-000000000001";
constexpr std::string_view kConv = "11111111-2222-4333-8444-555555555555";
constexpr std::string_view kTurn = "22222222-3333-4444-8555-666666666666";
constexpr std::string_view kSession = "tok";

// The page's end of a chat socket: frames queued by the test, every frame the relay sent, and whether it
// closed. After the queue's end the socket reads as closed.
class PageSocket : public ChatSocket {
 public:
  // Delegates so that one channel can be split over two members: the sending end becomes the
  // public `page`, the receiving end the private `frames_`.
  PageSocket() : PageSocket(rt::unbounded_channel<SocketFrame>()) {}
  rt::Task<SocketFrame> next() override {
    // An ending is remembered and answered again on later calls, as ChatSocket::next() promises;
    // frames queued behind it are not read.
    if (ended_) co_return *ended_;
    // An empty queue does not end the socket: `page` holds a sender, so the wait goes on until a
    // test queues a frame or calls end(). This is what lets a scripted run add a stop in mid-turn.
    auto frame = co_await frames_.recv();
    if (!frame) frame = SocketFrame{SocketFrame::Kind::closed, {}};
    if (frame->kind == SocketFrame::Kind::closed || frame->kind == SocketFrame::Kind::failed) ended_ = *frame;
    co_return *frame;
  }
  rt::Task<std::expected<void, std::string>> send(std::string text) override {
    // There is no co_await below, so the lock is not held across a suspension.
    std::lock_guard lock(mutex);
    if (sent.size() == fail_send_at) co_return std::unexpected(std::string("broken pipe"));
    sent.push_back(std::move(text));
    co_return std::expected<void, std::string>{};
  }
  // Only records the call; relay() checks the flag once the relay has returned.
  rt::Task<void> close() override {
    closed = true;
    co_return;
  }

  void text(std::string frame) { (void)page.send(SocketFrame{SocketFrame::Kind::text, std::move(frame)}); }
  void end() { (void)page.send(SocketFrame{SocketFrame::Kind::closed, {}}); }
  // Hands out a copy taken under the lock, so a test can compare it after the lock is gone.
  std::vector<std::string> frames() {
    std::lock_guard lock(mutex);
    return sent;
  }

  rt::UnboundedSender<SocketFrame> page;
  std::mutex mutex;
  std::vector<std::string> sent;
  std::size_t fail_send_at = static_cast<std::size_t>(-1);
  bool closed = false;

 private:
  explicit PageSocket(std::pair<rt::UnboundedSender<SocketFrame>, rt::Receiver<SocketFrame>> channel)
      : page(std::move(channel.first)), frames_(std::move(channel.second)) {}

  rt::Receiver<SocketFrame> frames_;
  std::optional<SocketFrame> ended_;
};

// Two calls name the same conversation and turn, so a second chat frame is a repeat of the first
// turn, not a new one. The query is inserted without JSON escaping and must hold no quotes or
// backslashes.
std::string chat_frame(std::string_view query = "Open the report") {
  return fmt::format(R"({{"action":"chat","query":"{}","conversation_id":"{}","client_turn_id":"{}"}})", query, kConv,
                     kTurn);
}

// One relay's world on a virtual clock: the fake platform, the server state, the page's socket and a scripted
// run that reports its id after `id_after` and ends after `run_time` unless it is stopped.
struct Relay {
  Relay() {
    fake.add_session(std::string(kSession), R"({"id":"u","email":"a@example.com","name":"Ana"})");
    fake.set_first_message_id(0x80);
    auto server = std::make_shared<server::LocalServerState>();
    server->app = app;
    // The run must receive this address unchanged, trailing slash included; the first test
    // compares it with seen_base.
    server->api_base = fake.base_url() + "/";
    state = server;
    // The order lets a test place an event on either side of the run id: on_run fires first, then
    // id_after passes, then the id is reported, and only then does run_time begin to count. With
    // id_after at 2 s and run_time at 5 s, an undisturbed run ends 7 s after it started.
    options.run = [this](AppHandle, std::vector<rr::ChatTurn> turns, std::string, std::string base_url, Uuid,
                         rt::OneshotSender<Uuid> started) -> rt::Task<records::TaskRunResult> {
      seen_turns = turns;
      seen_base = base_url;
      ++runs;
      if (on_run) on_run(*this);
      co_await rt::sleep(id_after);
      if (send_id) (void)started.send(run_id);
      records::TaskRunResult result = run_result;
      result.run_id = run_id;
      // Index 1 is the cancelled branch; index 0 means that run_time passed and the scripted
      // result stands. The token is not reset, so once a run has been stopped this Relay cannot
      // script an undisturbed one.
      auto ended = co_await rt::race(rt::sleep(run_time), cancelled.cancelled());
      if (ended.index() == 1) {
        result.ok = false;
        // Left empty, this makes the relay store "Stopped." as the reply; a text set by the test
        // is kept instead.
        result.final_text = cancelled_text;
        result.error = "run cancelled";
      }
      co_return result;
    };
    // Each id is recorded, but only the scripted run's own id cancels it, so a stop with a wrong
    // id would show both in `stops` and in the final text.
    options.stop = [this](AppHandle, Uuid id) -> rt::Task<void> {
      stops.push_back(id);
      if (id == run_id) cancelled.cancel();
      co_return;
    };
    run_result.ok = true;
    run_result.final_text = "Here it is.";
  }

  // There are two results, one inside the other: the outer one is the runtime's and must hold, the
  // inner one is the relay's and goes back to the test. The socket must be closed however the
  // relay ended, a failed read included.
  std::expected<void, std::string> relay(std::string session = std::string(kSession)) {
    auto ended = runtime.block_on(run_local_chat_turn(socket, state, *Uuid::parse(kAgent), std::move(session), options));
    EXPECT_TRUE(ended.has_value());
    EXPECT_TRUE(socket->closed);
    return ended ? *ended : std::unexpected(std::string("runtime"));
  }

  // Matches the end of the target, so "/local-turns" finds claims but not completions, whose path
  // goes on with the turn id.
  std::vector<test_support::RecordedRequest> to(std::string_view method, std::string_view tail) const {
    std::vector<test_support::RecordedRequest> out;
    for (const auto& r : fake.requests())
      if (r.method == method && r.target.ends_with(tail)) out.push_back(r);
    return out;
  }
  static std::string claim_route() {
    return fmt::format("POST /api/agents/{}/conversations/local-turns", kAgent);
  }
  // Method and path in one string, the form in which FakePlatform::script() is given a route.
  static std::string completion_route() {
    return fmt::format("PUT /api/agents/{}/conversations/{}/local-turns/{}", kAgent, kConv, kTurn);
  }
  // A turn the fake does not hold reads as empty content, which fails the comparison with the
  // expected text.
  std::string stored_content() const { return fake.local_turn(std::string(kTurn)).value_or(FakePlatform::LocalTurn{}).content; }

  // Must stay above `runtime`, whose initializer takes the clock: members are built in the order
  // of their declaration.
  std::shared_ptr<base::rt::ManualClock> clock = std::make_shared<base::rt::ManualClock>();
  base::rt::Runtime runtime = base::rt::Runtime::current_thread(clock);
  FakePlatform fake;
  AppHandle app = platform::ui::headless::HeadlessApp::create({});
  std::shared_ptr<const server::LocalServerState> state;
  std::shared_ptr<PageSocket> socket = std::make_shared<PageSocket>();
  RelayOptions options;
  // The scripted run.
  Uuid run_id = *Uuid::parse("33333333-4444-4555-8666-777777777777");
  bool send_id = true;
  rt::Duration id_after = 0s;
  rt::Duration run_time = 5s;
  std::string cancelled_text;
  records::TaskRunResult run_result;
  rt::CancellationToken cancelled;
  std::function<void(Relay&)> on_run;  // what the page does once the run has started
  int runs = 0;
  std::vector<rr::ChatTurn> seen_turns;
  std::string seen_base;
  std::vector<Uuid> stops;
};

// Inheriting from Relay gives each test a fresh world whose members it can use by their bare
// names.
class RelayTest : public ::testing::Test, public Relay {};

// The frames of the fake's first stored reply (message id ...0101, n = 257; the user's message before it is 256).
const std::string kConvFrame = fmt::format(R"({{"conversation_id":"{}","type":"conversation_id"}})", kConv);
// The ids number the frames within one stored reply: 257-0 is the text and 257-1 the note that it
// was persisted. A resuming page names the last one it has.
std::string reply(std::string_view text) { return fmt::format(R"({{"content":"{}","id":"257-0","type":"content"}})", text); }
const std::string kPersisted =
    R"({"id":"257-1","message_ids":["00000000-0000-0000-0000-000000000101"],"type":"messages_persisted"})";
const std::string kDone = R"({"type":"done"})";

// Also shows that a stop with no turn under way and a frame that is not JSON are passed over
// without a frame to the page or a request to the platform.
TEST_F(RelayTest, ATurnIsClaimedRunHereCompletedAndShown) {
  socket->text(R"({"action":"stop"})");  // nothing to stop yet: ignored
  socket->text("not json");
  socket->text(chat_frame());
  ASSERT_TRUE(relay());
  EXPECT_EQ(socket->frames(), (std::vector<std::string>{kConvFrame, reply("Here it is."), kPersisted, kDone}));
  const auto claims = to("POST", "/local-turns");
  // Exactly one claim: neither of the two frames ahead of the chat frame caused a request.
  ASSERT_EQ(claims.size(), 1u);
  // Compared as text, so the order of the keys is part of what is checked.
  EXPECT_EQ(claims[0].body, fmt::format(R"({{"query":"Open the report","conversation_id":"{}","client_turn_id":"{}"}})",
                                        kConv, kTurn));
  EXPECT_EQ(claims[0].header("x-velmor-app"), "desktop");
  EXPECT_EQ(claims[0].header("cookie"), "session=tok");
  EXPECT_EQ(claims[0].header("content-type"), "application/json");
  const auto completions = to("PUT", std::string("/local-turns/") + std::string(kTurn));
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0].body, R"({"content":"Here it is."})");
  EXPECT_EQ(completions[0].header("x-velmor-app"), "desktop");
  EXPECT_EQ(seen_turns, (std::vector<rr::ChatTurn>{{"user", "Open the report"}}));
  EXPECT_EQ(seen_base, fake.base_url() + "/");
  EXPECT_TRUE(stops.empty());
}

TEST_F(RelayTest, AChatWithoutIdsGetsANewConversationAndTurn) {
  socket->text(R"({"action":"chat"})");
  ASSERT_TRUE(relay());
  const auto claims = to("POST", "/local-turns");
  ASSERT_EQ(claims.size(), 1u);
  auto body = base::json::parse(claims[0].body);
  ASSERT_TRUE(body);
  // A chat frame without a query is claimed with an empty one, not refused.
  EXPECT_EQ(body->find("query")->as_string(), "");
  EXPECT_TRUE(Uuid::parse(body->find("new_conversation_id")->as_string()));
  EXPECT_TRUE(Uuid::parse(body->find("client_turn_id")->as_string()));
  // An id the relay made up goes under new_conversation_id, and the key for an existing
  // conversation is left out altogether.
  EXPECT_EQ(body->find("conversation_id"), nullptr);
  EXPECT_EQ(socket->frames().back(), kDone);
}

TEST_F(RelayTest, AClaimOfAStoredTurnShowsItWithoutRunning) {
  socket->text(chat_frame());
  ASSERT_TRUE(relay());
  // Only the socket is new. The fake still holds the completed turn, so the second claim with the
  // same ids gets the stored reply, `runs` stays at 1 and the page sees the same four frames.
  socket = std::make_shared<PageSocket>();
  socket->text(chat_frame());
  ASSERT_TRUE(relay());
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(socket->frames(), (std::vector<std::string>{kConvFrame, reply("Here it is."), kPersisted, kDone}));
}

TEST_F(RelayTest, StopsAndClosesWhileTheTurnGoesOn) {
  struct Case {
    std::string_view name;
    std::function<void(Relay&)> arrange;
    int runs;
    std::string stored;
    std::vector<std::string> frames;
  };
  const Case cases[] = {
      // The stop is read while the claim is under way: nothing runs, the turn is stored as stopped.
      {"stop during the claim", [](Relay& t) { t.socket->text(R"({"action":"stop"})"); }, 0, "Stopped.",
       {kConvFrame, reply("Stopped."), kPersisted, kDone}},
      // The run reports its id 2 s in; the stop that came first cancels it then.
      {"stop before the run id",
       [](Relay& t) {
         t.id_after = 2s;
         t.on_run = [](Relay& r) { r.socket->text(R"({"action":"stop"})"); };
       },
       1, "Stopped.", {kConvFrame, reply("Stopped."), kPersisted, kDone}},
      {"stop after the run id, the run's own text kept",
       [](Relay& t) {
         t.cancelled_text = "Stopped after opening the file.";
         t.on_run = [](Relay& r) { r.socket->text(R"({"action":"stop"})"); };
       },
       1, "Stopped after opening the file.", {kConvFrame, reply("Stopped after opening the file."), kPersisted, kDone}},
      // The page goes away while the agent works: the run is cancelled, the turn still stored, nothing sent.
      {"close during the run", [](Relay& t) { t.on_run = [](Relay& r) { r.socket->end(); }; }, 1, "Stopped.",
       {kConvFrame}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Relay t;
    t.socket->text(chat_frame());
    // Called with the chat frame already queued. A stop queued by `arrange` itself is therefore
    // second in line and is read during the claim, while one queued by on_run comes only after the
    // run has started.
    c.arrange(t);
    ASSERT_TRUE(t.relay());
    EXPECT_EQ(t.socket->frames(), c.frames);
    EXPECT_EQ(t.stored_content(), c.stored);
    EXPECT_EQ(t.runs, c.runs);
    // Without a run there is no id to stop. The other rows expect exactly one stop carrying the
    // run's own id, even where the page asked before that id was known.
    if (c.name != "stop during the claim") {
      EXPECT_EQ(t.stops, std::vector<Uuid>{t.run_id});
    }
  }
}

TEST_F(RelayTest, ACompletionIsTriedThreeTimes) {
  for (int failures : {2, 3}) {
    SCOPED_TRACE(failures);
    Relay t;
    // Each scripted reply answers one request. Once they are used up, the fake stores the turn as
    // usual.
    for (int i = 0; i < failures; ++i) t.fake.script(completion_route(), ScriptedReply::json(503, "{}"));
    t.socket->text(chat_frame());
    // A reply that cannot be saved is reported to the page as a frame; the relay itself still ends
    // without an error.
    ASSERT_TRUE(t.relay());
    // Two failures give min(3, 3) = 3 requests and three give min(4, 3) = 3, so the rows differ
    // only in whether the third attempt succeeds.
    EXPECT_EQ(t.to("PUT", std::string(kTurn)).size(), static_cast<std::size_t>(std::min(failures + 1, 3)));
    if (failures == 2) {
      EXPECT_EQ(t.socket->frames(), (std::vector<std::string>{kConvFrame, reply("Here it is."), kPersisted, kDone}));
    } else {
      // The text is still shown, but without an id, because no stored message gave it one. An
      // error frame then takes the place of the persisted and done frames.
      EXPECT_EQ(t.socket->frames(),
                (std::vector<std::string>{
                    kConvFrame, R"({"content":"Here it is.","type":"content"})",
                    R"({"error":"Could not save or load chat history (HTTP 503 Service Unavailable).","type":"error"})"}));
    }
  }
}

TEST_F(RelayTest, AnotherClaimantsTurnIsWaitedForUpTo30Seconds) {
  struct Case {
    std::string_view name;
    bool give_up;
  };
  for (const auto& c : {Case{"silent", false}, Case{"gives the turn up", true}}) {
    SCOPED_TRACE(c.name);
    Relay t;
    // The first claim of the turn went to another socket.
    ASSERT_TRUE(t.runtime.block_on(claim_turn(*t.state, "tok", *Uuid::parse(kAgent),
                                              *rr::LocalChatRequest::from_value(*base::json::parse(
                                                  fmt::format(R"({{"conversation_id":"{}","client_turn_id":"{}"}})", kConv,
                                                              kTurn))))));
    // The other claimant gives the turn up after the relay's first claim: the next one is told to run it.
    if (c.give_up) t.fake.give_up_local_turn(std::string(kTurn), 1);
    // Read after the other socket's claim, so that only the relay's own waiting is counted.
    const auto started = t.clock->elapsed();
    t.socket->text(chat_frame());
    ASSERT_TRUE(t.relay());
    // A relay that found the turn claimed elsewhere does not run it, even when a later claim would
    // hand it over.
    EXPECT_EQ(t.runs, 0);
    const auto frames = t.socket->frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back(),
              R"({"error":"The original local turn has not saved its result yet. Send a new message to continue.",)"
              R"("type":"error"})");
    // Only the silent claimant has to use up the full 30 seconds; a turn given up may be answered
    // sooner.
    if (!c.give_up) {
      EXPECT_GE(t.clock->elapsed() - started, 30s);
    }
  }
}

TEST_F(RelayTest, ResumeReplaysTheStoredReplyAfterTheLastFrameThePageHas) {
  socket->text(chat_frame());
  ASSERT_TRUE(relay());
  struct Case {
    std::string resume;
    std::vector<std::string> frames;
    rt::Duration waited;
  };
  // `last` is pasted in before the closing brace, so it must be empty or begin with a comma.
  const auto resume = [](std::string_view conversation, std::string_view last) {
    return fmt::format(R"({{"action":"resume","conversation_id":"{}"{}}})", conversation, last);
  };
  // Unknown to the fake until set_conversation() below the loop. The last row depends on that
  // order, as it expects the reload to be refused.
  const std::string other_conv = "99999999-2222-4333-8444-555555555555";
  // Frames up to and including last_id are left out: 257-0 drops the reply text, and 257-1 leaves
  // just the conversation id and done. An id that belongs to no stored reply, such as 77-0, ends
  // in the error after the full wait.
  const Case cases[] = {
      {resume(kConv, ""), {kConvFrame, reply("Here it is."), kPersisted, kDone}, 0s},
      {resume(kConv, R"(,"last_id":"257-0")"), {kConvFrame, kPersisted, kDone}, 0s},
      {resume(kConv, R"(,"last_id":"257-1")"), {kConvFrame, kDone}, 0s},
      // The user's message (n = 256) is no reply: it is reloaded until the 30 s are over.
      {resume(kConv, R"(,"last_id":"256-0")"),
       {R"({"error":"The local turn has not saved its result yet. Reopen the conversation to retry.","type":"error"})"},
       30s},
      {resume(kConv, R"(,"last_id":"77-0")"),
       {R"({"error":"The local turn has not saved its result yet. Reopen the conversation to retry.","type":"error"})"},
       30s},
      {resume(other_conv, ""), {R"({"error":"Could not reload this conversation.","type":"error"})"}, 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resume);
    socket = std::make_shared<PageSocket>();
    socket->text(c.resume);
    // The rows share one clock that keeps running, so each wait is taken as a difference.
    const auto started = clock->elapsed();
    ASSERT_TRUE(relay());
    EXPECT_EQ(socket->frames(), c.frames);
    EXPECT_GE(clock->elapsed() - started, c.waited);
    // The upper bound shows that the 0 s rows answer without waiting for a retry and that the 30 s
    // rows stop at their limit.
    EXPECT_LT(clock->elapsed() - started, c.waited + 1s);
  }
  // The same conversation seen from another agent's socket.
  fake.set_conversation(other_conv, "0d000000-0000-4000-8000-000000000002", "[]");
  socket = std::make_shared<PageSocket>();
  socket->text(resume(other_conv, ""));
  ASSERT_TRUE(relay());
  EXPECT_EQ(socket->frames(),
            std::vector<std::string>{R"({"error":"Conversation does not belong to this agent.","type":"error"})"});
  // The reload carries the session and nothing else of ours.
  const auto reloads = to("GET", std::string(kConv));
  ASSERT_FALSE(reloads.empty());
  EXPECT_EQ(reloads[0].header("cookie"), "session=tok");
  // The reload is a GET without a body, and the header is sent only along with a JSON body.
  EXPECT_EQ(reloads[0].header("x-velmor-app"), std::nullopt);
}

TEST_F(RelayTest, RefusalsReachThePageAsTheirTexts) {
  struct Case {
    std::string_view name;
    std::function<void(Relay&)> arrange;
    std::string session;
    std::vector<std::string> frames;
    // Whether the platform may have seen a request at all; false means the refusal must come
    // before anything is sent.
    bool requests;
  };
  const Case cases[] = {
      {"no desktop here",
       [](Relay& t) {
         // The shared state is const, so the row changes a copy and puts that in its place.
         auto bare = std::make_shared<server::LocalServerState>(*t.state);
         bare->app = nullptr;
         t.state = bare;
       },
       "tok",
       {R"({"content":"This device cannot run the task.","type":"content"})", kDone},
       false},
      {"signed out", [](Relay&) {}, "expired",
       {R"({"error":"Could not save or load chat history (HTTP 401 Unauthorized).","type":"error"})"}, true},
      {"plain http elsewhere",
       [](Relay& t) {
         auto remote = std::make_shared<server::LocalServerState>(*t.state);
         // Plain http to a host that is not this computer, so the relay must refuse before the
         // session leaves.
         remote->api_base = "http://platform.velmor.invalid";
         t.state = remote;
       },
       "tok",
       {R"({"error":"chat history: the platform address (setting velmor_base_url) must use https unless it is on )"
        R"(this computer; the session is not sent over plain http","type":"error"})"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Relay t;
    c.arrange(t);
    t.socket->text(chat_frame());
    ASSERT_TRUE(t.relay(c.session));
    EXPECT_EQ(t.socket->frames(), c.frames);
    EXPECT_EQ(t.runs, 0);
    EXPECT_EQ(!t.fake.requests().empty(), c.requests);
  }
}

TEST_F(RelayTest, TheSocketEndingFirstEndsTheRelay) {
  socket->end();
  ASSERT_TRUE(relay());
  EXPECT_TRUE(socket->frames().empty());
  socket = std::make_shared<PageSocket>();
  (void)socket->page.send(SocketFrame{SocketFrame::Kind::failed, "connection reset"});
  // A read error becomes the relay's own result, whereas the plain close above counts as success.
  EXPECT_EQ(relay(), std::unexpected(std::string("connection reset")));
  // No chat frame was read from either socket, so nothing was claimed.
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace desktop::chat
