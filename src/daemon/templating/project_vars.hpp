// Project variables: values a project gives its prompt templates in
// ".ostrawind/project_vars.yaml", seen by templates as `project_vars`. Loading never fails (a
// bad file gives empty variables and a warning), and a template that asks for a missing value
// gets an empty one while the missing path is logged, at most 32 paths per render.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "config/document/document_value.hpp"
#include "daemon/services/symlink_policy.hpp"
#include "daemon/templating/jinja/value.hpp"

namespace ow::daemon::templating {

// After a successful load the top level is a mapping; empty variables are an empty mapping.
using ProjectVars = std::shared_ptr<const config::DocumentValue>;

ProjectVars empty_project_vars();

inline constexpr std::size_t kProjectVarsMaxBytes = 262144;
inline constexpr std::size_t kProjectVarsMaxDepth = 32;
inline constexpr std::size_t kProjectVarsMaxNodes = 4096;
inline constexpr std::size_t kProjectVarsMaxStringBytes = 8192;
inline constexpr std::size_t kMissingPathReportLimit = 32;
inline constexpr std::string_view kProjectVarsRelativePath = ".ostrawind/project_vars.yaml";

struct ProjectVarsValidationError {
  enum class Kind { MaxDepth, MaxNodes, StringTooLong };
  Kind kind = Kind::MaxDepth;
  std::string display() const;
  friend bool operator==(const ProjectVarsValidationError&, const ProjectVarsValidationError&) = default;
};

// Depth-first from the top at depth 0; keys are neither counted nor checked.
std::expected<void, ProjectVarsValidationError> validate_project_vars(const config::DocumentValue& value);

// Loads ".ostrawind/project_vars.yaml" under the project directory. A skipped symbolic link adds
// a notice to `warnings`.
ProjectVars load_project_vars(const std::filesystem::path& project_directory, bool follow_symlinks,
                              std::vector<services::SymlinkSkipNotice>& warnings,
                              const services::SymlinkPolicy& symlink_policy);

// The missing paths reported during one conversion of a context into template variables.
class MissingTracker {
 public:
  void report(const std::string& path);

 private:
  std::mutex mutex_;
  std::set<std::string> reported_;
  std::atomic<std::size_t> suppressed_{0};
};

// The template object for `project_vars`: a path, the node at that path and a shared tracker.
jinja::Value template_value(const ProjectVars& vars);

}  // namespace ow::daemon::templating
