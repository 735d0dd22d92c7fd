/*
 * Runs connections against real child processes, mostly a python3 peer whose methods make it write
 * chosen lines, fail, stay silent or exit. A typical test spawns the connection, sends a request
 * that provokes some behaviour, compares the outcome, then cancels and reads the incoming queue to
 * its end, where Closed must be the last message. The connection is cancelled through its own
 * token, separate from the token each request takes. The first test needs no child and covers only
 * how error objects are read.
 */
#include "edge-core/bridges/jsonrpc.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/rt/runtime.hpp"
#include "base/rt/select.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/virtual_time.hpp"

namespace edge::bridges::jsonrpc {
namespace {

namespace json = base::json;

TEST(JsonRpcError, ReadsErrorObjectsAndFallsBackOnMalformedOnes) {
  struct Case {
    const char* error_member;
    JsonRpcError expected;
  };
  // What response_error puts in place of anything that is not a proper error object, so a broken
  // reply still carries a code and a text.
  const JsonRpcError malformed{-32603, "malformed error object", std::nullopt};
  // Members may come in any order, extra ones are ignored and null data counts as absent. The
  // malformed cases include a fractional code, a code one above the signed 64-bit maximum, a
  // missing message and an array with a fourth element.
  const Case cases[] = {
      {R"({"code": -32601, "message": "no such method", "data": null})", {-32601, "no such method", std::nullopt}},
      {R"({"message": "busy", "code": 429, "data": {"status": 429}, "extra": 1})",
       {429, "busy", json::Value(json::Object{{"status", 429}})}},
      {R"([-1, "m", [1]])", {-1, "m", json::Value(json::Array{json::Value(1)})}},
      {R"([-1, "m"])", {-1, "m", std::nullopt}},
      {R"({"code": 1.5, "message": "m"})", malformed},
      {R"({"code": 9223372036854775808, "message": "m"})", malformed},
      {R"({"code": 1})", malformed},
      {R"([1, "m", null, 4])", malformed},
      {R"("failed")", malformed},
      {"null", malformed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(response_error(*json::parse(c.error_member)), c.expected) << c.error_member;
  }
  // from_value keeps the exact reason for a refusal, which response_error replaces with its
  // general text.
  auto missing = JsonRpcError::from_value(*json::parse(R"({"data": 1})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "missing field `code`");
  auto not_object = JsonRpcError::from_value(json::Value("x"));
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error().to_string(), "invalid type: string \"x\", expected struct JsonRpcError");
}

namespace rt = base::rt;
using namespace std::chrono_literals;

// The peer of these tests: a small python3 program that answers as its methods say.
RuntimeChild start_peer() {
  RuntimeCommand c;
  c.program = "/usr/bin/python3";
  // With -u Python does not buffer its output; on a pipe, replies could otherwise sit in the
  // buffer while the request waits for them.
  c.args = {"-u", std::string(VELMOR_SOURCE_DIR) + "/edge-core/bridges/testdata/jsonrpc_peer.py"};
  c.working_dir = "/";
  c.env.insert("PATH", "/usr/bin:/bin");
  // Makes Python use UTF-8 whatever the locale, which the test with "é" on the wire depends on.
  c.env.insert("PYTHONUTF8", "1");
  auto child = process::spawn_runtime(std::move(c));
  EXPECT_TRUE(child.has_value());
  return std::move(*child);
}

RuntimeChild start_shell(const char* script) {
  RuntimeCommand c;
  c.program = "/bin/sh";
  c.args = {"-c", script};
  c.working_dir = "/";
  auto child = process::spawn_runtime(std::move(c));
  EXPECT_TRUE(child.has_value());
  return std::move(*child);
}

// Dereferenced without a check, so `text` must be valid JSON.
json::Value parse(std::string_view text) { return *json::parse(text); }

IncomingMessage output(std::string line) { return {IncomingMessage::Output{std::move(line)}}; }

TEST(JsonRpcConnection, WritesTheWireFormsOfEveryMessage) {
  auto runtime = rt::Runtime::current_thread();
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    auto [rpc, incoming] = JsonRpcConnection::spawn(start_peer());
    rt::CancellationToken token;
    auto first = co_await rpc.request("echo", json::Value(json::Object{}), 10s, token);
    // The fallback is a string the peer does not send here, so a failed request cannot pass for an
    // expected value. This matters most just below, where the right answer is null.
    EXPECT_EQ(first.value_or(json::Value("failed")), json::Value(json::Object{}));
    auto second = co_await rpc.request("echo", json::Value(), 10s, token);
    EXPECT_EQ(second.value_or(json::Value("failed")), json::Value());
    EXPECT_TRUE(co_await rpc.notify("note", json::Value()));
    EXPECT_TRUE(co_await rpc.respond(json::Value("abc"), parse(R"({"ok":true,"text":"é\n"})")));
    EXPECT_TRUE(co_await rpc.respond_error(json::Value(), -32000, "no"));
    // The peer answers with the lines it has read so far, this request included. Notifications and
    // replies take no id, so this one is number 3 although it is the sixth line.
    auto lines = co_await rpc.request("received", json::Value(), 10s, token);
    CO_ASSERT_TRUE(lines.has_value());
    std::vector<std::string> wire;
    for (const auto& l : lines->as_array()) wire.push_back(l.as_string());
    // The lines are compared as raw text, line feed included: a line feed inside a string must
    // stay escaped, since a bare one would split the message, while "é" is written as it is.
    const std::vector<std::string> expected = {
        "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"echo\",\"params\":{}}\n",
        "{\"id\":2,\"jsonrpc\":\"2.0\",\"method\":\"echo\"}\n",
        "{\"jsonrpc\":\"2.0\",\"method\":\"note\",\"params\":null}\n",
        "{\"id\":\"abc\",\"jsonrpc\":\"2.0\",\"result\":{\"ok\":true,\"text\":\"é\\n\"}}\n",
        "{\"error\":{\"code\":-32000,\"message\":\"no\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n",
        "{\"id\":3,\"jsonrpc\":\"2.0\",\"method\":\"received\"}\n",
    };
    EXPECT_EQ(wire, expected);
    // The peer has written only responses, which never reach this queue, so Closed is all that may
    // come out of it.
    rpc.cancel();
    while (auto m = co_await incoming.recv()) EXPECT_EQ(*m, IncomingMessage{IncomingMessage::Closed{}});
  }));
}

TEST(JsonRpcConnection, HandsTheRuntimesOwnRequestsAndNotificationsToTheDriver) {
  auto runtime = rt::Runtime::current_thread();
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    auto [rpc, incoming] = JsonRpcConnection::spawn(start_peer());
    // The driver needs a task of its own: the peer answers "ask" only after its own "approve"
    // request has got a reply, so reading the queue after the request would leave both sides
    // waiting. It captures the queue by reference and is joined before the queue goes out of
    // scope.
    auto driver = rt::spawn([&incoming, rpc]() -> rt::Task<std::vector<IncomingMessage>> {
      std::vector<IncomingMessage> seen;
      while (auto m = co_await incoming.recv()) {
        if (auto* r = std::get_if<IncomingMessage::Request>(&m->value)) {
          (void)co_await rpc.respond(r->id, parse(R"({"approved":true})"));
        }
        seen.push_back(std::move(*m));
      }
      co_return seen;
    });
    auto asked = co_await rpc.request("ask", parse(R"({"id":"req-7"})"), 10s, rt::CancellationToken());
    // The result is the very reply the peer received, which shows that its text id came back
    // unchanged.
    EXPECT_EQ(asked.value_or(json::Value()), parse(R"({"id":"req-7","jsonrpc":"2.0","result":{"approved":true}})"));
    // The driver's closure holds a handle too, so it takes a cancel to end the connection, deliver
    // Closed and finish the loop.
    rpc.cancel();
    auto seen = co_await driver.join();
    CO_ASSERT_TRUE(seen.has_value());
    const std::vector<IncomingMessage> expected = {
        {IncomingMessage::Notification{"progress", parse(R"({"step":1})")}},
        {IncomingMessage::Request{"approve", json::Value("req-7"), parse(R"({"what":"x"})")}},
        {IncomingMessage::Closed{}},
    };
    EXPECT_EQ(*seen, expected);
  }));
}

