/*
 * Checks URL parsing against a table of inputs, each paired with the serialisation or the error it
 * must give. The table serves three tests: it is parsed as it stands, its rows without a base are
 * parsed again behind a leading space to compare the short way with the full steps, and it goes to
 * node, whose answers are matched to the rows by index. Smaller tests pin the component accessors,
 * the error texts, percent decoding and the form encoding; two of them read JSON tables of
 * expected results. No test depends on another having run, but the node comparison needs a `node`
 * command and a writable /tmp.
 */
#include "base/net/url.hpp"

#include "base/json/reader.hpp"
#include "base/text/hex.hpp"
#include "tests/support/build_paths.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace base::net {
namespace {

using namespace std::string_view_literals;

// One row of the table: an input, perhaps a base, and either an href or an error. It stays an
// aggregate so that rows can be written as plain brace lists, which makes the order of the fields
// part of every row.
struct Case {
  // A view carries its length, so an input may hold zero bytes if its literal has the `sv` suffix.
  // Without the suffix the view would end at the first zero.
  std::string_view input;
  // Absent means the one-argument `parse`, which is a different test from parsing against some
  // base.
  std::optional<std::string_view> base;
  std::string_view href;              // expected serialisation when it parses
  // When set, this decides the outcome and `href` is not looked at. The default lets a successful
  // row stop after its href; a row that parses but needs a `node` mark writes `{}` here to reach
  // the last field.
  std::optional<UrlError> error = {};  // expected failure otherwise
  // How node's result must relate to ours. `agrees` demands equal results and the other two demand
  // different ones, so a mark that no longer holds fails the node test instead of going stale.
  enum Node {
    agrees,
    // libidn2 applies IDNA2008's repertoire and label rules, which are stricter than the UTS #46 processing
    // of browsers: these hosts are refused here while node accepts them.
    idna2008_stricter,
    // node's parser departs from the standard's algorithm here; this parser follows the standard.
    node_departs,
  } node = agrees;
};

constexpr std::nullopt_t no_base = std::nullopt;
// Its last segment is "d;p", which a relative path replaces: "g" gives "/b/c/g" and "../g" gives
// "/b/g". The query "q" survives only for an empty reference or a bare fragment.
constexpr std::string_view rfc_base = "http://a/b/c/d;p?q";

// Builds a row that must fail. The href stays empty because nothing compares it once an error is
// set.
Case fails(std::string_view input, UrlError error, std::optional<std::string_view> base = no_base) {
  return Case{input, base, "", error};
}

// Returns the one shared table by reference. The node test writes the rows out in this order and
// later pairs the answers by index, so the order must be the same on each call; the function-local
// static ensures that.
const std::vector<Case>& cases() {
  // Some literals are split in two because a hex escape takes in every hex digit after it: "\x00"
  // "b" is a zero byte and a "b", while "\x00b" would be the single byte 0x0B. In the IPv4 rows
  // the last number fills the bytes that are left, so "1.256" is 1 followed by 256 over three
  // bytes, giving 1.0.1.0. In the IPv6 rows the first of two equally long runs of zeros is the one
  // shortened, as "0:0:1:0:0:1:0:0" shows.
  static const std::vector<Case> table = {
      // Generated-file and loopback addresses.
      {"https://127.0.0.1:8123/api/generated-files/7d444840-9dc0-11d1-b245-5ffdce74fad2/download", no_base,
       "https://127.0.0.1:8123/api/generated-files/7d444840-9dc0-11d1-b245-5ffdce74fad2/download"},
      {"  http://localhost/x  ", no_base, "http://localhost/x"},
      {"HTTP://LOCALHOST/x", no_base, "http://localhost/x"},
      {"ftp://127.0.0.1/a", no_base, "ftp://127.0.0.1/a"},
      {"file:///etc/passwd", no_base, "file:///etc/passwd"},
      {"http://user@localhost/", no_base, "http://user@localhost/"},
      {"http://:pw@localhost/", no_base, "http://:pw@localhost/"},
      {"http://app.localhost/", no_base, "http://app.localhost/"},
      {"http://localhost.example/", no_base, "http://localhost.example/"},
      {"http://localhost./", no_base, "http://localhost./"},
      {"http://[::2]/", no_base, "http://[::2]/"},
      {"http://[::1]:9/", no_base, "http://[::1]:9/"},
      {"http://0.0.0.0/", no_base, "http://0.0.0.0/"},
      {"http://127.5.6.7/", no_base, "http://127.5.6.7/"},
      // The longest address: three digits to every number.
      {"http://255.255.255.255/", no_base, "http://255.255.255.255/"},
      {"http://4294967295/", no_base, "http://255.255.255.255/"},
      {"http://100.10.1.0/", no_base, "http://100.10.1.0/"},
      {"mailto:x@y", no_base, "mailto:x@y"},
      fails("not a url", UrlError::relative_url_without_base),

      // IPv4 in its number forms.
      {"http://127.1/", no_base, "http://127.0.0.1/"},
      {"http://0x7f.1/", no_base, "http://127.0.0.1/"},
      {"http://0177.0.0.1/", no_base, "http://127.0.0.1/"},
      {"http://2130706433/", no_base, "http://127.0.0.1/"},
      {"http://0X7F000001/", no_base, "http://127.0.0.1/"},
      {"http://127.0.0.1./", no_base, "http://127.0.0.1/"},
      {"http://0x/", no_base, "http://0.0.0.0/"},
      {"http://1.256/", no_base, "http://1.0.1.0/"},
      {"http://000000000000000000000000000001.2.3.4/", no_base, "http://1.2.3.4/"},
      {"http://%31%32%37.1/", no_base, "http://127.0.0.1/"},
      {"http://foo.1a/", no_base, "http://foo.1a/"},
      {"sc://127.1/", no_base, "sc://127.1/"},
      fails("http://1.2.3.256/", UrlError::invalid_ipv4_address),
      fails("http://4294967296/", UrlError::invalid_ipv4_address),
      fails("http://1.2.65536/", UrlError::invalid_ipv4_address),
      fails("http://1.2.3.4.5/", UrlError::invalid_ipv4_address),
      fails("http://1.2.3.09/", UrlError::invalid_ipv4_address),
      fails("http://1..2/", UrlError::invalid_ipv4_address),
      fails("http://foo.0x/", UrlError::invalid_ipv4_address),
      fails("http://999999999999999999999/", UrlError::invalid_ipv4_address),

      // IPv6.
      {"http://[0:0:0:0:0:0:0:1]/", no_base, "http://[::1]/"},
      {"http://[1:0:0:2::3:0]/", no_base, "http://[1::2:0:0:3:0]/"},
      {"http://[0:0:1:0:0:1:0:0]/", no_base, "http://[::1:0:0:1:0:0]/"},
      {"http://[1:0:0:0:0:0:0:0]/", no_base, "http://[1::]/"},
      {"http://[::1.2.3.4]/", no_base, "http://[::102:304]/"},
      {"http://[::ffff:127.0.0.1]/", no_base, "http://[::ffff:7f00:1]/"},
      {"http://[1:2:3:4:5:6:1.2.3.4]/", no_base, "http://[1:2:3:4:5:6:102:304]/"},
      {"http://[ABCD::]/", no_base, "http://[abcd::]/"},
      {"http://[::]/", no_base, "http://[::]/"},
      {"sc://[::1]/", no_base, "sc://[::1]/"},
      fails("http://[1::2::3]/", UrlError::invalid_ipv6_address),
      fails("http://[::1/", UrlError::invalid_ipv6_address),
      fails("http://[::1]x/", UrlError::invalid_ipv6_address),
      fails("http://[1:2:3:4:5:6:7:8:9]/", UrlError::invalid_ipv6_address),
      fails("http://[1:2:3:4:5:6:7]/", UrlError::invalid_ipv6_address),
      fails("http://[::1.2.3]/", UrlError::invalid_ipv6_address),
      fails("http://[::1.2.3.04]/", UrlError::invalid_ipv6_address),
      fails("http://[1:]/", UrlError::invalid_ipv6_address),
      fails("http://[12345::]/", UrlError::invalid_ipv6_address),

      // Domains: IDNA, percent-decoding, forbidden characters.
      {"http://B\u00fccher.de/", no_base, "http://xn--bcher-kva.de/"},
      {"http://B\u00dcCHER.de/", no_base, "http://xn--bcher-kva.de/"},
      {"http://fa\u00df.de/", no_base, "http://xn--fa-hia.de/"},
      {"http://\uff25\uff38\uff21\uff2d\uff30\uff2c\uff25.com/", no_base, "http://example.com/"},
      {"http://a\u3002b\uff0ec\uff61d/", no_base, "http://a.b.c.d/"},
      {"http://XN--BCHER-KVA.DE/", no_base, "http://xn--bcher-kva.de/"},
      {"http://a\u00adb/", no_base, "http://ab/"},
      {"http://%41.com/", no_base, "http://a.com/"},
      {"http://%C3%BC.com/", no_base, "http://xn--tda.com/"},
      {"http://a_b-.-c*/", no_base, "http://a_b-.-c*/"},
      {"http://" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" ".com/", no_base,
       "http://" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" ".com/"},
      {"http://a..b/", no_base, "http://a..b/"},
      {"foo://\u00fc/", no_base, "foo://%C3%BC/"},
      {"sc://a%zz/", no_base, "sc://a%zz/"},
      fails("http://xn--a.com/", UrlError::idna_error),
      fails("http://a.xN--a.com/", UrlError::idna_error),  // a punycode label anywhere, in any case
      {"http://Example.COM./", no_base, "http://example.com./"},
      fails("http://\u200d.com/", UrlError::idna_error),
      fails("http://\u00ad/", UrlError::empty_host),
      fails("http://%zz/", UrlError::invalid_domain_character),
      fails("http://a b/", UrlError::invalid_domain_character),
      fails("http://a^b/", UrlError::invalid_domain_character),
      fails("http://a%7Cb/", UrlError::invalid_domain_character),
      fails("http://ex%00ample/", UrlError::invalid_domain_character),
      fails("sc://a^b/", UrlError::invalid_domain_character),
      fails("sc://a<b/", UrlError::invalid_domain_character),
      {"http://\u2603.net/", no_base, "", UrlError::idna_error, Case::idna2008_stricter},
      {"http://xn--n3h.net/", no_base, "", UrlError::idna_error, Case::idna2008_stricter},
      {"http://-\u00fc.com/", no_base, "", UrlError::idna_error, Case::idna2008_stricter},
      {"http://a=\u00fc/", no_base, "", UrlError::idna_error, Case::idna2008_stricter},
      {"http://\u00fc\x00x/"sv, no_base, "", UrlError::invalid_domain_character},
      {"ws://127%00\u00fc/", no_base, "", UrlError::invalid_domain_character},

      // Percent-encoding of paths, queries and fragments.
      {"http://a/ /\"<>`{}|^", no_base, "http://a/%20/%22%3C%3E%60%7B%7D|^"},
      {"http://a/\u00fc?\u00fc#\u00fc", no_base, "http://a/%C3%BC?%C3%BC#%C3%BC"},
      {"http://a/?' \"<>#` x", no_base, "http://a/?%27%20%22%3C%3E#%60%20x"},
      {"sc://a/?'", no_base, "sc://a/?'"},
      {"http://a/%zz%41", no_base, "http://a/%zz%41"},
      {"http://a/\x01\x7f", no_base, "http://a/%01%7F"},
      {"http://a/\xff\xc3", no_base, "http://a/%EF%BF%BD%EF%BF%BD"},
      {"sc:a\x01 b", no_base, "sc:a%01 b"},
      {"sc:a #f", no_base, "sc:a #f"},
      {"http://a/#\x01{}", no_base, "http://a/#%01{}"},

      // Dot segments and back slashes.
      {"http://a/b/c/./../../g", no_base, "http://a/g"},
      {"http://a/b/%2e%2E/c", no_base, "http://a/c"},
      {"http://a/b/..", no_base, "http://a/"},
      {"http://a/b/./", no_base, "http://a/b/"},
      {"http://a/../../x", no_base, "http://a/x"},
      {"http://a\\b\\..\\c", no_base, "http://a/c"},
      {"sc:/a/../../b", no_base, "sc:/b"},
      {"sc:/.//p", no_base, "sc:/.//p"},
      {"sc://h/..", no_base, "sc://h/", {}, Case::node_departs},
      {"/..", "sc://h/p/q"sv, "sc://h/", {}, Case::node_departs},
      {"sc://h/a/..", no_base, "sc://h/"},
      {"sc://h/a\\..\\b", no_base, "sc://h/a\\..\\b"},
      {"file:///C:/x/../..", no_base, "file:///C:/"},
      {"file:c|/x", no_base, "file:///c:/x"},
      {"file://localhost/x", no_base, "file:///x"},
      {"file://Host/share", no_base, "file://host/share"},
      {"file://C|/", no_base, "file:///C:/"},

      // Credentials.
      {"http://user:pass@a/", no_base, "http://user:pass@a/"},
      {"http://a@b@c/", no_base, "http://a%40b@c/"},
      {"http://u:p:q@a/", no_base, "http://u:p%3Aq@a/"},
      {"http://:@a/", no_base, "http://a/"},
      {"http://@a/", no_base, "http://a/"},
      {"http://u ser:p@ss@a/", no_base, "http://u%20ser:p%40ss@a/"},
      {"http://u^;=:p@a/", no_base, "http://u%5E%3B%3D:p@a/"},
      fails("http://user@/", UrlError::empty_host),
      fails("sc://u@", UrlError::empty_host),

      // Ports.
      {"http://a:80/", no_base, "http://a/"},
      {"https://a:443", no_base, "https://a/"},
      {"http://a:443/", no_base, "http://a:443/"},
      {"http://a:0080/", no_base, "http://a/"},
      {"http://a:00000000000000000000081/", no_base, "http://a:81/"},
      {"http://a:65535/", no_base, "http://a:65535/"},
      {"http://a:/", no_base, "http://a/"},
      {"sc://a:80/", no_base, "sc://a:80/"},
      {"ws://a:80", no_base, "ws://a/"},
      {"wss://a:443/x?y#z", no_base, "wss://a/x?y#z"},
      {"ftp://a:21/", no_base, "ftp://a/"},
      {"http://a:0/", no_base, "http://a:0/"},
      fails("http://a:65536/", UrlError::invalid_port),
      fails("http://a:8x/", UrlError::invalid_port),
      fails("http://a:-1/", UrlError::invalid_port),
      fails("http://a:99999999999999999999/", UrlError::invalid_port),
      fails("http://:80/", UrlError::empty_host),

      // White space and control characters.
      {" \t\n http://a/ \x01", no_base, "http://a/"},
      {"\x00http://a/\x1f"sv, no_base, "http://a/"},
      {"ht\ttp://a/b\nc", no_base, "http://a/bc"},
      {"http://a/\rb", no_base, "http://a/b"},
      {"http://a/\x00" "b"sv, no_base, "http://a/%00b"},
      fails("http://a /", UrlError::invalid_domain_character),
      fails("http://a\x0b/", UrlError::invalid_domain_character),
      fails("", UrlError::relative_url_without_base),
      fails(" \t ", UrlError::relative_url_without_base),

      // Schemes and hosts that are absent or empty.
      {"mailto:Joe@Example.COM", no_base, "mailto:Joe@Example.COM"},
      {"javascript:alert(1)", no_base, "javascript:alert(1)"},
      {"sc://", no_base, "sc://"},
      {"sc:", no_base, "sc:"},
      {"a+b-c.d:x", no_base, "a+b-c.d:x"},
      {"http:/a", no_base, "http://a/"},
      {"http:a", no_base, "http://a/"},
      {"http:\\\\a\\b", no_base, "http://a/b"},
      fails("http:", UrlError::empty_host),
      fails("http://", UrlError::empty_host),
      fails("1http://a", UrlError::relative_url_without_base),

      // Relative references.
      {"g", rfc_base, "http://a/b/c/g"},
      {"../g", rfc_base, "http://a/b/g"},
      {"../../../../g", rfc_base, "http://a/g"},
      {"//g", rfc_base, "http://g/"},
      {"?y", rfc_base, "http://a/b/c/d;p?y"},
      {"#s", rfc_base, "http://a/b/c/d;p?q#s"},
      {"", rfc_base, "http://a/b/c/d;p?q"},
      {"/./g", rfc_base, "http://a/g"},
      {"g;x=1/../y", rfc_base, "http://a/b/c/y"},
      {"http:g", "http://a/b/"sv, "http://a/b/g"},
      {"\\\\x\\y", "http://a/"sv, "http://x/y"},
      {"https:g", "http://a/b/"sv, "https://g/"},
      {"C|/x", "file:///d/"sv, "file:///C:/x"},
      {"..", "file:///C:/a"sv, "file:///C:/"},
      {"/y", "file:///C:/a"sv, "file:///C:/y"},
      {"//h/y", "file:///a"sv, "file://h/y"},
      {"#f", "mailto:a"sv, "mailto:a#f"},
      fails("x", UrlError::relative_url_with_cannot_be_a_base_base, "mailto:a"sv),
      fails("?x", UrlError::relative_url_with_cannot_be_a_base_base, "mailto:a"sv),
      {"a#b", "mailto:a"sv, "", UrlError::relative_url_with_cannot_be_a_base_base, Case::node_departs},
  };
  return table;
}

// Turns success and failure into one string, so a single comparison covers both and a mismatch
// prints either the href or the reason.
std::string describe(const std::expected<Url, UrlError>& result) {
  return result ? result->href() : "error: " + std::string(message(result.error()));
}

// Picks the overload by whether the row has a base. The base is itself parsed first and must be an
// absolute URL, which the expectation below reports by its text.
std::expected<Url, UrlError> parse_case(const Case& c) {
  if (!c.base) return Url::parse(c.input);
  auto base = Url::parse(*c.base);
  EXPECT_TRUE(base.has_value()) << *c.base;
  return Url::parse(c.input, *base);
}

TEST(Url, ParsesTheTable) {
  for (const auto& c : cases()) {
    auto result = parse_case(c);
    // Built in the same form as `describe`, "error: " and the message or else the bare href, so a
    // row that parses when it should fail, or fails for another reason, shows up as a plain string
    // difference.
    std::string want = c.error ? "error: " + std::string(message(*c.error)) : std::string(c.href);
    EXPECT_EQ(describe(result), want) << "input: " << c.input;
  }
}

// Every part of a parse, so that two parses can be told apart by more than their serialisation.
std::string parts(const std::expected<Url, UrlError>& result) {
  // A failed parse has no components, so the message is the whole description, and two failures
  // are equal only if their messages are.
  if (!result) return "error: " + std::string(message(result.error()));
  const Url& u = *result;
  // The separators keep neighbouring fields apart, so text that moved from the username to the
  // password still changes the result.
  std::string out = u.href() + " | " + u.scheme() + " | " + u.username() + " | " + u.password() + " | ";
  out += u.host_kind() ? std::to_string(static_cast<int>(*u.host_kind())) + " " + std::string(*u.host()) : "none";
  out += " | " + (u.port() ? std::to_string(*u.port()) : std::string("none"));
  out += " | " + std::to_string(u.path_segments().size()) + ":";
  for (const auto& s : u.path_segments()) out += "[" + s + "]";
  out += u.has_opaque_path() ? " opaque" : "";
  out += " | " + u.query().value_or("(none)") + " | " + u.fragment().value_or("(none)");
  return out;
}

// Plain absolute URLs take a shorter way than the parser's steps; a leading space, which the first step
// removes, sends the same input through the steps, and both must come out the same, part for part.
TEST(Url, PlainFormsAsTheStepsGiveThem) {
  // Chosen around the edges of a plain URL: default ports with leading zeros, ports on both sides
  // of 65535, dot segments in escaped form, hosts that almost look like IPv4 addresses, punycode
  // labels, credentials and bytes that need escaping. No expected result is given, because the
  // test only asks that both ways agree, errors included.
  std::vector<std::string_view> inputs = {
      "http://127.0.0.1:8080/api/x?y=1", "HTTP://EXAMPLE.com:80/", "https://h:0443/", "http://h:/", "http://h:0/",
      "ws://h:65535", "ws://h:65536", "wss://h:443", "ftp://h:21/f", "ftp://h:22/f", "http://h", "http://h?",
      "http://h?#", "http://h#x#y", "http://h/a/", "http://h//a//", "http://h/a/./b", "http://h/a/%2E%2e/b",
      "http://h/.%2e", "http://h/%2e", "http://h/a.b/.c", "http://h/a b", "http://h/a\"b", "http://h/{x}",
      "http://h/%zz", "http://h/?a'b", "http://h/?a?b/c", "http://h/#a`b", "http://h/#a'b", "http://0x7f.1/",
      "http://1.2.3.4.5/", "http://256.0.0.1/", "http://1.2.3.4./", "http://09.1/", "http://h.:80/",
      "http://0.0.0.0/", "http://255.255.255.255:1/", "http://1.2.3.04/", "http://1.2.3.256/", "http://1234.1.1.1/",
      "http://1.1.1.1234/", "http://1.2.3/", "http://1..2.3/", "http://.1.2.3.4/",
      "http://h.xn--a/", "http://XN--a.h/", "http://%41/", "http://h%20/", "http://a<b/", "http://a^b/",
      "file://h/x", "foo://h/x", "http:/h/x", "http:///h", "http://@h/", "http://u@h/", "http://u:p@h/",
      "http://[::1]:81/", "http://h\\x", "http://h:8a/", "http://h::80/", "http://:80/", "h1+.-://x/",
      "1http://h/", "http://h/\x7f", "http://h/\xc3\xa9", "http://h/a\tb",
  };
  // Rows with a base are left out, since the comparison below uses the one-argument `parse`. The
  // views copied here stay valid because the table is static and its texts are literals.
  for (const auto& c : cases()) {
    if (!c.base) inputs.push_back(c.input);
  }
  for (const auto input : inputs) {
    // The std::string is built from the view with its length, so inputs with zero bytes reach the
    // second parse whole.
    EXPECT_EQ(parts(Url::parse(input)), parts(Url::parse(" " + std::string(input)))) << "input: " << input;
  }
}

// Runs node's own URL class over the whole table and returns one outcome per case: the href, or none.
std::vector<std::optional<std::string>> node_outcomes() {
  // An array and not a pointer to a literal, because mkstemp writes the chosen name over the six X
  // characters.
  char path[] = "/tmp/url-cases-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  // Only the unique name is needed from mkstemp; the stream below opens the file again by that
  // name.
  close(fd);
  {
    // The block ends before node is started, so the stream's destructor has flushed and closed the
    // file by the time node reads it.
    std::ofstream file(path);
    for (const auto& c : cases()) {
      // Hex keeps spaces, line breaks and zero bytes in an input from breaking the
      // one-line-per-row format. The leading "i" keeps the line non-empty for an empty input: ""
      // is written as "i" and "g" as "i67".
      file << 'i' << base::text::hex_lower(c.input);
      // Written only when the row has a base, so a row without one stays distinct from a row with
      // an empty one.
      if (c.base) file << " b" << base::text::hex_lower(*c.base);
      file << '\n';
    }
  }
  // The rows go in on standard input. Standard error is joined to the output so that node's own
  // complaint, such as a missing script, appears in the failure text below.
  std::string command =
      std::string("node ") + VELMOR_SOURCE_DIR + "/tests/support/url_check.js < " + path + " 2>&1";
  std::vector<std::optional<std::string>> outcomes;
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  // The empty list then fails the size check in the caller, so no row is compared against nothing.
  if (pipe == nullptr) return outcomes;
  // The pipe is read to its end before `pclose`, so node can't be left blocked on a full pipe
  // while this side waits for it to exit.
  std::string output;
  char chunk[4096];
  while (std::size_t n = fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
  // Checks the exit status as well as the output, since a script that died half way could still
  // have printed some good lines.
  EXPECT_EQ(pclose(pipe), 0) << output;
  // Comes after `pclose`, when node has finished with the file.
  unlink(path);
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    // Lets the last line count even if it has no line break; `start` then moves past the end and
    // the loop stops.
    if (end == std::string::npos) end = output.size();
    std::string_view line(output.data() + start, end - start);
    if (line.starts_with("ok ")) {
      // The href comes back in hex, like the inputs. If it can't be decoded it becomes an empty
      // string, which no parsed URL has as its href, so a row marked `agrees` fails.
      auto href = base::text::hex_decode(line.substr(3)).value_or(std::vector<std::uint8_t>{});
      outcomes.emplace_back(std::string(href.begin(), href.end()));
    } else {
      // Anything but "ok ..." must be exactly "fail". A stray line is reported here and still adds
      // an outcome, which the size check in the caller then notices as one too many.
      EXPECT_EQ(line, "fail");
      outcomes.emplace_back(std::nullopt);
    }
    start = end + 1;
  }
  return outcomes;
}

// Compares the hrefs only; which error a failed row gives is checked by `ParsesTheTable`, as
// node's outcome carries no reason.
TEST(Url, AgreesWithNode) {
  auto outcomes = node_outcomes();
  // Must stop the test and not just record a failure, because the loop indexes both lists together
  // and one missing line would shift the rows after it.
  ASSERT_EQ(outcomes.size(), cases().size());
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const auto& c = cases()[i];
    auto ours = parse_case(c);
    // Both sides now have the same type, with none standing for a failed parse.
    std::optional<std::string> mine = ours ? std::optional(ours->href()) : std::nullopt;
    if (c.node != Case::agrees) {
      // Kept in the table so that a change on either side shows up.
      EXPECT_NE(mine, outcomes[i]) << "input: " << c.input;
      // This mark also fixes the direction: node must accept the host and we must refuse it. For
      // `node_departs` it is enough that the results differ, as both sides may parse.
      if (c.node == Case::idna2008_stricter) {
        EXPECT_TRUE(outcomes[i].has_value() && !mine) << "input: " << c.input;
      }
      continue;
    }
    // The placeholder makes a failure printable and can't equal an href, which begins with a
    // scheme.
    EXPECT_EQ(mine.value_or("(failure)"), outcomes[i].value_or("(failure)")) << "input: " << c.input;
  }
}

// Reads one URL of each shape through the accessors. The first shows that the scheme is lowered
// while "%65" and "%40" in the credentials stay escaped: the accessors return the serialised form,
// and decoding is up to the caller.
TEST(Url, ExposesComponents) {
  auto url = Url::parse("HTTPS://us%65r:p%40ss@[::1]:8443/a/%7Bb%7D?q=1&r#frag");
  // Stops the test here, since the lines below dereference the result. The message is evaluated
  // only when the assertion fails, so `error()` is not called on a parsed URL.
  ASSERT_TRUE(url) << message(url.error());
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_TRUE(url->is_special());
  EXPECT_EQ(url->username(), "us%65r");
  EXPECT_EQ(url->password(), "p%40ss");
  EXPECT_EQ(url->host(), "[::1]");
  EXPECT_EQ(url->host_kind(), HostKind::ipv6);
  EXPECT_EQ(url->ipv6(), (std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->path(), "/a/%7Bb%7D");
  EXPECT_EQ(url->path_segments(), (std::vector<std::string>{"a", "%7Bb%7D"}));
  EXPECT_EQ(url->query(), "q=1&r");
  EXPECT_EQ(url->fragment(), "frag");

  // Two numbers: 0x7f is the top byte and 1 fills the other three, giving 0x7f000001. The port is
  // the scheme's default and is dropped, and the missing path becomes "/".
  auto v4 = Url::parse("http://0x7f.1:80");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->ipv4(), 0x7f000001u);
  EXPECT_EQ(v4->host(), "127.0.0.1");
  EXPECT_EQ(v4->port(), std::nullopt);
  EXPECT_EQ(v4->path(), "/");

  // With no "/" after the scheme, the text up to "?" is one opaque path. There is no host at all,
  // so `host()` is none, unlike the file URL below, whose host is present but empty.
  auto opaque = Url::parse("mailto:a@b?subject=x");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->host(), std::nullopt);
  EXPECT_TRUE(opaque->has_opaque_path());
  EXPECT_EQ(opaque->path(), "a@b");
  EXPECT_EQ(opaque->query(), "subject=x");
  EXPECT_EQ(opaque->fragment(), std::nullopt);

