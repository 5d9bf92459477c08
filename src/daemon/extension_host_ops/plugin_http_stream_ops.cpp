// The stream operations of a plugin serving an HTTP callback: who is calling and whether that
// generation may still stream, then one registry action. The plugin learns only coarse kinds;
// the operation and the stage that failed go to the daemon log.
#include <boost/json/value.hpp>

#include "base/json_schema/json_text.hpp"
#include "base/log/log.hpp"
#include "base/try.hpp"
#include "daemon/extension_host_ops/daemon_host_ops.hpp"
#include "daemon/plugin_http_streams/stream_operations.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::extension_host_ops {
namespace stream_ops {
namespace {

namespace json = boost::json;
namespace phs = plugin_http_streams;
using extensions::HostOpResult;
using extensions::PluginHttpCallbackContext;
using phs::PluginHttpStreamError;

constexpr std::uint32_t kStreamOpenedVersion = 1;

std::unexpected<core::ToolError> permission_denied() {
  return std::unexpected(core::ToolError{core::ToolError::PermissionDenied{}});
}
std::unexpected<core::ToolError> invalid_input() { return std::unexpected(core::ToolError{core::ToolError::InvalidInput{}}); }
std::unexpected<core::ToolError> unavailable(std::string_view reason) {
  return extensions::host_op_unavailable(std::string(reason));
}

void log_stage(std::string_view operation, std::string_view stage) {
  OW_LOG_WARN(kLogTarget, "plugin HTTP host operation failed", {"code", "plugin_http_stream_host_failure"},
              {"operation", operation}, {"stage", stage});
}

// Every event the call declares appears, with an equal schema, among the stream events of the
// snapshot's operations.
bool events_are_current(const extensions::PluginHttpSnapshot& snapshot,
                        const std::map<std::string, json::value>& declared) {
  if (!snapshot.http_generation) return declared.empty();
  for (const auto& [name, schema] : declared) {
    bool found = false;
    for (const auto& operation : snapshot.http_generation->operations) {
      for (const auto& event : operation.stream_events) {
        if (event.name == name && json_schema::json_equal(event.schema, schema)) found = true;
      }
    }
    if (!found) return false;
  }
  return true;
}

struct StreamCaller {
  phs::PluginHttpStreamOwner owner;
};

rt::Task<HostOpResult<StreamCaller>> resolve_owner(PluginHttpStreamParts parts, PluginHttpCallbackContext context) {
  const auto unreachable = [] { return unavailable("plugin HTTP stream manager is unavailable"); };
  if (!parts.http_snapshots || !parts.check_approval || !parts.registry) co_return unreachable();
  auto snapshots = parts.http_snapshots();
  if (!snapshots) co_return unreachable();
  std::optional<extensions::PluginHttpSnapshot> snapshot;
  for (auto& candidate : *snapshots) {
    if (candidate.plugin == context.plugin && candidate.generation == context.generation) snapshot = std::move(candidate);
  }
  if (!snapshot) co_return unavailable("plugin HTTP stream generation is not current");
  auto check_approval = parts.check_approval;
  auto checking = rt::spawn_blocking([check_approval, snapshot = *snapshot] { return check_approval(snapshot); },
                                     "plugin http stream approval");
  auto joined = co_await checking.join();
  const std::optional<extensions::ApprovalSnapshotCheck> check =
      joined ? *joined : std::optional<extensions::ApprovalSnapshotCheck>(extensions::ApprovalSnapshotCheck::unavailable);
  if (!check) co_return unreachable();
  if (*check == extensions::ApprovalSnapshotCheck::unavailable) {
    co_return unavailable("plugin HTTP approval state is temporarily unavailable");
  }
  if (*check == extensions::ApprovalSnapshotCheck::approved && snapshot->current) {
    if (!events_are_current(*snapshot, context.stream_events)) {
      co_return unavailable("plugin HTTP stream event declaration is not current");
    }
    auto owner = phs::PluginHttpStreamOwner::create(context.plugin, context.generation);
    if (!owner) co_return unavailable(owner.error().display());
    co_return StreamCaller{std::move(*owner)};
  }
  // No longer approved (or no longer current): its streams end for their clients.
  auto registry = parts.registry();
  if (registry && *registry) {
    if (auto owner = phs::PluginHttpStreamOwner::create(context.plugin, context.generation)) {
      auto retired = co_await (*registry)->retire_generation(*owner);
      if (!retired) {
        OW_LOG_WARN(kLogTarget, "plugin HTTP stream retirement failed", {"plugin", std::string_view(context.plugin)},
                    {"error", retired.error().display()});
      }
    }
  }
  co_return permission_denied();
}

std::shared_ptr<phs::PluginHttpStreamRegistry> registry_of(const PluginHttpStreamParts& parts) {
  if (!parts.registry) return nullptr;
  auto registry = parts.registry();
  return registry ? *registry : nullptr;
}

constexpr std::string_view kRegistryUnavailable = "plugin HTTP stream registry is unavailable";
constexpr std::string_view kWriteFailed = "plugin HTTP stream write failed";

rt::Task<HostOpResult<extensions::PluginHttpStreamOpenedV1>> open_stream(PluginHttpStreamParts parts,
                                                                        PluginHttpCallbackContext context) {
  auto caller = co_await resolve_owner(parts, context);
  if (!caller) {
    log_stage("open", "owner");
    co_return std::unexpected(caller.error());
  }
  if (!context.stream_reservation) {
    log_stage("open", "reserved_handle");
    co_return invalid_input();
  }
  auto id = phs::PluginHttpStreamId::parse(*context.stream_reservation);
  if (!id) {
    log_stage("open", "handle_parse");
    co_return invalid_input();
  }
  auto registry = registry_of(parts);
  if (!registry) {
    log_stage("open", "registry");
    co_return unavailable(kRegistryUnavailable);
  }
  auto found = co_await phs::lookup_stream(registry, *id, caller->owner);
  if (!found) {
    log_stage("open", "owner_check");
    co_return permission_denied();
  }
  co_return extensions::PluginHttpStreamOpenedV1{kStreamOpenedVersion, id->as_str()};
}

rt::Task<HostOpResult<void>> commit_stream(PluginHttpStreamParts parts, PluginHttpCallbackContext context,
                                           std::string stream_id, std::uint16_t status,
                                           std::map<std::string, std::string> headers) {
  auto caller = co_await resolve_owner(parts, context);
  if (!caller) {
    log_stage("commit", "owner");
    co_return std::unexpected(caller.error());
  }
  if (!phs::validate_response_metadata(status, headers)) {
    log_stage("commit", "registry_commit");
    co_return invalid_input();
  }
  auto id = phs::PluginHttpStreamId::parse(stream_id);
  if (!id) {
    log_stage("commit", "handle_parse");
    co_return invalid_input();
  }
  auto registry = registry_of(parts);
  if (!registry) {
    log_stage("commit", "registry");
    co_return unavailable(kRegistryUnavailable);
  }
  auto committed = co_await phs::commit_stream(registry, *id, caller->owner, status, std::move(headers));
  if (!committed) {
    log_stage("commit", "registry_commit");
    co_return invalid_input();
  }
  co_return HostOpResult<void>();
}

// The three writes; `operation` is none for the cancellable one, which logs no stage.
rt::Task<HostOpResult<void>> write_stream(PluginHttpStreamParts parts, PluginHttpCallbackContext context,
                                          std::string stream_id, std::string event, json::value data,
                                          phs::StreamEntry::WriteMode mode, std::optional<std::string> operation) {
  const auto stage = [&](std::string_view name) {
    if (operation) log_stage(*operation, name);
  };
  auto caller = co_await resolve_owner(parts, context);
  if (!caller) {
    stage("owner");
    co_return std::unexpected(caller.error());
  }
  auto id = phs::PluginHttpStreamId::parse(stream_id);
  if (!id) {
    stage("handle_parse");
    co_return invalid_input();
  }
  auto registry = registry_of(parts);
  if (!registry) {
    stage("registry");
    co_return unavailable(kRegistryUnavailable);
  }
  const bool cancellable = mode.cancellation != nullptr;
  auto written = co_await phs::write_stream_event(registry, caller->owner, *id, std::move(event), std::move(data),
                                                  std::move(mode));
  if (!written) {
    stage("registry_write");
    if (cancellable && written.error().kind == PluginHttpStreamError::Kind::WriteCancelled) {
      co_return unavailable("plugin invocation cancelled");
    }
    co_return unavailable(kWriteFailed);
  }
  co_return HostOpResult<void>();
}

rt::Task<HostOpResult<void>> close_stream(PluginHttpStreamParts parts, PluginHttpCallbackContext context,
                                          std::string stream_id) {
  OW_CO_TRY(auto caller, co_await resolve_owner(parts, context));
  auto id = phs::PluginHttpStreamId::parse(stream_id);
  if (!id) co_return invalid_input();
  auto registry = registry_of(parts);
  if (!registry) co_return unavailable(kRegistryUnavailable);
  auto closed = co_await phs::close_stream(registry, *id, caller.owner);
  if (!closed) co_return invalid_input();
  co_return HostOpResult<void>();
}

}  // namespace
}  // namespace stream_ops

