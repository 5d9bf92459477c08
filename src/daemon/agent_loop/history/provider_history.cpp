#include "daemon/agent_loop/history/provider_history.hpp"

#include "daemon/compaction/native/identity.hpp"
#include "daemon/compaction/native/records.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "core/options/text_quote.hpp"

namespace ow::daemon::agent_loop::provider_history {
namespace {

using core::ContentBlock;
using core::Message;

constexpr std::string_view kProviderHistoryTarget = "ostrawind_daemon::agent_loop::provider_history";

bool is_boundary_kind(const Message& m) { return core::kind_visibility(m).boundary; }

bool is_native_or_portable(const Message& m) {
  return std::holds_alternative<Message::NativeCompactionBoundaryV1>(m.value) ||
         std::holds_alternative<Message::PortableContextTransitionV1>(m.value);
}

std::vector<std::string> tool_use_ids(const Message::Assistant& assistant) {
  std::vector<std::string> ids;
  for (const ContentBlock& block : assistant.blocks)
    if (const auto* use = std::get_if<ContentBlock::ToolUse>(&block.value)) ids.push_back(use->id);
  return ids;
}

bool results_answer(const Message::Assistant& assistant, const Message::ToolResult& results) {
  const std::vector<std::string> ids = tool_use_ids(assistant);
  if (ids.empty()) return false;
  std::set<std::string_view> answered;
  for (const auto& r : results.results) answered.insert(r.tool_use_id);
  if (ids.size() != answered.size()) return false;
  return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return answered.contains(id); });
}

bool is_reasoning(const ContentBlock& block) {
  return !std::holds_alternative<ContentBlock::Text>(block.value) &&
         !std::holds_alternative<ContentBlock::ToolUse>(block.value);
}

bool is_empty_text(const ContentBlock& block) {
  const auto* text = std::get_if<ContentBlock::Text>(&block.value);
  return text != nullptr && text->text.empty();
}

// No blocks, only reasoning, or only empty texts. A reasoning block next to an empty text
// still counts as content.
bool has_no_usable_content(const Message& m) {
  const auto* assistant = std::get_if<Message::Assistant>(&m.value);
  if (assistant == nullptr) return false;
  const auto& blocks = assistant->blocks;
  if (blocks.empty()) return true;
  return std::all_of(blocks.begin(), blocks.end(), is_reasoning) ||
         std::all_of(blocks.begin(), blocks.end(), is_empty_text);
}

std::vector<std::string> result_ids(const std::vector<core::ToolResult>& results) {
  std::vector<std::string> ids;
  ids.reserve(results.size());
  for (const auto& r : results) ids.push_back(r.tool_use_id);
  return ids;
}

void clear_presentation(std::vector<core::ToolResult>& results) {
  for (auto& r : results) {
    r.live_display.reset();
    r.write_target.reset();
  }
}

// The window's head: a native boundary replaced by its carriers, a portable transition by its
// fence and manifest. Failures keep the window as it is.
void project_head(std::vector<Message>& window, const NativeContextRecords& native) {
  if (window.empty()) return;
  if (const auto* boundary = std::get_if<Message::NativeCompactionBoundaryV1>(&window.front().value)) {
    auto carriers = native.project_carriers(boundary->boundary);
    if (!carriers) {
      OW_LOG_ERROR(kProviderHistoryTarget, "native boundary carrier projection failed", {"error", carriers.error()});
      return;
    }
    if (carriers->empty()) return;
    carriers->insert(carriers->end(), std::make_move_iterator(window.begin() + 1), std::make_move_iterator(window.end()));
    window = std::move(*carriers);
    return;
  }
  const auto* portable = std::get_if<Message::PortableContextTransitionV1>(&window.front().value);
  if (portable == nullptr) return;
  std::string error;
  std::optional<Message> fence;
  std::vector<Message> projected;
  if (auto valid = portable->transition.validate(); !valid) {
    error = "portable transition failed validation: " + std::string(core::display(valid.error()));
  } else if (auto read = rl::try_from_value<Message>(portable->transition.portable_fence); !read) {
    error = "portable fence did not deserialize: " + read.error().display();
  } else if (auto manifest = native.project_manifest(portable->transition); !manifest) {
    error = manifest.error();
  } else {
    fence = std::move(*read);
    projected = std::move(*manifest);
  }
  if (!fence) {
    OW_LOG_ERROR(kProviderHistoryTarget, "portable transition projection failed", {"error", error});
    return;
  }
  std::vector<Message> replaced;
  replaced.reserve(window.size() + projected.size());
  replaced.push_back(std::move(*fence));
  replaced.insert(replaced.end(), std::make_move_iterator(projected.begin()), std::make_move_iterator(projected.end()));
  replaced.insert(replaced.end(), std::make_move_iterator(window.begin() + 1), std::make_move_iterator(window.end()));
  window = std::move(replaced);
}

