/*
 * Pins the chat protocol as tables of input and expected output. One test sorts page frames into
 * messages, one checks number limits, one follows a stored turn through the different resume
 * points, and the rest compare exact JSON and reply texts. Frames are compared as whole strings,
 * so a change in member order or spacing fails here.
 */
#include "desktop/chat/protocol.hpp"

#include <gtest/gtest.h>

namespace desktop::chat {
namespace {

namespace rr = edge::run_records;
using base::text::Uuid;

constexpr std::string_view kConv = "11111111-2222-4333-8444-555555555555";

TEST(ChatProtocol, FramesReadAsTheirMessageOrNotAtAll) {
  // The order matters: none is 0, and the others must follow the alternatives of the message
  // variant, because the loop below casts the variant index plus one to this type.
  enum class Is { none, chat, resume, stop };
  struct Case {
    std::string_view frame;
    Is is;
  };
  // The pairs that look alike mark the boundaries. A null client_turn_id passes where a null query
  // does not, an unknown member is ignored, and a repeated member spoils a chat or resume record.
  // A resume must name its conversation.
  const Case cases[] = {
      {R"({"action":"stop","query":"x"})", Is::stop},
      {R"({"action":"Stop"})", Is::none},
      {R"({"action":7})", Is::none},
      {R"({"query":"hi"})", Is::none},
      {R"(["action","chat"])", Is::none},
      {"not json", Is::none},
      {R"({"action":"chat"})", Is::chat},
      {R"({"action":"chat","query":null})", Is::none},
      {R"({"action":"chat","client_turn_id":"abc"})", Is::none},
      {R"({"action":"chat","client_turn_id":null,"extra":[1]})", Is::chat},
      {R"({"action":"chat","query":"a","query":"b"})", Is::none},
      {R"({"action":"chat","action":"chat"})", Is::none},
      {R"({"action":"stop","action":"chat"})", Is::none},
      {R"({"action":"resume","last_id":"5-0"})", Is::none},
      {R"({"action":"resume","conversation_id":"11111111-2222-4333-8444-555555555555"})", Is::resume},
      {R"({"action":"resume","conversation_id":"11111111-2222-4333-8444-555555555555","last_id":"1-0",)"
       R"("last_id":"2-0"})",
       Is::none},
      {R"({"action":"walk"})", Is::none},
  };
  for (const auto& c : cases) {
    auto message = parse_local_chat_message(c.frame);
    Is got = Is::none;
    // Index 0 becomes 1, which is chat; an empty result stays none.
    if (message) got = static_cast<Is>(message->index() + 1);
    EXPECT_EQ(got, c.is) << c.frame;
  }
  auto chat = parse_local_chat_message(R"({"action":"chat"})");
  ASSERT_TRUE(chat);
  // A chat frame with nothing but its action must leave the request at its defaults; the relay
  // fills in missing ids later.
  EXPECT_EQ(std::get<rr::LocalChatRequest>(*chat), rr::LocalChatRequest{});
}

TEST(ChatProtocol, NumbersReadWithAnOptionalPlusAndNoOverflow) {
  EXPECT_EQ(read_u8("+7"), 7);
  EXPECT_EQ(read_u8("007"), 7);
  EXPECT_EQ(read_u8("255"), 255);
  // One sign at most, no spaces, and at least one digit. "256" is a good 128-bit number and fails
  // just on the 8-bit limit.
  for (std::string_view bad : {"", "+", "-1", "256", " 1", "1x", "++1"}) EXPECT_EQ(read_u8(bad), std::nullopt) << bad;
  EXPECT_TRUE(read_u128("340282366920938463463374607431768211455"));  // 2^128 - 1
  EXPECT_FALSE(read_u128("340282366920938463463374607431768211456"));
}

// Builds a completed turn in a fixed conversation. A message id that does not parse would be
// dereferenced while empty, so callers must pass well-formed ones.
rr::SavedLocalTurn stored(std::optional<std::string_view> message_id, std::optional<std::string> content) {
  rr::SavedLocalTurn turn;
  turn.conversation_id = *Uuid::parse(kConv);
  if (message_id) turn.message_id = *Uuid::parse(*message_id);
  turn.content = std::move(content);
  turn.completed = true;
  return turn;
}

TEST(ChatProtocol, AStoredTurnShowsOnlyWhatFollowsTheLastFrameThePageHas) {
  // Sixteen bytes of zero but the last two, which are 1 and 1: n = 257.
  const auto turn = stored("00000000-0000-0000-0000-000000000101", "hi");
  const std::string reply = R"({"content":"hi","id":"257-0","type":"content"})";
  const std::string persisted =
      R"({"id":"257-1","message_ids":["00000000-0000-0000-0000-000000000101"],"type":"messages_persisted"})";
  const std::string done = R"({"type":"done"})";
  struct Case {
    std::optional<std::string> last_id;
    std::vector<std::string> frames;
  };
  // The suffix goes through read_u8, so "257-+7" counts as frame 7 and leaves only the done frame.
  // "257-300" is over 255 and "257-" has no digits, so both count as having nothing. "0257-1" has
  // the right value but not the same text.
  const Case cases[] = {
      {std::nullopt, {reply, persisted, done}},
      {"257-0", {persisted, done}},
      {"257-1", {done}},
      {"257-7", {done}},
      {"257-+7", {done}},
      {"257-x", {reply, persisted, done}},
      {"257-300", {reply, persisted, done}},
      {"257-", {reply, persisted, done}},
      {"258-1", {reply, persisted, done}},
      {"0257-1", {reply, persisted, done}},
  };
  for (const auto& c : cases) EXPECT_EQ(saved_turn_messages(turn, c.last_id), c.frames) << c.last_id.value_or("none");

  // Without a stored message id there is nothing to compare "0-0" with, so the content frame is
  // sent, without an id and with empty text for the missing content.
  EXPECT_EQ(saved_turn_messages(stored(std::nullopt, std::nullopt), "0-0"),
            (std::vector<std::string>{R"({"content":"","type":"content"})", done}));
  // An all-zero id is still an id and must print as "0", not as an empty number.
  EXPECT_EQ(saved_turn_messages(stored("00000000-0000-0000-0000-000000000000", "x"), std::nullopt).front(),
            R"({"content":"x","id":"0-0","type":"content"})");
  // The largest id, in full.
  EXPECT_EQ(frame_number(*Uuid::parse("ffffffff-ffff-ffff-ffff-ffffffffffff")), "340282366920938463463374607431768211455");
}

TEST(ChatProtocol, TheOtherFramesAreCompactAndSorted) {
  EXPECT_EQ(conversation_id_frame(*Uuid::parse(kConv)),
            R"({"conversation_id":"11111111-2222-4333-8444-555555555555","type":"conversation_id"})");
  EXPECT_EQ(error_frame("a \"b\"\n"), R"({"error":"a \"b\"\n","type":"error"})");
}

TEST(ChatProtocol, TheReplyTextOfAFinishedRun) {
  struct Case {
    std::string final_text;
    bool ok;
    std::optional<std::string> error;
    bool stopped;
    std::string reply;
  };
  // Each row sets one source of text against the next: real text beats a stop, a stop beats
  // success, and success with blank text gives an empty reply. The no-break space row shows that
  // blankness covers more than ASCII spaces.
  const Case cases[] = {
      {"  ", false, std::nullopt, true, "Stopped."},
      {"done", false, std::nullopt, true, "done"},
      {"", false, std::nullopt, false, "The task could not be completed."},
      {"", true, std::nullopt, false, ""},
      {"\u00a0\n", false, "Could not start the run: x", false, "Could not start the run: x"},
      {"", true, "ignored", true, "Stopped."},
  };
  for (const auto& c : cases) {
    records::TaskRunResult result;
    result.final_text = c.final_text;
    result.ok = c.ok;
    result.error = c.error;
    EXPECT_EQ(task_failed_text(result, c.stopped), c.reply) << c.final_text;
  }
}

}  // namespace
}  // namespace desktop::chat