  auto file = Url::parse("file:///tmp/x");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->host(), "");
  EXPECT_EQ(file->host_kind(), HostKind::empty);
}

// Pins each text word for word, so rewording a message needs a matching change here.
// `set_host_on_cannot_be_a_base_url` and `overflow` have no row in the parse table, and this is
// where their texts are checked.
TEST(Url, ErrorTexts) {
  // The apostrophe in the set-host text is U+2019 written as its three UTF-8 bytes. The last
  // escape ends at "t" because that is not a hex digit.
  const std::pair<UrlError, std::string_view> texts[] = {
      {UrlError::empty_host, "empty host"},
      {UrlError::idna_error, "invalid international domain name"},
      {UrlError::invalid_port, "invalid port number"},
      {UrlError::invalid_ipv4_address, "invalid IPv4 address"},
      {UrlError::invalid_ipv6_address, "invalid IPv6 address"},
      {UrlError::invalid_domain_character, "invalid domain character"},
      {UrlError::relative_url_without_base, "relative URL without a base"},
      {UrlError::relative_url_with_cannot_be_a_base_base, "relative URL with a cannot-be-a-base base"},
      {UrlError::set_host_on_cannot_be_a_base_url, "a cannot-be-a-base URL doesn\xE2\x80\x99t have a host to set"},
      {UrlError::overflow, "URLs more than 4 GB are not supported"},
  };
  for (const auto& [error, text] : texts) EXPECT_EQ(message(error), text);
}

