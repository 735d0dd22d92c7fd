/*
 * Keeps a desktop in memory and answers the Desktop primitives from it, so that callers can be
 * tested without a display server. Setters fill the window table, the process map and the
 * foreground handle, and the primitives read or change that same state. Primitives that return a
 * Result look up their own name in failures_ first, so a scripted error wins over what the table
 * would answer. One recursive mutex guards the state; hooks run while it is held and may call back
 * into the object from the same thread.
 */
#include "platform/computer/fake_desktop.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace platform::computer {

using Lock = std::lock_guard<std::recursive_mutex>;

FakeDesktop::FakeDesktop() = default;

// The window goes to the end of the table, which puts it below those already there. Its executable
// is recorded first, because the window is moved from afterwards; a process id that is already
// known gets the new path. Handles are not compared, and find() returns the topmost match.
void FakeDesktop::add_window(FakeWindow window) {
  Lock lock(mu_);
  processes_[window.process_id] = window.executable;
  windows_.push_back(std::move(window));
}

// The process entry stays, so process_executable still answers for a window that has closed.
// Removing the foreground window leaves no foreground at all rather than promoting the next one.
void FakeDesktop::remove_window(WindowHandle handle) {
  Lock lock(mu_);
  std::erase_if(windows_, [&](const FakeWindow& w) { return w.handle == handle; });
  if (foreground_ == handle) foreground_.reset();
}

// `change` runs under the lock on the stored window itself and must not add or remove windows,
// because the pointer into the table is used again afterwards. The process map is then refreshed;
// if the process id changed, the entry of the old id remains.
void FakeDesktop::update_window(WindowHandle handle, const std::function<void(FakeWindow&)>& change) {
  Lock lock(mu_);
  if (auto* w = find(handle)) {
    change(*w);
    processes_[w->process_id] = w->executable;
  }
}

std::optional<FakeWindow> FakeDesktop::window(WindowHandle handle) const {
  Lock lock(mu_);
  if (const auto* w = find(handle)) return *w;
  return std::nullopt;
}

void FakeDesktop::set_process(std::uint32_t process_id, std::filesystem::path executable) {
  Lock lock(mu_);
  processes_[process_id] = std::move(executable);
}

// Windows keep their process id, so window_process_id still succeeds while process_executable
// reports a missing file, as when a process ends between the two questions.
void FakeDesktop::remove_process(std::uint32_t process_id) {
  Lock lock(mu_);
  processes_.erase(process_id);
}

// The handle is not checked against the table, so a test can name a window that does not exist.
void FakeDesktop::set_foreground(std::optional<WindowHandle> handle) {
  Lock lock(mu_);
  foreground_ = handle;
}

void FakeDesktop::set_locked(bool locked) {
  Lock lock(mu_);
  locked_ = locked;
}

void FakeDesktop::set_virtual_screen(Rect rect) {
  Lock lock(mu_);
  virtual_screen_ = rect;
}

// A second error for the same primitive replaces the first. The name is not checked: a misspelt
// one is stored and has no effect.
void FakeDesktop::fail(std::string_view primitive, Error error) {
  Lock lock(mu_);
  failures_.insert_or_assign(std::string(primitive), std::move(error));
}

void FakeDesktop::clear_failure(std::string_view primitive) {
  Lock lock(mu_);
  if (auto it = failures_.find(primitive); it != failures_.end()) failures_.erase(it);
}

// As with the other hook setters, a new hook replaces the previous one, and an empty function
// turns it off.
void FakeDesktop::on_input(std::function<void(FakeDesktop&, const std::vector<InputEvent>&)> hook) {
  Lock lock(mu_);
  on_input_ = std::move(hook);
}

void FakeDesktop::on_pause(std::function<void(FakeDesktop&)> hook) {
  Lock lock(mu_);
  on_pause_ = std::move(hook);
}

void FakeDesktop::on_grab(std::function<void(FakeDesktop&, WindowHandle)> hook) {
  Lock lock(mu_);
  on_grab_ = std::move(hook);
}

void FakeDesktop::on_foreground_read(std::function<void(FakeDesktop&)> hook) {
  Lock lock(mu_);
  on_foreground_read_ = std::move(hook);
}

std::optional<WindowHandle> FakeDesktop::current_foreground() const {
  Lock lock(mu_);
  return foreground_;
}

std::vector<std::vector<InputEvent>> FakeDesktop::batches() const {
  Lock lock(mu_);
  return batches_;
}

