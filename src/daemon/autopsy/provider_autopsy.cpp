#include "daemon/autopsy/provider_autopsy.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/digest.hpp"
#include "base/file_ops.hpp"
#include "base/hex.hpp"
#include "base/log/log.hpp"
#include "base/record/define.hpp"
#include "base/record/api.hpp"
#include "base/timestamp.hpp"
#include "core/message/text_util.hpp"
#include "core/options/text_quote.hpp"
#include "daemon/history/atomic_files.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::autopsy {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kAutopsyTarget = "ostrawind_daemon::autopsy";

template <class T>
std::optional<std::uint64_t> json_bytes(const T& value) {
  auto text = rl::try_to_json(value);
  if (!text) return std::nullopt;
  return static_cast<std::uint64_t>(text->size());
}

std::optional<std::uint64_t> non_zero(std::size_t n) {
  if (n == 0) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

std::optional<std::uint64_t> omitted(std::size_t total, std::size_t kept) {
  if (total <= kept) return std::nullopt;
  return static_cast<std::uint64_t>(total - kept);
}

std::uint64_t chars(std::string_view text) { return static_cast<std::uint64_t>(core::char_count(text)); }

BlockShape block_shape(const core::ContentBlock& block) {
  using B = core::ContentBlock;
  BlockShape shape;
  shape.serialized_bytes = json_bytes(block);
  std::visit(
      [&](const auto& b) {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, B::Text>) {
          shape.kind = "text";
          shape.text_bytes = b.text.size();
        } else if constexpr (std::is_same_v<T, B::ToolUse>) {
          shape.kind = "tool_use";
          shape.tool_input_bytes = json_bytes(b.input);
        } else if constexpr (std::is_same_v<T, B::Thinking>) {
          shape.kind = "thinking";
          shape.text_bytes = b.text.size() + b.signature.size();
        } else if constexpr (std::is_same_v<T, B::RedactedThinking>) {
          shape.kind = "redacted_thinking";
          shape.reasoning_encrypted_bytes = b.data.size();
        } else if constexpr (std::is_same_v<T, B::OpenAiReasoningOpaque>) {
          shape.kind = "openai_reasoning_opaque";
          shape.reasoning_encrypted_bytes = b.data.size();
          shape.text_bytes = non_zero(b.summary.size());
        } else {
          shape.kind = "copilot_reasoning_v1";
          shape.text_bytes = non_zero(b.record.reasoning_text.size());
          if (b.record.payload) shape.reasoning_encrypted_bytes = b.record.payload->opaque_len();
        }
      },
      block.value);
  return shape;
}

ToolResultShape result_shape(const core::ToolResult& result) {
  ToolResultShape shape;
  shape.serialized_bytes = json_bytes(result);
  const auto& content = result.content.value;
  if (const auto* text = std::get_if<std::string>(&content)) {
    shape.content_kind = "text";
    shape.text_bytes = text->size();
  } else if (const auto* blocks = std::get_if<std::vector<core::ContentBlock>>(&content)) {
    shape.content_kind = "blocks";
    shape.block_count = blocks->size();
  } else {
    shape.content_kind = "image";
    shape.image_raw_bytes = std::get<core::ToolResultContent::Image>(content).data.data.size();
  }
  shape.is_error = result.is_error;
  return shape;
}

RecentToolOutputShape recent_output(const core::ToolResult& result,
                                    const std::unordered_map<std::string_view, std::string_view>& names) {
  RecentToolOutputShape shape;
  if (auto found = names.find(result.tool_use_id); found != names.end()) shape.tool_name = std::string(found->second);
  const auto& content = result.content.value;
  if (const auto* text = std::get_if<std::string>(&content)) {
    shape.output_kind = "text";
    shape.output_bytes = text->size();
  } else if (const auto* blocks = std::get_if<std::vector<core::ContentBlock>>(&content)) {
    shape.output_kind = "blocks";
    shape.output_bytes = json_bytes(*blocks);
  } else {
    shape.output_kind = "image";
    shape.output_bytes = std::get<core::ToolResultContent::Image>(content).data.data.size();
  }
  shape.is_error = result.is_error;
  shape.tool_use_id_present = !result.tool_use_id.empty();
  return shape;
}

