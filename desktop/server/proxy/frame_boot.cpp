#include "desktop/server/proxy/frame_boot.hpp"

#include "base/text/utf8.hpp"

namespace desktop::server::proxy {

std::string inject_frame_boot_tag(std::string html) {
  if (!base::text::is_valid_utf8(html) || html.find(kFrameBootPath) != std::string::npos) return html;
  const auto head = html.find("</head>");
  html.insert(head == std::string::npos ? 0 : head, kFrameBootTag);
  return html;
}

}  // namespace desktop::server::proxy
