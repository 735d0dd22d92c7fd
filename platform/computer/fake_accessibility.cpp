/*
 * Holds a tree of nodes per application and answers the accessibility primitives from it. A test
 * builds and changes the tree through the bus; applications() and child_at() hand out handles that
 * share ownership of their node, so a handle outlasts the removal of its element and finds it
 * marked dead. Tree, log, read count and hook are guarded by one recursive mutex, and the bus must
 * outlive its handles, which refer back to it.
 */
#include "platform/computer/fake_accessibility.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace platform::computer {

// `parent` is a plain pointer and may be followed only while `alive` is true: a handle can keep a
// removed node after its parent was freed.
struct FakeAccessibility::Node {
  FakeElement data;  // children held in `kids`
  std::vector<std::shared_ptr<Node>> kids;
  Node* parent = nullptr;
  std::uint32_t process_id = 0;
  bool alive = true;
};

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;
using Node = FakeAccessibility::Node;

std::shared_ptr<Node> build(FakeElement element, Node* parent, std::uint32_t pid) {
  auto node = std::make_shared<Node>();
  // Taken out so that `data` is stored with no children; snapshot() appends those in `kids` to
  // that empty list.
  auto children = std::move(element.children);
  element.children.clear();
  node->data = std::move(element);
  node->parent = parent;
  node->process_id = pid;
  for (auto& child : children) node->kids.push_back(build(std::move(child), node.get(), pid));
  return node;
}

// Marks the whole subtree, since a handle may hold a node at any depth and would otherwise go on
// answering.
void kill(Node& node) {
  node.alive = false;
  for (auto& k : node.kids) kill(*k);
}

FakeElement snapshot(const Node& node) {
  FakeElement out = node.data;
  for (const auto& k : node.kids) out.children.push_back(snapshot(*k));
  return out;
}

std::vector<std::size_t> path_of(const Node& node) {
  std::vector<std::size_t> path;
  // Climbs to the application, putting each index in front: for the third child of the first
  // window 2 goes in first, then 0, giving {0, 2}. The application itself has an empty path.
  for (const Node* n = &node; n->parent; n = n->parent) {
    const auto& siblings = n->parent->kids;
    for (std::size_t i = 0; i < siblings.size(); ++i) {
      if (siblings[i].get() == n) path.insert(path.begin(), i);
    }
  }
  return path;
}

std::string path_text(const Node& node) { return fmt::format("{}:{}", node.process_id, fmt::join(path_of(node), "/")); }

}  // namespace

class FakeHandle final : public AccessibleElement {
 public:
  FakeHandle(FakeAccessibility& bus, std::shared_ptr<Node> node) : bus_(bus), node_(std::move(node)) {}

  Result<std::uint32_t> process_id() override {
    Lock lock(bus_.mu_);
    if (auto e = check("process_id")) return std::unexpected(*e);
    return node_->process_id;
  }
  Result<std::size_t> child_count() override {
    Lock lock(bus_.mu_);
    if (auto e = check("child_count")) return std::unexpected(*e);
    return node_->kids.size();
  }
  Result<ElementPtr> child_at(std::size_t index) override {
    Lock lock(bus_.mu_);
    if (auto e = check("child_at")) return std::unexpected(*e);
    if (index >= node_->kids.size()) return std::unexpected(Error{"GetChildAtIndex", "no such child", 2});
    return std::make_shared<FakeHandle>(bus_, node_->kids[index]);
  }
  // read() gets a reference and copies the field only once it holds the lock, so a concurrent
  // update() is not seen half done.
  Result<std::string> name() override { return read("name", node_->data.name); }
  Result<std::string> accessible_id() override { return read("accessible_id", node_->data.accessible_id); }
  Result<std::string> role() override { return read("role", node_->data.role); }
  Result<Rect> extents() override { return read("extents", node_->data.extents); }
  Result<AccessibleStates> states() override { return read("states", node_->data.states); }
  Result<std::size_t> action_count() override { return read("action_count", node_->data.actions); }

  Result<void> do_action(std::size_t index) override {
    Lock lock(bus_.mu_);
    if (auto e = check("do_action")) return std::unexpected(*e);
    if (index >= node_->data.actions) return std::unexpected(Error{"DoAction", "no such action", 2});
    // Logged before the hook runs, so the entry carries the path the element had when the action
    // came, even if the hook then changes the tree.
    bus_.log_.push_back(fmt::format("action {} {}", index, path_text(*node_)));
    // The hook runs with the lock held; the mutex is recursive, so the hook can call back into the
    // bus on this thread.
    if (bus_.on_action_) bus_.on_action_(bus_, node_->process_id, path_of(*node_));
    return {};
  }
  Result<void> grab_focus() override {
    Lock lock(bus_.mu_);
    if (auto e = check("grab_focus")) return std::unexpected(*e);
    bus_.log_.push_back(fmt::format("focus {}", path_text(*node_)));
    return {};
  }

