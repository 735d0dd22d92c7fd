#include "base/rt/signals.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <algorithm>
#include <csignal>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace asio = boost::asio;

namespace base::rt {

namespace {

struct SignalWait {
  std::shared_ptr<detail::Waiter> waiter = std::make_shared<detail::Waiter>();
  int signal = 0;
};

// The process's one watcher of SIGINT and SIGTERM. The signal set exists only while somebody waits.
class SignalWatcher {
 public:
  static SignalWatcher& instance() {
    static SignalWatcher watcher;
    return watcher;
  }

  void add(const std::shared_ptr<SignalWait>& wait) {
    std::lock_guard lock(mutex_);
    waits_.push_back(wait);
    if (!signals_) {
      signals_.emplace(context_, SIGINT, SIGTERM);
      signals_->async_wait([this](const boost::system::error_code& ec, int signal) { on_signal(ec, signal); });
    }
  }

  bool remove(const std::shared_ptr<SignalWait>& wait) {
    std::lock_guard lock(mutex_);
    auto it = std::find(waits_.begin(), waits_.end(), wait);
    if (it == waits_.end()) return false;
    waits_.erase(it);
    if (waits_.empty()) signals_.reset();
    return true;
  }

 private:
  SignalWatcher() : keep_running_(context_.get_executor()), thread_([this] { context_.run(); }) {}

  ~SignalWatcher() {
    {
      std::lock_guard lock(mutex_);
      signals_.reset();
    }
    keep_running_.reset();
    context_.stop();
    thread_.join();
  }

  void on_signal(const boost::system::error_code& ec, int signal) {
    std::deque<std::shared_ptr<SignalWait>> woken;
    {
      std::lock_guard lock(mutex_);
      if (ec) return;  // the set was dropped
      woken.swap(waits_);
      for (auto& wait : woken) wait->signal = signal;
      signals_.reset();
    }
    for (auto& wait : woken) wait->waiter->complete();
  }

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running_;
  std::mutex mutex_;
  std::optional<asio::signal_set> signals_;
  std::deque<std::shared_ptr<SignalWait>> waits_;
  std::thread thread_;
};

}  // namespace

Task<int> shutdown_signal() {
  auto wait = std::make_shared<SignalWait>();
  SignalWatcher::instance().add(wait);
  detail::CancelHook on_cancel = [wait] {
    if (SignalWatcher::instance().remove(wait)) wait->waiter->complete(asio::error::operation_aborted);
  };
  co_await detail::suspend(wait->waiter, std::move(on_cancel));
  co_return wait->signal;
}

}  // namespace base::rt
