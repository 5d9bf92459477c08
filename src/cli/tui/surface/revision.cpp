#include "cli/tui/surface/revision.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <fmt/format.h>
#include <map>
#include <vector>

#include "base/record/api.hpp"
#include "base/record/json_tree.hpp"
#include "cli/tui/surface/derive.hpp"
#include "cli/tui/surface/tool_output_text.hpp"

namespace ow::cli::tui {

namespace {

thread_local std::uint64_t t_fingerprints = 0;
thread_local std::uint64_t t_wraps = 0;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

std::uint32_t low32(std::uint64_t v) noexcept { return static_cast<std::uint32_t>(v); }

}  // namespace

std::uint64_t fingerprints_computed() noexcept { return t_fingerprints; }
std::uint64_t wraps_computed() noexcept { return t_wraps; }
void count_wrap_computed() noexcept { t_wraps = saturating_add(t_wraps, 1); }

// --- The serializer sink ---------------------------------------------------------------------

void FingerprintSerializer::bytes(std::string_view data) { hash_bytes(hasher_, data); }
void FingerprintSerializer::marker(std::uint8_t tag) { hasher_.write_u8(tag); }
void FingerprintSerializer::compound(std::uint8_t tag, std::optional<std::size_t> length) {
  marker(tag);
  if (length) hasher_.write_u64(*length);
}

void FingerprintSerializer::boolean(bool v) {
  marker(1);
  hasher_.write_u8(v ? 1 : 0);
}
void FingerprintSerializer::i32(std::int32_t v) {
  marker(4);
  hasher_.write_u32(static_cast<std::uint32_t>(v));
}
void FingerprintSerializer::i64(std::int64_t v) {
  marker(5);
  hasher_.write_u64(static_cast<std::uint64_t>(v));
}
void FingerprintSerializer::u8(std::uint8_t v) {
  marker(7);
  hasher_.write_u8(v);
}
void FingerprintSerializer::u16(std::uint16_t v) {
  marker(8);
  hasher_.write_u16(v);
}
void FingerprintSerializer::u32(std::uint32_t v) {
  marker(9);
  hasher_.write_u32(v);
}
void FingerprintSerializer::u64(std::uint64_t v) {
  marker(10);
  hasher_.write_u64(v);
}
void FingerprintSerializer::f32(float v) {
  marker(12);
  hasher_.write_u32(std::bit_cast<std::uint32_t>(v));
}
void FingerprintSerializer::f64(double v) {
  marker(13);
  hasher_.write_u64(std::bit_cast<std::uint64_t>(v));
}
void FingerprintSerializer::str(std::string_view utf8) {
  marker(15);
  bytes(utf8);
}
void FingerprintSerializer::unit_variant(std::string_view type, std::uint32_t index, std::string_view name) {
  marker(21);
  bytes(type);
  hasher_.write_u32(index);
  bytes(name);
}
void FingerprintSerializer::newtype_variant(std::string_view type, std::uint32_t index, std::string_view name) {
  marker(23);
  bytes(type);
  hasher_.write_u32(index);
  bytes(name);
}
void FingerprintSerializer::begin_struct(std::string_view name, std::size_t fields) {
  marker(31);
  bytes(name);
  compound(32, fields);
}
void FingerprintSerializer::begin_struct_variant(std::string_view type, std::uint32_t index, std::string_view variant,
                                                 std::size_t fields) {
  marker(33);
  bytes(type);
  hasher_.write_u32(index);
  bytes(variant);
  compound(34, fields);
}
void FingerprintSerializer::raw_json(std::string_view text) {
  marker(40);
  bytes(text);
}

// --- Hand-written parts ------------------------------------------------------------------------

void hash_text(base::SipHasher13& h, std::string_view text) {
  h.write(text);
  h.write_u8(0xFF);
}

void hash_bytes(base::SipHasher13& h, std::string_view data) {
  h.write_u64(data.size());
  h.write(data);
}

void hash_optional_text(base::SipHasher13& h, const std::optional<std::string>& text) {
  h.write_u64(text ? 1 : 0);
  if (text) hash_text(h, *text);
}

namespace {

// Below this many members an object's order is found by counting, without allocating.
constexpr std::size_t kCountingMembers = 64;

void fingerprint_object(base::SipHasher13& h, const rl::JsonNode& object) {
  const std::size_t n = object.size();
  h.write_u8(5);
  h.write_u64(n);
  const auto member = [&](std::size_t i) {
    hash_bytes(h, object.key(i));
    fingerprint_json_value(h, object.value(i));
  };
  if (n <= kCountingMembers) {
    // Position p takes the members with exactly p smaller keys; equal keys keep their order.
    std::array<std::uint8_t, kCountingMembers> smaller{};
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) smaller[i] += object.key(j) < object.key(i) ? 1 : 0;
    }
    for (std::size_t position = 0; position < n; ++position) {
      for (std::size_t i = 0; i < n; ++i) {
        if (smaller[i] == position) member(i);
      }
    }
    return;
  }
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return object.key(a) < object.key(b); });
  for (const std::size_t i : order) member(i);
}

}  // namespace

