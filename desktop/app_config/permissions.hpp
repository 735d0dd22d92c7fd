// The application's permission table (its own group of invoke commands and the framework's sixteen groups),
// its one capability, and the lists resolved from it.
#pragma once

#include "platform/ui/permissions.hpp"

#include <span>
#include <string_view>

namespace desktop::app_config {

// The 35 invoke commands the application declares, in the byte order of their entries. Two of them
// (approval_decide, approvals_pending) have no handler.
std::span<const std::string_view> app_commands();

// `__app-acl__` first, then the framework groups in ascending name order.
platform::ui::PermissionTable permission_table();

// The main window, on the layer's local origin, the local web server's pages on any loopback port and the
// generated frames' hosts: the opener's default set, nothing else.
platform::ui::Capability capability();

}  // namespace desktop::app_config
