#include "daemon/agent_loop/request_diagnostics/request_diagnostics.hpp"

#include <chrono>
#include <utility>
#include <vector>

#include "base/log/log.hpp"
#include "daemon/agent_loop/loop_texts.hpp"
#include "providers/serialize_offload.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::agent_loop::request_diagnostics {
namespace {

constexpr std::string_view kTarget = "ostrawind_daemon::agent_loop::request_diagnostics";

std::uint64_t millis_since(rt::Instant start) {
  const auto d = rt::current_clock().now() - start;
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::string_view status_name(providers::RequestDiagnosticsCollectionStatus s) {
  switch (s) {
    case providers::RequestDiagnosticsCollectionStatus::collected: return "collected";
    case providers::RequestDiagnosticsCollectionStatus::failed: return "failed";
    default: return "unsupported";
  }
}

std::vector<base::log::Field> identity_fields(const DiagnosticsIdentity& id) {
  return {{"session_id", id.session_id}, {"prompt_id", id.prompt_id}, {"subagent_handle", id.subagent_handle},
          {"model", id.model},           {"provider", id.provider}};
}

// A count the provider does not report is left out of the line.
void add(std::vector<base::log::Field>& fields, std::string_view name, const std::optional<std::uint64_t>& value) {
  if (value) fields.emplace_back(name, *value);
}

void log_collected(const DiagnosticsJob& job, const providers::ProviderRequestDiagnostics& d, bool forced) {
  std::vector<base::log::Field> fields{{"event", "provider.request.diagnostics"}};
  for (base::log::Field& f : identity_fields(job.identity)) fields.push_back(std::move(f));
  fields.emplace_back("provider_family", d.provider_family);
  fields.emplace_back("collection_status", status_name(d.collection_status));
  add(fields, "serialized_body_bytes", d.serialized_body_bytes);
  add(fields, "instructions_bytes", d.instructions_bytes);
  add(fields, "tools_serialized_bytes", d.tools_serialized_bytes);
  add(fields, "input_serialized_bytes", d.input_serialized_bytes);
  add(fields, "input_item_count", d.input_item_count);
  add(fields, "tool_schema_count", d.tool_schema_count);
  add(fields, "message_item_count", d.message_item_count);
  add(fields, "reasoning_item_count", d.reasoning_item_count);
  add(fields, "function_call_item_count", d.function_call_item_count);
  add(fields, "function_call_output_item_count", d.function_call_output_item_count);
  add(fields, "encrypted_content_bytes", d.encrypted_content_bytes);
  add(fields, "function_call_output_text_bytes", d.function_call_output_text_bytes);
  add(fields, "largest_input_item_serialized_bytes", d.largest_input_item_serialized_bytes);
  add(fields, "largest_tool_schema_serialized_bytes", d.largest_tool_schema_serialized_bytes);
  add(fields, "omitted_component_count", d.omitted_component_count);
  add(fields, "failed_reason_char_length", d.failed_reason_char_length);
  fields.emplace_back("progress_reminder_present", job.progress_reminder_present);
  fields.emplace_back("forced_tool_choice", forced);
  fields.emplace_back("attempt", job.identity.attempt);
  fields.emplace_back("diagnostics_prepare_ms", millis_since(job.started));
  base::log::emit(base::log::Level::info, kTarget, "provider request diagnostics", fields);
}

rt::Task<std::optional<providers::ProviderRequestDiagnostics>> run_on_blocking_pool(
    std::function<providers::ProviderRequestDiagnostics()> measure, std::string* failure) {
  // Named first: a temporary inside a co_await is destroyed twice by gcc 12.
  rt::JoinHandle<providers::ProviderRequestDiagnostics> job = rt::spawn_blocking(std::move(measure), "request-diagnostics");
  auto joined = co_await job.join();
  if (!joined) {
    *failure = joined.error().message;
    co_return std::nullopt;
  }
  co_return std::move(*joined);
}

}  // namespace

DiagnosticsSwitches switches_for(const config::DaemonConfig* daemon) {
  if (daemon == nullptr) return {};
  return {daemon->logging.provider_request_diagnostics || daemon->logging.provider_autopsy,
          daemon->logging.provider_autopsy};
}

BlockingMeasure blocking_pool_measure() { return run_on_blocking_pool; }

rt::Task<std::optional<providers::ProviderRequestDiagnostics>> prepare_provider_request_diagnostics(DiagnosticsJob job) {
  if (job.started == rt::Instant{}) job.started = rt::current_clock().now();
  if (!job.switches.collect || job.request == nullptr || !job.provider) {
    if (base::log::enabled(base::log::Level::debug, kTarget)) {
      std::vector<base::log::Field> fields{{"event", "provider.request.diagnostics"}, {"collection_status", "skipped"}};
      for (base::log::Field& f : identity_fields(job.identity)) fields.push_back(std::move(f));
      fields.emplace_back("attempt", job.identity.attempt);
      fields.emplace_back("diagnostics_prepare_ms", millis_since(job.started));
      base::log::emit(base::log::Level::debug, kTarget, "provider request diagnostics skipped", fields);
    }
    co_return std::nullopt;
  }
  const providers::TurnRequest& request = *job.request;
  const bool forced = request.tool_choice.has_value();
  providers::ProviderRequestDiagnostics diagnostics;
  // A large body is serialized off the asynchronous workers.
  if (providers::serialize_offload::estimate_serialized_size(request) < kBlockingThreshold) {
    diagnostics = job.provider->request_diagnostics(request);
  } else {
    const BlockingMeasure blocking = job.blocking ? job.blocking : blocking_pool_measure();
    std::string failure;
    std::function<providers::ProviderRequestDiagnostics()> measure = [provider = job.provider, copy = request] {
      return provider->request_diagnostics(copy);
    };
    std::optional<providers::ProviderRequestDiagnostics> measured = co_await blocking(std::move(measure), &failure);
    if (measured) {
      diagnostics = std::move(*measured);
    } else {
      OW_LOG_WARN(kTarget, "diagnostics spawn_blocking failed", {"error", failure});
      diagnostics = providers::ProviderRequestDiagnostics::unsupported("spawn_blocking_failed");
    }
  }
  log_collected(job, diagnostics, forced);
  if (!job.switches.retain) co_return std::nullopt;
  co_return diagnostics;
}

rt::Task<void> emit_post_failure_http_400_diagnostics(const core::ProviderError& error, DiagnosticsJob job,
                                                      std::string_view phase, bool forced_tool_choice) {
  if (!is_http_400_class(error)) co_return;
  job.started = rt::current_clock().now();
  const auto* other = std::get_if<core::ProviderError::Other>(&error.v);
  std::vector<base::log::Field> fields{{"event", "provider.request.diagnostics_on_failure"}};
  for (base::log::Field& f : identity_fields(job.identity)) fields.push_back(std::move(f));
  fields.emplace_back("progress_reminder_present", job.progress_reminder_present);
  fields.emplace_back("forced_tool_choice", forced_tool_choice);
  fields.emplace_back("attempt", job.identity.attempt);
  fields.emplace_back("phase", phase);
  fields.emplace_back("error_excerpt", other ? other->message : std::string());
  base::log::emit(base::log::Level::warn, kTarget, "provider request terminated with HTTP 400 and zero accepted output",
                  fields);
  if (job.request == nullptr) co_return;
  job.switches = DiagnosticsSwitches{true, false};
  (void)co_await prepare_provider_request_diagnostics(std::move(job));
}

}  // namespace ow::daemon::agent_loop::request_diagnostics
