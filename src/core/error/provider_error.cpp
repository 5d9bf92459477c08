#include "core/error/provider_error.hpp"
#include "core/error/exec_error_detail.hpp"

#include <array>
#include <utility>

namespace ow::core {
namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

std::string num(std::uint64_t n) { return std::to_string(n); }
std::string num(std::int64_t n) { return std::to_string(n); }
std::string num(std::int32_t n) { return std::to_string(n); }
std::string num(std::uint32_t n) { return std::to_string(n); }

constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kCopilotRemedies{{
    {"copilot_not_authenticated", "Install GitHub Copilot CLI and run `/login`."},
    {"copilot_catalog_empty", "The signed-in Copilot account offers no models; check the Copilot plan."},
    {"copilot_listing_timeout", "The model listing did not answer in time; retry model discovery."},
    {"copilot_account_changed", "The signed-in Copilot account changed; reload the configuration."},
    {"copilot_runtime_download_failed", "Check the network connection, then retry model discovery."},
    {"copilot_runtime_checksum_mismatch",
     "The downloaded Copilot CLI did not match its pinned checksum; remove the cached runtime and retry."},
    {"copilot_runtime_extract_failed",
     "The Copilot CLI archive could not be unpacked; remove the cached runtime and retry."},
    {"copilot_runtime_io_error", "Check that the Ostrawind cache directory is writable, then retry."},
    {"copilot_runtime_host_unsupported",
     "Update Ostrawind, or run it on a system where a pinned GitHub Copilot CLI build starts."},
    {"copilot_runtime_probe_timed_out", "The Copilot CLI did not answer in time; retry model discovery."},
    {"copilot_client_start_failed",
     "The Copilot CLI could not be started; the daemon log names the operating-system error."},
    {"copilot_home_unavailable", "Check that the Copilot home directory exists and is writable."},
    {"copilot_transport_closed",
     "The Copilot CLI closed its connection while a session was starting; retry the turn."},
    {"copilot_stream_closed", "The Copilot runtime stopped; retry the turn."},
}};

constexpr std::string_view kContextTooLargeBase =
    "The conversation exceeded the model's context window limit. Try /compact to reduce context size, or switch "
    "to a model with a larger context window.";
// `exec` has no /compact, and its turns stop at the threshold instead of compacting.
constexpr std::string_view kContextTooLargeExecBase =
    "The conversation exceeded the model's context window limit. `ostrawind exec` does not compact a conversation as "
    "it grows: give the run more room with a model that has a larger context window (or a higher "
    "`compaction_threshold`), or split the task into shorter runs.";
constexpr std::string_view kRecoveryContinue = " Send another message, or run /compact, to continue with a compacted context.";

// Where the detail is shown: the interface and the API, or the non-interactive exec.
enum class Audience { interactive, exec };

// The system prompt and the tool schemas alone fill the window: no compaction can help.
bool fixed_overhead_exceeds_limit(const ProviderError::ContextTooLarge& e) {
  if (!e.upstream || !e.upstream->capacity) return false;
  const ContextCapacityMetadata& c = **e.upstream->capacity;
  return c.fixed_overhead_tokens && *c.fixed_overhead_tokens >= c.effective_input_limit_tokens;
}

std::string fixed_overhead_base(const ContextCapacityMetadata& c) {
  return "The model's context window cannot hold the fixed part of every request: the system prompt and the tool "
         "schemas alone take " +
         num(*c.fixed_overhead_tokens) + " tokens, more than the effective input limit of " +
         num(c.effective_input_limit_tokens) +
         " tokens (the context window less the output reserve and the input safety margin), so compacting the "
         "conversation cannot help. Use a model with a larger context window, lower the model's "
         "`max_output_tokens_per_turn`, or work in a facet that offers fewer tools.";
}

std::string capacity_text(const ContextCapacityMetadata& c, Audience audience) {
  std::string out = "\nOstrawind's capacity guard rejected this request before it was sent: it estimated " +
                    num(c.estimated_input_tokens) + " input tokens against an effective limit of " +
                    num(c.effective_input_limit_tokens) + ".";
  if (c.model_configuration_name) out += " Model configuration: " + *c.model_configuration_name + ".";
  const std::array<std::pair<std::string_view, const std::optional<std::uint64_t>*>, 6> components{{
      {"fixed request overhead", &c.fixed_overhead_tokens},
      {"system prompt", &c.system_prompt_tokens},
      {"tool schemas", &c.tool_schema_tokens},
      {"context window", &c.context_window_tokens},
      {"output reserve", &c.output_reserve_tokens},
      {"input safety margin", &c.input_safety_margin_tokens},
  }};
  for (const auto& [label, count] : components) {
    if (*count) out += " " + std::string(label) + ": " + num(**count) + " tokens.";
  }
  if (c.last_measured_input_tokens) {
    out += " The usage meter read " + num(*c.last_measured_input_tokens) +
           " tokens at the last completed request; the next request grew past the limit between requests, and "
           "the meter cannot predict the next request's size.";
  }
  if (c.capacity_recovery_budget) {
    out += "\nOstrawind already ran this turn's automatic context compaction " +
           num(c.capacity_recovery_attempts_used.value_or(0)) +
           " time(s) and will not run another this turn: the compaction budget of " +
           num(*c.capacity_recovery_budget) + " is spent.";
    if (audience == Audience::interactive) out.append(kRecoveryContinue);
  } else if (c.capacity_recovery_attempts_used) {
    out += "\nThis turn's earlier automatic context-compaction attempt did not produce a smaller request, so no "
           "further automatic compaction will run this turn.";
    if (audience == Audience::interactive) out.append(kRecoveryContinue);
  }
  return out;
}

std::string context_too_large_detail(const ProviderError::ContextTooLarge& e, Audience audience = Audience::interactive) {
  std::string out(audience == Audience::interactive ? kContextTooLargeBase : kContextTooLargeExecBase);
  if (fixed_overhead_exceeds_limit(e)) out = fixed_overhead_base(**e.upstream->capacity);
  if (!e.upstream) return out;
  const ProviderUpstreamErrorMetadata& u = *e.upstream;
  out += "\nPhase: " + std::string(phase_label(u.phase)) + ".";
  if (u.http_status) out += " HTTP status: " + std::to_string(*u.http_status) + ".";
  if (u.event_type && u.code) {
    out += " (" + *u.event_type + ": " + *u.code + ")";
  } else if (u.event_type) {
    out += " (" + *u.event_type + ")";
  } else if (u.code) {
    out += " (" + *u.code + ")";
  }
  if (u.capacity) out += capacity_text(**u.capacity, audience);
  return out;
}

std::string transport_detail(TransportKind kind) {
  switch (kind) {
    case TransportKind::timeout:
      return "The request timed out. The daemon retried before reporting this error.";
    case TransportKind::connection_refused:
      return "The provider refused the connection. Check that the endpoint URL is correct and the service is "
             "reachable.";
    case TransportKind::tls_error:
      return "A TLS or certificate error occurred. This usually indicates a configuration problem (wrong cert, "
             "expired CA) that will not resolve on its own.";
    case TransportKind::stream_interrupted:
      return "The connection to the provider was interrupted mid-stream. The daemon salvaged any partial content "
             "and retried before reporting this error.";
    case TransportKind::other:
      break;
  }
  return "An unexpected connection error occurred. This can happen due to network instability or the provider "
         "dropping the connection. The daemon retried before reporting this error.";
}

ProviderUpstreamErrorMetadata local_guard() {
  ProviderUpstreamErrorMetadata u;
  u.phase = ProviderErrorPhase::local_pre_send_guard;
  return u;
}

ContextCapacityMetadata basic_capacity(std::optional<std::uint64_t> last_measured, std::uint64_t estimated,
                                       std::uint64_t limit) {
  ContextCapacityMetadata c;
  c.last_measured_input_tokens = last_measured;
  c.estimated_input_tokens = estimated;
  c.effective_input_limit_tokens = limit;
  return c;
}

void set_compaction_failure(ProviderUpstreamErrorMetadata& u, std::uint32_t consecutive_failures,
                            FailureReason last_reason) {
  auto& metadata = *u.compaction_failure.emplace();
  metadata.consecutive_failures = consecutive_failures;
  metadata.last_reason.v = std::move(last_reason.v);
}

ProviderError too_large(ProviderUpstreamErrorMetadata upstream) {
  return ProviderError{ProviderError::ContextTooLarge{std::move(upstream)}};
}

}  // namespace