std::string_view kind_label(const core::ContentBlockKind& kind) {
  using K = core::ContentBlockKind;
  switch (kind.value.index()) {
    case 0: return "text";
    case 1: return "tool_use";
    case 2: return "thinking";
    case 3: return "redacted_thinking";
    case 4: return "openai_reasoning_opaque";
    default: return "copilot_reasoning_v1";
  }
  static_assert(std::variant_size_v<decltype(K::value)> == 6);
}

std::string tool_choice_text(const core::ToolChoice& choice) {
  if (std::holds_alternative<core::ToolChoice::Auto>(choice.v)) return "Auto";
  if (std::holds_alternative<core::ToolChoice::None>(choice.v)) return "None";
  return "Tool { name: " + core::debug_quote(std::get<core::ToolChoice::Tool>(choice.v).name) + " }";
}

ArtifactToolSchemaShape schema_shape(providers::ToolSchemaShape shape) {
  ArtifactToolSchemaShape out;
  out.index = shape.index;
  if (!shape.name.empty()) out.name = std::move(shape.name);
  out.source = std::move(shape.source);
  out.serialized_bytes = shape.serialized_bytes;
  return out;
}

RequestSizeSummary size_summary(const providers::ProviderRequestDiagnostics& d) {
  RequestSizeSummary s;
  s.provider_family = d.provider_family;
  s.collection_status = d.collection_status;
  s.serialized_body_bytes = d.serialized_body_bytes;
  s.instructions_bytes = d.instructions_bytes;
  s.tools_serialized_bytes = d.tools_serialized_bytes;
  s.input_serialized_bytes = d.input_serialized_bytes;
  s.input_item_count = d.input_item_count;
  s.tool_schema_count = d.tool_schema_count;
  s.message_item_count = d.message_item_count;
  s.reasoning_item_count = d.reasoning_item_count;
  s.function_call_item_count = d.function_call_item_count;
  s.function_call_output_item_count = d.function_call_output_item_count;
  s.encrypted_content_bytes = d.encrypted_content_bytes;
  s.function_call_output_text_bytes = d.function_call_output_text_bytes;
  s.largest_input_item_serialized_bytes = d.largest_input_item_serialized_bytes;
  s.largest_tool_schema_serialized_bytes = d.largest_tool_schema_serialized_bytes;
  s.omitted_component_count = d.omitted_component_count;
  s.failed_reason_char_length = d.failed_reason_char_length;
  return s;
}

AutopsyWriteError io_error(std::string text) { return AutopsyWriteError{AutopsyWriteError::Kind::io, std::move(text)}; }

// Names of one session's artifacts are chosen and written under this lock, so two artifacts
// built in the same millisecond by tasks of this daemon never take the same name.
std::mutex& naming_lock() {
  static std::mutex lock;
  return lock;
}

fs::path free_artifact_path(const fs::path& dir, const core::SessionId& session_id, std::int64_t millis) {
  const std::string stem = "provider_error-" + std::string(session_id.as_str()) + "-";
  const std::string tail = std::to_string(millis) + ".json";
  fs::path path = dir / (stem + tail);
  std::error_code ec;
  for (std::uint64_t n = 1; fs::exists(path, ec); ++n) path = dir / (stem + std::to_string(n) + "-" + tail);
  return path;
}

}  // namespace

std::string_view as_str(AutopsyOrigin origin) {
  switch (origin) {
    case AutopsyOrigin::agent_loop: return "agent_loop";
    case AutopsyOrigin::compaction: return "compaction";
    case AutopsyOrigin::extension_model_query: return "extension_model_query";
    case AutopsyOrigin::permission_classifier: return "permission_classifier";
  }
  return "agent_loop";
}

std::string_view as_str(AutopsyStage stage) {
  switch (stage) {
    case AutopsyStage::stream_start: return "stream_start";
    case AutopsyStage::stream_chunk: return "stream_chunk";
    case AutopsyStage::unterminated_blocks: return "unterminated_blocks";
    case AutopsyStage::shutdown: return "shutdown";
  }
  return "stream_start";
}

std::string block_label(const core::ContentBlock& block) {
  if (const auto* use = std::get_if<core::ContentBlock::ToolUse>(&block.value)) return "tool_use:" + use->name;
  return block_shape(block).kind;
}

