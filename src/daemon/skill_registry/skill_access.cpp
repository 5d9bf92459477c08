#include "daemon/skill_registry/skill_access.hpp"

#include <algorithm>

#include "base/log/log.hpp"

namespace ow::daemon::skill_registry {

namespace {
constexpr std::string_view kSkillAccessTarget = "ostrawind_daemon::skill_access";
}  // namespace

CompiledSkillMatchers compile_skill_matchers(const std::vector<std::string>& patterns, std::string_view field) {
  CompiledSkillMatchers out;
  for (const std::string& pattern : patterns) {
    if (pattern.find_first_of("*?[{") == std::string::npos) {
      out.matchers.push_back(permissions::StringMatcher::from_exact(pattern));
      continue;
    }
    auto glob = permissions::StringMatcher::from_glob(pattern);
    if (glob) {
      out.matchers.push_back(std::move(*glob));
      continue;
    }
    out.failed = true;
    const std::string_view outcome = field == "skills_allow" ? "failing the skill access set closed"
                                                             : "dropping the entry (deny intent at worst weaker than written)";
    OW_LOG_WARN(kSkillAccessTarget, "skill access glob failed to compile", {"err", glob.error().display()}, {"pattern", pattern},
                {"field", field}, {"outcome", outcome});
  }
  return out;
}

SkillAccess SkillAccess::compile(const std::vector<std::string>& skills_allow, const std::vector<std::string>& skills_deny,
                                 bool closed) {
  CompiledSkillMatchers allow = compile_skill_matchers(skills_allow, "skills_allow");
  CompiledSkillMatchers deny = compile_skill_matchers(skills_deny, "skills_deny");
  return SkillAccess(std::move(allow.matchers), std::move(deny.matchers), allow.failed, closed);
}

bool SkillAccess::permits(std::string_view skill) const {
  if (allow_failed_ || closed_) return false;
  auto matches = [skill](const permissions::StringMatcher& m) { return m.is_match(skill); };
  if (std::any_of(deny_.begin(), deny_.end(), matches)) return false;
  if (allow_.empty()) return true;
  return std::any_of(allow_.begin(), allow_.end(), matches);
}

std::shared_ptr<const services::SkillAccess> compile_skill_access(const std::vector<std::string>& skills_allow,
                                                                  const std::vector<std::string>& skills_deny,
                                                                  bool closed) {
  return std::make_shared<const SkillAccess>(SkillAccess::compile(skills_allow, skills_deny, closed));
}

}  // namespace ow::daemon::skill_registry
