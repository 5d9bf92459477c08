#include "daemon/cache_tracking/cache_tracking.hpp"

#include <algorithm>
#include <string>

#include <boost/json/value.hpp>

#include "base/record/json_writer.hpp"
#include "providers/provider.hpp"

namespace ow::daemon::cache_tracking {
namespace {

class FingerprintHasher {
 public:
  // Label bytes, the value's length as u64 little-endian, the value, then one zero byte.
  void field(std::string_view label, std::string_view value) {
    hasher_.update(label);
    std::array<std::uint8_t, 8> length{};
    const std::uint64_t n = value.size();
    for (std::size_t i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(n >> (8 * i));
    hasher_.update(std::span<const std::uint8_t>(length));
    hasher_.update(value);
    static constexpr std::uint8_t kZero = 0;
    hasher_.update(std::span<const std::uint8_t>(&kZero, 1));
  }
  void count(std::string_view label, std::uint64_t n) {
    std::array<char, 8> bytes{};
    for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<char>(static_cast<std::uint8_t>(n >> (8 * i)));
    field(label, std::string_view(bytes.data(), bytes.size()));
  }
  base::Blake3Digest finish() const { return hasher_.finish(); }

 private:
  base::Blake3 hasher_;
};

std::string sorted_json(const boost::json::value& value) {
  std::string out;
  rl::JsonWriter writer(out);
  rl::serialize_dom(value, writer, rl::KeyOrder::sorted);
  return out;
}

std::string_view mode_name(core::ToolLoading mode) {
  switch (mode) {
    case core::ToolLoading::Eager: return "Eager";
    case core::ToolLoading::NativeDeferred: return "NativeDeferred";
    case core::ToolLoading::NoTools: return "NoTools";
  }
  return "Eager";
}

std::string option_text(const core::RequestOptionValue& value) {
  struct V {
    std::string operator()(const core::RequestOptionValue::Boolean& b) const { return b.value ? "true" : "false"; }
    std::string operator()(const core::RequestOptionValue::Enum& e) const { return e.value.as_str(); }
    std::string operator()(const core::RequestOptionValue::Open& o) const { return o.value.as_str(); }
  };
  return std::visit(V{}, value.v);
}

void tools(FingerprintHasher& h, std::string_view count_label, const std::vector<core::ToolDefinition>& list) {
  h.count(count_label, list.size());
  for (const auto& tool : list) {
    h.field("tool_name", tool.name);
    h.field("tool_desc", tool.description);
    h.field("tool_schema", sorted_json(tool.input_schema));
  }
}

}  // namespace

CachePrefixFingerprint CachePrefixFingerprint::from_request(const providers::TurnRequest& request,
                                                            std::string_view name_space) {
  FingerprintHasher h;
  h.field("provider", request.model.provider);
  h.field("model_name", request.model.name);
  h.field("namespace", name_space);
  h.field("system_prompt", request.instructions.value_or(""));
  if (request.tools) {
    const core::ToolExposurePlan& plan = *request.tools;
    h.field("capability_mode", mode_name(plan.provider_capability_mode));
    tools(h, "full_schema_count", plan.full_schema);
    tools(h, "revealed_count", plan.revealed);
    h.count("deferred_count", plan.deferred_catalog.size());
    for (const auto& entry : plan.deferred_catalog) {
      h.field("deferred_name", entry.name);
      h.field("deferred_desc", entry.description);
    }
  }
  if (request.resolved_selection) {
    const auto& options = request.resolved_selection->effective_options.map;
    h.count("effective_options_count", options.len());
    for (const auto& [key, value] : options) {
      h.field("option_key", key.as_str());
      h.field("option_value", option_text(value));
    }
  }
  if (!request.tool_choice) {
    h.field("tool_choice_presence", "absent");
  } else {
    h.field("tool_choice_presence", "present");
    struct Kind {
      FingerprintHasher& h;
      void operator()(const core::ToolChoice::Auto&) const { h.field("tool_choice_kind", "auto"); }
      void operator()(const core::ToolChoice::None&) const { h.field("tool_choice_kind", "none"); }
      void operator()(const core::ToolChoice::Tool& t) const {
        h.field("tool_choice_kind", "tool");
        h.field("tool_choice_name", t.name);
      }
    };
    std::visit(Kind{h}, request.tool_choice->v);
  }
  return CachePrefixFingerprint{h.finish()};
}

void CacheHitState::record_hit(const CachePrefixFingerprint& fingerprint) {
  if (matches_hit(fingerprint)) return;
  if (recent_hits.size() >= kRecentHitLimit) recent_hits.pop_front();
  recent_hits.push_back(fingerprint);
}

bool CacheHitState::matches_hit(const CachePrefixFingerprint& fingerprint) const {
  return std::find(recent_hits.begin(), recent_hits.end(), fingerprint) != recent_hits.end();
}

void CacheHitState::hard_invalidate() {
  recent_hits.clear();
  if (generation != std::numeric_limits<std::uint64_t>::max()) ++generation;
}

usage::CacheMissAlert observe_attempt_usage(CacheHitState& state, const PendingCacheFingerprint& pending,
                                            const usage::UsageSnapshot& usage, bool input_includes_cache) {
  if (state.generation != pending.generation) return {};
  const bool hit = state.matches_hit(pending.fingerprint);
  const usage::CacheMissAlert alert = usage::should_alert_cache_miss(usage, input_includes_cache, hit);
  if (usage.cache_read_input_tokens.value_or(0) > 0) state.record_hit(pending.fingerprint);
  return alert;
}

}  // namespace ow::daemon::cache_tracking