std::string_view debug_name(TransportKind kind) {
  switch (kind) {
    case TransportKind::timeout: return "Timeout";
    case TransportKind::connection_refused: return "ConnectionRefused";
    case TransportKind::tls_error: return "TlsError";
    case TransportKind::stream_interrupted: return "StreamInterrupted";
    case TransportKind::other: return "Other";
  }
  return "Other";
}

ProviderError KnownProviderError::into_provider_error() && { return ProviderError{std::move(v)}; }

std::string ProviderError::display() const {
  return std::visit(
      Overload{
          [](const RateLimited& e) -> std::string {
            if (e.retry_after_seconds)
              return "provider rate limited (retry after " + num(*e.retry_after_seconds) + "s)";
            return "provider rate limited";
          },
          [](const AuthFailed&) -> std::string { return "provider auth failed"; },
          [](const LoginRequired& e) -> std::string { return "login required for profile " + e.profile; },
          [](const ModelNotFound&) -> std::string { return "model not found"; },
          [](const AccountModelMismatch& e) -> std::string {
            return "configured model '" + e.model + "' conflicts with the Codex account mode: " + e.detail;
          },
          [](const ContextTooLarge&) -> std::string { return "context too large for model"; },
          [](const InstructionsTooLarge& e) -> std::string {
            return "instructions too large for provider (" + num(e.measured_chars) + " chars, limit " +
                   num(e.limit_chars) + ")";
          },
          [](const Transport& e) -> std::string {
            return "transport error (" + std::string(debug_name(e.kind)) + "): " + e.message;
          },
          [](const ProtocolMalformed& e) -> std::string { return "protocol malformed: " + e.detail; },
          [](const Canceled&) -> std::string { return "request canceled"; },
          [](const IterationCapReached& e) -> std::string {
            return "turn reached the iteration cap of " + num(e.max_turns) +
                   " tool turns without text completion";
          },
          [](const Other& e) -> std::string { return "provider error " + e.code + ": " + e.message; },
      },
      v);
}