void fingerprint_json_value(base::SipHasher13& h, const rl::JsonNode& value) {
  switch (value.kind()) {
    case rl::NodeKind::null: h.write_u8(0); return;
    case rl::NodeKind::boolean:
      h.write_u8(1);
      h.write_u8(value.as_bool() ? 1 : 0);
      return;
    case rl::NodeKind::u64:
      h.write_u8(2);
      h.write_u8(value.as_u64() > static_cast<std::uint64_t>(INT64_MAX) ? 1 : 0);
      h.write_u64(value.as_u64());
      return;
    case rl::NodeKind::i64:
      h.write_u8(2);
      h.write_u8(0);
      h.write_u64(static_cast<std::uint64_t>(value.as_i64()));
      return;
    case rl::NodeKind::f64:
      h.write_u8(2);
      h.write_u8(2);
      h.write_u64(std::bit_cast<std::uint64_t>(value.as_f64()));
      return;
    case rl::NodeKind::string:
      h.write_u8(3);
      hash_bytes(h, value.as_string());
      return;
    case rl::NodeKind::array:
      h.write_u8(4);
      h.write_u64(value.size());
      for (std::size_t i = 0; i < value.size(); ++i) fingerprint_json_value(h, value.element(i));
      return;
    case rl::NodeKind::object: fingerprint_object(h, value); return;
  }
}

void fingerprint_json_text(base::SipHasher13& h, std::string_view json) {
  auto tree = rl::parse_json_text(json);
  if (!tree) {
    h.write_u8(6);  // not JSON: the text as it is, apart from every JSON value
    hash_bytes(h, json);
    return;
  }
  fingerprint_json_value(h, tree->root());
}

void hash_tool_use(base::SipHasher13& h, std::string_view id, std::string_view name,
                   const std::optional<std::string>& input) {
  hash_text(h, id);
  hash_text(h, name);
  if (!input) {
    h.write_u64(0);
    return;
  }
  fingerprint_json_text(h, *input);
}

void hash_tool_result_content(base::SipHasher13& h, const entry::ToolResult& result) {
  hash_text(h, "content:text");
  hash_text(h, result.output);
  hash_optional_text(h, result.detail);
  h.write_u64(result.write_target ? 1 : 0);
  if (result.write_target) hash_text(h, *result.write_target);
  // A diff, blocks or an image show through the tool card; a text display is `detail` already,
  // and text results keep the layout they had.
  const auto* content = result.display ? std::get_if<core::ToolResultContent>(&result.display->value) : nullptr;
  if (result.display && !(content && content->value.index() == core::ToolResultContent::kText)) {
    hash_text(h, "display");
    hash_tool_output_preview(&*result.display, h);
  }
}

void hash_reminder_reason(base::SipHasher13& h, const core::SystemReminderReason& reason) {
  static constexpr std::string_view kUndistinguished[] = {
      "skill_reference_index", "reasoning_loop_turn_escalation", "loop_streak_crop", "output_loop_mild",
      "output_loop_strong",    "tool_markup_bounce",             "model_group_degraded"};
  const std::string_view name = reason.tag();
  if (std::find(std::begin(kUndistinguished), std::end(kUndistinguished), name) != std::end(kUndistinguished)) {
    hash_bytes(h, "future_system_reminder_reason");
    return;
  }
  hash_bytes(h, name);
  // A reason with data: its whole record after the name.
  const std::string json = rl::to_json(reason);
  if (json != fmt::format(R"({{"type":"{}"}})", name)) hash_text(h, json);
}

std::uint32_t tool_use_revision(std::uint64_t entry_index, const ConversationEntry& entry) {
  const auto* call = entry.get_if<entry::ToolCall>();
  if (!call) return 0;
  base::SipHasher13 h;
  h.write_u64(entry_index);
  hash_tool_use(h, call->call_id, call->tool_name, call->input);
  return low32(h.finish());
}

