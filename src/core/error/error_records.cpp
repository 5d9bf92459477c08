// Field tables of the error records: failure reasons, provider error metadata, provider
// errors (with their open reader) and tool errors.
#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/record/define.hpp"
#include "base/record/schema.hpp"
#include "core/error/failure_reason.hpp"
#include "core/error/provider_error.hpp"
#include "core/error/provider_metadata.hpp"
#include "core/error/tool_error.hpp"
#include "core/sync/text_codec.hpp"

namespace ow::core {

OW_RL_DEFINE(FailureReason,
  tagged_union<&FailureReason::v>("FailureReason",
    alt<0>("no_model_fits", "NoModelFits", unit),
    alt<1>("provider_error", "ProviderError",
      field<&FailureReason::ProviderError::detail>("detail")),
    alt<2>("rate_limited", "RateLimited",
      field<&FailureReason::RateLimited::retry_after_seconds>("retry_after_seconds")),
    alt<3>("empty_summary", "EmptySummary", unit),
    alt<4>("internal_error", "InternalError",
      field<&FailureReason::InternalError::detail>("detail"))))

OW_RL_DEFINE(ContextCapacityMetadata,
  record<ContextCapacityMetadata>("ContextCapacityMetadata",
    doc("OW-1714 capacity figures carried by a local pre-send guard rejection:\n"
        "the figures that make \"the meter said room, the request was rejected\"\n"
        "self-explanatory."),
    field<&ContextCapacityMetadata::last_measured_input_tokens>("last_measured_input_tokens",
      doc("The session's last measured stable input-token usage at rejection\ntime, when available.")),
    field<&ContextCapacityMetadata::estimated_input_tokens>("estimated_input_tokens",
      doc("The rejected request's shaped input-token estimate.")),
    field<&ContextCapacityMetadata::effective_input_limit_tokens>("effective_input_limit_tokens",
      doc("The effective input limit the estimate was judged against: context\n"
          "window minus the output reserve and safety margin.")),
    field<&ContextCapacityMetadata::fixed_overhead_tokens>("fixed_overhead_tokens"),
    field<&ContextCapacityMetadata::system_prompt_tokens>("system_prompt_tokens"),
    field<&ContextCapacityMetadata::tool_schema_tokens>("tool_schema_tokens"),
    field<&ContextCapacityMetadata::context_window_tokens>("context_window_tokens"),
    field<&ContextCapacityMetadata::output_reserve_tokens>("output_reserve_tokens"),
    field<&ContextCapacityMetadata::input_safety_margin_tokens>("input_safety_margin_tokens"),
    field<&ContextCapacityMetadata::model_configuration_name>("model_configuration_name"),
    field<&ContextCapacityMetadata::capacity_recovery_attempts_used>("capacity_recovery_attempts_used",
      doc("OW-1952: automatic capacity-recovery compactions already attempted\n"
          "this turn, present only when the bound has stopped recovery on a\n"
          "claimed latch. Additive: older clients tolerate the extra field.")),
    field<&ContextCapacityMetadata::capacity_recovery_budget>("capacity_recovery_budget",
      doc("OW-1952: the total per-turn capacity-recovery budget (initial\n"
          "recovery plus re-arms), present ONLY when the budget itself is what\n"
          "stopped recovery. Additive: older clients tolerate the extra field."))))

OW_RL_DEFINE(CompactionFailureMetadata,
  record<CompactionFailureMetadata>("CompactionFailureMetadata",
    doc("Sanitized context-compaction failure streak metadata attached to a local\n"
        "pre-send context-capacity refusal."),
    field<&CompactionFailureMetadata::consecutive_failures>("consecutive_failures"),
    field<&CompactionFailureMetadata::last_reason>("last_reason")))

OW_RL_DEFINE(ProviderErrorPhase,
  string_enum<ProviderErrorPhase>("ProviderErrorPhase",
    doc("Provider-wire phase where a provider error originated.\n\n"
        "`LocalPreSendGuard` is intentionally included even though it is not an\n"
        "upstream phase: the daemon can synthesize `ContextTooLarge` before making a\n"
        "request when local threshold checks determine that no compaction escape hatch\n"
        "exists."),
    value(ProviderErrorPhase::http_response, "http_response"),
    value(ProviderErrorPhase::sse_event, "sse_event"),
    value(ProviderErrorPhase::local_pre_send_guard, "local_pre_send_guard")))

OW_RL_DEFINE(ProviderUpstreamErrorMetadata,
  record<ProviderUpstreamErrorMetadata>("ProviderUpstreamErrorMetadata",
    doc("Sanitized upstream/provider error metadata safe to carry over daemon events."),
    field<&ProviderUpstreamErrorMetadata::phase>("phase"),
    field<&ProviderUpstreamErrorMetadata::compaction_failure>("compaction_failure"),
    field<&ProviderUpstreamErrorMetadata::event_type>("event_type"),
    field<&ProviderUpstreamErrorMetadata::code>("code"),
    field<&ProviderUpstreamErrorMetadata::message_char_length>("message_char_length"),
    field<&ProviderUpstreamErrorMetadata::http_status>("http_status"),
    field<&ProviderUpstreamErrorMetadata::capacity>("capacity",
      doc("The session's last measured stable input-token usage when the local\n"
          "capacity guard rejected the request (OW-1714). The usage meter reads\n"
          "the last completed request and cannot predict the next request's\n"
          "size, so a rejection can legitimately follow an under-limit meter."))))

namespace {

constexpr std::string_view kModelNotFoundDetailDoc =
    "A validated, non-empty upstream detail excerpt attached to\n"
    "`ProviderError::ModelNotFound`.\n\n"
    "Providers commonly report a model as unavailable for the caller's API key\n"
    "or project using HTTP 404 with a descriptive body. This newtype carries a\n"
    "sanitized excerpt of that body so the user sees the provider's own\n"
    "explanation instead of a generic message.\n\n"
    "The text is sanitized on construction: control characters become spaces,\n"
    "runs of whitespace collapse to a single space, and the result is truncated\n"
    "to [`MODEL_NOT_FOUND_DETAIL_MAX_CHARS`] Unicode scalar values. Input that\n"
    "normalizes to empty yields `None` from [`ModelNotFoundDetail::new`].\n\n"
    "Serializes transparently as a plain JSON string. Deserialization re-runs\n"
    "the same sanitization so persisted values are always well-formed, even for\n"
    "data written by older or future daemon versions.";

}  // namespace

const rl::TypeOps& ow_rl_ops(rl::tag_t<HookBlockDetailV1>) {
  static const TextCodecOps ops({
      "HookBlockDetailV1",
      [](const void* v) { return static_cast<const HookBlockDetailV1*>(v)->as_str(); },
      [](void* v, std::string_view text) -> std::optional<std::string> {
        auto d = HookBlockDetailV1::create(text);
        if (!d) return std::string("hook block detail must not be empty");
        *static_cast<HookBlockDetailV1*>(v) = std::move(*d);
        return std::nullopt;
      },
      [](rl::SchemaGen&) { return string_schema({}, {}, {}); },
  });
  return ops;
}

const rl::TypeOps& ow_rl_ops(rl::tag_t<ModelNotFoundDetail>) {
  static const TextCodecOps ops({
      "ModelNotFoundDetail",
      [](const void* v) { return static_cast<const ModelNotFoundDetail*>(v)->as_str(); },
      [](void* v, std::string_view text) -> std::optional<std::string> {
        auto d = ModelNotFoundDetail::create(text);
        if (!d) return std::string("model not found detail must not be empty");
        *static_cast<ModelNotFoundDetail*>(v) = std::move(*d);
        return std::nullopt;
      },
      [](rl::SchemaGen&) { return string_schema({}, {}, kModelNotFoundDetailDoc); },
  });
  return ops;
}

OW_RL_DEFINE(PreModelTurnBlockV1,
  record<PreModelTurnBlockV1>("PreModelTurnBlockV1",
    field<&PreModelTurnBlockV1::hook_name>("hook_name"),
    field<&PreModelTurnBlockV1::exit_code>("exit_code"),
    // JSON Schema gives the detail in place; the API description refers to HookBlockDetailV1.
    field<&PreModelTurnBlockV1::detail>("detail", default_absent, json_schema(R"({"type":["string","null"]})"))))

OW_RL_DEFINE(TransportKind,
  string_enum<TransportKind>("TransportKind",
    doc("Transport-layer classification for a `ProviderError::Transport`.\n\n"
        "Coarse-grained (timeout-like, refused, TLS, stream-interrupted, other)\n"
        "because the retry logic only cares about these broad categories, not the\n"
        "fine-grained error kinds of the HTTP client. Serialized as a bare JSON string."),
    value(TransportKind::timeout, "timeout"),
    value(TransportKind::connection_refused, "connection_refused"),
    value(TransportKind::tls_error, "tls_error"),
    value(TransportKind::stream_interrupted, "stream_interrupted",
      doc("The upstream connection was interrupted mid-stream (unexpected EOF,\n"
          "connection reset, incomplete message). Distinct from `Other` because\n"
          "the daemon routes mid-stream interruptions to partial-content salvage\n"
          "rather than terminal failure.")),
    value(TransportKind::other, "other")))

namespace {

constexpr std::string_view kProviderErrorDoc =
    "Serialized failure modes that a model provider can report.\n\n"
    "Carried by the `model_error` event over the daemon event stream. `transport`\n"
    "carries a stringified `message` rather than a live HTTP client error object so\n"
    "the core types stay free of input and output. `retry_after_seconds` uses plain\n"
    "integer seconds rather than a duration type because integer seconds\n"
    "round-trip cleanly across any JSON decoder.";

constexpr std::string_view kSourceDetailDoc =
    "Preserved source-chain detail from the underlying transport error\n"
    "(for example an HTTP client decode error, an incomplete HTTP message or an\n"
    "unexpected end of file).\n\n"
    "Populated only for `TransportKind::Other` and `TransportKind::Timeout`\n"
    "/ `TransportKind::StreamInterrupted` where the source chain adds\n"
    "diagnostic value. Never carries content or prompt data.";

// The writer table of ProviderError and the closed reader of KnownProviderError share one
// list of kinds; only the member pointer and the name differ.
template <auto M>
std::unique_ptr<rl::UnionOps> provider_error_table(std::string_view name, std::string_view union_doc) {
  using namespace rl::dsl;
  namespace pe = provider_error;
  return tagged_union<M>(name, doc(union_doc),
    alt<0>("rate_limited", "RateLimited",
      field<&pe::RateLimited::retry_after_seconds>("retry_after_seconds", null_when_absent)),
    alt<1>("auth_failed", "AuthFailed", unit),
    alt<2>("login_required", "LoginRequired",
      field<&pe::LoginRequired::profile>("profile")),
    alt<3>("model_not_found", "ModelNotFound",
      field<&pe::ModelNotFound::detail>("detail",
        doc("Bounded excerpt of the provider's own 404 response message, when\n"
            "the provider supplied one. Absent when the body was unreadable or\n"
            "carried no message."))),
    alt<4>("account_model_mismatch", "AccountModelMismatch",
      field<&pe::AccountModelMismatch::model>("model"),
      field<&pe::AccountModelMismatch::detail>("detail")),
    alt<5>("context_too_large", "ContextTooLarge",
      field<&pe::ContextTooLarge::upstream>("upstream")),
    alt<6>("instructions_too_large", "InstructionsTooLarge",
      field<&pe::InstructionsTooLarge::measured_chars>("measured_chars"),
      field<&pe::InstructionsTooLarge::limit_chars>("limit_chars")),
    alt<7>("transport", "Transport",
      field<&pe::Transport::message>("message"),
      field<&pe::Transport::kind>("kind"),
      field<&pe::Transport::source_detail>("source_detail", doc(kSourceDetailDoc))),
    alt<8>("protocol_malformed", "ProtocolMalformed",
      field<&pe::ProtocolMalformed::detail>("detail")),
    alt<9>("canceled", "Canceled", unit),
    alt<10>("iteration_cap_reached", "IterationCapReached",
      field<&pe::IterationCapReached::max_turns>("max_turns"),
      field<&pe::IterationCapReached::pre_model_block>("pre_model_block")),
    alt<11>("other", "Other",
      field<&pe::Other::code>("code"),
      field<&pe::Other::message>("message")));
}

constexpr std::string_view kProviderErrorTags[] = {
    "rate_limited",     "auth_failed",           "login_required", "model_not_found",
    "account_model_mismatch", "context_too_large", "instructions_too_large", "transport",
    "protocol_malformed", "canceled",            "iteration_cap_reached", "other"};

// The open reader: the input is taken as a generic value first; a known tag is read strictly
// (its failure is final), an unknown one becomes `Other` carrying the tag as its code.
class ProviderErrorOps final : public rl::TypeOps {
 public:
  ProviderErrorOps() : table_(provider_error_table<&ProviderError::v>("ProviderError", kProviderErrorDoc)) {}
  rl::Shape shape() const override { return rl::Shape::custom; }
  void write(const void* v, rl::Serializer& s) const override { table_->write(v, s); }
  void read(void* v, rl::JsonNode n, rl::ReadCtx&) const override {
    constexpr std::string_view kNoTag = "provider error has no string type discriminator";
    const boost::json::value dom = rl::dom_from_node(n);
    const boost::json::object* object = dom.if_object();
    if (!object) rl::fail(std::string(kNoTag), n);
    const boost::json::value* tag = object->if_contains("type");
    if (!tag || !tag->is_string()) rl::fail(std::string(kNoTag), n);
    const std::string_view tag_text(tag->as_string());
    auto& out = *static_cast<ProviderError*>(v);
    for (std::string_view known : kProviderErrorTags) {
      if (known != tag_text) continue;
      auto read = rl::try_from_value<KnownProviderError>(dom);
      if (!read) rl::fail_at_end(read.error().message, n);
      out = std::move(*read).into_provider_error();
      return;
    }
    ProviderError::Other other;
    other.code = std::string(tag_text);
    const boost::json::value* message = object->if_contains("message");
    other.message = message && message->is_string() ? std::string(message->as_string())
                                                    : std::string("unknown provider error variant");
    out = ProviderError{std::move(other)};
  }
  std::string_view schema_name() const override { return "ProviderError"; }
  boost::json::value schema(rl::SchemaGen& g) const override { return table_->schema(g); }