bool is_retryable_error_code(std::string_view code) { return code == "copilot_runtime_probe_timed_out"; }

bool is_retryable(const ProviderError& error) {
  if (std::holds_alternative<ProviderError::RateLimited>(error.v)) return true;
  if (const auto* t = std::get_if<ProviderError::Transport>(&error.v)) return t->kind != TransportKind::tls_error;
  if (const auto* o = std::get_if<ProviderError::Other>(&error.v)) return is_retryable_error_code(o->code);
  return false;
}

std::optional<std::string_view> copilot_remedy(std::string_view code) {
  for (const auto& [c, remedy] : kCopilotRemedies)
    if (c == code) return remedy;
  return std::nullopt;
}

std::optional<std::string> user_facing_detail(const ProviderError& error) {
  using R = std::optional<std::string>;
  return std::visit(
      Overload{
          [](const ProviderError::RateLimited& e) -> R {
            std::string out = "The provider rate-limited requests. The daemon exhausted its retry budget.";
            if (e.retry_after_seconds) out += "\nRetry delay was: " + num(*e.retry_after_seconds) + "s.";
            return out;
          },
          [](const ProviderError::AuthFailed&) -> R {
            return "Authentication failed. Verify that the API key or credentials configured for this provider are "
                   "valid.";
          },
          [](const ProviderError::LoginRequired& e) -> R {
            return "Authentication is required for profile '" + e.profile +
                   "'. Run 'ostrawind auth provider login --provider <provider-name>' to authenticate.";
          },
          [](const ProviderError::ModelNotFound& e) -> R {
            if (!e.detail)
              return "The provider does not offer the configured model to your credentials. The model may not be "
                     "available to the configured API key or project, or the name may not match any available "
                     "model. Check the model setting in your configuration.";
            return "The provider rejected the model name for this API key, project, or endpoint. The provider "
                   "reported: " +
                   e.detail->as_str() +
                   "\nThe model may exist but not be available to your credentials, or the name may not match an "
                   "available model.";
          },
          [](const ProviderError::AccountModelMismatch& e) -> R {
            return "The configured model '" + e.model +
                   "' is rejected by the provider for the current Codex account/authentication mode. Switch to a "
                   "supported model or adjust the Codex authentication mode.";
          },
          [](const ProviderError::ContextTooLarge& e) -> R { return context_too_large_detail(e); },
          [](const ProviderError::InstructionsTooLarge& e) -> R {
            return "The accumulated instructions are too large for this provider (" + num(e.measured_chars) +
                   " Unicode characters; limit " + num(e.limit_chars) +
                   "). Start a new session or switch to a provider with a larger instructions limit.";
          },
          [](const ProviderError::Transport& e) -> R { return transport_detail(e.kind); },
          [](const ProviderError::ProtocolMalformed&) -> R {
            return "The provider returned a malformed or unexpected response.";
          },
          [](const ProviderError::Canceled&) -> R { return std::nullopt; },
          [](const ProviderError::IterationCapReached& e) -> R {
            if (!e.pre_model_block)
              return "The turn reached its iteration cap (" + num(e.max_turns) +
                     ") after completing partial work — raise daemon.max_tool_turns in config to allow longer "
                     "turns, or start a new prompt to continue.";
            const PreModelTurnBlockV1& b = *e.pre_model_block;
            std::string out = "The turn stopped after " + num(e.max_turns) +
                              " iterations because pre-model hook `" + b.hook_name + "` blocked every turn (exit " +
                              num(b.exit_code) + ")";
            if (b.detail) out += ": " + b.detail->as_str();
            out += ". Check `.ostrawind/hooks.json` or your global `hooks.json`.";
            return out;
          },
          [](const ProviderError::Other& e) -> R {
            if (auto remedy = copilot_remedy(e.code)) return "GitHub Copilot: " + std::string(*remedy);
            return "The provider returned an unexpected error. This may be a transient provider issue, or a "
                   "configuration problem. Try resubmitting your prompt; if the error persists, check the provider "
                   "configuration, model settings, and account status.";
          },
      },
      error.v);
}

