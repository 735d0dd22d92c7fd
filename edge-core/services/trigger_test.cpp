/*
 * Checks the event channel at its two limits: full, and with its receiver gone. Each test holds
 * both ends in one coroutine and spawns only the emit that has to wait, so the body can go on to
 * make room or drop the receiver.
 */
#include "edge-core/services/trigger.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/rt/select.hpp"
#include "tests/support/virtual_time.hpp"

namespace edge::services::supervisor {
namespace {

namespace rt = base::rt;
using namespace std::chrono_literals;

class EventChannelTest : public support::VirtualTimeTest {};

TriggerEvent event(std::string text) { return TriggerEvent{std::move(text), {}, nullptr}; }

TEST_F(EventChannelTest, SeventeenthEmitWaitsForRoomAndEventsKeepTheirOrder) {
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    auto [events, receiver] = event_channel();
    for (int i = 1; i <= 16; ++i) {
      // The timeout turns an emit that blocks into a failed expectation instead of a hang.
      auto sent = co_await rt::timeout(1ms, emit_event(events, event(std::to_string(i))));
      EXPECT_TRUE(sent && *sent) << "emit " << i << " waited";
    }
    auto seventeenth = rt::spawn([&events]() -> rt::Task<bool> {
      auto sent = co_await emit_event(events, event("17"));
      co_return sent.has_value();
    });
    // The clock jumps only once every task waits, so the spawned emit has reached its wait by the
    // check below.
    co_await rt::sleep(1h);
    EXPECT_FALSE(seventeenth.is_finished());

    auto first = co_await receiver.recv();
    CO_ASSERT_TRUE(first);
    EXPECT_EQ(first->text, "1");
    auto queued = co_await rt::timeout(1ms, seventeenth.join());
    CO_ASSERT_TRUE(queued && *queued);
    EXPECT_TRUE(**queued);
    // 17 comes last because its emit got the slot freed by taking 1, behind 2 to 16.
    for (int i = 2; i <= 17; ++i) {
      auto next = co_await receiver.recv();
      CO_ASSERT_TRUE(next);
      EXPECT_EQ(next->text, std::to_string(i));
    }
  }));
}

TEST_F(EventChannelTest, EmitAfterTheReceiverIsGoneHandsTheEventBack) {
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    auto [events, receiver] = event_channel();
    // The optional lets `reset` destroy the receiver in mid-test.
    std::optional<EventReceiver> held(std::move(receiver));
    // One emit waiting for room when the receiver goes, one after.
    for (int i = 0; i < 16; ++i) (void)co_await emit_event(events, event("queued"));
    auto waiting = rt::spawn([&events]() -> rt::Task<std::string> {
      auto sent = co_await emit_event(events, event("waiting"));
      co_return sent ? std::string("sent") : sent.error().item.text;
    });
    // Without this pause the spawned emit might first run after the reset and never wait for room.
    co_await rt::sleep(1s);
    held.reset();
    auto waited = co_await waiting.join();
    CO_ASSERT_TRUE(waited);
    EXPECT_EQ(*waited, "waiting");

    TriggerEvent late = event("late");
    late.variables["chat_id"] = "42";
    auto sent = co_await emit_event(events, std::move(late));
    CO_ASSERT_TRUE(!sent);
    EXPECT_EQ(sent.error().item.text, "late");
    EXPECT_EQ(sent.error().item.variables.at("chat_id"), "42");
  }));
}

}  // namespace
}  // namespace edge::services::supervisor
