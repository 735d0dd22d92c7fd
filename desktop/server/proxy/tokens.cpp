/*
 * Mints random frame tokens and turns a presented token back into its frame target, and edits the
 * query texts that carry the token. The table holds a SHA-256 digest as key, so minting and lookup
 * both hash the token first. Each function that touches the table takes its mutex itself, so a
 * caller must not already hold it. The query functions share one splitter and keep no state.
 */
#include "desktop/server/proxy/tokens.hpp"

#include <algorithm>
#include <mutex>

#include "base/crypto/digest.hpp"

namespace desktop::server::proxy {

namespace {

// The key is the 32 raw digest bytes, not hex text, so it can contain zero bytes.
std::string digest_key(std::string_view token) {
  const auto d = base::crypto::sha256(token);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

bool is_hex_token(std::string_view token) {
  return token.size() == 64 && std::all_of(token.begin(), token.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Calls f on every piece of the query split at "&".
template <class F>
void for_each_piece(std::string_view query, F f) {
  // An empty query still yields one empty piece, and "a&&b" yields "a", "" and "b".
  std::size_t start = 0;
  while (true) {
    const auto amp = query.find('&', start);
    f(query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start));
    if (amp == std::string_view::npos) return;
    start = amp + 1;
  }
}

}  // namespace

std::string mint_frame_token(FrameTokens& table, FrameTarget target, base::rt::Instant now) {
  std::lock_guard lock(table.mutex);
  // Purging first means a live entry is evicted only when 128 live ones remain.
  std::erase_if(table.entries, [now](const auto& e) { return e.second.expires_at <= now; });
  if (table.entries.size() >= kFrameTokenCapacity) {
    const auto first = std::min_element(table.entries.begin(), table.entries.end(), [](const auto& a, const auto& b) {
      return a.second.expires_at < b.second.expires_at;
    });
    table.entries.erase(first);
  }
  std::string token, key;
  do {
    // Each UUID gives 32 hex digits without dashes, so two make the 64 that is_hex_token demands.
    token = base::text::Uuid::new_v4().to_simple() + base::text::Uuid::new_v4().to_simple();
    key = digest_key(token);
  } while (table.entries.contains(key));
  target.expires_at = base::rt::saturating_add(now, kFrameTokenLifetime);
  table.entries.emplace(std::move(key), std::move(target));
  return token;
}

std::optional<FrameTarget> look_up_frame_token(FrameTokens& table, std::string_view token, base::rt::Instant now) {
  if (!is_hex_token(token)) return std::nullopt;
  const auto key = digest_key(token);
  // The hash is computed before locking; the returned target is a copy, so it stays valid after
  // the lock is released.
  std::lock_guard lock(table.mutex);
  const auto it = table.entries.find(key);
  if (it == table.entries.end()) return std::nullopt;
  // The expiry instant itself already counts as expired, as in the purge when minting.
  if (it->second.expires_at <= now) {
    table.entries.erase(it);
    return std::nullopt;
  }
  it->second.expires_at = base::rt::saturating_add(now, kFrameTokenLifetime);
  return it->second;
}

void clear_frame_tokens(FrameTokens& table) {
  std::lock_guard lock(table.mutex);
  table.entries.clear();
}

bool is_frame_token_piece(std::string_view piece) { return piece.substr(0, piece.find('=')) == kFrameTokenParam; }

std::optional<std::string_view> sole_frame_token_param(std::string_view query) {
  std::optional<std::string_view> found;
  int count = 0;
  for_each_piece(query, [&](std::string_view piece) {
    const auto eq = piece.find('=');
    // A bare key is skipped here and not counted, although strip_frame_token_params removes it.
    if (eq == std::string_view::npos || piece.substr(0, eq) != kFrameTokenParam) return;
    ++count;
    // The view points into the caller's query, which must outlive it.
    found = piece.substr(eq + 1);
  });
  if (count != 1) return std::nullopt;
  return found;
}

std::string strip_frame_token_params(std::string_view query) {
  std::string out;
  bool first = true;
  for_each_piece(query, [&](std::string_view piece) {
    if (is_frame_token_piece(piece)) return;
    // A flag, not out.empty(), decides on the separator, so "&a" keeps its leading empty piece.
    if (!first) out += '&';
    out.append(piece);
    first = false;
  });
  return out;
}

std::string append_query_param(std::string_view target, std::string_view token) {
  // An absolute URI ("http://host/p?q") contributes its path and query only.
  if (!target.starts_with('/')) {
    if (const auto scheme = target.find("://"); scheme != std::string_view::npos) {
      // The search starts past "://", whose slashes would otherwise be taken for the path.
      const auto path = target.find_first_of("/?", scheme + 3);
      target = path == std::string_view::npos ? std::string_view("/") : target.substr(path);
      if (target.starts_with('?')) {
        std::string with_root = "/";
        with_root.append(target);
        return append_query_param(with_root, token);
      }
    }
  }
  std::string out(target);
  const auto q = target.find('?');
  if (q == std::string_view::npos) {
    out += '?';
  } else if (q + 1 != target.size()) {
    out += '&';
  }
  out.append(kFrameTokenParam).append("=").append(token);
  return out;
}

}  // namespace desktop::server::proxy
