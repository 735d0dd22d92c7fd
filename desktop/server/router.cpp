#include "desktop/server/http.hpp"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/rt/task.hpp"

namespace desktop::server {

using base::rt::Task;

namespace {

struct Segment {
  enum class Kind : std::uint8_t { literal, param, rest };
  Kind kind = Kind::literal;
  std::string text;  // the literal, or the parameter's name
};

std::vector<Segment> parse_pattern(std::string_view pattern) {
  assert(!pattern.empty() && pattern.front() == '/' && "a route pattern begins with /");
  std::vector<Segment> out;
  std::size_t pos = 1;
  while (true) {
    const auto end = pattern.find('/', pos);
    const auto seg = pattern.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (seg.size() >= 3 && seg.front() == '{' && seg.back() == '}') {
      if (seg[1] == '*') {
        assert(end == std::string_view::npos && "a catch-all ends the pattern");
        out.push_back({Segment::Kind::rest, std::string(seg.substr(2, seg.size() - 3))});
      } else {
        out.push_back({Segment::Kind::param, std::string(seg.substr(1, seg.size() - 2))});
      }
    } else {
      out.push_back({Segment::Kind::literal, std::string(seg)});
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return out;
}

// The pattern written out: with its parameters' names as given, or without them for its shape (two patterns of
// one shape match the same paths).
std::string pattern_text(const std::vector<Segment>& segments, bool names) {
  std::string out;
  for (const auto& s : segments) {
    out += '/';
    switch (s.kind) {
      case Segment::Kind::literal:
        out += s.text;
        break;
      case Segment::Kind::param:
        out += "{" + (names ? s.text : std::string()) + "}";
        break;
      case Segment::Kind::rest:
        out += "{*" + (names ? s.text : std::string()) + "}";
        break;
    }
  }
  return out;
}
std::string shape_of(const std::vector<Segment>& segments) { return pattern_text(segments, false); }

struct Path {
  std::vector<Segment> segments;
  std::map<std::string, Handler> methods;  // "" for every method
  std::string allow;                       // the Allow value of a 405
};

// A match's rank, compared segment by segment: a literal ('2') beats a parameter ('1'), which beats a
// catch-all ('0'). A string, whose short form needs no allocation.
using Rank = std::string;

std::optional<Rank> match(const std::vector<Segment>& segments, std::string_view path,
                          std::vector<std::pair<std::string, std::string>>& params) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  Rank rank;
  std::size_t pos = 1;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& s = segments[i];
    if (s.kind == Segment::Kind::rest) {
      if (pos > path.size() || pos == path.size()) return std::nullopt;
      params.emplace_back(s.text, std::string(path.substr(pos)));
      rank.push_back('0');
      return rank;
    }
    if (pos > path.size()) return std::nullopt;
    const auto end = path.find('/', pos);
    const auto seg = path.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (s.kind == Segment::Kind::literal) {
      if (seg != s.text) return std::nullopt;
      rank.push_back('2');
    } else {
      if (seg.empty()) return std::nullopt;
      params.emplace_back(s.text, std::string(seg));
      rank.push_back('1');
    }
    const bool last = i + 1 == segments.size();
    if (end == std::string_view::npos) {
      if (!last) {
        // The path ended; only a following catch-all could still match, and it needs a non-empty rest.
        return std::nullopt;
      }
      return rank;
    }
    if (last) return std::nullopt;
    pos = end + 1;
  }
  return std::nullopt;
}

std::string allow_of(const std::map<std::string, Handler>& methods) {
  std::vector<std::string> names;
  for (const auto& [m, h] : methods) {
    names.push_back(m);
    if (m == "GET" && !methods.contains("HEAD")) names.push_back("HEAD");
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ',';
    out += n;
  }
  return out;
}

}  // namespace

struct Router::Impl {
  std::map<std::string, Path> paths;  // by shape
  Handler fallback;
  Middleware layer;
  std::shared_ptr<const void> state;
  // The paths that a request's first segment can match: those that begin with it as a literal, by that literal,
  // and those that begin with a parameter or a catch-all. Kept with `paths`, whose nodes stay where they are.
  std::map<std::string, std::vector<const Path*>, std::less<>> by_first_literal;
  std::vector<const Path*> open_first;