std::optional<std::string> exec_user_facing_detail(const ProviderError& error) {
  if (const auto* too_large = std::get_if<ProviderError::ContextTooLarge>(&error.v))
    return context_too_large_detail(*too_large, Audience::exec);
  return user_facing_detail(error);
}

ProviderError local_pre_send_context_too_large_with_capacity(std::optional<std::uint64_t> last_measured_input_tokens,
                                                             std::uint64_t estimated_input_tokens,
                                                             std::uint64_t effective_input_limit_tokens) {
  auto u = local_guard();
  u.capacity = basic_capacity(last_measured_input_tokens, estimated_input_tokens, effective_input_limit_tokens);
  return too_large(std::move(u));
}

ProviderError local_pre_send_context_too_large_after_compaction_failures(std::uint32_t consecutive_failures,
                                                                         FailureReason last_reason) {
  auto u = local_guard();
  set_compaction_failure(u, consecutive_failures, std::move(last_reason));
  return too_large(std::move(u));
}

ProviderError local_pre_send_context_too_large_after_compaction_failures_with_capacity(
    std::uint32_t consecutive_failures, FailureReason last_reason,
    std::optional<std::uint64_t> last_measured_input_tokens, std::uint64_t estimated_input_tokens,
    std::uint64_t effective_input_limit_tokens) {
  auto u = local_guard();
  set_compaction_failure(u, consecutive_failures, std::move(last_reason));
  u.capacity = basic_capacity(last_measured_input_tokens, estimated_input_tokens, effective_input_limit_tokens);
  return too_large(std::move(u));
}

ProviderError with_capacity_components(ProviderError error, const CapacityComponents& components) {
  auto* e = std::get_if<ProviderError::ContextTooLarge>(&error.v);
  if (!e || !e->upstream || e->upstream->phase != ProviderErrorPhase::local_pre_send_guard || !e->upstream->capacity)
    return error;
  ContextCapacityMetadata& c = **e->upstream->capacity;
  c.fixed_overhead_tokens = components.fixed_overhead_tokens;
  c.system_prompt_tokens = components.system_prompt_tokens;
  c.tool_schema_tokens = components.tool_schema_tokens;
  c.context_window_tokens = components.context_window_tokens;
  c.output_reserve_tokens = components.output_reserve_tokens;
  c.input_safety_margin_tokens = components.input_safety_margin_tokens;
  c.model_configuration_name = components.model_configuration_name;
  return error;
}

ProviderError with_capacity_recovery_outcome(ProviderError error, std::optional<std::uint32_t> attempts_used,
                                             std::optional<std::uint32_t> budget) {
  auto* e = std::get_if<ProviderError::ContextTooLarge>(&error.v);
  if (!e || !e->upstream || !e->upstream->capacity) return error;
  ContextCapacityMetadata& c = **e->upstream->capacity;
  c.capacity_recovery_attempts_used = attempts_used;
  c.capacity_recovery_budget = budget;
  return error;
}

}  // namespace ow::core
