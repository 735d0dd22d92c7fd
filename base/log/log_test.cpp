/*
 * Exercises filter parsing, the colour setting and the written lines of base/log. The filter and
 * colour tests look at returned values; the sink tests install a sink with init, log, flush, then
 * read the text back from a file, a redirected descriptor or a pseudo-terminal. The sink belongs
 * to the whole process, so each test that calls init also holds a ResetLog. Lines are compared
 * whole once lines_without_time has checked and cut off their time stamps.
 */
#include "base/log/log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pty.h>

#include "base/fs/files.hpp"
#include "base/text/time.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace base::log {
namespace {

// Two targets under different roots, so that a directive for one leaves the other at the default
// level.
constexpr std::string_view kIpc = "velmor_edge_node::ipc_server";
constexpr std::string_view kDesktop = "velmor_desktop_lib";

// Puts the process-wide sink back to its state before init, so that other tests see no change.
struct ResetLog {
  // The filter is given outright, because Options would otherwise take it from VELMOR_LOG and the
  // state left behind would depend on the environment.
  ~ResetLog() { (void)init({.filter = Filter{}, .output = Output::standard_error, .color = false}); }
};

using test_support::ScopedEnv;

// Sends a standard stream (1 or 2) to a file while it lives.
class CaptureFd {
 public:
  CaptureFd(int fd, const std::filesystem::path& file) : fd_(fd) {
    // Text still buffered by stdio belongs to the old destination; without this flush it would
    // come out in the capture file.
    std::fflush(nullptr);
    // dup2 below closes what `fd` refers to, so a duplicate has to be taken first. O_TRUNC then
    // makes each capture start empty, and `f` can be closed at once because `fd` keeps the file
    // open.
    saved_ = ::dup(fd);
    const int f = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(f, fd);
    ::close(f);
  }
  ~CaptureFd() {
    // Flushed while the stream still points at the file, so that text buffered during the capture
    // ends up there.
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
  }

 private:
  int fd_;
  // A duplicate of the original stream, owned here until the destructor puts it back.
  int saved_;
};

// The lines of a log text without their time stamps; each stamp must be RFC 3339 UTC with microseconds.
std::vector<std::string> lines_without_time(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Only text that ends in a line feed counts as a line; an unterminated rest is dropped.
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = text.substr(start, nl - start);
    const std::size_t blank = line.find(' ');
    // The stamp is 10 characters of date, "T", 8 of time, ".", 6 digits and "Z": 27, so the first
    // blank is at index 27. EXPECT is used because ASSERT cannot leave a function that returns a
    // value.
    EXPECT_EQ(blank, 27u) << line;
    EXPECT_TRUE(text::parse_rfc3339(line.substr(0, blank)).has_value()) << line;
    // Only the one separating blank is cut. Levels are padded to five characters, so INFO and WARN
    // lines keep a leading blank in the expected texts.
    lines.push_back(line.substr(blank + 1));
  }
  return lines;
}

