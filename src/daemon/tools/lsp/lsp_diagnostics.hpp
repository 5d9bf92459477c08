// The `diagnostics` action of the lsp tool: the problems language servers report for one file,
// the files a glob matches, or the whole project, each target with its own status. The answer
// records and the pure steps of the action live here; the action itself is `LspTool::diagnostics`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/record/decl.hpp"
#include "core/tool/tool_output.hpp"
#include "lsp/diagnostics_store.hpp"

namespace ow::daemon::tools::lsp {

inline constexpr std::size_t kDiagnosticsMaxTargets = 64;
inline constexpr std::size_t kDiagnosticsMaxPerTarget = 50;
inline constexpr std::chrono::seconds kDiagnosticsWalkWindow{30};

enum class DiagnosticsStatus { complete, partial, timed_out, unavailable };
OW_RL_DECLARE(DiagnosticsStatus);

struct DiagnosticPosition {
  std::uint32_t line = 0;
  std::uint32_t character = 0;
  friend bool operator==(const DiagnosticPosition&, const DiagnosticPosition&) = default;
};
OW_RL_DECLARE(DiagnosticPosition);

struct DiagnosticRange {
  DiagnosticPosition start;
  DiagnosticPosition end;
  friend bool operator==(const DiagnosticRange&, const DiagnosticRange&) = default;
};
OW_RL_DECLARE(DiagnosticRange);

struct DiagnosticObject {
  DiagnosticRange range;
  std::uint32_t severity = 3;   // 1 error, 2 warning, 3 information, 4 hint
  std::string message;
  std::optional<std::string> source;
  friend bool operator==(const DiagnosticObject&, const DiagnosticObject&) = default;
};
OW_RL_DECLARE(DiagnosticObject);

struct TargetDiagnostics {
  std::string target;
  DiagnosticsStatus status = DiagnosticsStatus::unavailable;
  std::vector<DiagnosticObject> diagnostics;
  bool truncated = false;
  friend bool operator==(const TargetDiagnostics&, const TargetDiagnostics&) = default;
};
OW_RL_DECLARE(TargetDiagnostics);

struct TargetSetStatus {
  bool truncated = false;
  bool walk_exhausted = false;
  friend bool operator==(const TargetSetStatus&, const TargetSetStatus&) = default;
};
OW_RL_DECLARE(TargetSetStatus);

struct DiagnosticsCollection {
  std::vector<TargetDiagnostics> targets;
  TargetSetStatus target_set;
  friend bool operator==(const DiagnosticsCollection&, const DiagnosticsCollection&) = default;
};
OW_RL_DECLARE(DiagnosticsCollection);

// The files a call examines, with the flags of the walk that found them.
struct DiagnosticsTargets {
  std::vector<std::string> targets;
  TargetSetStatus status;
};

// True when `file` names a glob rather than one file.
bool is_diagnostics_glob(std::string_view file);
// The candidates (sorted and deduplicated here) whose whole text matches the glob (`*` crosses
// `/`), at most 64; an invalid pattern is the invalid-input answer.
std::expected<DiagnosticsTargets, core::ToolOutput> glob_filtered_targets(std::string_view prefix,
                                                                          std::vector<std::string> candidates,
                                                                          TargetSetStatus walk, std::string_view pattern);

// The target's record from raw LSP diagnostics: unusable entries dropped, ordered, deduplicated
// and capped at 50.
TargetDiagnostics target_diagnostics(std::string target, DiagnosticsStatus status,
                                     const std::vector<boost::json::value>& raw);
TargetDiagnostics unavailable_diagnostics(std::string target);

// The newest batch of the snapshot for the document, both URIs read as paths where they can be.
std::optional<std::vector<boost::json::value>> harvest_pushed_for_document(
    const std::vector<ow::lsp::PublishedDiagnostics>& snapshot, std::string_view document_uri);

// The record once the analysis window is over.
TargetDiagnostics diagnostics_after_analysis_wait_exhaustion(std::string target, bool pull_sent, bool pull_completed,
                                                             DiagnosticsStatus fallback,
                                                             const std::optional<std::vector<boost::json::value>>& stash,
                                                             const std::optional<std::vector<boost::json::value>>& harvested);

std::string empty_diagnostics_targets_text(bool walk_exhausted);
std::string append_diagnostics_target_notices(std::string notes, bool truncated, bool walk_exhausted);
std::string render_diagnostics_collection(const DiagnosticsCollection& collection, const std::string& notes);

}  // namespace ow::daemon::tools::lsp
