// The names every log target of this program begins with, for telling a log filter that names none of them.
#pragma once

#include <array>
#include <string_view>

namespace edge {

// The node's lines ("velmor_edge_node", "velmor_edge_node::ipc_server"), the edge core's ("velmor_edge::audit",
// "velmor_edge_core::personal_runtimes::codex") and the desktop's ("velmor_desktop_lib::proxy").
inline constexpr std::array<std::string_view, 4> kLogTargetRoots{"velmor_edge_node", "velmor_edge",
                                                                 "velmor_edge_core", "velmor_desktop_lib"};

}  // namespace edge
