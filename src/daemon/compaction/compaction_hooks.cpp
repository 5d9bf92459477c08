#include "daemon/compaction/compaction_hooks.hpp"

#include <algorithm>

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "base/record/api.hpp"

namespace ow::daemon::compaction {
namespace {

constexpr std::string_view kMalformed = "malformed typed hook output";
constexpr std::string_view kNotRun = "hook failed to run";

// A string member, absent or null as none; anything else makes the output malformed.
bool read_text(const boost::json::object& object, std::string_view key, std::optional<std::string>& out) {
  const boost::json::value* v = object.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::string(v->get_string());
  return true;
}

bool only_members(const boost::json::object& object, std::initializer_list<std::string_view> allowed) {
  return std::all_of(object.begin(), object.end(), [&](const auto& member) {
    return std::find(allowed.begin(), allowed.end(), std::string_view(member.key())) != allowed.end();
  });
}

std::optional<std::string> failure_message(const hooks::TypedHookRun& result) {
  if (result.output && result.output->is_object()) {
    std::optional<std::string> message;
    if (read_text(result.output->get_object(), "message", message) && message) return message;
  }
  return std::string(kNotRun);
}

bool blank_reason(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

}  // namespace

PreCompactionOutput read_pre_compaction_output(const hooks::TypedHookRun& result) {
  using K = PreCompactionOutput::Kind;
  if (result.failed) return {K::error, failure_message(result)};
  if (!result.output) return {};
  const boost::json::object* object = result.output->if_object();
  const boost::json::value* outcome = object ? object->if_contains("outcome") : nullptr;
  if (outcome == nullptr || !outcome->is_string()) return {K::error, std::string(kMalformed)};
  const std::string_view tag = outcome->get_string();
  PreCompactionOutput out;
  bool read = false;
  if (tag == "allow") {
    read = only_members(*object, {"outcome", "prepend_to_prompt"}) && read_text(*object, "prepend_to_prompt", out.text);
  } else if (tag == "cancel" || tag == "suppress") {
    out.kind = tag == "cancel" ? K::cancel : K::suppress;
    read = only_members(*object, {"outcome", "reason"}) && read_text(*object, "reason", out.text);
  } else if (tag == "error") {
    out.kind = K::error;
    read = only_members(*object, {"outcome", "message"}) && read_text(*object, "message", out.text) && out.text;
  }
  if (!read) return {K::error, std::string(kMalformed)};
  return out;
}

PostCompactionOutput read_post_compaction_output(const hooks::TypedHookRun& result) {
  using K = PostCompactionOutput::Kind;
  if (result.failed) return {K::error, failure_message(result)};
  if (!result.output) return {};
  const boost::json::object* object = result.output->if_object();
  const boost::json::value* outcome = object ? object->if_contains("outcome") : nullptr;
  if (outcome == nullptr || !outcome->is_string()) return {K::error, std::string(kMalformed)};
  const std::string_view tag = outcome->get_string();
  PostCompactionOutput out;
  bool read = false;
  if (tag == "allow") {
    read = only_members(*object, {"outcome", "append_to_output"}) && read_text(*object, "append_to_output", out.text);
  } else if (tag == "error") {
    out.kind = K::error;
    read = only_members(*object, {"outcome", "message"}) && read_text(*object, "message", out.text) && out.text;
  }
  if (!read) return {K::error, std::string(kMalformed)};
  return out;
}

core::HookOutcome hook_outcome(const PreCompactionOutput& output) {
  switch (output.kind) {
    case PreCompactionOutput::Kind::allow: return core::HookOutcome::allowed;
    case PreCompactionOutput::Kind::cancel: return core::HookOutcome::blocked;
    case PreCompactionOutput::Kind::suppress: return core::HookOutcome::suppressed;
    case PreCompactionOutput::Kind::error: return core::HookOutcome::error;
  }
  return core::HookOutcome::error;
}

std::optional<std::string> additional_context(const PreCompactionOutput& output) {
  const bool carries = output.kind == PreCompactionOutput::Kind::cancel || output.kind == PreCompactionOutput::Kind::suppress;
  if (!carries || !output.text || blank_reason(*output.text)) return std::nullopt;
  return output.text;
}

boost::json::value compaction_hook_input(const core::CompactionId& id, core::CompactionReason reason) {
  boost::json::object input;
  input["compaction_id"] = id.to_string();
  input["reason"] = rl::to_value(reason);
  return input;
}

}  // namespace ow::daemon::compaction
