#include "daemon/agents_md_reminders/agents_md_reminders.hpp"

#include <set>
#include <system_error>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <fmt/format.h>

#include "base/utf8.hpp"
#include "core/tool/sinks.hpp"
#include "rt/clock.hpp"

namespace ow::daemon::agents_md {

namespace fs = std::filesystem;

namespace {

std::string lossy(const fs::path& path) { return base::utf8_lossy(path.native()); }

rl::Timestamp utc_now() { return rl::Timestamp::from_system(rt::current_clock().utc_now()); }

core::StateDelta session_scratch_write(std::string key, boost::json::value value) {
  return core::StateDelta{core::StateDelta::ScratchWrite{core::ScratchPad::session, std::move(key), std::move(value)}};
}

boost::json::array path_array(std::span<const fs::path> paths) {
  boost::json::array out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.emplace_back(lossy(p));
  return out;
}

std::vector<std::string> string_elements(const boost::json::array& array) {
  std::vector<std::string> out;
  for (const auto& v : array) {
    if (const auto* s = v.if_string()) out.emplace_back(*s);
  }
  return out;
}

class ChainBuilder {
 public:
  explicit ChainBuilder(const AgentsLoader& loader) : loader_(loader) {}

  void take(const fs::path& dir) {
    const auto file = loader_.discover_in_directory(dir);
    if (!file) return;
    std::error_code ec;
    auto canonical = fs::canonical(*file, ec);
    if (ec) return;
    if (taken_.insert(canonical).second) chain_.push_back(std::move(canonical));
  }

  std::vector<fs::path> finish() && { return std::move(chain_); }

 private:
  const AgentsLoader& loader_;
  std::set<fs::path> taken_;
  std::vector<fs::path> chain_;
};

}  // namespace

std::vector<fs::path> resolve_chain(const AgentsLoader& loader, const std::optional<fs::path>& first_dir,
                                    const fs::path& target, const fs::path& second_dir,
                                    std::span<const fs::path> further_dirs) {
  ChainBuilder chain(loader);
  if (first_dir) chain.take(*first_dir);
  std::error_code ec;
  const auto canonical = fs::canonical(target, ec);
  if (ec) {
    chain.take(target);
  } else {
    std::vector<fs::path> ancestors;
    for (auto p = canonical.parent_path(); ; p = p.parent_path()) {
      ancestors.push_back(p);
      if (p == p.parent_path()) break;
    }
    for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) chain.take(*it);
    chain.take(canonical);
  }
  chain.take(second_dir);
  for (const auto& dir : further_dirs) chain.take(dir);
  return std::move(chain).finish();
}

std::string path_hash(const fs::path& path) { return core::content_hash(lossy(path)); }

std::string path_latch_key(const fs::path& path) { return "builtin.agents_md.discovery." + path_hash(path); }

core::StateDelta inventory_delta(const fs::path& path) {
  return session_scratch_write("builtin.agents_md.inventory." + path_hash(path), boost::json::string(lossy(path)));
}

std::string chain_fingerprint(std::span<const fs::path> paths) {
  std::string bytes;
  for (const auto& p : paths) {
    bytes.append(lossy(p));
    bytes.push_back('\0');
  }
  return core::content_hash(bytes);
}

std::string entry_text(const core::AgentsMdEntry& entry) {
  if (entry.content.size() <= kInlineLimit) return fmt::format("--- {} ---\n{}", lossy(entry.path), entry.content);
  return fmt::format("Read this project instruction file with the file tools: {}.", lossy(entry.path));
}

core::SystemReminder chain_injection_message(std::vector<core::AgentsMdEntry> entries) {
  std::string body;
  if (entries.empty()) {
    body = "Read the applicable project instruction files before working.";
  } else {
    body = "The applicable project instruction files follow with their full contents, least-specific first:\n\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) body.append("\n\n");
      body.append(entry_text(entries[i]));
    }
  }
  return {"agents-md-chain", "Project instruction files", std::move(body),
          core::KnownSystemReminderReason::AgentsMdChainInjected{std::move(entries)}, utc_now()};
}

core::SystemReminder reattach_path_list_message(std::span<const fs::path> paths) {
  std::string body;
  std::vector<std::string> texts;
  for (const auto& p : paths) texts.push_back(lossy(p));
  if (!texts.empty()) {
    body = "These project instruction files were active earlier in this session; their contents are not re-injected "
           "here. Read one with the file tools if you need its rules again:\n";
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) body.push_back('\n');
      body.append("- ").append(texts[i]);
    }
  }
  return {"agents-md-reattach-paths", "Project instruction file paths", std::move(body),
          core::KnownSystemReminderReason::AgentsMdReattachPaths{std::move(texts)}, utc_now()};
}

core::SystemReminder discovery_injection_message(core::AgentsMdEntry entry) {
  std::string body = "A project instruction file was discovered; its full contents follow:\n\n";
  body.append(entry_text(entry));
  return {"agents-md-discovery", "Discovered project instruction file", std::move(body),
          core::KnownSystemReminderReason::AgentsMdDiscoveryInjected{std::move(entry)}, utc_now()};
}

core::StateDelta post_boundary_payload_delta(std::span<const fs::path> bodies, std::span<const fs::path> tail,
                                             bool tail_list) {
  boost::json::object value;
  value["bodies"] = path_array(bodies);
  value["tail"] = path_array(tail);
  value["tail_list"] = tail_list;
  return session_scratch_write(std::string(kPostBoundaryKey), std::move(value));
}

std::optional<PostBoundaryPayload> parse_post_boundary_payload(const std::optional<boost::json::value>& value) {
  if (!value) return std::nullopt;
  const auto* object = value->if_object();
  if (!object) return std::nullopt;
  const auto* bodies = object->if_contains("bodies");
  const auto* tail = object->if_contains("tail");
  if (!bodies || !tail || !bodies->is_array() || !tail->is_array()) return std::nullopt;
  PostBoundaryPayload out{string_elements(bodies->get_array()), string_elements(tail->get_array()), false};
  if (const auto* flag = object->if_contains("tail_list"); flag && flag->is_bool()) out.tail_list = flag->get_bool();
  return out;
}

std::string goal_state_reminder_body(const std::optional<core::CurrentGoal>& goal) {
  if (!goal) return "There is no current goal. This state supersedes all earlier goal state in history.";
  // "{kind}: {detail}"; a kind this build has no word for reads "none".
  std::string reason = "none";
  if (const std::optional<core::TerminalReason>& terminal = goal->terminal_reason) {
    reason = terminal->kind.is_known() ? std::string(core::as_str(terminal->kind)) : "none";
    reason.append(": ").append(terminal->detail.value_or(""));
  }
  return fmt::format(
      "This is the complete authoritative current goal state and supersedes all earlier goal state in history.\n"
      "Summary: {}\nLifecycle: {}\nFile: {}\nTerminal reason: {}",
      goal->summary, core::as_str(goal->lifecycle), goal->file.path, reason);
}

}  // namespace ow::daemon::agents_md
