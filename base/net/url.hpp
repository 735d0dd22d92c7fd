#pragma once

// URL parsing by the WHATWG URL Standard: absolute URLs and URLs relative to a base, special and non-special
// schemes, hosts (domains through IDNA, IPv4 in all its number forms, IPv6, opaque hosts), default-port removal,
// percent-encoding of every component and dot-segment removal. A parsed Url is immutable and keeps its
// serialisation (`href`) beside its components.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base::net {

// Why a text is not a URL. Each value has one fixed text (`message`).
enum class UrlError : std::uint8_t {
  empty_host,
  idna_error,
  invalid_port,
  invalid_ipv4_address,
  invalid_ipv6_address,
  invalid_domain_character,
  relative_url_without_base,
  relative_url_with_cannot_be_a_base_base,
  set_host_on_cannot_be_a_base_url,  // changing the host of a URL with an opaque path; parsing never gives it
  overflow,                          // an input or serialisation above 4 GiB
};

std::string_view message(UrlError error);

enum class HostKind : std::uint8_t {
  domain,  // ASCII, lowercase, after IDNA
  ipv4,
  ipv6,
  opaque,  // the host of a non-special URL, percent-encoded
  empty,   // "file:///x", "sc://"
};

class Url {
 public:
  static std::expected<Url, UrlError> parse(std::string_view input);
  static std::expected<Url, UrlError> parse(std::string_view input, const Url& base);

  // The serialisation, e.g. "http://user@example.com:8080/a/b?q#f".
  const std::string& href() const { return href_; }

  // Without the trailing ":".
  const std::string& scheme() const { return scheme_; }
  bool is_special() const;
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }

  // The serialised host ("example.com", "127.0.0.1", "[::1]", "" for an empty host); none when the URL has
  // no host at all ("mailto:x", "sc:/p").
  std::optional<std::string_view> host() const;
  std::optional<HostKind> host_kind() const;
  // The address of an IPv4 or IPv6 host.
  std::optional<std::uint32_t> ipv4() const;
  std::optional<std::array<std::uint16_t, 8>> ipv6() const;

  // None when absent or equal to the scheme's default port.
  std::optional<std::uint16_t> port() const { return port_; }

  // The serialised path: "/a/b" for a hierarchical path, the text itself for an opaque one ("mailto:x" -> "x").
  std::string path() const;
  bool has_opaque_path() const { return opaque_path_; }
  const std::vector<std::string>& path_segments() const { return segments_; }

  // Without the leading "?" / "#".
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // The ASCII serialisation of the URL's origin: "scheme://host" with ":port" when the port is not the
  // scheme's default, for http, https, ws, wss and ftp; a blob URL's is that of the http(s) URL in its path;
  // every other URL has an opaque origin, serialised "null".
  std::string origin() const;

 private:
  friend class UrlParser;
  struct Host {
    HostKind kind = HostKind::empty;
    std::string text;  // domain or opaque host
    std::uint32_t v4 = 0;
    std::array<std::uint16_t, 8> v6{};
  };
  static std::string serialize_host(const Host& host);
  void serialize();

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<Host> host_;
  std::string host_text_;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::string opaque_;
  std::vector<std::string> segments_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::string href_;
};

// Replaces every "%" followed by two hexadecimal digits by the byte they name; anything else is kept.
std::string percent_decode(std::string_view text);

// The name/value pairs of application/x-www-form-urlencoded text (a form body, or a query without its "?"), in
// their given order with repeats kept: split at "&", empty pieces dropped, each piece split at its first "="
// (no "=": the whole piece is the name and the value is empty), "+" read as a space, percent escapes decoded,
// and the bytes then read as UTF-8 with each invalid sequence replaced by U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view text);

// The application/x-www-form-urlencoded text of the pairs, in their order: "name=value" joined by "&", each
// byte of a space written "+", ASCII letters, digits and "*-._" kept, every other byte "%XX" in upper case.
std::string serialize_form_urlencoded(std::span<const std::pair<std::string, std::string>> pairs);

}  // namespace base::net
