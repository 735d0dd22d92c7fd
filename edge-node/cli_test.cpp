/*
 * Pins down what the command line accepts, what it prints and which code it ends with. Most tests
 * call the parser through small helpers that add a program path and unpack the expected side of
 * the result, so they need no process of their own. Tables of cases cover commands, errors and
 * bare commands, and the help and version texts are checked piece by piece. The last test goes
 * through the real entry point, which ends its process, and so runs it in a child.
 */
#include "edge-node/cli.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace node {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Puts a full path in front, so that the usage lines checked below also show that only the file
// name is kept. The result owns its strings and may outlive `args`.
std::variant<Cli, CliExit> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "/opt/velmor/velmor-desktop");
  return parse_cli(args);
}

// For lists that must give a command. An unexpected exit is recorded with its texts and an empty
// `Cli` returned, so the other cases of a table still run.
Cli parsed(std::vector<std::string> args) {
  auto r = parse(args);
  if (auto* exit = std::get_if<CliExit>(&r)) {
    ADD_FAILURE() << "exit " << exit->code << ": " << exit->out << exit->err;
    return {};
  }
  return std::get<Cli>(r);
}

// The counterpart for lists that must end the process; a parsed command is recorded as a failure.
CliExit exited(std::vector<std::string> args) {
  auto r = parse(args);
  if (!std::holds_alternative<CliExit>(r)) {
    ADD_FAILURE() << "parsed as a command";
    return {};
  }
  return std::get<CliExit>(r);
}