TEST(Url, PercentDecode) {
  // In "%%41" the first "%" is followed by "%4", not two hex digits, so it is kept and the scan
  // goes on to read "%41" as "A". The "%00" row needs the `sv` suffix to expect one zero byte and
  // not an empty string.
  const std::pair<std::string_view, std::string_view> table[] = {
      {"%7B%7d", "{}"}, {"%zz%4", "%zz%4"}, {"a%2", "a%2"}, {"%%41", "%A"}, {"%00", "\0"sv}, {"", ""},
  };
  for (const auto& [in, out] : table) EXPECT_EQ(percent_decode(in), out) << in;
}

TEST(Url, FormUrlencodedPairs) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // "a+b%2Bc" shows the order of the steps: "+" becomes a space before escapes are decoded,
  // otherwise the "+" from "%2B" would turn into a space too. Empty pieces give no pair, but a
  // piece with an empty name, such as "=v", does.
  const std::pair<std::string_view, Pairs> table[] = {
      {"", {}},
      {"&&", {}},
      {"q=a+b%2Bc", {{"q", "a b+c"}}},
      {"q=&q", {{"q", ""}, {"q", ""}}},
      {"a=1=2&b", {{"a", "1=2"}, {"b", ""}}},
      {"x%20y=%E2%82%AC", {{"x y", "\xE2\x82\xAC"}}},
      {"bad=%FF", {{"bad", "\xEF\xBF\xBD"}}},
      {"=v&k=%zz", {{"", "v"}, {"k", "%zz"}}},
  };
  for (const auto& [in, out] : table) EXPECT_EQ(parse_form_urlencoded(in), out) << in;
}

