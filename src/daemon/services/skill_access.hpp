// Which skills a definition (facet, skill or sub-agent) may use, compiled from its
// `skills_allow`, `skills_deny` and `skills_access_closed` settings. The production compiler is
// skill_registry::compile_skill_access (globs and exact names, never failing);
// compile_exact_skill_access is a stand-in for tests.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ow::daemon::services {

class SkillAccess {
 public:
  virtual ~SkillAccess() = default;
  // False when everything is denied, a deny pattern matches, or allow patterns exist and none
  // matches.
  virtual bool permits(std::string_view skill) const = 0;
};

// Never fails: an ill-formed pattern weakens or closes the set instead.
using SkillAccessCompiler = std::function<std::shared_ptr<const SkillAccess>(
    const std::vector<std::string>& allow, const std::vector<std::string>& deny, bool closed)>;

// A skill access that denies every skill.
std::shared_ptr<const SkillAccess> deny_all_skill_access();

// Patterns are exact names or "*"; an empty pattern is invalid.
std::expected<std::shared_ptr<const SkillAccess>, std::string> compile_exact_skill_access(
    const std::vector<std::string>& allow, const std::vector<std::string>& deny, bool closed);

}  // namespace ow::daemon::services