namespace {

std::uint8_t status_byte(const entry::ToolResult& result) noexcept { return result.is_error ? 1 : 0; }

std::uint64_t result_content_hash(const entry::ToolResult& result) {
  base::SipHasher13 h;
  hash_tool_result_content(h, result);
  return h.finish();
}

}  // namespace

std::uint32_t tool_result_entry_stamp(std::uint64_t entry_index, const entry::ToolResult& result) {
  base::SipHasher13 h;
  h.write_u64(entry_index);
  h.write_u64(1);
  h.write_u8(status_byte(result));
  h.write_u64(result_content_hash(result));
  return low32(h.finish());
}

namespace {

// Whether a call of this id lies strictly between the two entries: its results are its own.
bool same_id_call_between(const ConversationView& view, std::uint64_t from, std::uint64_t to, std::string_view id) {
  for (std::uint64_t i = from + 1; i < to && i < view.entries.size(); ++i) {
    const auto* call = view.entries[static_cast<std::size_t>(i)].get_if<entry::ToolCall>();
    if (call && call->call_id == id) return true;
  }
  return false;
}

}  // namespace

std::uint32_t tool_result_stamp(const ConversationView& view, std::uint64_t entry_index, std::string_view tool_use_id) {
  // The tables hold one result per id; it is this call's only when it follows the call with no
  // other call of that id between (providers may reuse ids).
  if (view.tool_result_stamps) {
    if (const auto it = view.tool_result_stamps->find(tool_use_id); it != view.tool_result_stamps->end()) {
      if (!it->second) return 0;
      if (it->second->entry_index > entry_index && !same_id_call_between(view, entry_index, it->second->entry_index, tool_use_id))
        return it->second->stamp;
    }
  }
  if (view.result_stamps_by_call_id) {
    if (const auto it = view.result_stamps_by_call_id->find(std::string(tool_use_id));
        it != view.result_stamps_by_call_id->end()) {
      const std::uint64_t position = it->second.position;
      const ConversationEntry* e = view.entry(position);
      const auto* result = e ? e->get_if<entry::ToolResult>() : nullptr;
      if (result && result->call_id == tool_use_id && position > entry_index &&
          !same_id_call_between(view, entry_index, position, tool_use_id))
        return tool_result_entry_stamp(position, *result);
    }
  }
  for (std::uint64_t i = entry_index + 1; i < view.entries.size(); ++i) {
    const ConversationEntry& e = view.entries[static_cast<std::size_t>(i)];
    if (const auto* call = e.get_if<entry::ToolCall>(); call && call->call_id == tool_use_id) break;
    const auto* result = e.get_if<entry::ToolResult>();
    if (result && result->call_id == tool_use_id) return tool_result_entry_stamp(i, *result);
  }
  return 0;
}

ToolResultStamps build_tool_result_stamps(std::span<const ConversationEntry> entries) {
  ToolResultStamps stamps;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (const auto* call = entries[i].get_if<entry::ToolCall>()) {
      stamps.try_emplace(call->call_id);
    } else if (const auto* result = entries[i].get_if<entry::ToolResult>()) {
      std::optional<ToolResultStamp>& slot = stamps[result->call_id];
      if (slot) continue;
      slot = ToolResultStamp{i, result_content_hash(*result), status_byte(*result), tool_result_entry_stamp(i, *result)};
    }
  }
  return stamps;
}

SubagentCardPrompts build_subagent_prompt_index(const ConversationView& view) {
  SubagentCardPrompts index;
  std::map<std::string, std::string, std::less<>> by_type;
  for (std::size_t i = 0; i < view.entries.size(); ++i) {
    const ConversationEntry& e = view.entries[i];
    if (const auto* call = e.get_if<entry::ToolCall>()) {
      if (call->tool_name != "subagent" || !call->input) continue;
      auto tree = rl::parse_json_text(*call->input);
      if (!tree || tree->root().kind() != rl::NodeKind::object) continue;
      const rl::JsonNode root = tree->root();
      std::optional<std::string> type, prompt;
      for (std::size_t m = 0; m < root.size(); ++m) {
        const rl::JsonNode v = root.value(m);
        if (v.kind() != rl::NodeKind::string) continue;
        if (root.key(m) == "subagent_type") type = std::string(v.as_string());
        if (root.key(m) == "prompt") prompt = std::string(v.as_string());
      }
      if (type && prompt) by_type.insert_or_assign(std::move(*type), std::move(*prompt));
    } else if (const auto* spawn = e.get_if<entry::SubagentSpawn>()) {
      if (const auto it = by_type.find(spawn->subagent_type); it != by_type.end()) index.emplace(i, it->second);
    }
  }
  return index;
}