TEST(CommandLine, ParsesEveryCommand) {
  namespace c = command;
  struct Case {
    std::vector<std::string> args;
    Cli cli;
  };
  // Fields that a case does not name stay empty and are compared too, so an option that leaked
  // into the wrong field would fail the case. The "/s m" folder shows that a space inside an
  // argument does not split it.
  const Case cases[] = {
      {{"run"}, {.command = c::Run{}}},
      {{"audit", "verify"}, {.command = c::Audit{}}},
      {{"services", "list"}, {.command = c::Services{}}},
      {{"secret", "set", "telegram_token"}, {.command = c::Secret{{"telegram_token"}}}},
      {{"secret", "set", "--", "-dash"}, {.command = c::Secret{{"-dash"}}}},
      {{"service", "install"}, {.command = c::Service{c::ServiceAction::install}}},
      {{"service", "uninstall"}, {.command = c::Service{c::ServiceAction::uninstall}}},
      {{"service", "start"}, {.command = c::Service{c::ServiceAction::start}}},
      {{"service", "stop"}, {.command = c::Service{c::ServiceAction::stop}}},
      {{"service", "status"}, {.command = c::Service{c::ServiceAction::status}}},
      {{"mcp-bridge"}, {.command = c::McpBridge{}}},
      // --config in every position and both forms gives the same Cli.
      {{"--config", "/srv/n", "run"}, {.config = "/srv/n", .command = c::Run{}}},
      {{"run", "--config", "/srv/n"}, {.config = "/srv/n", .command = c::Run{}}},
      {{"--config=/srv/n", "run"}, {.config = "/srv/n", .command = c::Run{}}},
      {{"secret", "--config", "/srv/n", "set", "k"}, {.config = "/srv/n", .command = c::Secret{{"k"}}}},
      {{"--telegram-base-url", "http://127.0.0.1:9", "services", "list"},
       {.telegram_base_url = "http://127.0.0.1:9", .command = c::Services{}}},
      {{"run", "--telegram-base-url=http://a"}, {.telegram_base_url = "http://a", .command = c::Run{}}},
      // service host takes its folders as they are; --config does not change them.
      {{"service", "host", "--config-dir", "/a", "--data-dir", "/b", "--config", "/c"},
       {.config = "/c", .command = c::Service{c::ServiceHost{"/a", "/b"}}}},
      {{"service", "host", "--data-dir=/b", "--config-dir=/a"}, {.command = c::Service{c::ServiceHost{"/a", "/b"}}}},
      {{"service", "manager", "--dir", "/s m", "--name", "VelmorEdgeRuntime"},
       {.command = c::Service{c::ServiceManagerProcess{"/s m", "VelmorEdgeRuntime"}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsed(c.args), c.cli) << testing::PrintToString(c.args);
  }
}

TEST(CommandLine, ErrorsEndWithCodeTwoOnStandardError) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The cases with `run --version` and `run -V` hold the rule that the version is asked for only
  // before a command. `audit --config /a` is an error because the option follows the name; with
  // the option in front, the next test expects plain help.
  const Case cases[] = {
      {{"bogus"}, "the subcommand 'bogus' wasn't recognized"},
      {{"audit", "check"}, "the subcommand 'check' wasn't recognized"},
      {{"run", "--version"}, "unknown option '--version'"},
      {{"run", "-V"}, "unknown option '-V'"},
      {{"run", "--frobnicate"}, "unknown option '--frobnicate'"},
      {{"run", "extra"}, "unexpected argument 'extra'"},
      {{"secret", "set"}, "the following required argument was not provided: key"},
      {{"secret", "set", "a", "b"}, "unexpected argument 'b'"},
      {{"service", "host", "--config-dir", "/a"}, "the following required argument was not provided: data_dir"},
      {{"service", "host", "--data-dir", "/b"}, "the following required argument was not provided: config_dir"},
      {{"run", "--config"}, "the option '--config' needs a value"},
      // An empty folder would put the node's files in the current folder.
      {{"--config=", "run"}, "the option '--config' needs a value"},
      {{"secret", "set", "k", "--config", ""}, "the option '--config' needs a value"},
      {{"service", "host", "--config-dir=", "--data-dir", "/b"}, "the option '--config-dir' needs a value"},
      {{"--config", "/a", "run", "--config", "/b"}, "the option '--config' was given more than once"},
      {{"audit", "--config", "/a"}, "a subcommand is required but one was not provided"},
      {{"--config", "/a"}, "a subcommand is required but one was not provided"},
      {{"help", "nothing"}, "the subcommand 'nothing' wasn't recognized"},
  };
  for (const auto& c : cases) {
    CliExit exit = exited(c.args);
    EXPECT_EQ(exit.code, 2) << testing::PrintToString(c.args);
    // Standard output must stay empty on an error, so that a script reading it does not take a
    // message for data.
    EXPECT_EQ(exit.out, "");
    EXPECT_THAT(exit.err, HasSubstr("error: " + c.message)) << testing::PrintToString(c.args);
    // The usage line names the program by the file it was started as, and points to --help.
    EXPECT_THAT(exit.err, HasSubstr("usage: velmor-desktop"));
    EXPECT_THAT(exit.err, HasSubstr("--help"));
  }
}

// A command that needs a subcommand and got no argument of its own shows its help page, without an
// "error:" line but still with code 2. The last case shows that an option before the name does not
// count as such an argument.
TEST(CommandLine, BareCommandsShowTheirHelpOnStandardError) {
  struct Case {
    std::vector<std::string> args;
    std::string about;
  };
  const Case cases[] = {
      {{}, "Velmor Desktop headless modes — run/services/audit/secret/service (GUI when launched with no subcommand)"},
      {{"audit"}, "Verify the hash-chained audit log"},
      {{"services"}, "Inspect configured services"},
      {{"secret"}, "Manage secrets in the node's file secret store"},
      {{"service"}, "Install and manage the always-on runtime service (a systemd user unit, or the built-in stand-in manager)"},
      {{"--config", "/a", "audit"}, "Verify the hash-chained audit log"},
  };
  for (const auto& c : cases) {
    CliExit exit = exited(c.args);
    EXPECT_EQ(exit.code, 2);
    EXPECT_EQ(exit.out, "");
    EXPECT_THAT(exit.err, HasSubstr(c.about)) << testing::PrintToString(c.args);
    EXPECT_THAT(exit.err, Not(HasSubstr("error:")));
  }
}

TEST(CommandLine, HelpAndVersionGoToStandardOutput) {
  CliExit top = exited({"--help"});
  EXPECT_EQ(top.code, 0);
  EXPECT_EQ(top.err, "");
  for (std::string listed : {"run ", "audit ", "services ", "secret ", "service ", "help ", "--config CONFIG",
                             "Root directory for config and data (default: platform dirs)", "--version"}) {
    EXPECT_THAT(top.out, HasSubstr(listed));
  }
  // "telegram" in lower case covers both the hidden option's name and any mention in a
  // description; the upper-case string covers its value name.
  for (std::string hidden : {"mcp-bridge", "telegram", "TELEGRAM_BASE_URL"}) {
    EXPECT_THAT(top.out, Not(HasSubstr(hidden)));
  }
  // All three spellings end on the root's page, so the texts must be equal to the byte.
  EXPECT_EQ(exited({"help"}).out, top.out);
  EXPECT_EQ(exited({"-h"}).out, top.out);

  CliExit service = exited({"service", "--help"});
  EXPECT_EQ(service.code, 0);
  for (std::string listed : {"install", "uninstall", "start", "stop", "status"}) {
    EXPECT_THAT(service.out, HasSubstr(listed));
  }
  EXPECT_THAT(service.out, Not(HasSubstr("\n  host")));
  EXPECT_THAT(service.out, Not(HasSubstr("manager --dir")));
  EXPECT_THAT(service.out, Not(HasSubstr("\n  manager")));
  // The version row belongs to the root page alone.
  EXPECT_THAT(service.out, Not(HasSubstr("--version")));

  CliExit run = exited({"run", "--help"});
  EXPECT_EQ(run.code, 0);
  EXPECT_THAT(run.out, HasSubstr("Start all enabled services and run until interrupted"));
  EXPECT_THAT(run.out, HasSubstr("usage: velmor-desktop run"));
  // The word before the command and the option after it lead to the same path, hence the same
  // page.
  EXPECT_EQ(exited({"help", "run"}).out, run.out);

  // `help` also works below the root: the words after it are looked up from `secret`, and the
  // usage line shows the whole way down with the positional last.
  CliExit set = exited({"secret", "help", "set"});
  EXPECT_EQ(set.code, 0);
  EXPECT_THAT(set.out, HasSubstr("Store a secret under KEY; the value is read from stdin"));
  EXPECT_THAT(set.out, HasSubstr("usage: velmor-desktop secret set [OPTIONS] KEY"));

  // Hidden commands still have their help.
  EXPECT_THAT(exited({"mcp-bridge", "--help"}).out, HasSubstr("VELMOR_MCP_BRIDGE_TOKEN"));

  CliExit version = exited({"-V"});
  EXPECT_EQ(version.code, 0);
  // The number comes from `edge::program_version()`, so these lines and the pattern in the death
  // test change with each new version.
  EXPECT_EQ(version.out, "velmor-desktop 0.3.0\n");
  EXPECT_EQ(exited({"--version"}).out, "velmor-desktop 0.3.0\n");
}

// `run_cli` leaves through `_Exit`, which would take the test runner with it, so each call runs in
// a child process. The pattern is anchored at both ends: nothing but the version line may be
// printed.
TEST(CommandLineDeathTest, RunCliPrintsTheVersionAndExits) {
  std::vector<std::string> args{"velmor-desktop", "--version"};
  // Standard output joins standard error, which the death test can match.
  EXPECT_EXIT(
      {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        (void)run_cli(args);
      },
      testing::ExitedWithCode(0), "^velmor-desktop 0.3.0\n$");
  // No redirection is needed here, as the help of a bare command already goes to standard error.
  std::vector<std::string> bare{"velmor-desktop", "audit"};
  EXPECT_EXIT((void)run_cli(bare), testing::ExitedWithCode(2), "Verify the hash-chained audit log");
}

}  // namespace
}  // namespace node
