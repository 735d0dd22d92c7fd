// The program's answers to a request for its help or its version. They come before any mode is chosen: they
// never reach a running desktop, open no display and load no window toolkit.
#pragma once

#include <span>
#include <string>

namespace app {

// The top-level usage: the desktop and its self-test, then each of the node's commands on one line, the options
// and the environment that changes what the program does. `program` is the name the usage lines show.
std::string usage_text(std::string_view program);

// "velmor-desktop 0.3.0" and a line feed.
std::string version_line();

// Answers the first argument "--help", "-h" or "help" (the usage; "help COMMAND…" gives the help of that node
// command) and "--version" or "-V" (the version line): prints it and returns the process status: 0, or 2 for
// a "help" that names an unknown command.
int print_usage(std::span<const std::string> args);
int print_version();

}  // namespace app