void fingerprint_serialized(base::SipHasher13& h, std::string_view label,
                            const std::function<void(rl::Serializer&)>& write) {
  FingerprintSerializer serializer(h);
  try {
    write(serializer);
  } catch (const rl::WriteError&) {
    h.write_u8(0xFF);
    hash_bytes(h, label);
    hash_bytes(h, kFingerprintError);
  }
}

void fingerprint_blocks(base::SipHasher13& h, std::span<const core::ContentBlock> blocks) {
  fingerprint_serialized(h, "assistant_blocks", [&](rl::Serializer& s) {
    s.begin_seq(blocks.size());
    for (const core::ContentBlock& block : blocks) rl::write(block, s);
    s.end_seq();
  });
}

// --- Card revision ---------------------------------------------------------------------------------

std::uint32_t expanded_bit(const ConversationView& view, const CardKey& key) noexcept {
  return view.is_expanded(key) ? 0x80000000U : 0;
}

namespace {

// The tool calls of a group slot, in entry order.
template <class F>
void for_each_group_call(const CardSlot& slot, const ConversationView& view, F&& f) {
  if (!slot.anchored() || slot.entry_index >= view.entries.size()) return;
  const std::uint64_t end = std::min<std::uint64_t>(std::max(slot.group_end_index, slot.entry_index),
                                                    view.entries.size() - 1);
  for (std::uint64_t i = slot.entry_index; i <= end; ++i) {
    if (const auto* call = view.entries[static_cast<std::size_t>(i)].get_if<entry::ToolCall>()) f(i, *call);
  }
}

void hash_entry_event(base::SipHasher13& h, const ConversationEntry& e) {
  if (const auto* event = e.get_if<entry::SystemEvent>()) {
    hash_text(h, fmt::format("{}", static_cast<int>(event->event_type)));
    hash_text(h, event->text);
  } else if (const auto* clear = e.get_if<entry::ContextClear>()) {
    hash_optional_text(h, clear->plan_file);
    hash_optional_text(h, clear->text);
  } else if (const auto* exported = e.get_if<entry::SessionExported>()) {
    hash_text(h, exported->path);
    hash_text(h, exported->text);
  } else if (const auto* classification = e.get_if<entry::PermissionClassification>()) {
    hash_text(h, classification->call_id);
    h.write_u8(classification->decision);
    hash_text(h, classification->subject);
    h.write_u8(classification->risk);
    h.write_u8(classification->permissiveness);
    hash_optional_text(h, classification->explanation);
    hash_optional_text(h, classification->subagent);
  }
}

void hash_compaction(base::SipHasher13& h, const entry::CompactionMarker& marker) {
  hash_text(h, marker.compaction_id);
  hash_text(h, marker.text);
  hash_text(h, marker.state);
  h.write_u8(marker.running ? 1 : 0);
  hash_text(h, marker.detail);
  hash_optional_text(h, marker.continuation_prompt);
  hash_optional_text(h, marker.outcome);
  const entry::CompactionReattachment& r = marker.reattachment;
  h.write_u64(r.todos.size());
  for (const core::TodoSnapshot& t : r.todos) {
    h.write_u64(t.id);
    h.write_u8(static_cast<std::uint8_t>(t.status));
    hash_text(h, t.title);
    hash_text(h, t.description);
    h.write_u64(t.dependencies.size());
    for (const std::uint64_t d : t.dependencies) h.write_u64(d);
  }
  h.write_u64(r.files.size());
  for (const auto& f : r.files) {
    hash_text(h, f.path);
    h.write_u64(f.size);
  }
  h.write_u64(r.images.size());
  for (const auto& i : r.images) {
    hash_text(h, i.path);
    hash_text(h, i.media_type);
    h.write_u64(i.size);
  }
  h.write_u64(r.referenced_paths.size());
  for (const auto& p : r.referenced_paths) hash_text(h, p);
  h.write_u64(r.agents_md.size());
  for (const auto& a : r.agents_md) {
    hash_text(h, a.path);
    h.write_u64(a.size);
  }
  h.write_u64(r.other_agents_md.size());
  for (const auto& p : r.other_agents_md) hash_text(h, p);
}

// The fields the notice and goal cards read.
void hash_notice(base::SipHasher13& h, const ConversationEntry& e) {
  h.write_u8(static_cast<std::uint8_t>(e.kind()));
  if (const auto* w = e.get_if<entry::SymlinkWarning>()) {
    hash_text(h, w->path);
    hash_text(h, w->description);
  } else if (const auto* w = e.get_if<entry::SkillLoadWarning>()) {
    hash_text(h, w->path);
    hash_text(h, w->description);
  } else if (const auto* w = e.get_if<entry::ConfigPrecedenceWarning>()) {
    hash_text(h, w->path);
    hash_text(h, w->message);
  } else if (const auto* n = e.get_if<entry::ProviderNotice>()) {
    hash_text(h, n->provider);
    hash_text(h, n->code);
    hash_text(h, n->message);
    h.write_u8(n->cached_models_available ? 1 : 0);
  } else if (const auto* f = e.get_if<entry::FeedbackSent>()) {
    hash_text(h, f->feedback_id);
  } else if (const auto* f = e.get_if<entry::FeedbackDelivery>()) {
    hash_text(h, f->feedback_id);
    hash_text(h, f->text);
    h.write_u8(static_cast<std::uint8_t>(f->outcome));
    hash_text(h, f->reference ? f->reference->to_string() : std::string());
  } else if (const auto* g = e.get_if<entry::GoalStatus>()) {
    hash_text(h, g->status);
    hash_text(h, g->text);
    h.write_u8(g->status_kind);
    h.write_u8(g->limits ? 1 : 0);
    if (g->limits) {
      h.write_u64(g->limits->max_agent_resumes_per_goal.value_or(~0ULL));
      h.write_u8(g->limits->max_agent_resumes_per_goal ? 1 : 0);
      h.write_u64(g->limits->max_continuations_per_goal.value_or(~0ULL));
      h.write_u8(g->limits->max_continuations_per_goal ? 1 : 0);
      h.write_u32(g->limits->agent_resumes_used);
      h.write_u32(g->limits->continuations_used);
    }
  }
}

void hash_attachments(base::SipHasher13& h, const std::vector<PromptAttachment>& attachments) {
  for (const PromptAttachment& a : attachments) {
    hash_text(h, a.label);
    hash_text(h, a.kind);
    hash_optional_text(h, a.data_ref);
  }
}

const std::vector<PromptAttachment>* attachments_of(const ConversationView& view, const core::PromptId& id) {
  if (!view.prompt_attachments) return nullptr;
  const auto it = view.prompt_attachments->find(id);
  return it == view.prompt_attachments->end() || it->second.empty() ? nullptr : &it->second;
}

const SideRecord* side_record(std::span<const SideRecord> records, std::uint64_t id) {
  for (const SideRecord& r : records) {
    if (r.record_id == id) return &r;
  }
  return nullptr;
}

}  // namespace

