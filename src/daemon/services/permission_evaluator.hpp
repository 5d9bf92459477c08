// The one question prompt assembly asks the compiled permission rules: is a tool name denied
// outright. The permission subsystem's evaluator implements this.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace ow::daemon::services {

class PermissionEvaluator {
 public:
  virtual ~PermissionEvaluator() = default;
  virtual bool name_is_denied(std::string_view tool_name) const = 0;
};

class InMemoryPermissionEvaluator final : public PermissionEvaluator {
 public:
  explicit InMemoryPermissionEvaluator(std::set<std::string, std::less<>> denied = {}) : denied_(std::move(denied)) {}
  bool name_is_denied(std::string_view tool_name) const override { return denied_.contains(tool_name); }

 private:
  std::set<std::string, std::less<>> denied_;
};

}  // namespace ow::daemon::services
