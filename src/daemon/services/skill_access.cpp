#include "daemon/services/skill_access.hpp"

#include <algorithm>

namespace ow::daemon::services {

namespace {

class DenyAll final : public SkillAccess {
 public:
  bool permits(std::string_view) const override { return false; }
};

class ExactSkillAccess final : public SkillAccess {
 public:
  ExactSkillAccess(std::vector<std::string> allow, std::vector<std::string> deny)
      : allow_(std::move(allow)), deny_(std::move(deny)) {}
  bool permits(std::string_view skill) const override {
    auto matches = [skill](const std::string& p) { return p == "*" || p == skill; };
    if (std::any_of(deny_.begin(), deny_.end(), matches)) return false;
    return allow_.empty() || std::any_of(allow_.begin(), allow_.end(), matches);
  }

 private:
  std::vector<std::string> allow_;
  std::vector<std::string> deny_;
};

}  // namespace

std::shared_ptr<const SkillAccess> deny_all_skill_access() { return std::make_shared<DenyAll>(); }

std::expected<std::shared_ptr<const SkillAccess>, std::string> compile_exact_skill_access(
    const std::vector<std::string>& allow, const std::vector<std::string>& deny, bool closed) {
  for (const auto* list : {&allow, &deny}) {
    for (const std::string& p : *list) {
      if (p.empty()) return std::unexpected(std::string("empty skill pattern"));
    }
  }
  if (closed) return deny_all_skill_access();
  return std::make_shared<ExactSkillAccess>(allow, deny);
}

}  // namespace ow::daemon::services
