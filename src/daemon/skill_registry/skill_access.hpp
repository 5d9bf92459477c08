// The compiled skills_allow / skills_deny / closed filter of a facet or sub-agent. A pattern with
// "*", "?", "[" or "{" is a glob, anything else an exact name. Compilation never fails: a broken
// allow glob closes the set, a broken deny glob is dropped; deny wins; closed permits nothing.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/permissions/string_matcher.hpp"
#include "daemon/services/skill_access.hpp"

namespace ow::daemon::skill_registry {

struct CompiledSkillMatchers {
  std::vector<permissions::StringMatcher> matchers;
  bool failed = false;
};
// `field` is "skills_allow" or "skills_deny"; a glob that does not compile is logged and left out.
CompiledSkillMatchers compile_skill_matchers(const std::vector<std::string>& patterns, std::string_view field);

class SkillAccess final : public services::SkillAccess {
 public:
  static SkillAccess compile(const std::vector<std::string>& skills_allow, const std::vector<std::string>& skills_deny,
                             bool closed);
  static SkillAccess deny_all() { return SkillAccess({}, {}, false, true); }

  bool permits(std::string_view skill) const override;
  bool allow_failed() const { return allow_failed_; }
  bool closed() const { return closed_; }

 private:
  SkillAccess(std::vector<permissions::StringMatcher> allow, std::vector<permissions::StringMatcher> deny,
              bool allow_failed, bool closed)
      : allow_(std::move(allow)), deny_(std::move(deny)), allow_failed_(allow_failed), closed_(closed) {}
  std::vector<permissions::StringMatcher> allow_;
  std::vector<permissions::StringMatcher> deny_;
  bool allow_failed_ = false;
  bool closed_ = false;
};

// The production services::SkillAccessCompiler.
std::shared_ptr<const services::SkillAccess> compile_skill_access(const std::vector<std::string>& skills_allow,
                                                                  const std::vector<std::string>& skills_deny,
                                                                  bool closed);

}  // namespace ow::daemon::skill_registry
