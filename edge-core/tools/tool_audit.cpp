#include "edge-core/tools/tool_audit.hpp"

#include <fmt/format.h>

namespace edge::tools {

base::rt::Task<std::expected<void, std::string>> audit_tool_call(ToolAuditContext context, std::string action,
                                                                 std::string target, std::string outcome,
                                                                 base::json::Value detail) {
  audit::AuditEvent event{std::move(context.actor), std::move(action), std::move(target), std::move(outcome),
                          std::move(detail)};
  auto written = co_await audit::append(context.log, std::move(event));
  if (!written) co_return std::unexpected(fmt::format("audit failed: {}", written.error().display()));
  co_return std::expected<void, std::string>{};
}

}  // namespace edge::tools