bool is_subagent_record(const Message& m) {
  return std::holds_alternative<Message::SubagentSpawn>(m.value) ||
         std::holds_alternative<Message::SubagentSpawnV1>(m.value) ||
         std::holds_alternative<Message::SubagentSpawnV2>(m.value) ||
         std::holds_alternative<Message::SubagentComplete>(m.value);
}

// What a facet switch started by a tool call appends while its batch is open.
bool is_switch_record(const Message& m) {
  return std::holds_alternative<Message::FacetSwitch>(m.value) || std::holds_alternative<Message::ModelSwitchV2>(m.value) ||
         std::holds_alternative<Message::ModelRoutingV1>(m.value);
}

struct PendingUse {
  std::string id;
};

// Walks the window once, appending to `out`; one batch is open at a time.
class BatchPass {
 public:
  BatchPass(std::vector<Message>& out, ToolBatchRepairReport& repair, base::Timestamp now)
      : out_(out), repair_(repair), now_(now) {}

  void take(Message m) {
    if (auto* assistant = std::get_if<Message::Assistant>(&m.value)) {
      close();
      for (auto& id : tool_use_ids(*assistant)) pending_.push_back(PendingUse{std::move(id)});
      batch_prompt_ = assistant->prompt_id;
      out_.push_back(std::move(m));
      return;
    }
    if (auto* results = std::get_if<Message::ToolResult>(&m.value)) {
      if (open()) {
        collected_.insert(collected_.end(), std::make_move_iterator(results->results.begin()),
                          std::make_move_iterator(results->results.end()));
        return;
      }
      if (!results->results.empty()) {
        std::vector<std::string> ids = result_ids(results->results);
        OW_LOG_WARN(kProviderHistoryTarget, "dropping late or orphaned tool results from provider-bound history",
                    {"tool_use_ids", core::debug_quote_list(ids)});
        repair_.dropped_ids.insert(repair_.dropped_ids.end(), ids.begin(), ids.end());
      }
      return;
    }
    // The batch's own calls write reminders, state updates and the records of a facet or model
    // switch before the post-batch step persists the results, and so do sub-agent admissions
    // and completions: they wait behind the results instead of orphaning them.
    if (open() && (is_reminder_entry(m) || std::holds_alternative<Message::StateUpdate>(m.value) ||
                   is_switch_record(m) || is_subagent_record(m))) {
      deferred_.push_back(std::move(m));
      return;
    }
    close();
    out_.push_back(std::move(m));
  }