using extensions::HostOpResult;
using extensions::PluginHttpCallbackContext;
namespace json = boost::json;
namespace phs = plugin_http_streams;

rt::Task<HostOpResult<extensions::PluginHttpStreamOpenedV1>> DaemonHostOps::plugin_http_stream_open(
    PluginHttpCallbackContext context) {
  return stream_ops::open_stream(parts_.plugin_http, std::move(context));
}

rt::Task<HostOpResult<void>> DaemonHostOps::plugin_http_stream_commit(PluginHttpCallbackContext context,
                                                                     std::string stream_id, std::uint16_t status,
                                                                     std::map<std::string, std::string> headers) {
  return stream_ops::commit_stream(parts_.plugin_http, std::move(context), std::move(stream_id), status, std::move(headers));
}

rt::Task<HostOpResult<void>> DaemonHostOps::plugin_http_stream_write_event(PluginHttpCallbackContext context,
                                                                          std::string stream_id, std::string event,
                                                                          json::value data) {
  return stream_ops::write_stream(parts_.plugin_http, std::move(context), std::move(stream_id), std::move(event), std::move(data),
                      phs::StreamEntry::WriteMode{true, nullptr}, std::string("write"));
}

rt::Task<HostOpResult<void>> DaemonHostOps::plugin_http_stream_write_event_cancellable(
    PluginHttpCallbackContext context, std::string stream_id, std::string event, json::value data,
    extensions::HostOpCancellation cancellation) {
  return stream_ops::write_stream(parts_.plugin_http, std::move(context), std::move(stream_id), std::move(event), std::move(data),
                      phs::StreamEntry::WriteMode{true, std::move(cancellation)}, std::nullopt);
}

rt::Task<HostOpResult<void>> DaemonHostOps::plugin_http_stream_try_write_event(PluginHttpCallbackContext context,
                                                                              std::string stream_id,
                                                                              std::string event, json::value data) {
  return stream_ops::write_stream(parts_.plugin_http, std::move(context), std::move(stream_id), std::move(event), std::move(data),
                      phs::StreamEntry::WriteMode{false, nullptr}, std::string("try_write"));
}

rt::Task<HostOpResult<void>> DaemonHostOps::plugin_http_stream_close(PluginHttpCallbackContext context,
                                                                    std::string stream_id) {
  return stream_ops::close_stream(parts_.plugin_http, std::move(context), std::move(stream_id));
}

}  // namespace ow::daemon::extension_host_ops