// Requests queued while replies stream in, on threads of their own: none is lost between the writer and the
// reader of the connection.
rt::Task<int> echo_many(JsonRpcConnection rpc, int count) {
  std::vector<rt::JoinHandle<std::expected<json::Value, personal_runtimes::ProviderFailure>>> calls;
  for (int i = 0; i < count; ++i) {
    json::Value params(json::Object{{"n", i}});
    // All the calls are started before the first one is joined, so many of them are waiting at the
    // same time.
    calls.push_back(rt::spawn(rpc.request("echo", std::move(params), 20s, rt::CancellationToken())));
  }
  int answered = 0;
  for (int i = 0; i < count; ++i) {
    auto reply = co_await calls[i].join();
    // Three layers are checked: the join, the request's own result and the value. The value must
    // carry this call's index, so replies that reached the wrong request are not counted.
    if (reply && *reply && **reply == json::Value(json::Object{{"n", i}})) ++answered;
  }
  co_return answered;
}

TEST(JsonRpcConnection, ConcurrentRequestsAllGetTheirReplies) {
  auto runtime = rt::Runtime::multi_thread(4);
  auto answered = runtime.block_on([&]() -> rt::Task<int> {
    auto [rpc, incoming] = JsonRpcConnection::spawn(start_peer());
    // 300 calls are well over the 64 places of the outgoing queue, so the test can also exercise
    // senders that wait for room.
    int n = co_await echo_many(rpc, 300);
    rpc.cancel();
    while (auto m = co_await incoming.recv()) {
    }
    co_return n;
  }());
  EXPECT_EQ(answered.value_or(0), 300);
}

