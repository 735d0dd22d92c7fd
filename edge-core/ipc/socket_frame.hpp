// The frame of the daemon socket, the same in both directions: a 4-byte unsigned length in little-endian byte
// order, then exactly that many bytes (the JSON of one AuthenticatedRequest or AuthenticatedResponse). The
// daemon server reads requests and writes replies with these; a client of the daemon writes its request and
// reads the reply with the same two.
//
//   auto request = co_await ipc::read_frame(socket, ipc::max_request_bytes, 5s);
//   auto written = co_await ipc::write_frame(socket, response.to_json());
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/rt/clock.hpp"
#include "base/rt/task.hpp"
#include "platform/sockets.hpp"

namespace edge::ipc {

// The largest request a client may announce, and the largest reply a server may.
inline constexpr std::uint32_t max_request_bytes = 1024 * 1024;
inline constexpr std::uint32_t max_response_bytes = 1024 * 1024;

// What a failed frame reads as, each "{}" the cause. The server reads requests and writes replies with the
// first set, the client writes requests and reads replies with the second.
struct FrameTexts {
  std::string_view read_length_failed;
  std::string_view read_body_failed;
  std::string_view invalid_length;
  std::string_view write_length_failed;
  std::string_view write_body_failed;
};
inline constexpr FrameTexts server_frame_texts{
    "read IPC length failed: {}", "read IPC body failed: {}", "invalid IPC message length",
    "write IPC length failed: {}", "write IPC body failed: {}"};
inline constexpr FrameTexts client_frame_texts{
    "read IPC response length failed: {}", "read IPC response failed: {}", "invalid IPC response length",
    "write IPC length failed: {}", "write IPC request failed: {}"};

// One frame's bytes, all read within `deadline` of the call when one is given. The length is checked before
// anything more is read: 0, or more than `max_bytes` when that is given, is "invalid IPC message length". Other
// failures are "read IPC length failed: {}" and "read IPC body failed: {}", holding "unexpected end of file" and
// "early eof" when the peer ends its side first, "timed out" when the deadline passes, and the read error's text
// otherwise. `texts` gives the other side's wording of the same failures.
base::rt::Task<std::expected<std::string, std::string>> read_frame(platform::sockets::LocalSocket& socket,
                                                                  std::optional<std::uint32_t> max_bytes,
                                                                  std::optional<base::rt::Duration> deadline,
                                                                  const FrameTexts& texts = server_frame_texts);

// Writes `bytes` as one frame. Failures are "write IPC length failed: {}" and "write IPC body failed: {}",
// holding "write zero" when the peer takes no byte and the write error's text otherwise.
base::rt::Task<std::expected<void, std::string>> write_frame(platform::sockets::LocalSocket& socket,
                                                             std::string_view bytes,
                                                             const FrameTexts& texts = server_frame_texts);

}  // namespace edge::ipc