std::uint32_t card_revision(const CardSlot& slot, const ConversationView& view, const SubagentCardPrompts& prompts) {
  const CardKey key = card_key_of(slot);
  const std::uint32_t bit = expanded_bit(view, key);
  const ConversationEntry* e = slot.anchored() ? view.entry(slot.entry_index) : nullptr;
  base::SipHasher13 h;
  switch (slot.kind) {
    case CardKind::UserPrompt: {
      const std::optional<core::PromptId> id = e ? view.entry_prompt_id(slot.entry_index) : std::nullopt;
      if (!id || !e->get_if<entry::UserPrompt>()) return 0;
      if (view.prompt_stamps) {
        if (const auto it = view.prompt_stamps->find(*id); it != view.prompt_stamps->end()) return low32(it->second);
      }
      const std::vector<PromptAttachment>* attachments = attachments_of(view, *id);
      if (!attachments) return 0;
      h.write(std::span<const std::uint8_t>(id->uuid().bytes));
      hash_attachments(h, *attachments);
      return low32(h.finish());
    }
    case CardKind::AgentResponse: return bit;
    case CardKind::AgentInstructions:
      if (const auto* instructions = e ? e->get_if<entry::AgentInstructions>() : nullptr) {
        hash_text(h, "");
        h.write_u64(instructions->paths.size());
        for (const std::string& path : instructions->paths) hash_text(h, path);
      }
      return low32(h.finish());
    case CardKind::Tool: {
      if (slot.sub == 4) {
        const auto* call = e ? e->get_if<entry::ToolCall>() : nullptr;
        if (!call) return bit;
        return tool_use_revision(slot.entry_index, *e) ^ tool_result_stamp(view, slot.entry_index, call->call_id) ^ bit;
      }
      h.write_u64(slot.sub);
      h.write_u64(slot.entry_index);
      std::vector<std::pair<std::string_view, std::uint64_t>> calls;
      for_each_group_call(slot, view, [&](std::uint64_t i, const entry::ToolCall& call) { calls.emplace_back(call.call_id, i); });
      std::stable_sort(calls.begin(), calls.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [id, index] : calls) {
        hash_text(h, id);
        h.write_u32(tool_use_revision(index, view.entries[static_cast<std::size_t>(index)]));
        if (const std::uint32_t stamp = tool_result_stamp(view, index, id); stamp != 0) {
          hash_text(h, id);
          h.write_u32(stamp);
        }
      }
      return low32(h.finish()) ^ bit;
    }
    case CardKind::SystemEvent:
    case CardKind::ContextClear:
      if (e) hash_entry_event(h, *e);
      return low32(h.finish()) ^ bit;
    case CardKind::SystemReminder:
      if (const auto* reminder = e ? e->get_if<entry::SystemReminder>() : nullptr) {
        hash_text(h, reminder->display_name);
        hash_text(h, reminder->key);
        hash_text(h, reminder->body);
        hash_reminder_reason(h, reminder->reason);
      }
      return low32(h.finish()) ^ bit;
    case CardKind::Subagent:
      if (const auto* spawn = e ? e->get_if<entry::SubagentSpawn>() : nullptr) {
        hash_text(h, spawn->handle);
        hash_text(h, spawn->subagent_type);
        hash_text(h, spawn->model);
        const auto it = prompts.find(static_cast<std::size_t>(slot.entry_index));
        h.write_u64(it != prompts.end() ? 1 : 0);
        if (it != prompts.end()) hash_text(h, it->second);
      } else if (const auto* done = e ? e->get_if<entry::SubagentCompletion>() : nullptr) {
        hash_text(h, done->handle);
        h.write_u8(done->outcome);
        hash_text(h, done->summary);
      } else if (const auto* failover = e ? e->get_if<entry::SubagentFailover>() : nullptr) {
        hash_text(h, failover->handle);
        hash_text(h, failover->group);
        hash_text(h, fmt::format("{}", failover->state));
        hash_text(h, failover->from_selector);
        hash_text(h, failover->to_selector);
      }
      return low32(h.finish()) ^ bit;
    case CardKind::CompactionMarker:
      if (const auto* marker = e ? e->get_if<entry::CompactionMarker>() : nullptr) hash_compaction(h, *marker);
      return low32(h.finish()) ^ bit;
    case CardKind::InFlightResponse: return (view.in_flight ? low32(view.in_flight->revision) : 0) ^ bit;
    case CardKind::GoalStatus:
    case CardKind::SymlinkWarning:
    case CardKind::SkillLoadWarning:
    case CardKind::ConfigPrecedenceWarning:
    case CardKind::ProviderNotice:
    case CardKind::FeedbackSent:
    case CardKind::FeedbackDelivery:
      if (e) hash_notice(h, *e);
      return low32(h.finish()) ^ bit;
    case CardKind::ModelOptions:
    case CardKind::LspStatus: {
      const SideRecord* record = side_record(
          slot.kind == CardKind::ModelOptions ? view.model_options_records : view.lsp_status_records, slot.record_id);
      if (record && record->item) h.write_u64(record->item->content_hash);
      return low32(h.finish()) ^ bit;
    }
    default: return 0;
  }
}

