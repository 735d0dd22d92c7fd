// The platform pages the shell may reach without its boot cookie: the sign-in providers' callbacks.
#pragma once

#include <string_view>

namespace desktop::server::proxy {

bool is_public_callback_path(std::string_view path);

}  // namespace desktop::server::proxy
