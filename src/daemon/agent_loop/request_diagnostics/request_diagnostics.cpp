#include "daemon/agent_loop/request_diagnostics/request_diagnostics.hpp"

#include <chrono>
#include <vector>

#include "base/log/log.hpp"
#include "daemon/agent_loop/helpers.hpp"
#include "daemon/agent_loop/loop_texts.hpp"
#include "daemon/turn_runner/turn_runner.hpp"
#include "providers/serialize_offload.hpp"
#include "rt/blocking.hpp"
#include "rt/clock.hpp"

namespace ow::daemon::agent_loop {
namespace {

constexpr std::string_view kDiagnosticsTarget = "ostrawind_daemon::agent_loop::request_diagnostics";

std::uint64_t millis_since(rt::Instant start) {
  const auto d = rt::current_clock().now() - start;
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::string_view status_name(providers::RequestDiagnosticsCollectionStatus status) {
  switch (status) {
    case providers::RequestDiagnosticsCollectionStatus::collected: return "collected";
    case providers::RequestDiagnosticsCollectionStatus::unsupported: return "unsupported";
    case providers::RequestDiagnosticsCollectionStatus::failed: return "failed";
  }
  return "unsupported";
}

void identity_fields(std::vector<base::log::Field>& fields, const RequestDiagnosticsJob& job) {
  fields.emplace_back("event", "provider.request.diagnostics");
  fields.emplace_back("session_id", job.session_id);
  fields.emplace_back("prompt_id", job.prompt_id);
  fields.emplace_back("subagent_handle", job.subagent_handle);
  fields.emplace_back("model", job.model);
  fields.emplace_back("provider", job.provider_name);
}

void count_field(std::vector<base::log::Field>& fields, std::string_view name, const std::optional<std::uint64_t>& value) {
  if (value) fields.emplace_back(name, *value);   // names are literals: a field keeps only a view
}

}  // namespace

bool measures_on_blocking_pool(std::uint64_t estimated_serialized_bytes) {
  return estimated_serialized_bytes >= kBlockingDiagnosticsBytes;
}

DiagnosticsSwitches diagnostics_switches(const config::DaemonConfig* daemon) {
  if (daemon == nullptr) return {};
  return DiagnosticsSwitches{daemon->logging.provider_request_diagnostics || daemon->logging.provider_autopsy,
                             daemon->logging.provider_autopsy};
}

rt::Task<std::optional<providers::ProviderRequestDiagnostics>> prepare_provider_request_diagnostics(
    RequestDiagnosticsJob job) {
  const rt::Instant started = rt::current_clock().now();
  if (!job.switches.collect || job.request == nullptr || !job.provider) {
    if (base::log::enabled(base::log::Level::debug, kDiagnosticsTarget)) {
      std::vector<base::log::Field> fields;
      identity_fields(fields, job);
      fields.emplace_back("collection_status", "skipped");
      fields.emplace_back("diagnostics_prepare_ms", millis_since(started));
      base::log::emit(base::log::Level::debug, kDiagnosticsTarget, "provider request diagnostics skipped", fields);
    }
    co_return std::nullopt;
  }
  const bool forced_tool_choice = job.request->tool_choice.has_value();
  providers::ProviderRequestDiagnostics diagnostics;
  if (!measures_on_blocking_pool(providers::serialize_offload::estimate_serialized_size(*job.request))) {
    diagnostics = job.provider->request_diagnostics(*job.request);
  } else {
    auto measure = [provider = job.provider, request = *job.request] { return provider->request_diagnostics(request); };
    rt::JoinHandle<providers::ProviderRequestDiagnostics> handle = rt::spawn_blocking(std::move(measure), "request-diagnostics");
    rt::JoinResult<providers::ProviderRequestDiagnostics> joined = co_await handle.join();
    if (joined) {
      diagnostics = std::move(*joined);
    } else {
      OW_LOG_WARN(kDiagnosticsTarget, "diagnostics spawn_blocking failed", {"error", joined.error().message});
      diagnostics = providers::ProviderRequestDiagnostics::unsupported("spawn_blocking_failed");
    }
  }
  std::vector<base::log::Field> fields;
  identity_fields(fields, job);
  fields.emplace_back("provider_family", diagnostics.provider_family);
  fields.emplace_back("collection_status", status_name(diagnostics.collection_status));
  count_field(fields, "serialized_body_bytes", diagnostics.serialized_body_bytes);
  count_field(fields, "instructions_bytes", diagnostics.instructions_bytes);
  count_field(fields, "tools_serialized_bytes", diagnostics.tools_serialized_bytes);
  count_field(fields, "input_serialized_bytes", diagnostics.input_serialized_bytes);
  count_field(fields, "input_item_count", diagnostics.input_item_count);
  count_field(fields, "tool_schema_count", diagnostics.tool_schema_count);
  count_field(fields, "message_item_count", diagnostics.message_item_count);
  count_field(fields, "reasoning_item_count", diagnostics.reasoning_item_count);
  count_field(fields, "function_call_item_count", diagnostics.function_call_item_count);
  count_field(fields, "function_call_output_item_count", diagnostics.function_call_output_item_count);
  count_field(fields, "encrypted_content_bytes", diagnostics.encrypted_content_bytes);
  count_field(fields, "function_call_output_text_bytes", diagnostics.function_call_output_text_bytes);
  count_field(fields, "largest_input_item_serialized_bytes", diagnostics.largest_input_item_serialized_bytes);
  count_field(fields, "largest_tool_schema_serialized_bytes", diagnostics.largest_tool_schema_serialized_bytes);
  count_field(fields, "omitted_component_count", diagnostics.omitted_component_count);
  count_field(fields, "failed_reason_char_length", diagnostics.failed_reason_char_length);
  fields.emplace_back("progress_reminder_present", job.progress_reminder_present);
  fields.emplace_back("forced_tool_choice", forced_tool_choice);
  fields.emplace_back("attempt", job.attempt);
  fields.emplace_back("diagnostics_prepare_ms", millis_since(started));
  base::log::emit(base::log::Level::info, kDiagnosticsTarget, "provider request diagnostics", fields);
  if (!job.switches.retain) co_return std::nullopt;
  co_return diagnostics;
}

rt::Task<void> emit_post_failure_http_400_diagnostics(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                      core::ProviderError error, const providers::TurnRequest* request,
                                                      std::uint64_t attempt, std::string phase,
                                                      bool progress_reminder_present, bool forced_tool_choice) {
  if (!is_http_400_class(error)) co_return;
  const auto& other = std::get<core::ProviderError::Other>(error.v);
  RequestDiagnosticsJob job;
  job.session_id = std::string(runner->identity.session_id.as_str());
  job.prompt_id = runner->identity.prompt_id.to_string();
  job.subagent_handle = runner->identity.subagent_handle.value_or("");
  job.model = runner->model.model.provider_name;
  job.provider_name = runner->model.model.provider;
  job.attempt = attempt;
  job.request = request;
  job.provider = runner->model.provider;
  job.switches = DiagnosticsSwitches{true, false};
  job.progress_reminder_present = progress_reminder_present;
  OW_LOG_WARN(kDiagnosticsTarget, "provider request terminated with HTTP 400 and zero accepted output",
              {"event", "provider.request.diagnostics_on_failure"}, {"session_id", job.session_id},
              {"prompt_id", job.prompt_id}, {"subagent_handle", job.subagent_handle}, {"model", job.model},
              {"provider", job.provider_name}, {"progress_reminder_present", progress_reminder_present},
              {"forced_tool_choice", forced_tool_choice}, {"attempt", attempt}, {"phase", phase},
              {"error_excerpt", helpers::clip_for_live_display(other.message)});
  (void)co_await prepare_provider_request_diagnostics(std::move(job));
}

}  // namespace ow::daemon::agent_loop