std::vector<std::chrono::milliseconds> FakeDesktop::pauses() const {
  Lock lock(mu_);
  return pauses_;
}

std::vector<std::string> FakeDesktop::activation_log() const {
  Lock lock(mu_);
  return activation_log_;
}

std::int64_t FakeDesktop::thread_context() const {
  Lock lock(mu_);
  return context_;
}

int FakeDesktop::open_calls() const {
  Lock lock(mu_);
  return open_calls_;
}

// Takes no lock itself; the primitives call it with mu_ held.
std::optional<Error> FakeDesktop::failure(std::string_view primitive) const {
  if (auto it = failures_.find(primitive); it != failures_.end()) return it->second;
  return std::nullopt;
}

// The pointer is good only while mu_ is held and windows_ neither grows nor shrinks.
FakeWindow* FakeDesktop::find(WindowHandle handle) {
  auto it = std::find_if(windows_.begin(), windows_.end(), [&](const FakeWindow& w) { return w.handle == handle; });
  return it == windows_.end() ? nullptr : &*it;
}

const FakeWindow* FakeDesktop::find(WindowHandle handle) const {
  // The cast is sound because the other overload changes nothing, and the result becomes const
  // again on return.
  return const_cast<FakeDesktop*>(this)->find(handle);
}

namespace {
Error bad_window(std::string_view function) { return Error{std::string(function), "BadWindow (invalid Window parameter)", 3}; }
}  // namespace

Result<bool> FakeDesktop::receives_input() {
  Lock lock(mu_);
  if (auto e = failure("receives_input")) return std::unexpected(*e);
  return !locked_;
}

// The previous context travels in the scope, so calls can nest: the first saves 0 and sets -4, a
// second saves -4, and leaving them in reverse order ends at 0 again.
Result<CallScope> FakeDesktop::enter_call() {
  Lock lock(mu_);
  if (auto e = failure("enter_call")) return std::unexpected(*e);
  CallScope scope{context_};
  context_ = kCallContext;
  ++open_calls_;
  return scope;
}

// The call counts as left even when failure is scripted, but the context then stays at
// kCallContext, which a test can see through thread_context().
bool FakeDesktop::leave_call(const CallScope& scope) {
  Lock lock(mu_);
  --open_calls_;
  if (failure("leave_call")) return false;
  context_ = scope.previous;
  return true;
}

Result<std::vector<WindowHandle>> FakeDesktop::top_level_windows() {
  Lock lock(mu_);
  if (auto e = failure("top_level_windows")) return std::unexpected(*e);
  std::vector<WindowHandle> out;
  for (const auto& w : windows_) out.push_back(w.handle);
  return out;
}

bool FakeDesktop::window_exists(WindowHandle window) {
  Lock lock(mu_);
  return find(window) != nullptr;
}

bool FakeDesktop::window_visible(WindowHandle window) {
  Lock lock(mu_);
  const auto* w = find(window);
  return w && w->visible;
}

Result<std::string> FakeDesktop::window_title(WindowHandle window) {
  Lock lock(mu_);
  if (auto e = failure("window_title")) return std::unexpected(*e);
  const auto* w = find(window);
  if (!w) return std::unexpected(bad_window("XGetWindowProperty"));
  return w->title;
}

Result<std::uint32_t> FakeDesktop::window_process_id(WindowHandle window) {
  Lock lock(mu_);
  if (auto e = failure("window_process_id")) return std::unexpected(*e);
  const auto* w = find(window);
  if (!w) return std::unexpected(bad_window("XResQueryClientIds"));
  return w->process_id;
}

Result<std::filesystem::path> FakeDesktop::process_executable(std::uint32_t process_id) {
  Lock lock(mu_);
  if (auto e = failure("process_executable")) return std::unexpected(*e);
  auto it = processes_.find(process_id);
  if (it == processes_.end()) return std::unexpected(Error{"readlink", "No such file or directory", 2});
  return it->second;
}

Result<Rect> FakeDesktop::window_rect(WindowHandle window) {
  Lock lock(mu_);
  if (auto e = failure("window_rect")) return std::unexpected(*e);
  const auto* w = find(window);
  if (!w) return std::unexpected(bad_window("XGetWindowAttributes"));
  return w->rect;
}