// Each case makes the peer write `lines` in answer to a request "raw" ({id} is that request's id).
TEST(JsonRpcConnection, ClassifiesEveryLineTheRuntimeWrites) {
  struct Case {
    std::vector<std::string> lines;
    std::vector<IncomingMessage> incoming;  // what the driver receives before the outcome
    std::optional<json::Value> result;      // else the failure below
    // The code and the message are compared only when `result` is empty; the default fills the
    // successful cases.
    personal_runtimes::ProviderErrorCode code = personal_runtimes::ProviderErrorCode::unknown_provider_error;
    std::string message;
  };
  const auto notification = [](std::string method, json::Value params) {
    return IncomingMessage{IncomingMessage::Notification{std::move(method), std::move(params)}};
  };
  // In the first case blank lines leave no trace, four lines with neither a method nor an id come
  // out as Output, and the bare id completes the request with null. In the last case the ids are
  // text, a floating form, a number beyond 64 bits and one that nobody waits for, so none of them
  // answers the request.
  const std::vector<Case> cases = {
      {{"   \r\n", "\r\n", "plain text\n", "[1,2]\n", "42\n", "{\"foo\":1}\n", "{\"id\":{id}}\n"},
       {output("plain text"), output("[1,2]"), output("42"), output(R"({"foo":1})")},
       json::Value()},
      {{"  {\"id\":{id},\"result\":[true]}  \n"}, {}, parse("[true]")},
      {{"{\"method\":5,\"id\":{id}}\n"}, {}, json::Value()},
      {{"{\"method\":\"m\",\"id\":null}\n", "{\"method\":\"n\"}\n", "{\"id\":{id},\"result\":1}\n"},
       {{IncomingMessage::Request{"m", json::Value(), json::Value()}}, notification("n", json::Value())},
       json::Value(1)},
      {{"token=sk-abcdefghijklmnop1234 leaked\n", "{\"id\":{id},\"result\":0}\n"},
       {output("token=[redacted] leaked")},
       json::Value(0)},
      {{"{\"id\":{id},\"error\":null}\n"},
       {},
       std::nullopt,
       personal_runtimes::ProviderErrorCode::unknown_provider_error,
       "malformed error object"},
      {{"{\"id\":{id},\"result\":1,\"error\":{\"code\":1,\"message\":\"quota used up\"}}\n"},
       {},
       std::nullopt,
       personal_runtimes::ProviderErrorCode::quota_exhausted,
       "quota used up"},
      {{"{\"id\":\"{id}\"}\n", "{\"id\":{id}.0}\n", "{\"id\":99999999999999999999}\n", "{\"id\":12345}\n"},
       {},
       std::nullopt,
       personal_runtimes::ProviderErrorCode::provider_unavailable,
       "raw timed out after 0s"},
  };
  auto runtime = rt::Runtime::current_thread();
  for (const auto& c : cases) {
    ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
      auto [rpc, incoming] = JsonRpcConnection::spawn(start_peer());
      json::Array lines;
      for (const auto& l : c.lines) lines.emplace_back(l);
      json::Object params;
      params.insert_or_assign("lines", std::move(lines));
      // The limit is short because the last case has to wait it out, and 500 ms cut to whole
      // seconds gives the "0s" in its message.
      auto outcome = co_await rpc.request("raw", json::Value(std::move(params)), 500ms, rt::CancellationToken());
      if (c.result) {
        EXPECT_EQ(outcome.value_or(json::Value("failed")), *c.result) << c.lines.back();
      } else {
        CO_ASSERT_TRUE(!outcome);
        EXPECT_EQ(outcome.error().code, c.code) << c.lines.back();
        EXPECT_EQ(outcome.error().message, c.message);
      }
      // No driver is needed while the request runs: a case sends only a few messages, which fit
      // into the queue of 256 and can still be read after the cancel.
      rpc.cancel();
      std::vector<IncomingMessage> seen;
      while (auto m = co_await incoming.recv()) seen.push_back(std::move(*m));
      auto expected = c.incoming;
      expected.push_back({IncomingMessage::Closed{}});
      // The whole sequence is compared, so a message too many, a missing one or a wrong order
      // fails as well.
      EXPECT_EQ(seen, expected) << c.lines.front();
    }));
  }
}

