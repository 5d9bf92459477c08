#include "daemon/permissions/policy_name_evaluator.hpp"

namespace ow::daemon::permissions {

namespace {

class PolicyNameEvaluator final : public core::PermissionEvaluator {
 public:
  explicit PolicyNameEvaluator(std::shared_ptr<const EffectivePermissionPolicy> policy) : policy_(std::move(policy)) {}
  bool name_is_denied(std::string_view tool_name) const override {
    return policy_ && policy_->permission_evaluator.name_is_denied(tool_name);
  }

 private:
  std::shared_ptr<const EffectivePermissionPolicy> policy_;
};

}  // namespace

std::shared_ptr<const core::PermissionEvaluator> policy_name_evaluator(
    std::shared_ptr<const EffectivePermissionPolicy> policy) {
  return std::make_shared<const PolicyNameEvaluator>(std::move(policy));
}

}  // namespace ow::daemon::permissions