 private:
  std::unique_ptr<rl::UnionOps> table_;
};

}  // namespace

const rl::TypeOps& ow_rl_ops(rl::tag_t<ProviderError>) {
  static const ProviderErrorOps ops;
  return ops;
}

const rl::TypeOps& ow_rl_ops(rl::tag_t<KnownProviderError>) {
  static const auto table = provider_error_table<&KnownProviderError::v>("KnownProviderError", {});
  return *table;
}

OW_RL_DEFINE(ToolError,
  externally_tagged<&ToolError::v>("ToolError",
    alt<0>("file_not_found", "FileNotFound", unit),
    alt<1>("file_not_found_path", "FileNotFoundPath",
      field<&ToolError::FileNotFoundPath::path>("path"),
      field<&ToolError::FileNotFoundPath::parent_exists>("parent_exists"),
      field<&ToolError::FileNotFoundPath::nearest>("nearest")),
    alt<2>("permission_denied", "PermissionDenied", unit),
    alt<3>("path_outside_session_scope", "PathOutsideSessionScope",
      field<&ToolError::PathOutsideSessionScope::path>("path"),
      field<&ToolError::PathOutsideSessionScope::project_root>("project_root")),
    alt<4>("path_traversal", "PathTraversal", unit),
    alt<5>("edit_failed", "EditFailed", unit),
    alt<6>("shell_failed", "ShellFailed", unit),
    alt<7>("todo_blocked", "TodoBlocked", unit),
    alt<8>("todo_not_found", "TodoNotFound", unit),
    alt<9>("invalid_input", "InvalidInput", unit),
    alt<10>("timeout", "Timeout", unit),
    alt<11>("job_limit_reached", "JobLimitReached", unit),
    alt<12>("shell_job_in_flight", "ShellJobInFlight", unit),
    alt<13>("unavailable", "Unavailable",
      field<&ToolError::Unavailable::reason>("reason")),
    alt<14>("agent_block_denied", "AgentBlockDenied",
      field<&ToolError::AgentBlockDenied::path>("path"),
      field<&ToolError::AgentBlockDenied::reason>("reason")),
    alt<15>("wasm_timeout", "WasmTimeout",
      field<&ToolError::WasmTimeout::extension>("extension")),
    alt<16>("wasm_memory", "WasmMemory",
      field<&ToolError::WasmMemory::extension>("extension"),
      field<&ToolError::WasmMemory::cap_bytes>("cap_bytes")),
    alt<17>("model_query_timeout", "ModelQueryTimeout", unit),
    alt<18>("model_query_provider_error", "ModelQueryProviderError", unit),
    alt<19>("model_query_returned_tool_use", "ModelQueryReturnedToolUse", unit),
    alt<20>("model_query_unknown_model", "ModelQueryUnknownModel", unit),
    alt<21>("model_query_response_too_large", "ModelQueryResponseTooLarge", unit),
    alt<22>("network_error", "NetworkError",
      doc("Transport-layer error during an extension network request (connection\n"
          "refused, DNS failure, TLS error, etc.). Distinct from\n"
          "[`ToolError::NetworkTimeout`] so callers can retry transient failures\n"
          "differently from connectivity failures."),
      field<&ToolError::NetworkError::message>("message")),
    alt<23>("network_timeout", "NetworkTimeout", unit,
      doc("The extension network request exceeded the per-request timeout.")),
    alt<24>("internal_error", "InternalError",
      doc("An unexpected internal host error occurred (e.g. a poisoned mutex).\n"
          "Used by SDK host functions to propagate infrastructure failures back to\n"
          "the guest as structured errors rather than panicking the daemon."),
      field<&ToolError::InternalError::message>("message")),
    alt<25>("mcp_server_unavailable", "McpServerUnavailable",
      doc("An MCP server is not reachable or has not yet connected. `state`\n"
          "is a human-readable phrase such as `\"disconnected: connection refused\"`."),
      field<&ToolError::McpServerUnavailable::server_name>("server_name"),
      field<&ToolError::McpServerUnavailable::state>("state")),
    alt<26>("destination_exists", "DestinationExists",
      doc("A rename destination already exists; the rename refused to\n"
          "overwrite it. `path` is the destination that blocked the rename."),
      field<&ToolError::DestinationExists::path>("path")),
    alt<27>("http_status", "HttpStatus",
      doc("An HTTP request completed but the server answered with a non-success\n"
          "status. Distinct from [`ToolError::Unavailable`]: the tool itself is\n"
          "available and reachable — the remote origin simply refused or failed\n"
          "the request, so the rendered text names the status instead of\n"
          "claiming the operation is unavailable."),
      field<&ToolError::HttpStatus::status>("status"))))

}  // namespace ow::core