TEST(JsonRpcConnection, ErrorRepliesTimeLimitsAndCancellation) {
  auto runtime = rt::Runtime::current_thread();
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    auto [rpc, incoming] = JsonRpcConnection::spawn(start_peer());
    // This test looks at outcomes only; the task just keeps the incoming queue empty.
    auto drain = rt::spawn([&incoming]() -> rt::Task<void> {
      while (co_await incoming.recv()) {
      }
    });
    rt::CancellationToken never;
    // The peer replies with the given object as its error. Code -32601 becomes
    // unsupported_capability, and the text names the method instead of repeating the runtime's
    // message.
    auto unknown = co_await rpc.request("fail", parse(R"({"code":-32601,"message":"Method not found"})"), 10s, never);
    CO_ASSERT_TRUE(!unknown);
    EXPECT_EQ(unknown.error().code, personal_runtimes::ProviderErrorCode::unsupported_capability);
    EXPECT_EQ(unknown.error().message, "fail is not supported by this provider runtime");
    // The general code -32000 says little; the 429 in the data makes this a rate limit, and its
    // retry_after of 7 is carried into the failure.
    auto limited = co_await rpc.request(
        "fail", parse(R"({"code":-32000,"message":"slow down","data":{"status":429,"retry_after":7}})"), 10s, never);
    CO_ASSERT_TRUE(!limited);
    EXPECT_EQ(limited.error().code, personal_runtimes::ProviderErrorCode::rate_limited);
    EXPECT_EQ(limited.error().retry_after_secs, 7u);

    // 1500 ms is chosen to show that the message truncates: it says 1s, not 2s.
    auto slow = co_await rpc.request("silent", json::Value(), 1500ms, never);
    CO_ASSERT_TRUE(!slow);
    EXPECT_EQ(slow.error().code, personal_runtimes::ProviderErrorCode::provider_unavailable);
    EXPECT_EQ(slow.error().message, "silent timed out after 1s");
    EXPECT_TRUE(slow.error().retryable);

    rt::CancellationToken token;
    // Cancels from another task while the request is waiting. The captured copy of the token
    // shares its state with the one passed to the request, and with a limit of 60 s only the token
    // can end the wait this soon.
    auto stop = rt::spawn([token]() -> rt::Task<void> {
      co_await rt::sleep(50ms);
      token.cancel();
    });
    auto cancelled = co_await rpc.request("silent", json::Value(), 60s, token);
    CO_ASSERT_TRUE(!cancelled);
    EXPECT_EQ(cancelled.error().code, personal_runtimes::ProviderErrorCode::turn_cancelled);
    EXPECT_EQ(cancelled.error().message, "silent cancelled");
    // The connection still works after both.
    auto echo = co_await rpc.request("echo", json::Value(1), 10s, never);
    // Two requests were given up before this one, so it also shows that their removal from the
    // pending map left the others alone.
    EXPECT_EQ(echo.value_or(json::Value()), json::Value(1));
    rpc.cancel();
    (void)co_await drain.join();
  }));
}