MessageShape message_shape(const core::Message& message) {
  using M = core::Message;
  MessageShape shape;
  shape.serialized_bytes = json_bytes(message);
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, M::User>) {
          shape.message_type = "user";
          shape.content_char_length = chars(m.content);
        } else if constexpr (std::is_same_v<T, M::Assistant>) {
          shape.message_type = "assistant";
          shape.block_count = m.blocks.size();
          std::vector<std::string> types;
          types.reserve(m.blocks.size());
          std::vector<BlockShape> shapes;
          std::uint64_t text_chars = 0;
          for (std::size_t i = 0; i < m.blocks.size(); ++i) {
            const core::ContentBlock& block = m.blocks[i];
            types.push_back(block_label(block));
            if (const auto* text = std::get_if<core::ContentBlock::Text>(&block.value)) text_chars += chars(text->text);
            if (const auto* thinking = std::get_if<core::ContentBlock::Thinking>(&block.value))
              text_chars += chars(thinking->text);
            if (i < kMaxBlockShapes) shapes.push_back(block_shape(block));
          }
          shape.block_types = std::move(types);
          shape.content_char_length = text_chars;
          shape.block_shapes = std::move(shapes);
          shape.block_shapes_omitted_count = omitted(m.blocks.size(), kMaxBlockShapes);
        } else if constexpr (std::is_same_v<T, M::ToolResult>) {
          shape.message_type = "tool_result";
          shape.result_count = m.results.size();
          std::vector<ToolResultShape> shapes;
          const std::size_t kept = std::min(m.results.size(), kMaxBlockShapes);
          shapes.reserve(kept);
          for (std::size_t i = 0; i < kept; ++i) shapes.push_back(result_shape(m.results[i]));
          shape.result_shapes = std::move(shapes);
          shape.result_shapes_omitted_count = omitted(m.results.size(), kMaxBlockShapes);
        } else if constexpr (std::is_same_v<T, M::Notification>) {
          shape.message_type = "notification";
          shape.result_count = m.notifications.size();
        } else if constexpr (std::is_same_v<T, M::CompactionFencepost>) {
          shape.message_type = "compaction_fencepost";
          shape.content_char_length = chars(m.summary);
        } else if constexpr (std::is_same_v<T, M::NativeCompactionBoundaryV1>) {
          shape.message_type = "native_compaction_boundary_v1";
          shape.serialized_bytes = json_bytes(m.boundary.history_projection()).value_or(0);
        } else if constexpr (std::is_same_v<T, M::SystemReminder>) {
          shape.message_type = "system_reminder";
          shape.content_char_length = chars(m.reminder.body);
        } else if constexpr (std::is_same_v<T, M::ImageReference>) {
          shape.message_type = "image_reference";
          shape.content_char_length = m.data.data.size();
        } else {
          shape.message_type = "other";
        }
      },
      message.value);
  return shape;
}

RequestMetadata build_request_metadata(const std::vector<core::Message>& history,
                                       const std::optional<std::string>& system_prompt,
                                       const std::optional<core::ReasoningEffort>& reasoning_effort,
                                       const std::optional<core::ToolChoice>& tool_choice,
                                       const std::optional<core::ToolExposurePlan>& tools) {
  RequestMetadata out;
  out.message_count = history.size();
  const std::size_t kept = std::min(history.size(), kMaxMessageShapes);
  out.message_shapes.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) out.message_shapes.push_back(message_shape(history[i]));
  out.message_shapes_omitted_count = omitted(history.size(), kMaxMessageShapes);

  // The last tool use with an id names it.
  std::unordered_map<std::string_view, std::string_view> names;
  std::size_t result_total = 0;
  for (const core::Message& message : history) {
    if (const auto* assistant = std::get_if<core::Message::Assistant>(&message.value)) {
      for (const auto& block : assistant->blocks)
        if (const auto* use = std::get_if<core::ContentBlock::ToolUse>(&block.value)) names[use->id] = use->name;
    } else if (const auto* results = std::get_if<core::Message::ToolResult>(&message.value)) {
      result_total += results->results.size();
    }
  }
  const std::size_t skip = result_total > kMaxRecentToolOutputs ? result_total - kMaxRecentToolOutputs : 0;
  out.recent_tool_outputs_omitted_count = skip;
  std::size_t seen = 0;
  for (const core::Message& message : history) {
    const auto* results = std::get_if<core::Message::ToolResult>(&message.value);
    if (results == nullptr) continue;
    for (const auto& result : results->results) {
      if (seen++ < skip) continue;
      out.recent_tool_outputs.push_back(recent_output(result, names));
    }
  }

  if (system_prompt) {
    base::Blake3 hasher;
    hasher.update(*system_prompt);
    out.system_prompt_hash = base::hex_encode(hasher.finish()).substr(0, 32);
    out.system_prompt_char_length = chars(*system_prompt);
  }
  if (reasoning_effort) out.reasoning_effort = "ReasoningEffort(" + core::debug_quote(reasoning_effort->as_str()) + ")";
  if (tool_choice) out.tool_choice = tool_choice_text(*tool_choice);
  if (tools) {
    for (const auto& tool : tools->full_schema) out.exposed_tool_names.push_back(tool.name);
    for (const auto& tool : tools->deferred_catalog) out.deferred_tool_names.push_back(tool.name);
    for (const auto& tool : tools->revealed) out.revealed_tool_names.push_back(tool.name);
  }
  return out;
}

