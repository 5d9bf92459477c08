// The provider failure autopsy: a shape-only JSON report of one failed model request, written
// into the session's `autopsies` directory when `daemon.logging.provider_autopsy` is on. It
// keeps counts, byte sizes, character lengths, kinds, digests and tool names, never the text
// of a prompt, a message, a tool input or a tool output. Callers decide that a request failed
// and hand over what they know; a failed write is theirs to log.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/record/decl.hpp"
#include "core/content/content_block.hpp"
#include "core/error/provider_error.hpp"
#include "core/event/event_types.hpp"
#include "core/ids/session_id.hpp"
#include "core/ids/uuid_ids.hpp"
#include "core/inference/reasoning_effort.hpp"
#include "core/message/message.hpp"
#include "core/state/tool_exposure.hpp"
#include "daemon/autopsy/autopsy_files.hpp"
#include "providers/provider.hpp"
#include "rt/task.hpp"

namespace ow::daemon::autopsy {

inline constexpr std::uint32_t kAutopsySchemaVersion = 3;
inline constexpr std::size_t kMaxMessageShapes = 100;
inline constexpr std::size_t kMaxBlockShapes = 40;
inline constexpr std::size_t kMaxRecentToolOutputs = 20;
inline constexpr std::size_t kMaxInputShapes = 200;
inline constexpr std::size_t kMaxToolSchemaShapes = 100;

enum class AutopsyOrigin : std::uint8_t { agent_loop, compaction, extension_model_query, permission_classifier };
OW_RL_DECLARE(AutopsyOrigin);
enum class AutopsyStage : std::uint8_t { stream_start, stream_chunk, unterminated_blocks, shutdown };
OW_RL_DECLARE(AutopsyStage);
std::string_view as_str(AutopsyOrigin origin);
std::string_view as_str(AutopsyStage stage);

struct RedactedProviderError {
  std::string error_type;
  std::optional<std::string> code;
  std::optional<std::int64_t> retry_after_seconds;
  std::optional<std::string> transport_kind;
  std::optional<std::uint64_t> message_char_length;
  std::optional<std::uint64_t> detail_char_length;
  std::optional<std::uint64_t> profile_char_length;
  friend bool operator==(const RedactedProviderError&, const RedactedProviderError&) = default;
};
OW_RL_DECLARE(RedactedProviderError);

struct BlockShape {
  std::string kind;
  std::optional<std::uint64_t> serialized_bytes;
  std::optional<std::uint64_t> text_bytes;
  std::optional<std::uint64_t> reasoning_encrypted_bytes;
  std::optional<std::uint64_t> tool_input_bytes;
  friend bool operator==(const BlockShape&, const BlockShape&) = default;
};
OW_RL_DECLARE(BlockShape);

struct ToolResultShape {
  std::string content_kind;
  std::optional<std::uint64_t> serialized_bytes;
  std::optional<std::uint64_t> text_bytes;
  std::optional<std::uint64_t> image_raw_bytes;
  std::optional<std::uint64_t> block_count;
  std::optional<bool> is_error;
  friend bool operator==(const ToolResultShape&, const ToolResultShape&) = default;
};
OW_RL_DECLARE(ToolResultShape);

struct MessageShape {
  std::string message_type;
  std::optional<std::uint64_t> block_count;
  std::optional<std::vector<std::string>> block_types;
  std::optional<std::uint64_t> content_char_length;
  std::optional<std::uint64_t> result_count;
  std::optional<std::uint64_t> serialized_bytes;
  std::optional<std::vector<BlockShape>> block_shapes;
  std::optional<std::uint64_t> block_shapes_omitted_count;
  std::optional<std::vector<ToolResultShape>> result_shapes;
  std::optional<std::uint64_t> result_shapes_omitted_count;
  friend bool operator==(const MessageShape&, const MessageShape&) = default;
};
OW_RL_DECLARE(MessageShape);

struct RecentToolOutputShape {
  std::optional<std::string> tool_name;
  std::string output_kind;
  std::optional<std::uint64_t> output_bytes;
  std::optional<bool> is_error;
  bool tool_use_id_present = false;
  friend bool operator==(const RecentToolOutputShape&, const RecentToolOutputShape&) = default;
};
OW_RL_DECLARE(RecentToolOutputShape);

struct RequestMetadata {
  std::uint64_t message_count = 0;
  std::vector<MessageShape> message_shapes;
  std::optional<std::uint64_t> message_shapes_omitted_count;
  std::optional<std::string> system_prompt_hash;
  std::optional<std::uint64_t> system_prompt_char_length;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> tool_choice;
  std::vector<std::string> exposed_tool_names;
  std::vector<std::string> deferred_tool_names;
  std::vector<std::string> revealed_tool_names;
  // Not written with the metadata: the artifact carries them at its top level.
  std::vector<RecentToolOutputShape> recent_tool_outputs;
  std::uint64_t recent_tool_outputs_omitted_count = 0;
  friend bool operator==(const RequestMetadata&, const RequestMetadata&) = default;
};
OW_RL_DECLARE(RequestMetadata);

// The provider diagnostics' body summary without its two shape lists.
struct RequestSizeSummary {
  std::string provider_family;
  providers::RequestDiagnosticsCollectionStatus collection_status = providers::RequestDiagnosticsCollectionStatus::unsupported;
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
  friend bool operator==(const RequestSizeSummary&, const RequestSizeSummary&) = default;
};
OW_RL_DECLARE(RequestSizeSummary);

struct ArtifactToolSchemaShape {
  std::uint64_t index = 0;
  std::optional<std::string> name;
  std::string source;
  std::optional<std::uint64_t> serialized_bytes;
  friend bool operator==(const ArtifactToolSchemaShape&, const ArtifactToolSchemaShape&) = default;
};
OW_RL_DECLARE(ArtifactToolSchemaShape);

struct PartialResponseState {
  std::uint64_t chunk_count = 0;
  std::vector<std::uint32_t> open_block_indices;
  std::vector<std::string> block_kinds;
  std::uint64_t elapsed_ms = 0;
  friend bool operator==(const PartialResponseState&, const PartialResponseState&) = default;
};
OW_RL_DECLARE(PartialResponseState);

struct ProviderAutopsyArtifact {
  std::uint32_t schema_version = kAutopsySchemaVersion;
  base::Timestamp timestamp;
  core::SessionId session_id;
  core::PromptId prompt_id;
  std::optional<std::string> subagent_handle;
  std::string model_name;
  std::string provider;
  std::string provider_name;
  AutopsyOrigin origin = AutopsyOrigin::agent_loop;
  AutopsyStage stage = AutopsyStage::stream_start;
  RedactedProviderError error;
  std::optional<core::ProviderUpstreamErrorMetadata> upstream_error;
  std::optional<RequestMetadata> request_metadata;
  std::optional<RequestSizeSummary> request_size;
  std::vector<providers::ProviderInputShape> provider_input_shapes;
  std::optional<std::uint64_t> provider_input_shapes_omitted_count;
  std::vector<ArtifactToolSchemaShape> tool_schema_shapes;
  std::optional<std::uint64_t> tool_schema_shapes_omitted_count;
  std::vector<RecentToolOutputShape> recent_tool_outputs;
  std::optional<std::uint64_t> recent_tool_outputs_omitted_count;
  std::optional<PartialResponseState> partial_response;
  std::optional<std::string> response_id;
  bool reasoning_only = false;
  std::optional<std::uint32_t> reasoning_token_count;
  friend bool operator==(const ProviderAutopsyArtifact&, const ProviderAutopsyArtifact&) = default;
};
OW_RL_DECLARE(ProviderAutopsyArtifact);

// The model the failed request went to, as the caller knows it.
struct AutopsyModelIdentity {
  std::string model_name;
  std::string provider;
  std::string provider_name;
};

struct ProviderAutopsyInput {
  std::optional<RequestMetadata> request_metadata;
  std::optional<providers::ProviderRequestDiagnostics> request_size;   // with its two shape lists
  core::ProviderError error;
  core::SessionId session_id;
  std::optional<std::string> subagent_handle;
  std::optional<PartialResponseState> partial_response;
  std::optional<std::string> response_id;
  std::optional<std::uint32_t> reasoning_token_count;
  AutopsyModelIdentity model;
  core::PromptId prompt_id;
  bool reasoning_only = false;
  AutopsyOrigin origin = AutopsyOrigin::agent_loop;
  AutopsyStage stage = AutopsyStage::stream_start;
};

RequestMetadata build_request_metadata(const std::vector<core::Message>& history,
                                       const std::optional<std::string>& system_prompt,
                                       const std::optional<core::ReasoningEffort>& reasoning_effort,
                                       const std::optional<core::ToolChoice>& tool_choice,
                                       const std::optional<core::ToolExposurePlan>& tools);
// The same from a request as it would be sent.
RequestMetadata build_request_metadata(const providers::TurnRequest& request);

PartialResponseState build_partial_response(std::uint64_t chunk_count, const std::set<std::uint32_t>& open_blocks,
                                            const std::map<std::uint32_t, core::ContentBlockKind>& blocks,
                                            std::uint64_t elapsed_ms);
RedactedProviderError redact_provider_error(const core::ProviderError& error);
MessageShape message_shape(const core::Message& message);
// "text", "tool_use:" + name, "thinking", "redacted_thinking", "openai_reasoning_opaque",
// "copilot_reasoning_v1".
std::string block_label(const core::ContentBlock& block);

ProviderAutopsyArtifact build_artifact(ProviderAutopsyInput input);

// "provider_error-{session}-{unix ms}.json" (a "-{n}" before the milliseconds when that name is
// taken), pretty JSON, mode 0600, written atomically into a 0700 directory; then the directory
// is pruned. Blocking.
std::expected<std::filesystem::path, AutopsyWriteError> write_autopsy(const std::filesystem::path& sessions_root,
                                                                      const core::SessionId& session_id,
                                                                      const ProviderAutopsyArtifact& artifact);
// The same on the blocking pool.
rt::Task<std::expected<std::filesystem::path, AutopsyWriteError>> write_autopsy_blocking(
    std::filesystem::path sessions_root, core::SessionId session_id, ProviderAutopsyArtifact artifact);

}  // namespace ow::daemon::autopsy