// The tables node's URL and URLSearchParams wrote (testdata/make_tables.js).
base::json::Value read_table(const char* name) {
  std::ifstream in(std::string(VELMOR_SOURCE_DIR) + "/base/net/testdata/" + name, std::ios::binary);
  // The parentheses around the first argument keep the compiler from reading this line as the
  // declaration of a function.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto table = base::json::parse(text);
  EXPECT_TRUE(table) << name;
  // A helper that returns a value can't use ASSERT, so a table that doesn't parse is recorded as a
  // failure and replaced by an empty array, which the callers' check for an empty table then stops
  // on.
  return table ? std::move(*table) : base::json::Value(base::json::Array{});
}

TEST(Url, OriginAsNodeSerialisesIt) {
  const auto table = read_table("url_origins.json");
  // Without this an empty table would let the loop run no times and the test pass having compared
  // nothing.
  ASSERT_FALSE(table.as_array().empty());
  // Each row is an array of the input URL and the origin expected for it.
  for (const auto& row : table.as_array()) {
    const auto& input = row.as_array().at(0).as_string();
    const auto url = Url::parse(input);
    ASSERT_TRUE(url) << input;
    EXPECT_EQ(url->origin(), row.as_array().at(1).as_string()) << input;
  }
}

TEST(Url, FormUrlencodedSerialisationAsNodeWritesIt) {
  const auto table = read_table("form_urlencoded.json");
  ASSERT_FALSE(table.as_array().empty());
  // Each row holds an array of name and value pairs, then the text they must serialise to.
  for (const auto& row : table.as_array()) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& pair : row.as_array().at(0).as_array())
      pairs.emplace_back(pair.as_array().at(0).as_string(), pair.as_array().at(1).as_string());
    const auto& expected = row.as_array().at(1).as_string();
    EXPECT_EQ(serialize_form_urlencoded(pairs), expected);
    // And the parser reads back what it wrote.
    EXPECT_EQ(parse_form_urlencoded(expected), pairs) << expected;
  }
  // Bytes that are no UTF-8 are escaped one by one.
  const std::vector<std::pair<std::string, std::string>> raw = {{"k", "\xFF\x80"}};
  // Checked in this direction only: reading the text back would replace the bytes by U+FFFD, so
  // the pair would not come back as it was.
  EXPECT_EQ(serialize_form_urlencoded(raw), "k=%FF%80");
}

}  // namespace
}  // namespace base::net
