// Protection decisions for configured secrets: text and path heuristics over a tool call that
// filter grep output, ask the developer first, or deny. Neither the vocabulary nor the grep
// filter is ever logged: both hold the secrets.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "config/permissions_settings.hpp"
#include "daemon/permissions/permission_evaluator.hpp"

namespace ow::daemon::protections {

struct GrepFilter {
  std::vector<std::string> secret_paths;   // sorted, without duplicates
  std::vector<std::string> secret_words;
  friend bool operator==(const GrepFilter&, const GrepFilter&) = default;
};

// `~` expanded, then `.` and `..` resolved without touching the file system.
std::string normalize_path_lexically(std::string_view path);

struct ProtectionVocabulary {
  std::set<std::string> secret_words;
  std::set<std::string> secret_files;

  static ProtectionVocabulary from_settings(const std::optional<config::PermissionSettingsConfig>& settings);
  bool empty() const { return secret_words.empty() && secret_files.empty(); }
  std::optional<GrepFilter> grep_filter(std::string_view project_dir) const;
  // Equal to an entry, or matched by an entry that compiles as a glob.
  bool shell_form_matches(std::string_view path) const;
  // Any of the path's forms (as given, and relative to or joined with the project) matches.
  bool tool_form_matches(std::string_view path, std::string_view project_dir) const;
};

enum ProtectionLevel : std::uint8_t { kNone = 0, kFilterGrep = 1, kSensitiveFloor = 2, kDeny = 3 };

struct ProtectionDecision {
  std::vector<std::string> messages;
  std::optional<GrepFilter> grep_filter;
  std::uint8_t level = kNone;

  static ProtectionDecision with_verdict(std::uint8_t level, std::string message);
  static ProtectionDecision compose(ProtectionDecision first, ProtectionDecision second);
  // An exact allow rule for this call lifts level 1 or 2 to 0, never level 3.
  static ProtectionDecision lifted_by_exact_allow(ProtectionDecision decision,
                                                  const permissions::PermissionEvaluator& evaluator,
                                                  std::string_view tool, const std::vector<std::string>& exact_paths,
                                                  const boost::json::value& input);
  friend bool operator==(const ProtectionDecision&, const ProtectionDecision&) = default;
};

struct ProtectionRequest {
  std::string_view tool_name;
  const boost::json::value& input;
  std::string_view project_dir;
  const permissions::PermissionEvaluator& evaluator;
  const std::optional<config::PermissionSettingsConfig>& settings;
  std::string_view working_directory = {};   // where a shell command starts; empty: the project
  // What a file-reading tool will open (links followed, a case or Unicode variant of the name
  // matched), judged like the path it was given.
  std::vector<std::string> resolved_targets = {};
};

// Reads the disk (what globs match, where links lead, the links inside the trees a command
// reads): callers on the runtime run it on the blocking pool.
ProtectionDecision evaluate_protections(const ProtectionRequest& request);

}  // namespace ow::daemon::protections
