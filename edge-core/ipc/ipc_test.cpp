/*
 * Checks the signed envelopes against fixed texts and codes, with openssl and sha256sum as
 * independent witnesses, and then the rules for accepting requests and replies. Requests are
 * signed by a helper and some are altered afterwards, so that a refusal can be put down to the
 * change. Time is passed in as a number and the replay cache can take a manual clock, so no test
 * has to wait for a window to pass. Where steps share one cache, their order matters.
 */
#include "edge-core/ipc/ipc.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "base/json/fields.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/rt/clock.hpp"
#include "tests/support/peer_process.hpp"

namespace edge::ipc {
namespace {

namespace json = base::json;
using base::text::Uuid;

const std::string key = "node-key-123";
constexpr std::int64_t t0 = 1'700'000'000'000;
const Uuid nonce_a = Uuid::parse("6f9619ff-8b86-4d01-b42d-00c04fc964ff").value();
const Uuid service_id = Uuid::parse("11111111-2222-4333-8444-555555555555").value();

std::string upper(std::string s) {
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The HMAC-SHA256 of `data` under `key` as computed by openssl.
std::string openssl_hmac(const std::string& data) {
  auto peer = test_support::run_peer({"openssl", "dgst", "-sha256", "-hmac", key}, data);
  EXPECT_TRUE(peer.has_value() && peer->exit_code == 0);
  if (!peer) return {};
  // openssl prints a label, "= " and the digest; the 64 characters after it are the digest without
  // the line end. Output in another form is returned whole, so that the comparison fails and shows
  // it.
  auto at = peer->out.find("= ");
  return at == std::string::npos ? peer->out : peer->out.substr(at + 2, 64);
}

// The code is right for whatever time and nonce are given, so a stale or replayed request made
// here is refused for that reason alone.
AuthenticatedRequest signed_request(std::int64_t issued, const Uuid& nonce, DaemonRequest body = request::Status{}) {
  AuthenticatedRequest r{protocol_version, issued, nonce, body, {}};
  r.mac = request_mac(r, key).value();
  return r;
}

// Folds the outcome into one text, so that acceptance and each refusal compare the same way. An
// accepted request leaves its nonce in `cache`, which later calls see.
std::string check(ReplayCache& cache, const AuthenticatedRequest& r, std::int64_t now) {
  auto ok = verify_request(cache, r, key, now);
  return ok ? "ok" : ok.error();
}

TEST(Ipc, GoldenRequestAndReply) {
  const std::string canonical =
      R"({"version":1,"issued_at_ms":1700000000000,"nonce":"6f9619ff-8b86-4d01-b42d-00c04fc964ff",)"
      R"("body":{"type":"stop_service","id":"11111111-2222-4333-8444-555555555555"}})";
  const std::string golden_mac = "d67d8519afa8a5177726c8b8f8e2e4eb725f1eaf3ca2c57134b18051019c70ea";
  AuthenticatedRequest r{protocol_version, t0, nonce_a, request::StopService{service_id}, {}};
  EXPECT_EQ(request_mac(r, key).value(), golden_mac);
  // openssl signs the text written out above, so the code is tied to those exact bytes and not
  // just to what request_bytes happens to write.
  EXPECT_EQ(openssl_hmac(canonical), golden_mac);
  r.mac = golden_mac;
  // The text sent is the canonical one with its closing brace cut off and `mac` appended.
  EXPECT_EQ(r.to_json(), canonical.substr(0, canonical.size() - 1) + R"(,"mac":")" + golden_mac + R"("})");

  // The reply body's members are signed in key order, however it was built.
  json::Object body;
  body.insert_or_assign("result", json::Value(json::Object{{"running", json::Value(2)}}));
  body.insert_or_assign("ok", json::Value(true));
  const std::string reply_canonical =
      R"({"version":1,"request_nonce":"6f9619ff-8b86-4d01-b42d-00c04fc964ff","body":{"ok":true,"result":{"running":2}}})";
  const std::string reply_mac = "018fcd745edfed7ac7c8887c5deb50e7ef6ac30d59063c9a491f137576a5e058";
  auto reply = sign_response(nonce_a, json::Value(std::move(body)), key);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->mac, reply_mac);
  EXPECT_EQ(openssl_hmac(reply_canonical), reply_mac);
  EXPECT_EQ(reply->to_json(),
            reply_canonical.substr(0, reply_canonical.size() - 1) + R"(,"mac":")" + reply_mac + R"("})");
  EXPECT_EQ(sign_response(nonce_a, reply_ok(json::Value(json::Object{{"running", json::Value(2)}})), key)->mac,
            reply_mac);
}

TEST(Ipc, PipeName) {
  // A usual key, the empty one and one of 200 bytes, which is longer than a 64-byte SHA-256 block.
  for (const std::string& k : {key, std::string(), std::string(200, 'k')}) {
    auto peer = test_support::run_peer({"sha256sum"}, k);
    ASSERT_TRUE(peer.has_value());
    EXPECT_EQ(pipe_name(k), R"(\\.\pipe\velmor-edge-)" + peer->out.substr(0, 24)) << k;
  }
  EXPECT_EQ(pipe_name(key), R"(\\.\pipe\velmor-edge-77eed01e62035b1d8706cf58)");
  EXPECT_EQ(pipe_name(""), R"(\\.\pipe\velmor-edge-e3b0c44298fc1c149afbf4c8)");
}

TEST(Ipc, RequestChecksInOrder) {
  ReplayCache cache;
  const AuthenticatedRequest early = signed_request(t0 - 30000, Uuid::new_v4());
  // Breaks two rules at once, being 90 seconds old and of version 2, and reuses the nonce of
  // `early`. Its code is computed anew after the change, so only the order of the checks decides
  // which text comes back.
  AuthenticatedRequest v2 = signed_request(t0 - 90000, early.nonce);
  v2.version = 2;
  v2.mac = request_mac(v2, key).value();
  AuthenticatedRequest upper_mac = signed_request(t0, Uuid::new_v4());
  upper_mac.mac = upper(upper_mac.mac);
  AuthenticatedRequest short_mac = signed_request(t0, Uuid::new_v4());
  short_mac.mac.pop_back();
  AuthenticatedRequest no_mac = signed_request(t0, Uuid::new_v4());
  no_mac.mac.clear();
  const AuthenticatedRequest good = signed_request(t0, Uuid::new_v4(), request::RunServiceNow{service_id});
  AuthenticatedRequest wrong = good;
  // The right nonce and time with the code of a Drain: only the body differs from what was signed.
  wrong.mac = request_mac(signed_request(t0, good.nonce, request::Drain{}), key).value();

  struct Step {
    const char* what;
    AuthenticatedRequest request;
    std::int64_t now;
    std::string expected;
  };
  // The steps share one cache, so their order matters. `early` is exactly 30000 ms old at t0 and
  // accepted, a replay when sent again, and stale at t0 + 1, where its age is 30001 ms. `wrong`
  // fails before `good` succeeds with the same nonce.
  const Step steps[] = {
      {"version before everything", v2, t0, "unsupported IPC version 2"},
      {"30000 ms old", early, t0, "ok"},
      {"30000 ms ahead", signed_request(t0 + 30000, Uuid::new_v4()), t0, "ok"},
      {"30001 ms old", signed_request(t0 - 30001, Uuid::new_v4()), t0, "stale IPC request"},
      {"30001 ms ahead", signed_request(t0 + 30001, Uuid::new_v4()), t0, "stale IPC request"},
      {"replayed", early, t0, "replayed IPC request"},
      {"version before replay", v2, t0, "unsupported IPC version 2"},
      {"stale before replay", early, t0 + 1, "stale IPC request"},
      {"upper-case code", upper_mac, t0, "invalid IPC authentication"},
      {"63-character code", short_mac, t0, "invalid IPC authentication"},
      {"empty code", no_mac, t0, "invalid IPC authentication"},
      {"code of another body", wrong, t0, "invalid IPC authentication"},
      {"a wrong code does not use up the nonce", good, t0, "ok"},
      {"times far apart do not wrap", signed_request(INT64_MIN, Uuid::new_v4()), INT64_MAX, "stale IPC request"},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(check(cache, s.request, s.now), s.expected) << s.what;
  }
  // The accepted ones: `early`, the request 30000 ms ahead and `good`.
  EXPECT_EQ(cache.size(), 3u);
}

TEST(Ipc, TheCodeCoversValuesNotTheTextAsSent) {
  ReplayCache cache;
  const AuthenticatedRequest r = signed_request(t0, nonce_a, request::StartService{service_id});
  struct Case {
    std::string text;
    std::string expected;
  };
  // Both texts read as the values of `r` and carry its code. The first is accepted and records the
  // nonce, which is why the second, sharing the cache, is refused as a replay.
  const Case cases[] = {
      // members reordered, white space between them, an unknown member and an extra member in the body
      {"{ \"mac\" : \"" + r.mac + "\",\n \"body\": {\"id\": \"" + service_id.to_string() +
           "\", \"type\": \"start_service\", \"x\": 1},\t\"extra\": [1], \"nonce\": \"" + nonce_a.to_string() +
           "\", \"issued_at_ms\": 1700000000000, \"version\": 1 }",
       "ok"},
      // the nonce in upper case between braces reads as the same UUID, so it is a replay now
      {R"({"version":1,"issued_at_ms":1700000000000,"nonce":"{)" + upper(nonce_a.to_string()) +
           R"(}","body":{"type":"start_service","id":")" + service_id.to_string() + R"("},"mac":")" + r.mac +
           R"("})",
       "replayed IPC request"},
  };
  for (const auto& c : cases) {
    auto read = AuthenticatedRequest::from_json(c.text);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_EQ(check(cache, *read, t0), c.expected) << c.text;
  }

