// One desktop per user: the first start holds the lock "velmor-desktop.lock" in the runtime folder and listens
// on the socket "velmor-desktop" beside it; a later start hands its arguments and working folder to it as one
// line {"args":[…],"cwd":"…"} and ends. A relaunched program first waits for the one it replaces
// (VELMOR_RELAUNCH_AFTER_PID) so that it does not hand itself over to its predecessor.
#pragma once

#include "platform/ui/backend.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::ui {

inline constexpr std::string_view kInstanceSocket = "velmor-desktop";
inline constexpr std::string_view kInstanceLock = "velmor-desktop.lock";
inline constexpr std::size_t kMaxHandOver = 1024 * 1024;
inline constexpr std::chrono::milliseconds kHandOverTimeout{5000};
inline constexpr std::string_view kNoAnswer = "Velmor Desktop is already running but did not answer";
inline constexpr std::string_view kRelaunchAfterPid = "VELMOR_RELAUNCH_AFTER_PID";

// The first instance's listener. Hand-overs are read on a thread of its own, one at a time, each within the
// time limit and the size limit, from peers of this user only; each admitted one is acknowledged and given to
// the callback (on that thread). Dropping it stops the thread and removes the socket.
class InstanceServer {
 public:
  virtual ~InstanceServer() = default;
  virtual void serve(std::function<void(SecondStart start)> deliver) = 0;
};

struct Forwarded {
  int status = 0;  // 0: the first instance acknowledged; 1: it did not answer (kNoAnswer was printed)
};

// Claims the instance in `dir` (a private folder: sockets::runtime_dir() in the program). The first start gets
// its server; a later one sends `self` and gets the status to end with.
using Claim = std::variant<std::unique_ptr<InstanceServer>, Forwarded>;
std::expected<Claim, std::string> claim_instance(const std::filesystem::path& dir, const SecondStart& self,
                                                 std::chrono::milliseconds timeout = kHandOverTimeout);

// What a backend's run does before its set-up: waits for a relaunched predecessor, then claims the instance in
// `dir` (empty: no claim) and hands each later start to `deliver` (on the server's thread). A start that is
// not the first gets the status to end with; a claim that fails is reported on standard error and the start
// goes on alone.
struct InstanceStart {
  std::unique_ptr<InstanceServer> server;
  std::optional<int> end_with;
};
InstanceStart begin_instance(const std::filesystem::path& dir, const std::vector<std::string>& args,
                             std::function<void(SecondStart start)> deliver);

// This process's arguments and working folder, as a later start hands them over.
SecondStart this_start(const std::vector<std::string>& args);

// Starts the running executable again with the same arguments and VELMOR_RELAUNCH_AFTER_PID set to this
// process's pid.
std::expected<void, std::string> relaunch(const std::vector<std::string>& args);

// When VELMOR_RELAUNCH_AFTER_PID names a process, waits (through a pidfd) until it has ended, at most `limit`;
// the variable is removed either way, so that no program started from here inherits it.
void wait_for_predecessor(std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace platform::ui
