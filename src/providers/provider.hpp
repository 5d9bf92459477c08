// The one interface every model provider implements, the request one provider attempt sends,
// and the small records that travel with it. Providers are held as shared handles and called
// concurrently from many tasks; every implementation must be safe to call that way.
//
// Only stream_turn must be implemented. Every other operation has a default that reports
// "not supported" as a ProviderError of the `other` kind whose code ends in "_unsupported"
// (callers treat those as lasting, not transient), or answers with nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/record/decl.hpp"
#include "config/dynamic_catalog.hpp"
#include "config/model.hpp"
#include "core/content/native_compaction.hpp"
#include "core/error/provider_error.hpp"
#include "core/event/event_types.hpp"
#include "core/ids/turn_chunk.hpp"
#include "core/message/message.hpp"
#include "core/options/resolved_selection.hpp"
#include "core/state/tool_exposure.hpp"
#include "core/wire/state_entries.hpp"
#include "providers/warm.hpp"
#include "rt/task.hpp"

namespace ow::providers {

using core::ProviderError;
using rt::Task;

// The `other` kind of ProviderError: a snake_case code and an English message.
ProviderError other_error(std::string code, std::string message);

// A generated short-lived identifier: "eph-" + local date and time + milliseconds + "_" + six
// lowercase hex digits, e.g. eph-20260105_143210042_0a9f3c.
class EphemeralId {
 public:
  EphemeralId() = default;
  // The current local time (from the runtime's clock) and three random bytes.
  static EphemeralId generate();
  // Pure: `local` is the wall-clock time as the local zone shows it.
  static EphemeralId generate_with(std::chrono::sys_time<std::chrono::milliseconds> local, std::uint8_t a,
                                   std::uint8_t b, std::uint8_t c);
  const std::string& as_str() const { return text_; }
  friend bool operator==(const EphemeralId&, const EphemeralId&) = default;

 private:
  explicit EphemeralId(std::string text) : text_(std::move(text)) {}
  std::string text_;
  friend const rl::TypeOps& ow_rl_ops(rl::tag_t<EphemeralId>);
};
OW_RL_DECLARE(EphemeralId);

// Who is talking: the source of the identity headers. Cloned freely.
struct ProviderTurnIdentity {
  std::string session_id;
  std::string thread_id;
  std::string conversation_id;   // changes whenever the context resets
  std::string prompt_cache_context;
  std::vector<std::string> subagent_chain;   // the issuing sub-agent, then its parents; empty for the main session
  std::optional<EphemeralId> one_shot;       // a one-shot request; written as null when absent
  friend bool operator==(const ProviderTurnIdentity&, const ProviderTurnIdentity&) = default;
};
OW_RL_DECLARE(ProviderTurnIdentity);

// Everything one provider attempt sends. Build it with make(), then fill in the rest.
struct TurnRequest {
  std::vector<core::Message> messages;   // provider-bound history, oldest first
  config::ModelConfig model;             // with its served limits applied
  std::optional<core::ReasoningEffort> reasoning_effort;
  std::optional<core::ResolvedSelectionV1> resolved_selection;
  std::optional<std::string> instructions;   // the system prompt
  std::optional<core::ToolExposurePlan> tools;
  std::optional<core::ToolChoice> tool_choice;
  std::optional<ProviderTurnIdentity> turn_identity;
  std::optional<std::string> catalog_model_name;
  std::optional<boost::json::value> native_compaction_context;   // copied into native compaction requests
  std::optional<core::CopilotSelectionV1> selection_route;        // the route part of `resolved_selection`
  bool send_session_header = false;
  // Two per-turn settings providers may read; force_tool_choice clears the first. The first is
  // the effort an inference outcome's selection reports when the request has no resolved one.
  std::optional<core::ReasoningEffort> selection_effort;
  std::optional<std::string> extra_text;