TEST(LogFilter, Directives) {
  struct Case {
    std::string_view text;
    std::optional<Level> default_level;  // nothing: the text does not parse
    std::vector<std::pair<std::string, Level>> targets;
  };
  // Without a bare level the default is off, and a bare target gets trace: "loud" is no level, so
  // it is read as a target, whereas "velmor_edge_node=loud" is malformed. An empty entry is
  // accepted only at the end: "info," parses, ",info" and "info,,debug" do not.
  const Case cases[] = {
      {"info", Level::info, {}},
      {"DEBUG", Level::debug, {}},
      {"off", Level::off, {}},
      {"velmor_edge_node::ipc_server=debug", Level::off, {{"velmor_edge_node::ipc_server", Level::debug}}},
      {"warn,velmor_edge_node=trace,velmor_desktop_lib=Error",
       Level::warn,
       {{"velmor_edge_node", Level::trace}, {"velmor_desktop_lib", Level::error}}},
      {"velmor_edge_node", Level::off, {{"velmor_edge_node", Level::trace}}},
      {"info,", Level::info, {}},
      {"info, velmor_edge_node=debug", Level::info, {{"velmor_edge_node", Level::debug}}},
      {"", std::nullopt, {}},
      {",info", std::nullopt, {}},
      {"info,,debug", std::nullopt, {}},
      {"loud", Level::off, {{"loud", Level::trace}}},
      {"velmor_edge_node=loud", std::nullopt, {}},
      {"=debug", std::nullopt, {}},
      {"velmor_edge_node[span]=debug", std::nullopt, {}},
      {"a b", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    const auto f = Filter::parse(c.text);
    // Both sides agree from here on, so a parsed filter implies that `default_level` holds a value
    // and can be dereferenced below.
    ASSERT_EQ(f.has_value(), c.default_level.has_value()) << c.text;
    if (!f) continue;
    EXPECT_EQ(f->default_level, *c.default_level) << c.text;
    EXPECT_EQ(f->targets, c.targets) << c.text;
  }
}

TEST(LogFilter, LongestMatchingTargetDecides) {
  const Filter f = *Filter::parse("warn,velmor_edge_node=debug,velmor_edge_node::ipc_server=error");
  // Both named directives match this target; the longer one wins although it lets less through.
  EXPECT_EQ(f.level_for("velmor_edge_node::ipc_server"), Level::error);
  EXPECT_EQ(f.level_for("velmor_edge_node::run"), Level::debug);
  EXPECT_EQ(f.level_for("velmor_desktop_lib"), Level::warn);
  EXPECT_TRUE(f.enabled("velmor_edge_node::run", Level::debug));
  EXPECT_FALSE(f.enabled("velmor_edge_node::run", Level::trace));
  EXPECT_FALSE(f.enabled("velmor_edge_node::ipc_server", Level::warn));
  // Level::off comes after error in the enum, so not even an error reaches it.
  EXPECT_FALSE(Filter::parse("off")->enabled("x", Level::error));
}

TEST(LogFilter, FromEnvironmentFallsBackToInfo) {
  const struct {
    const char* value;
    Level expected;
  } cases[] = {{nullptr, Level::info}, {"", Level::info}, {"x=loud", Level::info}, {"debug", Level::debug}};
  for (const auto& c : cases) {
    ScopedEnv env("VELMOR_LOG", c.value);
    // None of these values yields a per-target level, so the target's name does not matter and the
    // default level shows.
    EXPECT_EQ(Filter::from_env().level_for("any"), c.expected) << (c.value ? c.value : "(unset)");
  }
}

// A value that names nothing the program logs under would silence it: it is set aside, to be warned about.
TEST(LogFilter, AValueThatNamesNoKnownLevelOrTargetGivesInfo) {
  // "velmor_edge_nodes" begins with two of these roots, yet it is neither a beginning of a root
  // nor a root followed by "::", so it counts as unknown.
  constexpr std::string_view roots[] = {"velmor_edge_node", "velmor_edge", "velmor_desktop_lib"};
  const struct {
    const char* value;
    std::string_view target;  // looked at
    Level expected;
    bool unknown;
  } cases[] = {
      {"bogus", kIpc, Level::info, true},
      {"bogus=debug,other", kIpc, Level::info, true},
      {"velmor_edge_nodes=debug", kIpc, Level::info, true},
      {"WARN", kIpc, Level::warn, false},
      {"off", kIpc, Level::off, false},
      {"bogus,error", kIpc, Level::error, false},
      {"velmor_edge_node", kIpc, Level::trace, false},
      {"velmor_edge_node::ipc_server=debug", kIpc, Level::debug, false},
      {"velmor_edge_node::later=debug", kDesktop, Level::off, false},  // a module of a root: taken as named
      {"velmor=warn", kDesktop, Level::warn, false},                    // the beginning of every root
      {"velmor_desktop_lib=error,bogus", kDesktop, Level::error, false},
      {"x=loud", kIpc, Level::info, false},  // malformed: info, as before, without a word
      {nullptr, kIpc, Level::info, false},
  };
  for (const auto& c : cases) {
    ScopedEnv env("VELMOR_LOG", c.value);
    // Filled beforehand to show that from_env clears it when the value is accepted or the variable
    // is unset.
    std::optional<std::string> unknown = "stale";
    const Filter filter = Filter::from_env(roots, unknown);
    EXPECT_EQ(filter.level_for(c.target), c.expected) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(unknown.has_value(), c.unknown) << (c.value ? c.value : "(unset)");
    if (c.unknown) {
      // The whole value is handed back, such as "bogus=debug,other", not just the entry that
      // matched nothing.
      EXPECT_EQ(*unknown, c.value);
    }
  }
}

TEST(LogFilter, TheWarningAboutAnUnknownValueNamesIt) {
  test_support::TempDir dir;
  ResetLog reset;
  const auto file = dir.path() / "warned.log";
  ASSERT_TRUE(init({.filter = Filter{}, .output = Output::file, .file = file}).has_value());
  // Goes through the installed sink like any other event, so init has to come first.
  warn_unknown_filter("velmor_edge_node", "bogus");
  flush();
  auto text = fs::read_file(file);
  ASSERT_TRUE(text);
  EXPECT_EQ(lines_without_time(*text),
            std::vector<std::string>{" WARN velmor_edge_node: VELMOR_LOG names no known level or target: bogus; "
                                     "using info"});
}

TEST(LogColor, NoColorMustBeNonEmpty) {
  const struct {
    const char* value;
    bool color;
  } cases[] = {{nullptr, true}, {"", true}, {"1", false}};
  for (const auto& c : cases) {
    ScopedEnv env("NO_COLOR", c.value);
    EXPECT_EQ(Options::color_from_env(), c.color);
  }
}

TEST(LogFile, AppendsFilteredLinesToAPrivateFile) {
  ResetLog reset;
  test_support::TempDir dir;
  const auto file = dir / "desktop.log";
  // An existing line shows that init appends and does not truncate.
  ASSERT_TRUE(fs::AppendFile::open(file)->write_all("earlier line\n").has_value());

  // A target in use before init follows the new filter too.
  info(kIpc, "before init");
  // kIpc matches the velmor_edge_node directive and logs from debug up; kDesktop matches none and
  // logs from warn up. The "before init" line is not expected in the file, since it was logged
  // before this sink existed.
  ASSERT_TRUE(init({.filter = *Filter::parse("warn,velmor_edge_node=debug"), .output = Output::file, .file = file})
                  .has_value());
  debug(kIpc, "pipe ready", {{"path", "/run/user/1000/velmor/edge"}});
  trace(kIpc, "dropped: below debug");
  info(kDesktop, "dropped: below warn");
  warn(kDesktop, "desktop logging initialization was incomplete", {{"error", "sink already installed"}});
  // An empty value and one with blanks, quotes or a line feed are quoted and escaped; "x" stays
  // bare.
  error(kDesktop, "quoted", {{"empty", ""}, {"text", "a \"b\"\nc"}, {"plain", "x"}});
  EXPECT_TRUE(enabled(kIpc, Level::debug));
  EXPECT_FALSE(enabled(kDesktop, Level::info));
  flush();

  const std::string text = fs::read_file(file).value();
  ASSERT_TRUE(text.starts_with("earlier line\n"));
  // "earlier line" and its line feed take 13 characters; they carry no time stamp and would fail
  // the helper's checks.
  const auto lines = lines_without_time(text.substr(13));
  const std::vector<std::string> expected = {
      "DEBUG velmor_edge_node::ipc_server: pipe ready path=/run/user/1000/velmor/edge",
      " WARN velmor_desktop_lib: desktop logging initialization was incomplete error=\"sink already installed\"",
      "ERROR velmor_desktop_lib: quoted empty=\"\" text=\"a \\\"b\\\"\\nc\" plain=x",
  };
  EXPECT_EQ(lines, expected);
  // The keyword `struct` is needed because the function stat hides the type of the same name.
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LogConsole, StandardErrorOnlyKeepsStandardOutputClean) {
  ResetLog reset;
  test_support::TempDir dir;
  {
    CaptureFd out(1, dir / "out");
    CaptureFd err(2, dir / "err");
    ASSERT_TRUE(init({.filter = Filter{}, .output = Output::standard_error, .color = false}).has_value());
    info("velmor_edge_node::mcp_bridge", "bridge connected");
    flush();
  }
  // Read after the block, once both streams are flushed and restored. CaptureFd created the file,
  // so a stream nobody wrote to reads as empty.
  EXPECT_EQ(fs::read_file(dir / "out").value(), "");
  EXPECT_EQ(lines_without_time(fs::read_file(dir / "err").value()),
            std::vector<std::string>{" INFO velmor_edge_node::mcp_bridge: bridge connected"});
}

// Colour only on a terminal: a pipe or a file read by a program gets plain lines, whatever NO_COLOR says.
TEST(LogConsole, ColouredLevelOnlyOnATerminal) {
  ResetLog reset;
  test_support::TempDir dir;
  // Colour is requested in both rounds, so the kind of stream alone decides.
  for (bool terminal : {true, false}) {
    std::string text;
    if (terminal) {
      int leader = -1, follower = -1;
      ASSERT_EQ(::openpty(&leader, &follower, nullptr, nullptr, nullptr), 0);
      std::fflush(nullptr);
      const int saved = ::dup(1);
      ::dup2(follower, 1);
      // Installed after descriptor 1 has been switched, so that the sink meets the terminal and
      // not the test's own output.
      ASSERT_TRUE(init({.filter = Filter{}, .output = Output::standard_output, .color = true}).has_value());
      warn("velmor_edge_node", "coloured");
      flush();
      ::dup2(saved, 1);
      ::close(saved);
      ::close(follower);
      char buffer[512];
      // The short line waits in the pseudo-terminal and fits the buffer. The terminal may change
      // its line ending, which the substring checks below ignore.
      const auto n = ::read(leader, buffer, sizeof buffer);
      ::close(leader);
      ASSERT_GT(n, 0);
      text.assign(buffer, static_cast<std::size_t>(n));
    } else {
      {
        CaptureFd out(1, dir / "out");
        ASSERT_TRUE(init({.filter = Filter{}, .output = Output::standard_output, .color = true}).has_value());
        warn("velmor_edge_node", "coloured");
        flush();
      }
      text = fs::read_file(dir / "out").value();
    }
    EXPECT_EQ(text.find("\x1b[") != std::string::npos, terminal) << text;
    // The level and the rest are looked for separately, because colour sequences may stand between
    // them.
    EXPECT_NE(text.find(" WARN"), std::string::npos) << text;
    EXPECT_TRUE(text.find(" velmor_edge_node: coloured") != std::string::npos) << text;
  }
}

// A value from outside (a file name, a model's reply, a peer's error) never starts a line of its own.
TEST(LogFile, AnEventIsAlwaysOneLine) {
  ResetLog reset;
  test_support::TempDir dir;
  const auto file = dir / "node.log";
  ASSERT_TRUE(init({.filter = Filter{}, .output = Output::file, .file = file}).has_value());
  info(kIpc, "[activity] 2 file(s) changed\n2026-01-01T00:00:00.000000Z ERROR forged: line\r\x1b[31m\x7f",
       {{"name", "a\nb\x01"}});
  flush();
  EXPECT_EQ(lines_without_time(fs::read_file(file).value()),
            std::vector<std::string>{
                " INFO velmor_edge_node::ipc_server: [activity] 2 file(s) changed\\n2026-01-01T00:00:00.000000Z ERROR "
                "forged: line\\r\\u001b[31m\\u007f name=\"a\\nb\\u0001\""});
}

TEST(LogFile, UnopenableFileFallsBackToStandardOutput) {
  ResetLog reset;
  test_support::TempDir dir;
  // Declared outside the block so that it is checked after standard output is back; a failure
  // report then does not land in the capture file.
  std::expected<void, std::string> r;
  {
    CaptureFd out(1, dir / "out");
    // The directory "missing" does not exist, so the file cannot be opened. init reports that, yet
    // still installs a working sink, as the next line shows.
    r = init({.filter = Filter{}, .output = Output::file, .file = dir / "missing" / "desktop.log", .color = false});
    info(kDesktop, "still logged");
    flush();
  }
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("missing/desktop.log"), std::string::npos) << r.error();
  EXPECT_EQ(lines_without_time(fs::read_file(dir / "out").value()),
            std::vector<std::string>{" INFO velmor_desktop_lib: still logged"});
}

}  // namespace
}  // namespace base::log