RequestMetadata build_request_metadata(const providers::TurnRequest& request) {
  return build_request_metadata(request.messages, request.instructions, request.reasoning_effort, request.tool_choice,
                                request.tools);
}

PartialResponseState build_partial_response(std::uint64_t chunk_count, const std::set<std::uint32_t>& open_blocks,
                                            const std::map<std::uint32_t, core::ContentBlockKind>& blocks,
                                            std::uint64_t elapsed_ms) {
  PartialResponseState out;
  out.chunk_count = chunk_count;
  out.open_block_indices.assign(open_blocks.begin(), open_blocks.end());
  out.block_kinds.reserve(blocks.size());
  for (const auto& [index, kind] : blocks) out.block_kinds.push_back(std::to_string(index) + ":" + std::string(kind_label(kind)));
  out.elapsed_ms = elapsed_ms;
  return out;
}

RedactedProviderError redact_provider_error(const core::ProviderError& error) {
  using E = core::ProviderError;
  RedactedProviderError out;
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, E::RateLimited>) {
          out.error_type = "rate_limited";
          out.retry_after_seconds = e.retry_after_seconds;
        } else if constexpr (std::is_same_v<T, E::AuthFailed>) {
          out.error_type = "auth_failed";
        } else if constexpr (std::is_same_v<T, E::LoginRequired>) {
          out.error_type = "login_required";
          out.profile_char_length = chars(e.profile);
        } else if constexpr (std::is_same_v<T, E::ModelNotFound>) {
          out.error_type = "model_not_found";
        } else if constexpr (std::is_same_v<T, E::AccountModelMismatch>) {
          out.error_type = "account_model_mismatch";
          out.detail_char_length = chars(e.detail);
        } else if constexpr (std::is_same_v<T, E::ContextTooLarge>) {
          out.error_type = "context_too_large";
        } else if constexpr (std::is_same_v<T, E::InstructionsTooLarge>) {
          out.error_type = "instructions_too_large";
          out.message_char_length = e.measured_chars;
          out.detail_char_length = e.limit_chars;
        } else if constexpr (std::is_same_v<T, E::Transport>) {
          out.error_type = "transport";
          out.transport_kind = std::string(core::debug_name(e.kind));
          out.message_char_length = chars(e.message);
        } else if constexpr (std::is_same_v<T, E::ProtocolMalformed>) {
          out.error_type = "protocol_malformed";
          out.detail_char_length = chars(e.detail);
        } else if constexpr (std::is_same_v<T, E::Canceled>) {
          out.error_type = "canceled";
        } else if constexpr (std::is_same_v<T, E::IterationCapReached>) {
          out.error_type = "iteration_cap_reached";
        } else {
          out.error_type = "other";
          out.code = e.code;
          out.message_char_length = chars(e.message);
        }
      },
      error.v);
  return out;
}