  // The history, the model entry and its catalog name; `resolved_selection` names the model,
  // with no route and no request options.
  static TurnRequest make(std::vector<core::Message> messages, config::ModelConfig model,
                          std::optional<std::string> catalog_model_name);
  void set_turn_identity(ProviderTurnIdentity identity);
  // Also copies the selection's route part into `selection_route`.
  void set_resolved_selection(core::ResolvedSelectionV1 selection);
  // A forced tool never travels with a reasoning level or request options.
  void force_tool_choice(core::ToolChoice choice);
};

enum class NativeCompactionProtocol : std::uint8_t { responses_trigger_v1 };
OW_RL_DECLARE(NativeCompactionProtocol);

// A whole turn request asking for a native compaction.
struct NativeCompactionRequest {
  TurnRequest request;
  std::optional<boost::json::value> native_compaction_context;
  NativeCompactionProtocol protocol = NativeCompactionProtocol::responses_trigger_v1;
  static NativeCompactionRequest responses_trigger_v1(TurnRequest request);
};

struct NativeCompactionResult {
  core::NativeContinuationV1 continuation;
  core::NativeCompactionUsageV1 usage;
  std::optional<std::string> response_id;
  friend bool operator==(const NativeCompactionResult&, const NativeCompactionResult&) = default;
};

enum class RequestDiagnosticsCollectionStatus : std::uint8_t { collected, unsupported, failed };
OW_RL_DECLARE(RequestDiagnosticsCollectionStatus);

struct ProviderInputShape {
  std::uint64_t index = 0;
  std::string kind;
  std::optional<std::string> role;
  std::optional<std::uint64_t> serialized_bytes;
  std::optional<std::uint64_t> content_part_count;
  std::optional<std::uint64_t> encrypted_content_bytes;
  std::optional<std::string> output_kind;
  friend bool operator==(const ProviderInputShape&, const ProviderInputShape&) = default;
};
OW_RL_DECLARE(ProviderInputShape);

struct ToolSchemaShape {
  std::uint64_t index = 0;
  std::string name;
  std::string source;   // "function", "deferred_function", "builtin"
  std::optional<std::uint64_t> serialized_bytes;
  friend bool operator==(const ToolSchemaShape&, const ToolSchemaShape&) = default;
};
OW_RL_DECLARE(ToolSchemaShape);

// A size summary of the request body a provider would send; counts a provider does not report
// are absent.
struct ProviderRequestDiagnostics {
  std::optional<std::uint64_t> serialized_body_bytes;
  std::optional<std::uint64_t> instructions_bytes;
  std::optional<std::uint64_t> tools_serialized_bytes;
  std::optional<std::uint64_t> input_serialized_bytes;
  std::optional<std::uint64_t> input_item_count;
  std::optional<std::uint64_t> tool_schema_count;
  std::optional<std::uint64_t> message_item_count;
  std::optional<std::uint64_t> reasoning_item_count;
  std::optional<std::uint64_t> function_call_item_count;
  std::optional<std::uint64_t> function_call_output_item_count;
  std::optional<std::uint64_t> encrypted_content_bytes;
  std::optional<std::uint64_t> function_call_output_text_bytes;
  std::optional<std::uint64_t> largest_input_item_serialized_bytes;
  std::optional<std::uint64_t> largest_tool_schema_serialized_bytes;
  std::optional<std::uint64_t> omitted_component_count;
  std::optional<std::uint64_t> failed_reason_char_length;
  std::string provider_family;
  RequestDiagnosticsCollectionStatus collection_status = RequestDiagnosticsCollectionStatus::unsupported;
  std::vector<ProviderInputShape> provider_input_shapes;
  std::vector<ToolSchemaShape> tool_schema_shapes;

  static ProviderRequestDiagnostics unsupported(std::string provider_family);
  friend bool operator==(const ProviderRequestDiagnostics&, const ProviderRequestDiagnostics&) = default;
};
OW_RL_DECLARE(ProviderRequestDiagnostics);

// One item of a turn stream: a chunk, or the failure that ends the stream's useful part.
using TurnStreamItem = std::expected<core::TurnChunk, ProviderError>;

class TurnStream {
 public:
  virtual ~TurnStream() = default;
  // The next item; nothing once the stream has ended. Dropping the stream (or aborting the
  // task that waits here) ends it.
  virtual Task<std::optional<TurnStreamItem>> next() = 0;
};
using TurnStreamPtr = std::unique_ptr<TurnStream>;

// A discovered catalog with the listing it was parsed from, which the catalog cache keeps so that
// a later start can rebuild the catalog without asking the service.
struct DiscoveredCatalogListing {
  config::DiscoveredProviderCatalog catalog;
  boost::json::value raw;
};

class Provider {
 public:
  virtual ~Provider() = default;

  // A failure before the first chunk is the error result; later ones arrive as stream items.
  // The request is shared, never changed: the caller may keep it to describe what was sent.
  virtual Task<std::expected<TurnStreamPtr, ProviderError>> stream_turn(std::shared_ptr<const TurnRequest> request) = 0;
  // Default: "native_compaction_unsupported".
  virtual Task<std::expected<NativeCompactionResult, ProviderError>> native_compact(NativeCompactionRequest request);
  // Never fails; default: unsupported with the label "unsupported".
  virtual ProviderRequestDiagnostics request_diagnostics(const TurnRequest& request) const;
  // The scripted test provider's rule statistics; nothing for every other provider.
  virtual std::optional<std::vector<core::TestRuleStat>> test_rule_stats() const;
  // Default: "list_models_unsupported".
  virtual Task<std::expected<std::vector<std::string>, ProviderError>> list_models();
  // Default: "model_catalog_unsupported".
  virtual Task<std::expected<DiscoveredCatalogListing, ProviderError>> discover_model_catalog();
  // An account login the provider's service has verified; default: nothing.
  virtual Task<std::expected<std::optional<std::string>, ProviderError>> verified_account_login();
  // Default: "cache_warming_unsupported".
  virtual Task<WarmOutcome> warm_prompt_cache(std::shared_ptr<const TurnRequest> request);
  // Called once when whoever built the provider ends; default: nothing.
  virtual Task<void> shutdown();
};
using ProviderHandle = std::shared_ptr<Provider>;

// Fails with "thinking_disable_unsupported" when the request asks for the "none" level on a
// model whose thinking can be disabled: for adapters that have no wire field to switch it off.
std::expected<void, ProviderError> check_thinking_disable_supported(const TurnRequest& request);

// The first 200 characters (Unicode scalar values) of a provider's refusal explanation.
std::string bound_refusal_reason(std::string_view reason);

}  // namespace ow::providers
