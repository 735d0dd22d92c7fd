/*
 * Turns an event's JSON text into a Value and passes it to the backend's override of emit.
 */
#include "platform/ui/window.hpp"

#include "base/json/reader.hpp"

namespace platform::ui {

std::expected<void, std::string> Window::emit_text(std::string_view event, std::string_view payload_json) {
  auto payload = base::json::parse(payload_json);
  // Returns before emit, so malformed text sends no event.
  if (!payload) return std::unexpected("the event's payload is no JSON: " + payload.error().message);
  return emit(event, *payload);
}

}  // namespace platform::ui
