// The frame-token table: tokens minted for validated frame targets, kept by their SHA-256 digest, looked up
// with a sliding expiry, and dropped all at once when the platform session changes or the user signs out. Also
// the token parameter's reading and writing in query texts.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/rt/clock.hpp"
#include "desktop/server/proxy/frame_target.hpp"
#include "desktop/server/state.hpp"

namespace desktop::server::proxy {

inline constexpr std::string_view kFrameTokenParam = "__velmor_frame_token";
inline constexpr std::string_view kFrameTokenHeader = "x-velmor-frame-token";
inline constexpr std::size_t kFrameTokenCapacity = 128;
inline constexpr std::chrono::seconds kFrameTokenLifetime{7200};

using FrameTokens = SharedTable<FrameTarget>;

// A new 64-hex-digit token for `target`, which expires kFrameTokenLifetime after `now`. Expired entries go
// first; at capacity the entry that expires first makes room.
std::string mint_frame_token(FrameTokens& table, FrameTarget target, base::rt::Instant now);
// The target of a well-formed, unexpired token, whose life then starts again at `now`; an expired entry is
// removed. Tokens that are not 64 hex digits are never looked up.
std::optional<FrameTarget> look_up_frame_token(FrameTokens& table, std::string_view token, base::rt::Instant now);
void clear_frame_tokens(FrameTokens& table);

// A query piece's key is the text before its first "=", or the whole piece.
bool is_frame_token_piece(std::string_view piece);
// The raw value of the query's only "__velmor_frame_token=" piece; none when there is none or several.
std::optional<std::string_view> sole_frame_token_param(std::string_view query);
// The query without its token pieces, joined again with "&"; empty when nothing is left.
std::string strip_frame_token_params(std::string_view query);
// The target's path and query (a URI's scheme and host are left out) with "__velmor_frame_token={token}"
// appended after "?", "&", or directly when the query is empty.
std::string append_query_param(std::string_view target, std::string_view token);

}  // namespace desktop::server::proxy