ProviderAutopsyArtifact build_artifact(ProviderAutopsyInput input) {
  ProviderAutopsyArtifact out;
  if (const auto* too_large = std::get_if<core::ProviderError::ContextTooLarge>(&input.error.v))
    out.upstream_error = too_large->upstream;
  if (input.request_size) {
    providers::ProviderRequestDiagnostics& d = *input.request_size;
    std::vector<providers::ProviderInputShape> shapes = std::move(d.provider_input_shapes);
    std::ranges::stable_sort(shapes, [](const auto& a, const auto& b) {
      return a.serialized_bytes.value_or(0) > b.serialized_bytes.value_or(0);
    });
    out.provider_input_shapes_omitted_count = omitted(shapes.size(), kMaxInputShapes);
    if (shapes.size() > kMaxInputShapes) shapes.resize(kMaxInputShapes);
    out.provider_input_shapes = std::move(shapes);
    out.tool_schema_shapes_omitted_count = omitted(d.tool_schema_shapes.size(), kMaxToolSchemaShapes);
    const std::size_t schemas = std::min(d.tool_schema_shapes.size(), kMaxToolSchemaShapes);
    out.tool_schema_shapes.reserve(schemas);
    for (std::size_t i = 0; i < schemas; ++i) out.tool_schema_shapes.push_back(schema_shape(std::move(d.tool_schema_shapes[i])));
    out.request_size = size_summary(d);
  }
  if (input.request_metadata) {
    out.recent_tool_outputs = std::move(input.request_metadata->recent_tool_outputs);
    input.request_metadata->recent_tool_outputs.clear();
    if (input.request_metadata->recent_tool_outputs_omitted_count != 0)
      out.recent_tool_outputs_omitted_count = input.request_metadata->recent_tool_outputs_omitted_count;
    input.request_metadata->recent_tool_outputs_omitted_count = 0;
  }
  out.timestamp = base::now_utc();
  out.schema_version = kAutopsySchemaVersion;
  out.error = redact_provider_error(input.error);
  out.session_id = std::move(input.session_id);
  out.prompt_id = input.prompt_id;
  out.subagent_handle = std::move(input.subagent_handle);
  out.model_name = std::move(input.model.model_name);
  out.provider = std::move(input.model.provider);
  out.provider_name = std::move(input.model.provider_name);
  out.origin = input.origin;
  out.stage = input.stage;
  out.request_metadata = std::move(input.request_metadata);
  out.partial_response = std::move(input.partial_response);
  out.response_id = std::move(input.response_id);
  out.reasoning_only = input.reasoning_only;
  out.reasoning_token_count = input.reasoning_token_count;
  return out;
}

std::expected<fs::path, AutopsyWriteError> write_autopsy(const fs::path& sessions_root, const core::SessionId& session_id,
                                                         const ProviderAutopsyArtifact& artifact) {
  const fs::path dir = autopsies_dir(sessions_root, session_id);
  auto created = base::create_directories_durably(dir, 0700);
  if (!created) return std::unexpected(io_error(created.error().display()));
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(io_error(base::FileError{"chmod", dir, errno}.display()));
  fs::path path;
  {
    std::lock_guard hold(naming_lock());
    path = free_artifact_path(dir, session_id, artifact.timestamp.unix_millis());
    if (auto written = history::write_atomic_json_pretty(path, artifact, 0600); !written) {
      return std::unexpected(
          AutopsyWriteError{AutopsyWriteError::Kind::atomic_write, history::atomic_write_error_text(written.error())});
    }
  }
  OW_LOG_WARN(kAutopsyTarget, "provider autopsy written", {"path", path.string()},
              {"session_id", artifact.session_id.as_str()}, {"prompt_id", artifact.prompt_id.to_string()},
              {"origin", as_str(artifact.origin)}, {"stage", as_str(artifact.stage)});
  if (auto pruned = prune_old_autopsies(dir); !pruned)
    OW_LOG_WARN(kAutopsyTarget, "autopsy pruning failed", {"err", pruned.error().message()});
  return path;
}

rt::Task<std::expected<fs::path, AutopsyWriteError>> write_autopsy_blocking(fs::path sessions_root,
                                                                            core::SessionId session_id,
                                                                            ProviderAutopsyArtifact artifact) {
  auto job = [root = std::move(sessions_root), id = std::move(session_id), artifact = std::move(artifact)] {
    return write_autopsy(root, id, artifact);
  };
  auto joined = co_await rt::spawn_blocking(std::move(job)).join();
  if (!joined) {
    std::string text = joined.error().is_cancelled() ? std::string("cancelled") : joined.error().message;
    co_return std::unexpected(AutopsyWriteError{AutopsyWriteError::Kind::blocking_task, std::move(text)});
  }
  co_return std::move(*joined);
}

}  // namespace ow::daemon::autopsy