 private:
  // Needs the lock. Removal is tested before the scripted failures, so a dead element reports code
  // 1 even for a primitive listed in `failing`.
  std::optional<Error> check(std::string_view primitive) const {
    if (!node_->alive) return Error{"atspi", "the application no longer knows this object", 1};
    if (node_->data.failing.contains(primitive)) return Error{"atspi", fmt::format("{} failed", primitive), 5};
    return std::nullopt;
  }
  template <typename T>
  Result<T> read(std::string_view primitive, const T& field) {
    Lock lock(bus_.mu_);
    // Counted before the check, so failed reads count too; process_id(), child_count() and
    // child_at() do not pass through here and are not counted.
    ++bus_.reads_;
    if (auto e = check(primitive)) return std::unexpected(*e);
    return field;
  }

  FakeAccessibility& bus_;
  std::shared_ptr<Node> node_;
};

FakeAccessibility::FakeAccessibility() = default;
FakeAccessibility::~FakeAccessibility() = default;

void FakeAccessibility::add_application(std::uint32_t process_id, std::string name,
                                        std::vector<FakeElement> windows) {
  Lock lock(mu_);
  FakeElement app;
  app.role = "application";
  app.name = std::move(name);
  app.children = std::move(windows);
  apps_.push_back(build(std::move(app), nullptr, process_id));
}

void FakeAccessibility::remove_application(std::uint32_t process_id) {
  Lock lock(mu_);
  // Takes out every application with this pid, whereas find() stops at the first. kill() comes
  // before the erase so that handles still out begin to fail.
  std::erase_if(apps_, [&](const std::shared_ptr<Node>& app) {
    if (app->process_id != process_id) return false;
    kill(*app);
    return true;
  });
}

// Called with the lock held; the pointer is good until the tree changes. An empty path gives the
// application, and an unknown pid or an index past the end gives null.
Node* FakeAccessibility::find(std::uint32_t process_id, const std::vector<std::size_t>& path) const {
  for (const auto& app : apps_) {
    if (app->process_id != process_id) continue;
    Node* node = app.get();
    for (const auto i : path) {
      if (i >= node->kids.size()) return nullptr;
      node = node->kids[i].get();
    }
    return node;
  }
  return nullptr;
}

void FakeAccessibility::update(std::uint32_t process_id, const std::vector<std::size_t>& path,
                               const std::function<void(FakeElement&)>& change) {
  Lock lock(mu_);
  if (Node* node = find(process_id, path)) change(node->data);
}

void FakeAccessibility::replace_children(std::uint32_t process_id, const std::vector<std::size_t>& path,
                                         std::vector<FakeElement> children) {
  Lock lock(mu_);
  Node* node = find(process_id, path);
  if (!node) return;
  // Once the list is cleared, a node kept only by a handle could no longer be reached from here to
  // be marked.
  for (auto& k : node->kids) kill(*k);
  node->kids.clear();
  for (auto& child : children) node->kids.push_back(build(std::move(child), node, process_id));
}

std::optional<FakeElement> FakeAccessibility::element(std::uint32_t process_id,
                                                      const std::vector<std::size_t>& path) const {
  Lock lock(mu_);
  const Node* node = find(process_id, path);
  if (!node) return std::nullopt;
  return snapshot(*node);
}

void FakeAccessibility::fail_applications(std::optional<Error> error) {
  Lock lock(mu_);
  applications_failure_ = std::move(error);
}

void FakeAccessibility::on_action(
    std::function<void(FakeAccessibility&, std::uint32_t, const std::vector<std::size_t>&)> hook) {
  Lock lock(mu_);
  on_action_ = std::move(hook);
}

std::vector<std::string> FakeAccessibility::log() const {
  Lock lock(mu_);
  return log_;
}

std::size_t FakeAccessibility::reads() const {
  Lock lock(mu_);
  return reads_;
}

Result<std::vector<ElementPtr>> FakeAccessibility::applications() {
  Lock lock(mu_);
  // The scripted failure is copied, not used up: it repeats until fail_applications() is given
  // nullopt.
  if (applications_failure_) return std::unexpected(*applications_failure_);
  std::vector<ElementPtr> out;
  for (const auto& app : apps_) out.push_back(std::make_shared<FakeHandle>(*this, app));
  return out;
}

}  // namespace platform::computer
