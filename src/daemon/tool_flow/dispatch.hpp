// The daemon's answer to a flow's host calls: each call of a bound name runs the real tool under
// the permission state taken when the flow was prepared, and is recorded for the flow's output.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "base/digest.hpp"
#include "config/permissions_settings.hpp"
#include "core/state/state_delta.hpp"
#include "core/tool/tool_context.hpp"
#include "core/tool/tool_output.hpp"
#include "core/wire/permission_monitor.hpp"
#include "daemon/permissions/effective_policy.hpp"
#include "daemon/protections/secret_protections.hpp"
#include "daemon/tool_flow/catalog.hpp"
#include "daemon/tool_flow/output.hpp"
#include "daemon/tool_flow/run_loop.hpp"

namespace ow::daemon::tool_flow {

enum class NestedPolicyMode : std::uint8_t { unchecked, rules_only, protected_ };

NestedPolicyMode nested_policy_mode(const core::PermissionMonitor& monitor);

// The permission state a flow's nested calls are judged by, fixed when the flow is prepared.
// Nobody is asked inside a flow and the classifier is never consulted.
struct NestedPolicySnapshot {
  NestedPolicyMode mode = NestedPolicyMode::protected_;
  std::shared_ptr<const permissions::EffectivePermissionPolicy> rules;
  std::optional<config::PermissionSettingsConfig> protections;

  struct Allowed {
    std::optional<protections::ProtectionDecision> outcome;
  };
  // The protections read the disk: run on the blocking pool.
  std::expected<Allowed, std::string> authorize(const std::string& tool, const boost::json::value& input,
                                                const std::string& project_dir, const std::string& working_dir) const;
};

base::Blake3Digest invocation_key(const boost::json::value& input);

// The flow's context with the interaction services and per-call members a nested call must not
// use cleared: no job can be started, no question asked, no plan written.
core::ToolContext nested_context(const core::ToolContext& flow);

boost::json::value output_to_json(const core::ToolOutput& output);

// What a flow accumulates while it runs; served one call at a time, so the lock is only held for
// an append.
struct FlowCollections {
  std::mutex mutex;
  std::vector<FlowCallRecord> records;
  std::vector<core::StateDelta> deltas;
};

struct FlowHostState {
  std::shared_ptr<const CallableCatalog> catalog;
  std::vector<std::string> canonical_names;
  NestedPolicySnapshot policy;
  std::shared_ptr<const core::ToolContext> context;
  std::shared_ptr<FlowCollections> collections;
};

rt::Task<HostResponse> serve_host_call(std::shared_ptr<FlowHostState> state, HostCall call);
Host make_host(std::shared_ptr<FlowHostState> state);

}  // namespace ow::daemon::tool_flow