  // A code computed over the text as it was sent, with the nonce in upper case, is not the code of the request.
  const Uuid fresh = Uuid::new_v4();
  // Canonical but for the upper-case nonce. The check writes the parsed UUID again in lower case,
  // so its bytes differ from the ones openssl signed here.
  const std::string as_sent = R"({"version":1,"issued_at_ms":1700000000000,"nonce":")" + upper(fresh.to_string()) +
                              R"(","body":{"type":"status"}})";
  auto read = AuthenticatedRequest::from_json(as_sent.substr(0, as_sent.size() - 1) + R"(,"mac":")" +
                                              openssl_hmac(as_sent) + R"("})");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->nonce, fresh);
  EXPECT_EQ(check(cache, *read, t0), "invalid IPC authentication");
}

// Nonces are kept by the monotonic clock, for the width of the window: steps of the wall clock neither drop
// them early nor let a request be accepted twice.
TEST(Ipc, ANonceIsKeptByTheMonotonicClock) {
  // Two clocks run apart here: `clock` ages the nonces and moves only by advance, while the last
  // argument of check is the wall clock that the issue time is measured against.
  auto clock = std::make_shared<base::rt::ManualClock>();
  ReplayCache cache(clock);
  const AuthenticatedRequest first = signed_request(t0, Uuid::new_v4());
  ASSERT_EQ(check(cache, first, t0), "ok");
  // Starts at 1 because `first` already takes one place: 1 + 4095 = 4096.
  for (std::size_t i = 1; i < ReplayCache::capacity; ++i) {
    ASSERT_EQ(check(cache, signed_request(t0 + 10, Uuid::new_v4()), t0 + 10), "ok") << i;
  }
  // The cache holds 4096 nonces that can all still be replayed: none of them is given up for a new request.
  EXPECT_EQ(check(cache, signed_request(t0 + 20, Uuid::new_v4()), t0 + 20), "too many recent IPC requests");
  // The age is exactly 30000 ms, still inside the window, so the refusal comes from the cache and
  // not from the time check.
  EXPECT_EQ(check(cache, first, t0 + 30000), "replayed IPC request");

  // The wall clock steps an hour ahead and back again: every nonce is still known.
  clock->advance(std::chrono::seconds(31));
  // Issued at the same stepped time, so the skew is 0 and the request gets as far as the full
  // cache.
  EXPECT_EQ(check(cache, signed_request(t0 + 3'600'000, Uuid::new_v4()), t0 + 3'600'000),
            "too many recent IPC requests");
  EXPECT_EQ(check(cache, first, t0 + 5), "replayed IPC request");

  // 31000 + 28999 = 59999 ms since the nonces were accepted, one short of the 60000 ms window,
  // which is 30 seconds to either side.
  clock->advance(std::chrono::milliseconds(28'999));
  EXPECT_EQ(check(cache, signed_request(t0, Uuid::new_v4()), t0), "too many recent IPC requests");
  // A full window after they were accepted the nonces make room.
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(check(cache, signed_request(t0, Uuid::new_v4()), t0), "ok");
  // All 4096 old nonces went in one expiry; only the new one is left.
  EXPECT_EQ(cache.size(), 1u);
}

TEST(Ipc, DaemonRequestRecords) {
  struct Written {
    DaemonRequest request;
    std::string text;
  };
  const std::string id = service_id.to_string();
  const Written written[] = {
      {request::Status{}, R"({"type":"status"})"},
      {request::Reload{}, R"({"type":"reload"})"},
      {request::Drain{}, R"({"type":"drain"})"},
      {request::Pause{}, R"({"type":"pause"})"},
      {request::Resume{}, R"({"type":"resume"})"},
      {request::StopService{service_id}, R"({"type":"stop_service","id":")" + id + R"("})"},
      {request::StartService{service_id}, R"({"type":"start_service","id":")" + id + R"("})"},
      {request::RunServiceNow{service_id}, R"({"type":"run_service_now","id":")" + id + R"("})"},
  };
  // Writing and reading are both compared with the fixed text, so a tag paired with the wrong
  // request shows even if it would survive a round trip.
  for (const auto& w : written) {
    EXPECT_EQ(json::write(w.request).value(), w.text);
    auto back = json::read<DaemonRequest>(w.text);
    ASSERT_TRUE(back.has_value()) << w.text;
    EXPECT_EQ(*back, w.request);
  }

  struct Read {
    std::string text;
    std::optional<DaemonRequest> request;  // none: fails with `error`
    std::string error;
  };
  // A member the request does not have is ignored, as `id` is for "status", and the tag may come
  // after the others. A UUID in upper case without hyphens reads as the same value as nonce_a.
  const Read reads[] = {
      {R"({"id":")" + id + R"(","type":"status"})", request::Status{}, ""},
      {R"({"id":"6F9619FF8B864D01B42D00C04FC964FF","type":"stop_service"})",
       request::StopService{nonce_a}, ""},
      {R"({"type":"stop_service"})", std::nullopt, "missing field `id`"},
      {R"({"type":"restart"})", std::nullopt,
       "unknown variant `restart`, expected one of `status`, `reload`, `drain`, `pause`, `resume`, `stop_service`, "
       "`start_service`, `run_service_now`"},
      {R"({"id":")" + id + R"("})", std::nullopt, "missing field `type`"},
  };
  for (const auto& r : reads) {
    auto got = json::read<DaemonRequest>(r.text);
    if (r.request) {
      ASSERT_TRUE(got.has_value()) << r.text << ": " << got.error().to_string();
      EXPECT_EQ(*got, *r.request);
    } else {
      ASSERT_FALSE(got.has_value()) << r.text;
      EXPECT_EQ(got.error().message, r.error) << r.text;
    }
  }
}

TEST(Ipc, EnvelopeReading) {
  const AuthenticatedRequest r = signed_request(t0, nonce_a);
  const std::string nonce = '"' + nonce_a.to_string() + '"';
  const std::string mac = '"' + r.mac + '"';
  struct Case {
    std::string text;
    std::string error;  // empty: reads as r
  };
  // An array is read as the members in their fixed order and must have all five. 70000 is above
  // 65535, the largest u16. A repeated member is reported at once, before the members still
  // lacking are looked for.
  const Case requests[] = {
      {"[1,1700000000000," + nonce + R"(,{"type":"status"},)" + mac + "]", ""},
      {"[1,1700000000000," + nonce + R"(,{"type":"status"}])", "invalid length 4, expected struct AuthenticatedRequest with 5 elements"},
      {"[1,1700000000000," + nonce + R"(,{"type":"status"},)" + mac + ",1]", "trailing characters"},
      {R"({"version":70000,"issued_at_ms":1700000000000,"nonce":)" + nonce + R"(,"body":{"type":"status"},"mac":)" + mac + "}",
       "invalid value: integer `70000`, expected u16"},
      {R"({"version":1,"issued_at_ms":1700000000000,"nonce":)" + nonce + R"(,"body":{"type":"status"}})",
       "missing field `mac`"},
      {R"({"version":1,"version":1})", "duplicate field `version`"},
  };
  for (const auto& c : requests) {
    auto got = AuthenticatedRequest::from_json(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().to_string();
      EXPECT_EQ(*got, r);
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().message, c.error) << c.text;
    }
  }

  auto short_reply = AuthenticatedResponse::from_json("[1," + nonce + ",null]");
  ASSERT_FALSE(short_reply.has_value());
  EXPECT_EQ(short_reply.error().message, "invalid length 3, expected struct AuthenticatedResponse with 4 elements");
  auto reply = sign_response(nonce_a, reply_error("no such service"), key).value();
  EXPECT_EQ(AuthenticatedResponse::from_json(reply.to_json()).value(), reply);
}

TEST(Ipc, ReplyChecksAndOutcomes) {
  const AuthenticatedResponse good = sign_response(nonce_a, reply_ok(json::Value("done")), key).value();
  // The altered copies keep the code of `good`, so `changed` fails on the code, while the nonce
  // and version cases are refused before it is looked at.
  AuthenticatedResponse other_nonce = good;
  other_nonce.request_nonce = service_id;
  AuthenticatedResponse version0 = good;
  version0.version = 0;
  AuthenticatedResponse changed = good;
  changed.body = reply_ok(json::Value("not done"));
  AuthenticatedResponse upper_mac = good;
  upper_mac.mac = upper(good.mac);
  struct Case {
    const char* what;
    AuthenticatedResponse response;
    std::string expected;
  };
  const Case cases[] = {
      {"good", good, "ok"},
      {"answers another request", other_nonce, "IPC response version/nonce mismatch"},
      {"version 0", version0, "IPC response version/nonce mismatch"},
      {"body changed", changed, "invalid IPC response authentication"},
      {"upper-case code", upper_mac, "invalid IPC response authentication"},
  };
  for (const auto& c : cases) {
    auto ok = verify_response(c.response, nonce_a, key);
    EXPECT_EQ(ok ? "ok" : ok.error(), c.expected) << c.what;
  }

  struct Outcome {
    std::string body;
    std::string expected;  // "=" then the result's text, or the failure's text
  };
  // The "=" keeps a result apart from a failure whose text is the same. A missing `result` comes
  // out as null.
  const Outcome outcomes[] = {
      {R"({"ok":true,"result":[1]})", "=[1]"},
      {R"({"ok":true})", "=null"},
      {R"({"error":"no such service","ok":false})", "no such service"},
      {R"({"ok":"true"})", "daemon request failed"},
      {R"({"error":5,"ok":false})", "daemon request failed"},
      {R"("ok")", "daemon request failed"},
  };
  for (const auto& o : outcomes) {
    auto got = reply_outcome(json::parse(o.body).value());
    EXPECT_EQ(got ? "=" + json::to_string(*got) : got.error(), o.expected) << o.body;
  }
}

}  // namespace
}  // namespace edge::ipc