  void close() {
    if (!open()) {
      collected_.clear();
      flush_deferred();
      return;
    }
    std::vector<core::ToolResult> answered;
    std::vector<std::string> missing;
    answered.reserve(pending_.size());
    for (PendingUse& use : pending_) {
      auto found = std::find_if(collected_.begin(), collected_.end(),
                                [&](const core::ToolResult& r) { return r.tool_use_id == use.id; });
      if (found != collected_.end()) {
        answered.push_back(std::move(*found));
        collected_.erase(found);
        continue;
      }
      missing.push_back(use.id);
      answered.push_back(core::ToolResult{std::move(use.id),
                                          core::ToolResultContent::text(std::string(kMissingToolResultText)), true,
                                          std::nullopt, std::nullopt});
    }
    if (!missing.empty())
      OW_LOG_WARN(kProviderHistoryTarget, "synthesizing tool results for partially answered tool_use batch in provider-bound history",
                  {"tool_use_ids", core::debug_quote_list(missing)});
    std::vector<std::string> dropped = result_ids(collected_);
    if (!dropped.empty())
      OW_LOG_WARN(kProviderHistoryTarget, "dropping tool results that do not belong to the immediately preceding tool_use batch",
                  {"tool_use_ids", core::debug_quote_list(dropped)});
    repair_.synthesized_ids.insert(repair_.synthesized_ids.end(), missing.begin(), missing.end());
    repair_.dropped_ids.insert(repair_.dropped_ids.end(), dropped.begin(), dropped.end());
    out_.push_back(Message{Message::ToolResult{std::move(answered), batch_prompt_, now_}});
    pending_.clear();
    collected_.clear();
    flush_deferred();
  }

 private:
  bool open() const { return !pending_.empty(); }
  void flush_deferred() {
    for (Message& m : deferred_) out_.push_back(std::move(m));
    deferred_.clear();
  }

  std::vector<Message>& out_;
  ToolBatchRepairReport& repair_;
  base::Timestamp now_;
  std::vector<PendingUse> pending_;
  core::PromptId batch_prompt_;
  std::vector<core::ToolResult> collected_;
  std::vector<Message> deferred_;
};

}  // namespace

std::optional<std::size_t> provider_visibility_boundary_start(std::span<const Message> history) {
  for (std::size_t i = history.size(); i-- > 0;) {
    if (!is_boundary_kind(history[i])) continue;
    return std::holds_alternative<Message::ContextCleared>(history[i].value) ? i + 1 : i;
  }
  return std::nullopt;
}

std::size_t provider_visibility_start(std::span<const Message> history) {
  return provider_visibility_boundary_start(history).value_or(0);
}

std::optional<std::vector<Message>> reorder_boundary_before_tool_results(std::span<const Message> history) {
  for (std::size_t i = 0; i + 2 < history.size(); ++i) {
    const auto* assistant = std::get_if<Message::Assistant>(&history[i].value);
    if (assistant == nullptr || !is_native_or_portable(history[i + 1])) continue;
    const auto* results = std::get_if<Message::ToolResult>(&history[i + 2].value);
    if (results == nullptr || !results_answer(*assistant, *results)) continue;
    std::vector<Message> copy(history.begin(), history.end());
    std::swap(copy[i + 1], copy[i + 2]);
    return copy;
  }
  return std::nullopt;
}

ProviderHistory filter_history_for_provider(std::span<const Message> history, base::Timestamp now,
                                            const NativeContextRecords& native) {
  std::optional<std::vector<Message>> reordered = reorder_boundary_before_tool_results(history);
  const std::span<const Message> whole = reordered ? std::span<const Message>(*reordered) : history;
  const std::size_t start = provider_visibility_start(whole);
  std::vector<Message> window(whole.begin() + static_cast<std::ptrdiff_t>(start), whole.end());
  reordered.reset();

  project_head(window, native);
  std::erase_if(window, has_no_usable_content);
  if (auto again = reorder_boundary_before_tool_results(window)) window = std::move(*again);

  ProviderHistory result;
  result.messages.reserve(window.size());
  BatchPass pass(result.messages, result.repair, now);
  for (Message& m : window) pass.take(std::move(m));
  pass.close();

  for (Message& m : result.messages)
    if (auto* results = std::get_if<Message::ToolResult>(&m.value)) clear_presentation(results->results);

  const auto& repair = result.repair;
  if (!repair.empty())
    OW_LOG_ERROR(kProviderHistoryTarget, "tool batch completeness violation during history repair",
                 {"event", "history.batch_completeness_violation"},
                 {"synthesized_count", repair.synthesized_ids.size()}, {"dropped_count", repair.dropped_ids.size()},
                 {"synthesized_ids", core::debug_quote_list(repair.synthesized_ids)},
                 {"dropped_ids", core::debug_quote_list(repair.dropped_ids)});
  return result;
}

