#include "edge-core/redact/redact.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/writer.hpp"
#include "base/text/utf8.hpp"
#include "base/text/whitespace.hpp"

namespace edge::personal_runtimes {
namespace {

struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

std::string repeat(std::string_view unit, std::size_t times) {
  std::string s;
  s.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) s.append(unit);
  return s;
}

const std::string kMarker(redact::kTruncationMarker);

TEST(Redact, Table) {
  const std::string words2000 = repeat("abc ", 500);                  // 2000 bytes, nothing to replace
  const std::string straddle = std::string(1999, 'a') + "\xC3\xA9z";  // "é" occupies bytes 1999 and 2000
  const std::vector<Case> cases = {
      // White space and empty input.
      {"empty", "", ""},
      {"only white space", " \n\t \r\n  ", " \n\t \r\n  "},
      {"white space kept exactly", "a\tb\n\nc\xE3\x80\x80" "d\xC2\xA0" "e \xE2\x80\xA8 f",
       "a\tb\n\nc\xE3\x80\x80" "d\xC2\xA0" "e \xE2\x80\xA8 f"},
      {"non-breaking space ends a word", "password=x\xC2\xA0y", "password=[redacted]\xC2\xA0y"},
      {"ideographic space ends a word", "token=abc\xE3\x80\x80rest", "token=[redacted]\xE3\x80\x80rest"},

      // Inline assignments.
      {"assignment", "password=hunter2", "password=[redacted]"},
      {"command-line option", "mysql -u root --password=hunter2 -h db", "mysql -u root --password=[redacted] -h db"},
      {"colon separator", "X-API-Key:abc123", "X-API-Key:[redacted]"},
      {"query without scheme", "example.com/cb?code=abc123&state=xyz", "example.com/cb?code=[redacted]"},
      {"non-sensitive key first", "user=bob&access_token=abc", "user=bob&access_token=[redacted]"},
      {"key at end of word", "password=", "password="},
      {"non-sensitive keys", "monkey=banana keyboard=qwerty tokens=5", "monkey=banana keyboard=qwerty tokens=5"},

      // Quoted keys.
      {"compact json", R"({"password":"hunter2","user":"bob"})", R"({"password":"[redacted]","user":"bob"})"},
      {"compact json second key", R"({"a":1,"client_secret":"s3cr3t"})", R"({"a":1,"client_secret":"[redacted]"})"},
      {"single quotes", "'secret':'s3cr3t'", "'secret':'[redacted]'"},
      {"numeric value kept", R"({"password":123})", R"({"password":123})"},
      {"separator after plain key", R"({"user":"bob"})", R"({"user":"bob"})"},

      // Tokens.
      {"header credential not a token", "Authorization: Bearer abc123", "Authorization: Bearer abc123"},
      {"header credential token", "Authorization: Bearer sk-abcdefghijkl", "Authorization: Bearer [redacted]"},
      {"provider prefixes",
       "xai-12345678 gsk_12345678 ghp_12345678 gho_12345678 sk_live_1234 kimi-abcdefg",
       "[redacted] [redacted] [redacted] [redacted] [redacted] [redacted]"},
      {"prefix needs 8 bytes", "sk-abc gsk_123", "sk-abc gsk_123"},
      {"prefix is case-sensitive", "SK-abcdefghijkl", "SK-abcdefghijkl"},
      {"json web token", "jwt=x eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.abc", "jwt=x [redacted]"},
      {"wrapped in parentheses", "failed (sk-abcdefghijklmnop).", "failed [redacted]"},
      {"mixed-case identifier", "id Ab3dEfGhIjKlMnOpQrStUvWxYz012345", "id [redacted]"},
      {"lower-case identifier kept", "id ab3defghijklmnopqrstuvwxyz012345", "id ab3defghijklmnopqrstuvwxyz012345"},
      {"31 bytes kept", "Ab3dEfGhIjKlMnOpQrStUvWxYz01234", "Ab3dEfGhIjKlMnOpQrStUvWxYz01234"},
      {"three long parts", "aaaaaaaa.bbbbbbbb.cccccccc", "[redacted]"},
      {"version string kept", "v1.2.3 www.example.com", "v1.2.3 www.example.com"},
      {"four long parts kept", "aaaaaaaa.bbbbbbbb.cccccccc.dddddddd", "aaaaaaaa.bbbbbbbb.cccccccc.dddddddd"},
      {"quote splits a token off", R"(key="sk-abcdefghijkl")", R"(key="[redacted]")"},
      {"token after a plain key", "OPENAI=sk-abcdefghijkl", "OPENAI=[redacted]"},
      {"token after a colon", "jwt:eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.abc", "jwt:[redacted]"},
      {"a token segment is replaced whole, not only its value", "ghp_abcdefgh:ghp_ijklmnop", "[redacted]"},
      {"plain value after a plain key kept", "mode=production-ready at=12:30:45", "mode=production-ready at=12:30:45"},

      // Web addresses.
      {"query replaced", "open https://example.com/cb?code=abc#frag now", "open https://example.com/cb?[redacted] now"},
      {"upper-case scheme", "HTTPS://Example.com/cb?x=1", "HTTPS://Example.com/cb?[redacted]"},
      {"bare question mark kept", "https://example.com/cb?", "https://example.com/cb?"},
      {"no query kept", "http://example.com/a/b.html", "http://example.com/a/b.html"},
      {"other character before address", "(https://example.com/cb?code=abc&x=1)", "(https://example.com/cb?code=[redacted]"},
      {"quoted address", R"("https://example.com/cb?code=abc&x=1")", R"("https://example.com/cb?[redacted]")"},
      {"quoted git remote", R"({"remote":"https://ghp_abcdefghijklmnop@github.com/o/r.git","ok":true})",
       R"({"remote":"https://[redacted]@github.com/o/r.git","ok":true})"},
      {"quoted address with password", R"('https://deploy:hunter2@example.com/')", R"('https://[redacted]@example.com/')"},
      {"user information", "https://user:hunter2@example.com/repo.git", "https://[redacted]@example.com/repo.git"},
      {"git remote with token", "remote https://x-access-token:ghp_abcdefghijklmnop@github.com/o/r.git",
       "remote https://[redacted]@github.com/o/r.git"},
      {"user information and query", "https://u:p@host/p?q=1", "https://[redacted]@host/p?[redacted]"},
      {"empty user information", "https://@example.com/", "https://@example.com/"},
      {"at sign in path", "https://example.com/@user/profile", "https://example.com/@user/profile"},
      {"token path segment", "https://api.example.com/v1/keys/sk-abcdefghijklmnop/usage",
       "https://api.example.com/v1/keys/[redacted]/usage"},
      {"token fragment", "https://app.example.com/cb#eyJhbGciOiJIUzI1NiJ9", "https://app.example.com/cb#[redacted]"},
      {"token segment before query", "https://h/t/Ab3dEfGhIjKlMnOpQrStUvWxYz012345?x=1", "https://h/t/[redacted]?[redacted]"},
      {"port and empty segments", "http://localhost:8080//a/", "http://localhost:8080//a/"},

      // Quoted values after a sensitive key and its separator: the whole value, up to its closing quote.
      {"quoted assignment", R"(DB_PASSWORD="two words" next)", R"(DB_PASSWORD="[redacted]" next)"},
      {"single-quoted option", "run --password='it is secret' -v", "run --password='[redacted]' -v"},
      {"json value with blanks", R"({"password":"correct horse battery"})", R"({"password":"[redacted]"})"},
      {"json value with inner quotes", R"({"password":"say \"hi\" now","user":"bob"})",
       R"({"password":"[redacted]","user":"bob"})"},
      {"escaped json inside a string", R"({"log":"{\"password\":\"s3 cr3t\",\"user\":\"bob\"}"})",
       R"({"log":"{\"password\":\"[redacted]\",\"user\":\"bob\"}"})"},
      {"empty quoted value kept", R"(password="" ok)", R"(password="" ok)"},
      {"unclosed quoted value", R"(secret="abc def ghi)", R"(secret="[redacted])"},
      {"quoted value of a plain key kept", R"(NAME="two words")", R"(NAME="two words")"},

      // Names written in camelCase or PascalCase.
      {"camel case keys", "accessToken=abc clientSecret:xyz ApiKey=k1 APIKey=k2",
       "accessToken=[redacted] clientSecret:[redacted] ApiKey=[redacted] APIKey=[redacted]"},
      {"camel case json key", R"({"refreshToken":"abc","userName":"bob"})",
       R"({"refreshToken":"[redacted]","userName":"bob"})"},

      // User information in addresses of any scheme.
      {"database address", "postgres://admin:s3cret@db:5432/app", "postgres://[redacted]@db:5432/app"},
      {"password only", "redis://:s3cret@cache:6379", "redis://[redacted]@cache:6379"},
      {"address as a value", "DATABASE_URL=postgres://admin:pw@db/app", "DATABASE_URL=postgres://[redacted]@db/app"},
      {"web address as a value", "url=https://u:p@host/x", "url=https://[redacted]@host/x"},
      {"address without user kept", "postgres://db:5432/app mailto:a@b", "postgres://db:5432/app mailto:a@b"},
      {"token once its user information is gone", "'\nsk-://\xf4@", "'\n[redacted]"},

      // Fragments and chat-bot tokens.
      {"fragment parameters", "https://app.example.com/cb#access_token=abc&token_type=bearer",
       "https://app.example.com/cb#[redacted]"},
      {"fragment without parameters kept", "https://example.com/docs#section-2", "https://example.com/docs#section-2"},
      {"bot token in a path", "https://api.example.org/bot123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw/getUpdates",
       "https://api.example.org/bot123456789:[redacted]/getUpdates"},
      {"bare bot token", "token 123456789:aahdqtcvchxvgwjxfseofsasxkxpaldsaw",
       "token 123456789:[redacted]"},

      // A value written apart from its key, as YAML, pretty JSON, INI files and command lines write it.
      {"yaml value", "password: hunter2", "password: [redacted]"},
      {"pretty json value", R"("password": "hunter2")", R"("password": "[redacted]")"},
      {"pretty json object", "{\n  \"api_key\": \"two words\",\n  \"user\": \"bob\"\n}",
       "{\n  \"api_key\": \"[redacted]\",\n  \"user\": \"bob\"\n}"},
      {"pretty json number kept", R"("password": 123, "code": true)", R"("password": 123, "code": true)"},
      {"yaml single-quoted value", "client_secret: 'abc def' # set", "client_secret: '[redacted]' # set"},
      {"ini value", "key = hunter2", "key = [redacted]"},
      {"blank before a quoted key's separator", R"("api_key" : "v")", R"("api_key" : "[redacted]")"},
      {"option value", "login --password hunter2 --user bob", "login --password [redacted] --user bob"},
      {"single-dash option value", "tool -token abc123", "tool -token [redacted]"},
      {"option before another option kept", "run --token --verbose", "run --token --verbose"},
      {"header value", "X-Api-Key: abc123 next", "X-Api-Key: [redacted] next"},
      {"value on the next line not taken", "password:\nnext", "password:\nnext"},
      {"plain words after a key kept", "the key is here, monkey: banana", "the key is here, monkey: banana"},

      // Authorization headers: a Basic credential always, another scheme's when it is a token or hexadecimal.
      {"basic credential", "Authorization: Basic dXNlcjpwYXNz", "Authorization: Basic [redacted]"},
      {"basic credential of a proxy", "Proxy-Authorization: basic dXNlcjpwYXNz rest",
       "Proxy-Authorization: basic [redacted] rest"},
      {"hexadecimal bearer credential", "Authorization: Bearer 9f86d081884c7d659a2feaa0c55ad015",
       "Authorization: Bearer [redacted]"},
      {"hexadecimal after a key word", "api key 9f86d081884c7d659a2feaa0c55ad015", "api key [redacted]"},
      {"hexadecimal after another word kept", "commit 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b",
       "commit 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b"},

      // Cookies: the values of session cookies, not the other pairs or the attributes.
      {"cookie header", "Cookie: theme=dark; sessionid=abc123; PHPSESSID=xyz",
       "Cookie: theme=dark; sessionid=[redacted]; PHPSESSID=[redacted]"},
      {"set-cookie header", "Set-Cookie: connect.sid=s%3Aabc; Path=/; HttpOnly",
       "Set-Cookie: connect.sid=[redacted]; Path=/; HttpOnly"},

      // PEM blocks: every line between the BEGIN line and its END line.
      {"pem body", "key:\n-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA7+/x\nabc/def+==\n-----END RSA PRIVATE KEY-----\ndone",
       "key:\n-----BEGIN RSA PRIVATE KEY-----\n[redacted]\n[redacted]\n-----END RSA PRIVATE KEY-----\ndone"},
      {"pem headers", "-----BEGIN EC PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n\nMHcC\n-----END EC PRIVATE KEY-----",
       "-----BEGIN EC PRIVATE KEY-----\n[redacted] [redacted]\n\n[redacted]\n-----END EC PRIVATE KEY-----"},
      {"pem without its end", "-----BEGIN PRIVATE KEY-----\nMIIB\nmore", "-----BEGIN PRIVATE KEY-----\n[redacted]\n[redacted]"},

      // Prefixes that make a token whatever its length and characters.
      {"any-length prefixes",
       "glpat-x ya29.a0Af-x/y 1//0gABC SG.a.b hvs.CAES shpat_1 dapi1 NRAK-X xoxb-1 xoxp-2-3 sl.B dp.st.dev.x",
       "[redacted] [redacted] [redacted] [redacted] [redacted] [redacted] [redacted] [redacted] [redacted] "
       "[redacted] [redacted] [redacted]"},
      {"any-length prefix as a value", "SLACK=xoxb-1 (ya29.x)", "SLACK=[redacted] [redacted]"},
      {"a prefix alone kept", "SG. dapi xox-1", "SG. dapi xox-1"},

      // An authorization header written without a blank after its colon.
      {"scheme glued to the header", "Authorization:Bearer abc123 rest", "Authorization:[redacted] [redacted] rest"},
      {"credential on the next line is not taken", "authorization:Basic\nnext line", "authorization:[redacted]\nnext line"},

      // The cap.
      {"2000 bytes kept", words2000, words2000},
      {"2001 bytes cut", words2000 + "d", words2000 + kMarker},
      {"cut before a straddling character", straddle, std::string(1999, 'a') + kMarker},
      {"redaction before the cap", "sk-" + std::string(2500, 'x') + " tail", "[redacted] tail"},
      {"long text", repeat("lorem ipsum ", 10000), repeat("lorem ipsum ", 10000).substr(0, 2000) + kMarker},
      {"long token word", repeat("Ab1", 33334), "[redacted]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = redact::redact(c.input);
    EXPECT_EQ(out, c.expected);
    EXPECT_LE(out.size(), redact::kOutputLimit + redact::kTruncationMarker.size());
    if (out.size() <= redact::kOutputLimit) {
      EXPECT_EQ(redact::redact(out), out) << "a second pass changes nothing";
    }
  }
}

// Credentials of well-known services in the shapes they are issued in, and what looks like them but is not one.
TEST(Redact, ServiceCredentialShapes) {
  const std::string atlassian =
      "ATATT3xFfGF0PtYgjmUhBel31iEl2hpChYgCfrL1spNxnyVmihA_2O76UMFxFkM_R5Kjp1vRt-1fjORS_6ilI8ihN5KXSc7Tvo_hBKqFYY_"
      "kv5ZJr3J1TWDtkwtDDb-xHKas1VOqg6YYZYn9ZhyiA4uoRgnatmUdjAWtGSU8po-799NksnRH9u=06B40928";
  const std::string discord = "MTA4NzY1NDMyMTA5ODc2NTQzMg.UvTCQC.yEZDz_TddJ8HyS5SUkCnD8zRA9a9SkpXz9w3Ql";
  const std::string pem_line1 = "gfE/soXg4PHtQuyP5PEz13Ijah9kcVASqz1tEjarTcgf5cYn8LekqV0kQOIj93c4";
  const std::string pem_line2 = "v/MYZeJ8Kf2q1TkptG7+g2dWazJbURe4XQRWjXVwtARiVISfS4P1EBz868k6+OAa";
  const std::string sha256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  const std::vector<Case> cases = {
      {"atlassian api token", "jira answered 401 for " + atlassian + " today", "jira answered 401 for [redacted] today"},
      {"atlassian api token after a user", "curl -u me@example.com:" + atlassian, "curl -u me@example.com:[redacted]"},
      {"discord bot token", "login failed for " + discord, "login failed for [redacted]"},
      {"discord bot token after its scheme", "Authorization: Bot " + discord, "Authorization: Bot [redacted]"},
      {"azure client secret", "created credential Z8U8Q~Y7Zkuvqdt7s8Stqcbnr3yBdGBL.EPH1qhT for the app",
       "created credential [redacted] for the app"},
      {"mailgun key", "mailgun refused key-3706i8j76b2lajlj4h9du7794g9dpmrc", "mailgun refused [redacted]"},
      {"mailgun key of the newer form", "sending with e3dfc967a64cb14028d512c9791e558e-08baa719-6b50ac2f failed",
       "sending with [redacted] failed"},
      {"password glued to -p", "mysql -h db -u admin -pS3cr3tPass shop", "mysql -h db -u admin -p[redacted] shop"},
      {"password after -p", "sshpass -p hunter2 ssh deploy@host", "sshpass -p [redacted] ssh deploy@host"},
      {"slack webhook", "posting to https://hooks.slack.com/services/T01ABCDEF/B02GHIJKL/XgGCJbW56eCuNGMGmSrCGIZE",
       "posting to https://hooks.slack.com/services/[redacted]/[redacted]/[redacted]"},
      {"pem body on its begin line",
       "-----BEGIN RSA PRIVATE KEY----- " + pem_line1 + " " + pem_line2 + " -----END RSA PRIVATE KEY-----",
       "-----BEGIN RSA PRIVATE KEY----- [redacted] [redacted] -----END RSA PRIVATE KEY-----"},
      {"pem body glued to its begin line", "-----BEGIN PRIVATE KEY-----" + pem_line1 + "\nrest",
       "-----BEGIN PRIVATE KEY-----[redacted]\n[redacted]"},
      {"pem body lines alone", "key follows\n" + pem_line1 + "\n" + pem_line2 + "\n",
       "key follows\n[redacted]\n[redacted]\n"},

      // Kept: prose, paths, hashes, identifiers and the other uses of -p.
      {"prose", "The quick brown fox jumps over the lazy dog; a key-value store keeps it.",
       "The quick brown fox jumps over the lazy dog; a key-value store keeps it."},
      {"paths", "/usr/lib/x86_64-linux-gnu/libssl.so.3 src/main/java/com/Example/Controller.java",
       "/usr/lib/x86_64-linux-gnu/libssl.so.3 src/main/java/com/Example/Controller.java"},
      {"a path of 64 letters alone",
       "src/main/java/com/Example/Projects/Server/Handlers/RequestLogger\n",
       "src/main/java/com/Example/Projects/Server/Handlers/RequestLogger\n"},
      {"hexadecimal hashes alone", sha256 + "\n" + sha256.substr(0, 40) + "\n", sha256 + "\n" + sha256.substr(0, 40) + "\n"},
      {"hash and file", sha256 + "  build/velmor-desktop", sha256 + "  build/velmor-desktop"},
      {"uuids", "run 3f2504e0-4f89-41d3-9a0c-0305e82c3301 of agent 9B2C6C4E-1D7A-4F0E-9A55-6F1F4B7B8C11",
       "run 3f2504e0-4f89-41d3-9a0c-0305e82c3301 of agent 9B2C6C4E-1D7A-4F0E-9A55-6F1F4B7B8C11"},
      {"other options named -p", "mkdir -p /tmp/build && ssh -p 2222 host && cp -p notes.txt backup.txt",
       "mkdir -p /tmp/build && ssh -p 2222 host && cp -p notes.txt backup.txt"},
      {"a port after -u and -p", "docker run -u 1000 -p 8080:80/tcp -p 127.0.0.1:9000:9000 nginx",
       "docker run -u 1000 -p 8080:80/tcp -p 127.0.0.1:9000:9000 nginx"},
      {"a slack page that is no hook", "https://api.slack.com/messaging/webhooks", "https://api.slack.com/messaging/webhooks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = redact::redact(c.input);
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(redact::redact(out), out) << "a second pass changes nothing";
  }
}

// Words end exactly at the characters of the Unicode White_Space set: a character that ends the word keeps
// the text after it, any other character is part of the redacted value.
TEST(Redact, WordsEndAtUnicodeWhiteSpace) {
  for (char32_t cp = 1; cp < 0x3100; ++cp) {
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp == '"' || cp == '\'') continue;  // quotes split segments
    std::string ch;
    base::text::append_utf8(ch, cp);
    const std::string out = redact::redact("token=x" + ch + "y");
    const std::string expected = base::text::is_white_space(cp) ? "token=[redacted]" + ch + "y" : "token=[redacted]";
    ASSERT_EQ(out, expected) << "U+" << std::hex << static_cast<std::uint32_t>(cp);
  }
}

TEST(Redact, MarkerIsFifteenBytes) { EXPECT_EQ(redact::kTruncationMarker.size(), 15u); }

TEST(Redact, IsSensitiveKey) {
  for (const char* key : {"Authorization", "AUTHORIZATION", "X-API-Key", "client_secret", "CLIENT_SECRET",
                          "refresh-token", "Client-Secret", "subscription.key", "api key", "--password", "pwd",
                          "user_code", "session", "my.cookie", "__key__", "accessToken", "clientSecret", "ApiKey",
                          "APIKey", "oauth2Token", "X-Refresh-Token"}) {
    EXPECT_TRUE(redact::is_sensitive_key(key)) << key;
  }
  for (const char* key : {"monkey", "keyboard", "tokens", "", "ke", "passwords", "my_keyring", "author",
                          "https", "sessionid", "Keyboard", "MonkeyBusiness", "authorName", "tokenizerPath"}) {
    EXPECT_FALSE(redact::is_sensitive_key(key)) << key;
  }
}

TEST(Redact, CanonicalizeValue) {
  using base::json::Array;
  using base::json::Object;
  using base::json::Value;
  // Keys rewritten in place through the iterators leave the object out of order: b, a, B.
  auto scrambled = [] {
    Object o{{"k1", 1}, {"k2", Value(Array{Value(Object{{"y", 1}, {"z", 2}})})}, {"k3", 3}};
    const char* names[] = {"b", "a", "B"};
    std::size_t i = 0;
    for (auto& member : o) member.first = names[i++];
    for (auto& member : o.begin()[1].second.as_array()[0].as_object()) member.first = member.first == "y" ? "d" : "c";
    return Value(std::move(o));
  };
  Value v = Value(Array{scrambled(), Value("x"), scrambled()});
  redact::canonicalize_value(v);
  const std::string one = R"({"B":3,"a":[{"c":2,"d":1}],"b":1})";
  EXPECT_EQ(base::json::to_string(v), "[" + one + ",\"x\"," + one + "]");

  Value scalar = Value(5);
  redact::canonicalize_value(scalar);
  EXPECT_EQ(scalar, Value(5));
}

}  // namespace
}  // namespace edge::personal_runtimes
