#include "daemon/tools/handoff_plan/plan_guard.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "core/tool/tool_input.hpp"
#include "daemon/facet_registry/plan_writer.hpp"
#include "daemon/tools/handoff_plan/handoff_text.hpp"

namespace ow::daemon::handoff_plan {
namespace {

namespace fs = std::filesystem;

core::ToolOutput refusal(std::string text) { return core::ToolOutput::error(std::move(text)); }

std::string name_or_active(const fs::path& active) { return plan_base_name(active).value_or("active plan"); }

std::expected<std::string, std::string> read_plan_file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::unexpected(std::string("read error"));
  return bytes.str();
}

}  // namespace

bool is_plan_file(std::string_view name) { return facet_registry::is_plan_file_name(name); }

bool is_goal_file(std::string_view name) { return name.starts_with("goal-") && name.ends_with(".md"); }

std::vector<std::string> scan_goal_files_sync(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().native();
    if (base::is_valid_utf8(name) && is_goal_file(name)) names.push_back(std::move(name));
  }
  return names;
}

std::expected<PlanSnapshot, std::string> scan_plan_dir_fingerprints(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(fmt::format("failed to enumerate plan directory `{}`: {}", dir.string(), ec.message()));
  PlanSnapshot out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(fmt::format("failed to read plan directory entry `{}`: {}", dir.string(), ec.message()));
    const std::string name = it->path().filename().native();
    if (!base::is_valid_utf8(name) || !is_plan_file(name)) continue;
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return std::unexpected(fmt::format("failed to inspect plan directory entry `{}`: {}", name, ec.message()));
    if (status.type() != fs::file_type::regular)
      return std::unexpected(fmt::format("plan directory entry `{}` is not a regular file", name));
    auto bytes = read_plan_file_bytes(it->path());
    if (!bytes) return std::unexpected(fmt::format("failed to read plan file `{}`: {}", name, bytes.error()));
    out.push_back(core::TrackedPlanV1{name, core::plan_fingerprint(*bytes)});
  }
  if (ec) return std::unexpected(fmt::format("failed to read plan directory entry `{}`: {}", dir.string(), ec.message()));
  std::ranges::stable_sort(out, {}, &core::TrackedPlanV1::name);
  return out;
}

std::optional<std::string> plan_base_name(const fs::path& path) {
  std::string name = path.filename().native();
  if (name.empty() || !base::is_valid_utf8(name)) return std::nullopt;
  return name;
}

bool active_scan_matches(const PlanSnapshot& snapshot, const fs::path& active, std::string_view fingerprint) {
  const std::optional<std::string> name = plan_base_name(active);
  if (!name) return false;
  return std::ranges::any_of(snapshot, [&](const core::TrackedPlanV1& plan) {
    return plan.name == *name && plan.fingerprint == fingerprint;
  });
}

std::vector<std::string> snapshot_difference(const PlanSnapshot& a, const PlanSnapshot& b) {
  std::map<std::string, std::pair<const std::string*, const std::string*>> by_name;
  for (const core::TrackedPlanV1& plan : a) by_name[plan.name].first = &plan.fingerprint;
  for (const core::TrackedPlanV1& plan : b) by_name[plan.name].second = &plan.fingerprint;
  std::vector<std::string> out;
  for (const auto& [name, prints] : by_name) {
    if (!prints.first || !prints.second || *prints.first != *prints.second) out.push_back(name);
  }
  return out;
}

std::vector<GuardFinding> guard_findings(const PlanSnapshot& scan, std::string_view active_name,
                                         const DurablePlanKnowledge& known) {
  std::vector<GuardFinding> findings;
  for (const core::TrackedPlanV1& plan : scan) {
    if (plan.name != active_name && !known.known_names.contains(plan.name))
      findings.push_back(GuardFinding{plan.name, "untracked"});
    if (!known.sealed_snapshot) continue;
    for (const core::TrackedPlanV1& sealed : *known.sealed_snapshot) {
      if (sealed.name != plan.name || sealed.fingerprint == plan.fingerprint) continue;
      findings.push_back(GuardFinding{plan.name, plan.name == active_name ? "modified since approval" : "modified since seal"});
    }
  }
  std::ranges::sort(findings, [](const GuardFinding& a, const GuardFinding& b) {
    return std::tie(a.name, a.label) < std::tie(b.name, b.label);
  });
  return findings;
}

std::optional<core::ToolOutput> judge_guard_scan(std::string_view prefix, const PlanSnapshot& scan, const fs::path& active,
                                                 std::string_view fingerprint, const DurablePlanKnowledge& known,
                                                 const std::optional<std::string>& confirm_plan_path) {
  const std::string handoff = core::tool_display_name(prefix, kHandoffPlan);
  const std::string active_name = name_or_active(active);
  if (!active_scan_matches(scan, active, fingerprint))
    return refusal(fmt::format("plan handoff refused: `{}` changed while it was being read; call {} again", active_name,
                               handoff));
  const std::vector<GuardFinding> findings = guard_findings(scan, plan_base_name(active).value_or(""), known);
  if (findings.empty()) return std::nullopt;
  if (confirm_plan_path) {
    if (*confirm_plan_path == active_name || *confirm_plan_path == base::utf8_lossy(active.native())) return std::nullopt;
    return core::invalid_tool_input(prefix, kHandoffPlan,
                                    fmt::format("confirm_plan_path must name the active plan `{}`", active_name));
  }
  std::string listing;
  for (const GuardFinding& finding : findings) {
    if (!listing.empty()) listing += '\n';
    listing += fmt::format("- `{}`: {}", finding.name, finding.label);
  }
  return refusal(fmt::format(
      "plan handoff refused because the plan directory contains newer or changed plans:\n{}\n\nAdopt the intended plan "
      "with {}, or call {} again with `confirm_plan_path` naming `{}`.",
      listing, core::tool_display_name(prefix, kWritePlan), handoff, active_name));
}

std::optional<core::ToolOutput> judge_pre_seal_scan(std::string_view prefix, const PlanSnapshot& guard_snapshot,
                                                    const PlanSnapshot& fresh, const fs::path& active,
                                                    std::string_view fingerprint) {
  const std::string handoff = core::tool_display_name(prefix, kHandoffPlan);
  if (!active_scan_matches(fresh, active, fingerprint))
    return refusal(fmt::format("plan directory changed during handoff: `{}`; call {} again", name_or_active(active), handoff));
  const std::vector<std::string> changed = snapshot_difference(guard_snapshot, fresh);
  if (changed.empty()) return std::nullopt;
  return refusal(fmt::format("plan directory changed during handoff: {}; call {} again", fmt::join(changed, ", "), handoff));
}

core::ToolOutput guard_verification_refusal(std::string_view prefix, std::string_view failure) {
  return refusal(fmt::format("plan handoff guard could not verify the plan directory; call {} again ({})",
                             core::tool_display_name(prefix, kHandoffPlan), failure));
}

std::string format_approved_plan_prompt(std::string_view display_path, std::string_view plan_text) {
  return fmt::format(
      "The plan has already been approved; do not ask for confirmation before starting. The approved plan is embedded "
      "below, so start from this text without first reading the plan file. The durable plan file path is `{}` for "
      "future compaction or recovery reference.\n\n<approved-plan>\n{}\n</approved-plan>\n\nImplement the approved plan "
      "immediately.",
      display_path, plan_text);
}

}  // namespace ow::daemon::handoff_plan