std::optional<TrailingToolUses> trailing_unanswered_tool_uses(std::span<const Message> history) {
  std::set<std::string_view> answered;
  for (std::size_t i = history.size(); i-- > 0;) {
    const Message& m = history[i];
    if (const auto* results = std::get_if<Message::ToolResult>(&m.value)) {
      for (const auto& r : results->results) answered.insert(r.tool_use_id);
      continue;
    }
    if (const auto* assistant = std::get_if<Message::Assistant>(&m.value)) {
      TrailingToolUses uses{assistant->prompt_id, {}};
      for (auto& id : tool_use_ids(*assistant))
        if (!answered.contains(id)) uses.tool_use_ids.push_back(std::move(id));
      if (uses.tool_use_ids.empty()) return std::nullopt;
      return uses;
    }
    if (is_hidden_entry(m) || is_reminder_entry(m)) continue;
    return std::nullopt;
  }
  return std::nullopt;
}

bool empty_response_should_reenter_with_persistence(std::uint32_t retries_so_far, std::span<const Message> history,
                                                    bool skip_trailing_assistant, std::uint32_t retry_limit) {
  if (retries_so_far != 0) return retries_so_far < retry_limit;
  if (history.empty()) return false;
  std::size_t end = history.size();
  if (skip_trailing_assistant && std::holds_alternative<Message::Assistant>(history.back().value)) --end;
  for (std::size_t i = end; i-- > 0;) {
    const Message& m = history[i];
    if (is_hidden_entry(m) || is_reminder_entry(m)) continue;
    return std::holds_alternative<Message::User>(m.value) || std::holds_alternative<Message::ToolResult>(m.value);
  }
  return false;
}

bool history_ends_with_user_or_tool_result(std::span<const Message> history) {
  if (history.empty()) return false;
  const Message& last = history.back();
  return std::holds_alternative<Message::User>(last.value) || std::holds_alternative<Message::ToolResult>(last.value);
}

namespace {

std::vector<Message> without_labels(std::vector<std::pair<std::string, Message>> labelled) {
  std::vector<Message> out;
  out.reserve(labelled.size());
  for (auto& [label, message] : labelled) out.push_back(std::move(message));
  return out;
}

class ProcessNativeContextRecords final : public NativeContextRecords {
 public:
  std::expected<std::vector<Message>, std::string> project_carriers(
      const core::NativeCompactionBoundaryV1& boundary) const override {
    auto projected = compaction::native::project_carriers(boundary);
    if (!projected) return std::unexpected(projected.error().display());
    return without_labels(std::move(*projected));
  }
  std::expected<std::vector<Message>, std::string> project_manifest(
      const core::PortableContextTransitionV1& transition) const override {
    auto projected = compaction::native::project_manifest(transition.carriers);
    if (!projected) return std::unexpected(projected.error().display());
    return without_labels(std::move(*projected));
  }
  NativeOccupancy native_occupancy(std::span<const Message> history) const override {
    const auto occupancy = compaction::native::native_occupancy(history);
    if (!occupancy) return {};
    using Kind = compaction::native::NativeOccupancy::Kind;
    NativeOccupancy out;
    out.window_id = occupancy->boundary_id.to_string();
    switch (occupancy->kind) {
      case Kind::unmeasured: out.kind = NativeOccupancy::Kind::needs_marker; break;
      case Kind::needs_portable_conversion: out.kind = NativeOccupancy::Kind::awaiting_observation; break;
      case Kind::measured: out.kind = NativeOccupancy::Kind::measured; break;
    }
    return out;
  }
  bool portable_need_for_history(std::span<const Message> history, const config::ModelConfig& model,
                                 const config::ProviderConfig& provider) const override {
    return compaction::native::portable_need_for_history(history, model, provider);
  }
};

}  // namespace

const NativeContextRecords& native_context_records() {
  static const ProcessNativeContextRecords records;
  return records;
}

}  // namespace ow::daemon::agent_loop::provider_history