Result<std::uint32_t> FakeDesktop::display_affinity(WindowHandle window) {
  Lock lock(mu_);
  if (auto e = failure("display_affinity")) return std::unexpected(*e);
  const auto* w = find(window);
  if (!w) return std::unexpected(bad_window("XGetWindowProperty"));
  return w->display_affinity;
}

Result<ScreenPixels> FakeDesktop::grab(WindowHandle window, const Rect& area) {
  Lock lock(mu_);
  if (auto e = failure("grab")) return std::unexpected(*e);
  const auto* w = find(window);
  if (!w) return std::unexpected(bad_window("XGetImage"));
  ScreenPixels px;
  px.area = area;
  // An inverted area counts as empty; without the lower bound a negative width would turn into a
  // huge size.
  const auto width = static_cast<std::size_t>(std::max<std::int64_t>(area.width(), 0));
  const auto height = static_cast<std::size_t>(std::max<std::int64_t>(area.height(), 0));
  // Stored pixels serve only a grab of exactly the window's rect. For other areas the colour fills
  // the result: 0x112233 becomes the bytes 33 22 11 00.
  if (w->rect == area && w->bgrx.size() == width * height * 4) {
    px.bgrx = w->bgrx;
  } else {
    px.bgrx.resize(width * height * 4);
    for (std::size_t i = 0; i < width * height; ++i) {
      px.bgrx[i * 4 + 0] = static_cast<std::uint8_t>(w->colour);
      px.bgrx[i * 4 + 1] = static_cast<std::uint8_t>(w->colour >> 8);
      px.bgrx[i * 4 + 2] = static_cast<std::uint8_t>(w->colour >> 16);
      px.bgrx[i * 4 + 3] = 0;
    }
  }
  if (on_grab_) {
    // The hook is copied so that it can replace or clear on_grab_ while it runs. The pixels were
    // taken before, so its changes show up only in the next grab.
    auto hook = on_grab_;
    hook(*this, window);
  }
  return px;
}

// The step is logged even for an unknown handle or a window that is not minimised.
void FakeDesktop::restore_window(WindowHandle window) {
  Lock lock(mu_);
  activation_log_.push_back(fmt::format("restore {:x}", window));
  if (auto* w = find(window); w && w->minimized) {
    w->minimized = false;
    if (w->restored_rect) w->rect = *w->restored_rect;
  }
}

std::optional<WindowHandle> FakeDesktop::foreground_window() {
  Lock lock(mu_);
  if (on_foreground_read_) {
    auto hook = on_foreground_read_;
    hook(*this);
  }
  return foreground_;
}

// True means that the window exists and the request was delivered, not that it was honoured; with
// accepts_request off the foreground stays as it was. force_foreground, in contrast, returns false
// when refused.
bool FakeDesktop::request_foreground(WindowHandle window) {
  Lock lock(mu_);
  activation_log_.push_back(fmt::format("request {:x}", window));
  auto* w = find(window);
  if (!w) return false;
  if (w->accepts_request) foreground_ = window;
  return true;
}

bool FakeDesktop::force_foreground(WindowHandle window) {
  Lock lock(mu_);
  activation_log_.push_back(fmt::format("force {:x}", window));
  auto* w = find(window);
  if (!w || !w->accepts_force) return false;
  foreground_ = window;
  return true;
}

void FakeDesktop::switch_to_window(WindowHandle window) {
  Lock lock(mu_);
  activation_log_.push_back(fmt::format("switch {:x}", window));
  if (auto* w = find(window); w && w->accepts_switch) foreground_ = window;
}

Result<Rect> FakeDesktop::virtual_screen() {
  Lock lock(mu_);
  if (auto e = failure("virtual_screen")) return std::unexpected(*e);
  return virtual_screen_;
}

// A batch that fails by script is not recorded and does not reach the hook.
Result<void> FakeDesktop::send_input(std::span<const InputEvent> events) {
  Lock lock(mu_);
  if (auto e = failure("send_input")) return std::unexpected(*e);
  batches_.emplace_back(events.begin(), events.end());
  if (on_input_) {
    auto hook = on_input_;
    hook(*this, batches_.back());
  }
  return {};
}

// Records the duration without sleeping, so tests run at full speed.
void FakeDesktop::pause(std::chrono::milliseconds duration) {
  Lock lock(mu_);
  pauses_.push_back(duration);
  if (on_pause_) {
    auto hook = on_pause_;
    hook(*this);
  }
}

}  // namespace platform::computer
