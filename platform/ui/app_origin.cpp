#include "platform/ui/app_origin.hpp"

#include "base/crypto/random.hpp"
#include "base/net/url.hpp"
#include "base/text/base64.hpp"

#include <array>

namespace platform::ui {
namespace {

// The placeholder the asset generator puts on every style element of a page.
constexpr std::string_view kStyleNoncePlaceholder = "__VELMOR_STYLE_NONCE__";

std::string_view mime_type(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> types{{
      {".html", "text/html"},        {".js", "text/javascript"},      {".mjs", "text/javascript"},
      {".css", "text/css"},          {".json", "application/json"},   {".map", "application/json"},
      {".svg", "image/svg+xml"},     {".png", "image/png"},           {".ico", "image/x-icon"},
      {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},         {".gif", "image/gif"},
      {".webp", "image/webp"},       {".woff2", "font/woff2"},        {".woff", "font/woff"},
      {".ttf", "font/ttf"},          {".txt", "text/plain"},
  }};
  for (const auto& [ext, type] : types)
    if (key.ends_with(ext)) return type;
  return "application/octet-stream";
}

std::string fresh_nonce() {
  const auto bytes = base::crypto::random_bytes(16);
  return base::text::base64_encode(bytes);
}

// The policy of a page: the configured text, then script-src 'self' with the page's script hashes. Where the
// configured style-src does not already let every inline style through, the page's style hashes and this
// reply's nonce join it; added to a list with 'unsafe-inline' they would switch that off.
std::string page_policy(std::string csp, const std::vector<PolicyHash>& hashes, const std::string& nonce) {
  std::string script = "script-src 'self'";
  std::string style;
  for (const auto& h : hashes) (h.kind == PolicyHash::Kind::script ? script : style).append(" ").append(h.source);
  const auto at = csp.find("style-src");
  if (at != std::string::npos) {
    const auto end = std::min(csp.find(';', at), csp.size());
    if (csp.substr(at, end - at).find("'unsafe-inline'") == std::string::npos)
      csp.insert(end, style + " 'nonce-" + nonce + "'");
  }
  while (!csp.empty() && (csp.back() == ' ' || csp.back() == ';')) csp.pop_back();
  return csp.empty() ? script : csp + "; " + script;
}

// The key of a path: "/" is the index; a path without an extension is a page of the application's own
// routing, which the index serves.
std::optional<std::string> find_key(const AssetProvider& assets, const std::string& path, std::string& body) {
  if (path != "/") {
    if (auto found = assets.get(path)) {
      body = std::move(*found);
      return path;
    }
    const auto last = path.substr(path.rfind('/') + 1);
    if (last.find('.') != std::string::npos) return std::nullopt;
  }
  if (auto index = assets.get("/index.html")) {
    body = std::move(*index);
    return std::string("/index.html");
  }
  return std::nullopt;
}

}  // namespace

AssetReply serve_app_asset(const Context& context, std::string_view path) {
  AssetReply reply;
  std::string body;
  const auto key = context.assets ? find_key(*context.assets, base::net::percent_decode(path.empty() ? "/" : path), body)
                                  : std::nullopt;
  if (!key) {
    reply.status = 404;
    reply.mime_type = "text/plain";
    reply.body = "not found";
    return reply;
  }
  reply.mime_type = mime_type(*key);
  if (reply.mime_type == "text/html") {
    const std::string nonce = fresh_nonce();
    for (auto at = body.find(kStyleNoncePlaceholder); at != std::string::npos;
         at = body.find(kStyleNoncePlaceholder, at + nonce.size()))
      body.replace(at, kStyleNoncePlaceholder.size(), nonce);
    reply.headers.emplace_back("Content-Security-Policy",
                               page_policy(context.configuration.csp, context.assets->csp_hashes(*key), nonce));
  }
  reply.headers.emplace_back("Content-Type", reply.mime_type);
  reply.body = std::move(body);
  return reply;
}

}  // namespace platform::ui