  void index() {
    by_first_literal.clear();
    open_first.clear();
    for (const auto& [shape, p] : paths) {
      if (p.segments.front().kind == Segment::Kind::literal) {
        by_first_literal[p.segments.front().text].push_back(&p);
      } else {
        open_first.push_back(&p);
      }
    }
  }

  // The handler's task itself: it refers to the handler and the request, which the router and the connection
  // keep until it has ended.
  Task<Response> dispatch(Request& request) const {
    const Path* best = nullptr;
    Rank best_rank;
    std::vector<std::pair<std::string, std::string>> best_params;
    const std::string_view path = request.path();
    // Two paths never match one request with the same rank (their shapes would be one), so the order in which
    // they are tried does not matter.
    const auto consider = [&](const Path& p) {
      std::vector<std::pair<std::string, std::string>> params;
      auto rank = match(p.segments, path, params);
      if (rank && (!best || *rank > best_rank)) {
        best = &p;
        best_rank = std::move(*rank);
        best_params = std::move(params);
      }
    };
    if (path.starts_with('/')) {
      const auto slash = path.find('/', 1);
      const auto first = path.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
      if (const auto it = by_first_literal.find(first); it != by_first_literal.end()) {
        for (const Path* p : it->second) consider(*p);
      }
      for (const Path* p : open_first) consider(*p);
    }
    if (best) {
      const Handler* h = nullptr;
      if (auto it = best->methods.find(request.method()); it != best->methods.end()) {
        h = &it->second;
      } else if (request.method() == "HEAD" && best->methods.contains("GET")) {
        h = &best->methods.at("GET");
      } else if (auto any = best->methods.find(""); any != best->methods.end()) {
        h = &any->second;
      }
      if (h) {
        request.params_ = std::move(best_params);
        return (*h)(request);
      }
      Response r = Response::empty(405);
      r.header("allow", best->allow);
      return answer_now(std::move(r));
    }
    if (!fallback) return answer_now(Response::text(404, "not found"));
    return fallback(request);
  }
};

Task<Response> answer_now(Response r) { co_return r; }

Router::Router() : impl_(std::make_shared<Impl>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Router& Router::route(std::string_view method, std::string_view pattern, Handler handler) {
  auto segments = parse_pattern(pattern);
  auto& p = impl_->paths[shape_of(segments)];
  if (p.segments.empty()) p.segments = std::move(segments);
  const auto [it, added] = p.methods.emplace(std::string(method), std::move(handler));
  assert(added && "a route given twice");
  (void)it;
  (void)added;
  p.allow = allow_of(p.methods);
  impl_->index();
  return *this;
}

Router& Router::merge(Router other) {
  for (auto& [shape, p] : other.impl_->paths) {
    [[maybe_unused]] const auto [it, added] = impl_->paths.emplace(shape, std::move(p));
    assert(added && "one path in two merged routers");
  }
  if (other.impl_->fallback) {
    assert(!impl_->fallback && "two fallbacks");
    impl_->fallback = std::move(other.impl_->fallback);
  }
  impl_->index();
  return *this;
}

Router& Router::fallback(Handler handler) {
  impl_->fallback = std::move(handler);
  return *this;
}

Router& Router::layer(Middleware middleware) {
  assert(!impl_->layer && "one layer");
  impl_->layer = std::move(middleware);
  return *this;
}

Router& Router::with_state(std::shared_ptr<const void> state) {
  impl_->state = std::move(state);
  return *this;
}

void Router::each_route(const std::function<void(std::string_view method, std::string_view pattern)>& visit) const {
  std::vector<std::pair<std::string, const Path*>> patterns;
  for (const auto& [shape, p] : impl_->paths) patterns.emplace_back(pattern_text(p.segments, true), &p);
  std::sort(patterns.begin(), patterns.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [pattern, p] : patterns) {
    for (const auto& [method, handler] : p->methods) visit(method, pattern);
  }
}

Task<Response> Router::handle(Request& request) const {
  request.state_ = impl_->state;
  if (!impl_->layer) return impl_->dispatch(request);
  // Not a coroutine lambda, which would refer to a copy of itself that Next may not keep: it hands on the
  // dispatch's task, which refers to the router only.
  Next next = [impl = impl_](Request& r) { return impl->dispatch(r); };
  return impl_->layer(request, std::move(next));
}

}  // namespace desktop::server