TEST(JsonRpcConnection, ARuntimeThatExitsFailsTheWaitingRequestAtOnce) {
  struct Case {
    const char* stderr_text;
    std::string message;
  };
  // With several lines on standard error the last one becomes the message; with none, the text
  // names the method that was under way.
  const Case cases[] = {
      {"starting\nfatal: cannot open home\n", "fatal: cannot open home"},
      {"", "runtime exited during crash"},
  };
  auto runtime = rt::Runtime::current_thread();
  for (const auto& c : cases) {
    ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
      auto [rpc, incoming] = JsonRpcConnection::spawn(start_peer());
      // The request may take up to 60 s, so an end within 10 s shows that the exit itself failed
      // it and not the time limit.
      const auto started = std::chrono::steady_clock::now();
      json::Object params;
      params.insert_or_assign("stderr", c.stderr_text);
      auto crashed = co_await rpc.request("crash", json::Value(std::move(params)), 60s, rt::CancellationToken());
      EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
      CO_ASSERT_TRUE(!crashed);
      EXPECT_EQ(crashed.error().code, personal_runtimes::ProviderErrorCode::runtime_crashed);
      EXPECT_EQ(crashed.error().message, c.message);
      auto closed = co_await incoming.recv();
      EXPECT_EQ(closed, std::optional(IncomingMessage{IncomingMessage::Closed{}}));
      // An empty result here means the I/O task has let go of its end of the queue. Waiting for
      // that first makes sure that the notification below meets a finished connection.
      EXPECT_FALSE(co_await incoming.recv());
      auto after = co_await rpc.notify("late", json::Value());
      CO_ASSERT_TRUE(!after);
      EXPECT_EQ(after.error().code, personal_runtimes::ProviderErrorCode::runtime_crashed);
      // An empty C string starts with its terminating zero, which selects the fallback. That text
      // differs from the one of the waiting request because it comes from send_message.
      EXPECT_EQ(after.error().message, c.stderr_text[0] ? c.message : "runtime is no longer accepting input");
    }));
  }
}

TEST(JsonRpcConnection, AnEndlessLineClosesTheConnectionAsBroken) {
  auto runtime = rt::Runtime::current_thread();
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    // Writes zero bytes without end and without a line feed, so no line is ever complete.
    auto [rpc, incoming] = JsonRpcConnection::spawn(start_shell("cat /dev/zero | tr -d '\\n'"));
    // The shell never answers, so only the refusal of the endless line can end this request before
    // its 60 s are over.
    auto asked = co_await rpc.request("initialize", json::Value(json::Object{}), 60s, rt::CancellationToken());
    CO_ASSERT_TRUE(!asked);
    EXPECT_EQ(asked.error().code, personal_runtimes::ProviderErrorCode::runtime_crashed);
    // The connection has no text of its own for this case: request() would say that the runtime
    // exited. The message can therefore only have come through the standard-error tail.
    EXPECT_EQ(asked.error().message, process::kOutputLineTooLong);
    EXPECT_EQ(co_await incoming.recv(), std::optional(IncomingMessage{IncomingMessage::Closed{}}));
  }));
}

TEST(JsonRpcConnection, WithoutHandlesTheOutputIsReadToItsEnd) {
  auto runtime = rt::Runtime::current_thread();
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    // The pause lets the handle on the next line go first, so the notification is written when
    // only the draining read loop is left.
    auto [rpc, incoming] = JsonRpcConnection::spawn(start_shell(R"(sleep 0.2; echo '{"method":"late"}')"));
    { auto dropped = std::move(rpc); }
    std::vector<IncomingMessage> seen;
    while (auto m = co_await incoming.recv()) seen.push_back(std::move(*m));
    // The message sent after the drop still arrives, its missing params read as null. Closed
    // follows once the script has ended, without any cancel.
    const std::vector<IncomingMessage> expected = {
        {IncomingMessage::Notification{"late", json::Value()}},
        {IncomingMessage::Closed{}},
    };
    EXPECT_EQ(seen, expected);
  }));
}

TEST(JsonRpcConnection, ADroppedReceiverStopsTheConnectionAtTheNextMessage) {
  auto runtime = rt::Runtime::current_thread();
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    auto [rpc, incoming] = JsonRpcConnection::spawn(start_peer());
    { auto dropped = std::move(incoming); }
    // The response still arrives; the notification after it finds nobody and ends the connection.
    auto echo = co_await rpc.request("echo", json::Value(2), 10s, rt::CancellationToken());
    // Responses go straight to the waiting request and never touch the incoming queue, so the
    // missing receiver goes unnoticed here.
    EXPECT_EQ(echo.value_or(json::Value()), json::Value(2));
    // For "ask" the peer first sends a notification. Handing it on fails, which stops the read
    // loop, and the final sweep then fails this request.
    auto asked = co_await rpc.request("ask", parse(R"({"id":1})"), 10s, rt::CancellationToken());
    CO_ASSERT_TRUE(!asked);
    EXPECT_EQ(asked.error().code, personal_runtimes::ProviderErrorCode::runtime_crashed);
    // The peer wrote nothing to standard error, so the fallback text appears, although here it was
    // the connection that ended and not the child.
    EXPECT_EQ(asked.error().message, "runtime exited during ask");
  }));
}

}  // namespace
}  // namespace edge::bridges::jsonrpc
