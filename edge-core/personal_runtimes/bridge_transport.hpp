// The MCP bridge's transport below the protocol: the pipe that one bridge session lives on.
#pragma once

#include <string>
#include <string_view>

namespace edge::personal_runtimes::bridge_transport {

inline constexpr std::string_view pipe_name_prefix = R"(\\.\pipe\velmor-mcp-)";

// "\\.\pipe\velmor-mcp-" and the first 24 hexadecimal digits of the SHA-256 of the token. Server and client
// derive it alike, so the token alone leads the client to its session.
std::string pipe_name(std::string_view token);

}  // namespace edge::personal_runtimes::bridge_transport