// --- Content fingerprint ------------------------------------------------------------------------------

namespace {

void hash_matching_tool_result(base::SipHasher13& h, const ConversationView& view, std::uint64_t entry_index,
                               std::string_view id) {
  for (std::uint64_t i = entry_index + 1; i < view.entries.size(); ++i) {
    const auto* result = view.entries[static_cast<std::size_t>(i)].get_if<entry::ToolResult>();
    if (!result || result->call_id != id) continue;
    h.write_u64(1);
    h.write_u8(status_byte(*result));
    hash_tool_result_content(h, *result);
    return;
  }
}

}  // namespace

std::uint64_t card_content_fingerprint(const CardSlot& slot, const ConversationView& view) {
  t_fingerprints = saturating_add(t_fingerprints, 1);
  base::SipHasher13 h;
  h.write_u64(to_byte(slot.kind));
  const ConversationEntry* e = slot.anchored() ? view.entry(slot.entry_index) : nullptr;
  if (!e) return h.finish();
  switch (slot.kind) {
    case CardKind::UserPrompt:
      if (const auto* prompt = e->get_if<entry::UserPrompt>()) {
        hash_text(h, prompt->text);
        for (const entry::PromptReference& r : prompt->references) {
          hash_text(h, r.label);
          hash_text(h, r.name);
        }
        if (const std::optional<core::PromptId> id = view.entry_prompt_id(slot.entry_index)) {
          if (const std::vector<PromptAttachment>* attachments = attachments_of(view, *id)) hash_attachments(h, *attachments);
        }
      }
      break;
    case CardKind::AgentResponse:
      if (const auto* error = e->get_if<entry::AssistantError>()) {
        hash_text(h, "error");
        hash_text(h, error->message);
      } else if (const auto* message = e->get_if<entry::AssistantMessage>()) {
        hash_text(h, "assistant");
        if (message->blocks.empty()) break;
        const std::size_t last = message->blocks.size() - 1;
        const std::size_t first = slot.range_start.value_or(0);
        const std::size_t end = std::min<std::size_t>(slot.range_end.value_or(last), last);
        if (first > end) break;
        fingerprint_blocks(h, std::span<const core::ContentBlock>(message->blocks).subspan(first, end - first + 1));
      }
      break;
    case CardKind::AgentInstructions:
      if (const auto* instructions = e->get_if<entry::AgentInstructions>()) {
        h.write_u64(instructions->paths.size());
        for (const std::string& path : instructions->paths) hash_text(h, path);
      }
      break;
    case CardKind::Tool:
      if (slot.sub == 4) {
        if (const auto* call = e->get_if<entry::ToolCall>()) {
          hash_tool_use(h, call->call_id, call->tool_name, call->input);
          hash_matching_tool_result(h, view, slot.entry_index, call->call_id);
        }
        break;
      }
      h.write_u64(slot.sub);
      for_each_group_call(slot, view, [&](std::uint64_t i, const entry::ToolCall& call) {
        hash_tool_use(h, call.call_id, call.tool_name, call.input);
        hash_matching_tool_result(h, view, i, call.call_id);
      });
      break;
    case CardKind::SystemEvent:
    case CardKind::ContextClear: hash_entry_event(h, *e); break;
    case CardKind::SystemReminder:
      if (const auto* reminder = e->get_if<entry::SystemReminder>()) {
        hash_text(h, reminder->display_name);
        hash_text(h, reminder->key);
        hash_text(h, reminder->body);
        hash_reminder_reason(h, reminder->reason);
      }
      break;
    case CardKind::CompactionMarker:
      if (const auto* marker = e->get_if<entry::CompactionMarker>()) hash_compaction(h, *marker);
      break;
    case CardKind::GoalStatus:
    case CardKind::SymlinkWarning:
    case CardKind::SkillLoadWarning:
    case CardKind::ConfigPrecedenceWarning:
    case CardKind::ProviderNotice:
    case CardKind::FeedbackSent:
    case CardKind::FeedbackDelivery: hash_notice(h, *e); break;
    case CardKind::Subagent:
      if (const auto* spawn = e->get_if<entry::SubagentSpawn>()) {
        hash_text(h, spawn->handle);
        hash_text(h, spawn->model);
      } else if (const auto* done = e->get_if<entry::SubagentCompletion>()) {
        hash_text(h, done->handle);
        h.write_u8(done->outcome);
        hash_text(h, done->summary);
      }
      break;
    case CardKind::LocalCommand:
      if (const auto* command = e->get_if<entry::LocalCommand>()) {
        hash_text(h, command->command);
        hash_text(h, command->stdout_text);
        hash_text(h, command->stderr_text);
        h.write_u64(command->exit_code ? static_cast<std::uint64_t>(static_cast<std::uint32_t>(*command->exit_code)) + 1 : 0);
        h.write_u8(command->shared ? 1 : 0);
      }
      break;
    default: break;
  }
  return h.finish();
}

}  // namespace ow::cli::tui
