#include "base/rt/signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <csignal>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace base::rt {

namespace {

struct SignalWait {
  std::shared_ptr<detail::Waiter> waiter = std::make_shared<detail::Waiter>();
  int signal = 0;
};

// Written by the signal handler, read by the watcher thread (a handler may do little more than write()).
int g_signal_pipe_write = -1;

extern "C" void forward_signal(int signal) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  [[maybe_unused]] auto written = ::write(g_signal_pipe_write, &byte, 1);
  errno = saved;
}

// The process's one watcher of SIGINT and SIGTERM (and, once held with it, SIGHUP). Our handlers are installed
// only while somebody waits; otherwise the signals keep the action they had before (normally: end the
// process). Once held, the handlers stay, and a signal that finds nobody waiting is kept for the next wait.
class SignalWatcher {
 public:
  static SignalWatcher& instance() {
    static SignalWatcher watcher;
    return watcher;
  }

  void hold(StopSignals signals) {
    std::lock_guard lock(mutex_);
    if (signals == StopSignals::with_hangup && !hangup_) {
      hangup_ = true;
      // Never given back: SIGHUP is only ever held, for good.
      install_one(SIGHUP, nullptr);
    }
    if (held_) return;
    if (waits_.empty()) install();
    held_ = true;
  }

  void add(const std::shared_ptr<SignalWait>& wait) {
    std::lock_guard lock(mutex_);
    if (!kept_.empty()) {
      wait->signal = kept_.front();
      kept_.pop_front();
      wait->waiter->complete();
      return;
    }
    if (waits_.empty() && !held_) install();
    waits_.push_back(wait);
  }

  bool remove(const std::shared_ptr<SignalWait>& wait) {
    std::lock_guard lock(mutex_);
    auto it = std::find(waits_.begin(), waits_.end(), wait);
    if (it == waits_.end()) return false;
    waits_.erase(it);
    if (waits_.empty() && !held_) restore();
    return true;
  }

 private:
  static constexpr unsigned char kStop = 0;
  static constexpr std::size_t kKeptLimit = 8;

  SignalWatcher() {
    int fds[2];
    [[maybe_unused]] int made = ::pipe2(fds, O_CLOEXEC);
    assert(made == 0);
    read_fd_ = fds[0];
    // A handler must never block, even on a pipe that nobody has read for a while.
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    g_signal_pipe_write = fds[1];
  }

  ~SignalWatcher() {
    {
      std::lock_guard lock(mutex_);
      // Held signals stay away from the default action to the very end: the process is past its orderly stop
      // here (static destruction, the sanitizers' exit checks), and a late second signal must not turn its exit
      // status into a death by signal. Ignored, not forwarded: the pipe closes below.
      if (held_) {
        ignore();
      } else if (!waits_.empty()) {
        restore();
      }
    }
    forward_signal(kStop);
    if (thread_.joinable()) thread_.join();
    ::close(read_fd_);
    ::close(g_signal_pipe_write);
  }

  void install() {
    install_one(SIGINT, &previous_int_);
    install_one(SIGTERM, &previous_term_);
  }

  // The thread starts once the first handler is in place: a signal that was blocked until then (and is
  // delivered as soon as the thread unblocks it) finds the handler, not the default action.
  void install_one(int signal, struct sigaction* previous) {
    struct sigaction action {};
    action.sa_handler = forward_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signal, &action, previous);
    if (!thread_.joinable()) thread_ = std::thread([this] { watch(); });
  }

  void ignore() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    if (hangup_) sigaction(SIGHUP, &action, nullptr);
  }

  void restore() {
    sigaction(SIGINT, &previous_int_, nullptr);
    sigaction(SIGTERM, &previous_term_, nullptr);
  }

  void watch() {
    sigset_t stops;
    sigemptyset(&stops);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, signal);
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
    for (;;) {
      // The signals come to this thread, mostly while it waits here. ThreadSanitizer runs a handler at once
      // only inside a call it knows to block (poll() is one, read() is not); elsewhere it waits for the
      // thread's next intercepted call, which would never come.
      pollfd ready{read_fd_, POLLIN, 0};
      if (::poll(&ready, 1, -1) < 0) continue;
      unsigned char byte = 0;
      auto got = ::read(read_fd_, &byte, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0 || byte == kStop) return;
      std::deque<std::shared_ptr<SignalWait>> woken;
      {
        std::lock_guard lock(mutex_);
        if (waits_.empty()) {
          // Held: kept for the next wait (a few are enough to tell that more came). Otherwise it arrived just
          // as the last wait went away.
          if (held_ && kept_.size() < kKeptLimit) kept_.push_back(byte);
          continue;
        }
        woken.swap(waits_);
        if (!held_) restore();
      }
      for (auto& wait : woken) {
        wait->signal = byte;
        wait->waiter->complete();
      }
    }
  }

  std::mutex mutex_;
  std::deque<std::shared_ptr<SignalWait>> waits_;
  bool held_ = false;
  bool hangup_ = false;
  std::deque<int> kept_;
  struct sigaction previous_int_ {};
  struct sigaction previous_term_ {};
  int read_fd_ = -1;
  std::thread thread_;
};

}  // namespace

void hold_shutdown_signals(StopSignals signals) { SignalWatcher::instance().hold(signals); }

Task<int> shutdown_signal() {
  auto wait = std::make_shared<SignalWait>();
  SignalWatcher::instance().add(wait);
  detail::CancelHook on_cancel = [wait] {
    if (SignalWatcher::instance().remove(wait)) wait->waiter->complete(boost::asio::error::operation_aborted);
  };
  co_await detail::suspend(wait->waiter, std::move(on_cancel));
  co_return wait->signal;
}

}  // namespace base::rt
