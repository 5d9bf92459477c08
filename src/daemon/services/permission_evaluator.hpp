// The in-memory form of the permission rules' name-level deny test (core::PermissionEvaluator),
// which prompt assembly asks about the "skill" tool. The permission subsystem supplies the
// compiled evaluator.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "core/tool/tool_filters.hpp"

namespace ow::daemon::services {

class InMemoryPermissionEvaluator final : public core::PermissionEvaluator {
 public:
  explicit InMemoryPermissionEvaluator(std::set<std::string, std::less<>> denied = {}) : denied_(std::move(denied)) {}
  bool name_is_denied(std::string_view tool_name) const override { return denied_.contains(tool_name); }

 private:
  std::set<std::string, std::less<>> denied_;
};

}  // namespace ow::daemon::services
