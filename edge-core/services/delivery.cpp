/*
 * Takes a firing's outcome to the place that asked for it, a Telegram chat or a platform task.
 * Both coroutines find the destination's id in the event's variables and return silently when the
 * id or the matching kind of target is absent. A target holds one kind at a time, so a caller may
 * try both and at most one sends. An attempt that gets past those checks ends in one published
 * activity.
 */
#include "edge-core/services/delivery.hpp"

#include <fmt/format.h>

#include <charconv>
#include <utility>

#include "base/text/whitespace.hpp"
#include "edge-core/services/texts.hpp"
#include "edge-core/velmor/tasks.hpp"

namespace edge::services::supervisor {

namespace rt = base::rt;
using Kind = activity::ActivityKind::Type;

std::optional<std::int64_t> parse_chat_id(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // This also covers empty text, which makes the text.front() below valid. For "+-4" the remaining
  // view is "-4" and is refused here; otherwise from_chars would read it as -4.
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  // from_chars takes "-" but not "+"; the digits alone decide, then the sign is applied within range.
  std::string_view number = text.front() == '+' ? text.substr(1) : text;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // The end check refuses trailing characters, as in "42 ", and the error code refuses numbers
  // beyond 64 bits.
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

// The parameters are references, so the caller must keep what they refer to alive until the task
// has finished.
rt::Task<void> reply_to_chat(const Supervisor& supervisor, const agent::RunOutput& output, const TriggerEvent& event,
                             const ReplyTarget& reply, const activity::ActivitySource& source) {
  auto chat = event.variables.find("chat_id");
  if (chat == event.variables.end()) co_return;
  auto chat_id = parse_chat_id(chat->second);
  if (!chat_id) co_return;
  const auto* target = std::get_if<TelegramChat>(&reply);
  if (target == nullptr) co_return;

  std::string text = output.text;
  if (!output.files_created.empty()) {
    text += texts::created_files;
    for (std::size_t i = 0; i < output.files_created.size(); ++i) {
      if (i > 0) text += '\n';
      text += output.files_created[i];
    }
  }
  // Tested after the file list is added: a blank answer with created files is sent as the list,
  // not as "Done.".
  if (base::text::is_blank(text)) text = texts::done;
  auto sent = co_await telegram::send_message(target->client, *chat_id, std::move(text));
  if (sent) {
    publish(supervisor, source, Kind::message_sent, fmt::format(fmt::runtime(texts::replied), *chat_id));
  } else {
    publish(supervisor, source, Kind::error, fmt::format(fmt::runtime(texts::reply_failed), sent.error().display()));
  }
}

rt::Task<void> deliver_result(const Supervisor& supervisor, const ReplyTarget& reply, const TriggerEvent& event,
                              const activity::ActivitySource& source, DeliveryOutcome outcome) {
  const auto* target = std::get_if<PlatformTask>(&reply);
  if (target == nullptr) co_return;
  auto task = event.variables.find("platform_task_id");
  if (task == event.variables.end()) co_return;

  auto session = supervisor.context().secrets->get(secrets::session_name);
  // A failed lookup and a lookup that finds no session are treated alike.
  if (!session || !*session) {
    publish(supervisor, source, Kind::error, std::string(texts::signed_out));
    co_return;
  }
  bool ok = false;
  std::optional<std::string> result_text;
  std::optional<std::string> error;
  std::vector<std::string> files;
  if (auto* output = std::get_if<agent::RunOutput>(&outcome)) {
    ok = true;
    // Here the text is tested alone, since the files travel in a field of their own: a blank
    // answer with files becomes "Done." plus the files.
    result_text = base::text::is_blank(output->text) ? std::string(texts::done) : std::move(output->text);
    files = std::move(output->files_created);
  } else {
    error = std::move(std::get<DeliveryFailure>(outcome).text);
  }
  auto posted = co_await velmor::post_task_result(target->client, std::move(**session), task->second, ok,
                                                  std::move(result_text), std::move(error), std::move(files));
  if (posted) {
    publish(supervisor, source, Kind::message_sent, std::string(texts::result_delivered));
  } else {
    publish(supervisor, source, Kind::error,
            fmt::format(fmt::runtime(texts::result_delivery_failed), posted.error().display()));
  }
}

}  // namespace edge::services::supervisor
