/*
 * Reads and writes length-prefixed frames on a local socket as coroutines. Reading takes the four
 * length bytes, checks the number, then reads exactly that many bytes; writing sends the length
 * and then the bytes. I/O failures come back as text built from the caller's FrameTexts, while an
 * aborted operation is rethrown. After a failed read or write the stream may stand in the middle
 * of a frame, so the socket can't carry another one.
 */
#include "edge-core/ipc/socket_frame.hpp"

#include <array>

#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "base/rt/select.hpp"

namespace edge::ipc {
namespace {

namespace asio = boost::asio;

namespace text {
constexpr std::string_view unexpected_eof = "unexpected end of file";
constexpr std::string_view early_eof = "early eof";
constexpr std::string_view write_zero = "write zero";
constexpr std::string_view timed_out = "timed out";
}  // namespace text

// An end of file takes the caller's wording, since the same code reads differently in the length,
// in the body and on a write.
std::string io_text(const boost::system::error_code& ec, std::string_view eof_text) {
  if (ec == asio::error::eof) return std::string(eof_text);
  return ec.message();
}

// The length, then the bytes it announces. `reading_body` says how far it came, for the deadline's text.
base::rt::Task<std::expected<std::string, std::string>> read_bytes(platform::sockets::LocalSocket& socket,
                                                                  std::optional<std::uint32_t> max_bytes,
                                                                  const FrameTexts& texts, bool& reading_body) {
  std::array<unsigned char, 4> length_bytes{};
  try {
    // async_read completes only with all four bytes or an error, so a peer that closes after two
    // bytes counts as an end of file too.
    co_await asio::async_read(socket, asio::buffer(length_bytes), asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    // Cancellation has to leave as an exception; turned into a text, it would look like a failure
    // of the peer.
    if (e.code() == asio::error::operation_aborted) throw;
    co_return std::unexpected(fmt::format(fmt::runtime(texts.read_length_failed), io_text(e.code(), text::unexpected_eof)));
  }
  // Each byte is widened to unsigned first, as shifting a promoted int of 0x80 or more by 24 would
  // reach the sign bit. The bytes 00 00 10 00 give 0x100000, or 1048576, which is
  // max_request_bytes and still passes the check below.
  std::uint32_t length = std::uint32_t(length_bytes[0]) | std::uint32_t(length_bytes[1]) << 8 |
                         std::uint32_t(length_bytes[2]) << 16 | std::uint32_t(length_bytes[3]) << 24;
  // Comes before the allocation, so the peer's number can't claim more memory than `max_bytes`.
  // Without that bound, lengths up to 4 GiB - 1 are accepted.
  if (length == 0 || (max_bytes && length > *max_bytes)) co_return std::unexpected(std::string(texts.invalid_length));
  reading_body = true;
  std::string body(length, '\0');
  try {
    co_await asio::async_read(socket, asio::buffer(body.data(), body.size()), asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    co_return std::unexpected(fmt::format(fmt::runtime(texts.read_body_failed), io_text(e.code(), text::early_eof)));
  }
  co_return body;
}

}  // namespace

base::rt::Task<std::expected<std::string, std::string>> read_frame(platform::sockets::LocalSocket& socket,
                                                                  std::optional<std::uint32_t> max_bytes,
                                                                  std::optional<base::rt::Duration> deadline,
                                                                  const FrameTexts& texts) {
  // Lives in this coroutine rather than in read_bytes, so it can still be read once the timeout
  // has ended the inner task.
  bool reading_body = false;
  if (!deadline) co_return co_await read_bytes(socket, max_bytes, texts, reading_body);
  auto frame = co_await base::rt::timeout(*deadline, read_bytes(socket, max_bytes, texts, reading_body));
  if (!frame) {
    co_return std::unexpected(
        fmt::format(fmt::runtime(reading_body ? texts.read_body_failed : texts.read_length_failed), text::timed_out));
  }
  // The outer layer only tells whether the deadline held; the inner result, a body or read_bytes'
  // own error, passes through unchanged.
  co_return std::move(*frame);
}

base::rt::Task<std::expected<void, std::string>> write_frame(platform::sockets::LocalSocket& socket,
                                                             std::string_view bytes, const FrameTexts& texts) {
  auto size = static_cast<std::uint32_t>(bytes.size());
  std::array<unsigned char, 4> length_bytes{static_cast<unsigned char>(size), static_cast<unsigned char>(size >> 8),
                                            static_cast<unsigned char>(size >> 16),
                                            static_cast<unsigned char>(size >> 24)};
  try {
    co_await asio::async_write(socket, asio::buffer(length_bytes), asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    co_return std::unexpected(fmt::format(fmt::runtime(texts.write_length_failed), io_text(e.code(), text::write_zero)));
  }
  try {
    co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    co_return std::unexpected(fmt::format(fmt::runtime(texts.write_body_failed), io_text(e.code(), text::write_zero)));
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace edge::ipc
