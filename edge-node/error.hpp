// The one error value of the node's own operations: a message and the chain of what caused it. The program's
// entry prints it on one line, the causes joined by ": ".
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "edge-core/error.hpp"

namespace node {

struct NodeError {
  std::string message;
  std::vector<std::string> causes;

  static NodeError of(std::string message) { return NodeError{std::move(message), {}}; }
  // The error's own text. Its display already names the underlying system error where there is one (an I/O
  // error reads "io error at {path}: {cause}"), so that cause is not repeated in the chain.
  static NodeError of(const edge::EdgeError& error) { return NodeError{error.display(), {}}; }

  // "message: cause: cause".
  std::string report() const {
    std::string out = message;
    for (const auto& cause : causes) {
      out += ": ";
      out += cause;
    }
    return out;
  }
};

}  // namespace node
