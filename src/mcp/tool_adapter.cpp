#include "mcp/tool_adapter.hpp"

#include <chrono>
#include <limits>

#include <boost/json/serialize.hpp>

#include "base/base64.hpp"
#include "base/log/log.hpp"
#include "core/tool/tool_filters.hpp"
#include "rt/timeout.hpp"

namespace ow::mcp {

namespace json = boost::json;

namespace {

constexpr std::string_view kAdapterTarget = "ostrawind_mcp::tool_adapter";
constexpr std::string_view kCannotSee = "This model cannot see or process images.";

bool accepted_media_type(std::string_view type) {
  return type == "image/png" || type == "image/jpeg" || type == "image/gif" || type == "image/webp";
}

void append_line(std::string& buffer, std::string_view text) {
  if (!buffer.empty()) buffer.push_back('\n');
  buffer.append(text);
}

void append_lines(std::string& buffer, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) append_line(buffer, line);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

struct AcceptedImage {
  std::string media_type;
  std::vector<std::uint8_t> bytes;
};

std::string string_member(const json::object& block, std::string_view name) {
  const json::value* v = block.if_contains(name);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// A missing persistence service is a save failure of its own.
rt::Task<std::expected<std::filesystem::path, std::string>> save_image(
    std::shared_ptr<core::ToolResultImagePersistence> persistence, AcceptedImage& image) {
  if (!persistence) {
    std::string why = "image persistence is unavailable";
    co_return std::unexpected(std::move(why));
  }
  std::string media_type = image.media_type;
  std::vector<std::uint8_t> bytes = std::move(image.bytes);
  auto saved = co_await persistence->persist_image(0, std::move(media_type), std::move(bytes));
  co_return saved;
}

struct CallFailure {
  std::string message;
  bool transport_fatal = false;
};

}  // namespace

int image_result_mode(core::ImageCapability capability) {
  return capability == core::ImageCapability::inline_image ? 0 : 2;
}

std::uint64_t encoded_image_decoded_len(std::string_view base64) {
  std::uint64_t padding = 0;
  for (auto it = base64.rbegin(); it != base64.rend() && *it == '=' && padding < 2; ++it) ++padding;
  const std::uint64_t whole = (base64.size() / 4) * 3;
  return whole >= padding ? whole - padding : 0;
}

rt::Task<core::ToolOutput> map_call_result(json::value result, int mode,
                                           std::shared_ptr<core::ToolResultImagePersistence> persistence) {
  std::vector<std::string> texts;
  std::vector<std::string> notes;
  std::vector<AcceptedImage> accepted;
  std::uint64_t accepted_bytes = 0;
  std::size_t images_seen = 0;
  std::size_t dropped = 0;
  bool is_error = false;
  if (result.is_object()) {
    const json::object& object = result.as_object();
    if (const json::value* flag = object.if_contains("isError"); flag && flag->is_bool()) is_error = flag->as_bool();
    if (const json::value* content = object.if_contains("content"); content && content->is_array()) {
      for (const json::value& item : content->as_array()) {
        if (!item.is_object()) {
          ++dropped;
          continue;
        }
        const json::object& block = item.as_object();
        const std::string type = string_member(block, "type");
        if (type == "text") {
          texts.push_back(string_member(block, "text"));
          continue;
        }
        if (type != "image") {
          ++dropped;
          continue;
        }
        const std::size_t index = ++images_seen;
        const std::string ordinal = std::to_string(index);
        if (index > kMaxImagesPerResult) {
          notes.push_back("image " + ordinal + " not processed: result exceeds " + std::to_string(kMaxImagesPerResult) + " images");
          continue;
        }
        const std::string media_type = string_member(block, "mimeType");
        if (!accepted_media_type(media_type)) {
          notes.push_back("image " + ordinal + " not processed: unsupported media type " + media_type);
          continue;
        }
        const std::string data = string_member(block, "data");
        const std::uint64_t estimate = encoded_image_decoded_len(data);
        if (estimate > kMaxImageBytes) {
          notes.push_back("image " + ordinal + " exceeds the " + std::to_string(kMaxImageBytes) + "-byte limit");
          continue;
        }
        const std::string total_note = "image " + ordinal + " not processed: result exceeds the " +
                                       std::to_string(kMaxResultImageBytes) + "-byte image limit";
        if (saturating_add(accepted_bytes, estimate) > kMaxResultImageBytes) {
          notes.push_back(total_note);
          continue;
        }
        auto decoded = base::base64_decode(data);
        if (!decoded) {
          notes.push_back("image " + ordinal + " not processed: invalid base64 data (" + decoded.error().display() + ")");
          continue;
        }
        if (decoded->empty()) {
          notes.push_back("image " + ordinal + " not processed: image data is empty");
          continue;
        }
        if (decoded->size() > kMaxImageBytes) {
          notes.push_back("image " + ordinal + " not processed: " + std::to_string(decoded->size()) + " bytes exceeds the " +
                          std::to_string(kMaxImageBytes) + "-byte limit");
          continue;
        }
        if (saturating_add(accepted_bytes, decoded->size()) > kMaxResultImageBytes) {
          notes.push_back(total_note);
          continue;
        }
        accepted_bytes += decoded->size();
        accepted.push_back(AcceptedImage{media_type, std::move(*decoded)});
      }
    }
  }
  if (dropped > 0)
    OW_LOG_WARN(kAdapterTarget, "MCP tool call returned unsupported non-text content blocks",
                {"dropped", static_cast<std::uint64_t>(dropped)});

  std::string text;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) text.push_back('\n');
    text.append(texts[i]);
  }

  core::ToolOutput output;
  output.is_error = is_error;
  if (accepted.empty()) {
    if (images_seen > 0 && mode == 2) append_line(text, kCannotSee);
    append_lines(text, notes);
    output.content = core::ToolResultContent::text(std::move(text));
    co_return output;
  }
  if (mode == 0) {
    append_lines(text, notes);
    std::vector<std::string> locations;
    std::vector<std::string> save_notes;
    for (std::size_t i = 1; i < accepted.size(); ++i) {
      auto saved = co_await save_image(persistence, accepted[i]);
      if (saved) {
        locations.push_back(saved->string());
      } else {
        save_notes.push_back("additional image " + std::to_string(i + 1) + " could not be saved: " + saved.error());
      }
    }
    for (const std::string& location : locations) append_line(text, "Additional MCP image saved at: " + location);
    append_lines(text, save_notes);
    core::ToolResultContent::Image image;
    image.media_type = accepted.front().media_type;
    image.data = rl::Bytes{std::move(accepted.front().bytes)};
    image.text_fallback = std::move(text);
    output.content = core::ToolResultContent::image(std::move(image));
    co_return output;
  }
  std::vector<std::string> locations;
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    auto saved = co_await save_image(persistence, accepted[i]);
    if (saved) {
      locations.push_back(saved->string());
    } else {
      notes.push_back("image " + std::to_string(i + 1) + " could not be saved: " + saved.error());
    }
  }
  for (const std::string& location : locations) append_line(text, "MCP image saved at: " + location);
  if (mode == 2) append_line(text, kCannotSee);
  append_lines(text, notes);
  output.content = core::ToolResultContent::text(std::move(text));
  co_return output;
}

core::ToolDefinition McpToolAdapter::model_definition() const {
  core::ToolDefinition definition;
  definition.name = core::synth_tool_name(handle_->server_name(), raw_name_);
  definition.description = entry_.description;
  json::value schema = entry_.input_schema.is_object() ? entry_.input_schema : json::value(json::object{});
  json::object& object = schema.as_object();
  object["type"] = "object";
  json::value& properties = object["properties"];
  if (!properties.is_object()) properties = json::object{};
  properties.as_object()["timeout_seconds"] = json::object{
      {"type", "integer"},
      {"minimum", 1},
      {"description",
       "Optional per-call timeout in seconds; if omitted, the server's default_timeout_seconds (or daemon default) "
       "applies."}};
  definition.input_schema = std::move(schema);
  definition.strict = entry_.strict;
  return definition;
}

rt::Task<core::ToolDefinition> McpToolAdapter::definition() const { co_return model_definition(); }

rt::Task<core::ToolOutput> McpToolAdapter::execute(json::value input, const core::ToolContext& context) const {
  const auto started = std::chrono::steady_clock::now();
  auto elapsed_ms = [started] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  };
  const std::string tool_name = core::synth_tool_name(handle_->server_name(), raw_name_);
  const std::string call_id = context.tool_use_id.value_or("");
  const std::string prompt_id = context.prompt_id.value_or("");
  OW_LOG_DEBUG(kAdapterTarget, "MCP tool call started", {"event", "mcp.tool_call.started"},
               {"session_id", context.session_id}, {"prompt_id", prompt_id}, {"call_id", call_id},
               {"server", handle_->server_name()}, {"raw_tool_name", raw_name_}, {"tool_name", tool_name},
               {"input_len_bytes", static_cast<std::uint64_t>(json::serialize(input).size())});

  const ServerStatus first = co_await handle_->status();
  if (!first.connected()) {
    const std::string state = first.display();
    OW_LOG_WARN(kAdapterTarget, "MCP tool call unavailable", {"event", "mcp.tool_call.unavailable"},
                {"session_id", context.session_id}, {"prompt_id", prompt_id}, {"call_id", call_id},
                {"server", handle_->server_name()}, {"tool_name", tool_name}, {"state", state},
                {"elapsed_ms", elapsed_ms()});
    co_return core::tool_error(core::ToolError{core::ToolError::McpServerUnavailable{handle_->server_name(), state}});
  }
  if (input.is_object()) input.as_object().erase("timeout_seconds");

  std::optional<CallFailure> failure;
  std::optional<std::uint64_t> observed;
  json::value answer;
  {
    std::optional<ToolCallGuard> guard;
    const ServerStatus again = co_await handle_->status();
    if (!again.connected()) {
      failure = CallFailure{"MCP server not connected", false};
    } else {
      guard.emplace(handle_);
      auto [peer, generation] = co_await handle_->peer_and_generation();
      observed = generation;
      if (!peer) {
        failure = CallFailure{"no live transport", true};
      } else if (!input.is_null() && !input.is_object()) {
        failure = CallFailure{"input must be a JSON object", false};
      } else {
        json::object params{{"name", raw_name_}};
        if (input.is_object()) params["arguments"] = std::move(input);
        const std::uint64_t bound = handle_->data_plane_timeout_secs();
        std::string method = "tools/call";
        rt::Task<std::expected<json::value, RpcError>> call = peer->request(std::move(method), std::move(params));
        auto sent = co_await rt::timeout(std::chrono::seconds(bound), std::move(call));
        if (!sent) {
          failure = CallFailure{"request timed out after " + std::to_string(bound) + "s", true};
        } else if (!*sent) {
          failure = CallFailure{sent->error().message, sent->error().transport_fatal()};
        } else {
          answer = std::move(**sent);
        }
      }
    }
  }
  if (failure) {
    if (failure->transport_fatal && observed) {
      std::string reason = "tool call failed: " + failure->message;
      co_await handle_->signal_transport_failed(*observed, std::move(reason));
    }
    OW_LOG_WARN(kAdapterTarget, "MCP tool call failed", {"event", "mcp.tool_call.failed"},
                {"session_id", context.session_id}, {"prompt_id", prompt_id}, {"call_id", call_id},
                {"server", handle_->server_name()}, {"tool_name", tool_name},
                {"transport_fatal", failure->transport_fatal}, {"elapsed_ms", elapsed_ms()});
    co_return core::ToolOutput::error("MCP tool call failed: " + failure->message);
  }
  std::shared_ptr<core::ToolResultImagePersistence> persistence = context.image_persistence;
  const int mode = image_result_mode(context.image_capability);
  core::ToolOutput output = co_await map_call_result(std::move(answer), mode, std::move(persistence));
  OW_LOG_DEBUG(kAdapterTarget, "MCP tool call completed", {"event", "mcp.tool_call.completed"},
               {"session_id", context.session_id}, {"prompt_id", prompt_id}, {"call_id", call_id},
               {"server", handle_->server_name()}, {"tool_name", tool_name}, {"is_error", output.is_error},
               {"elapsed_ms", elapsed_ms()});
  co_return output;
}

std::vector<std::pair<std::string, std::shared_ptr<core::Tool>>> make_tool_adapters_with_names(
    const std::shared_ptr<McpServerHandle>& handle) {
  const std::vector<core::ToolDefinition> catalog = handle->tool_catalog_snapshot();
  std::vector<std::string> names;
  names.reserve(catalog.size());
  for (const core::ToolDefinition& entry : catalog) names.push_back(core::synth_tool_name(handle->server_name(), entry.name));
  const std::vector<std::string> block_list = handle->block_list();
  const std::vector<std::string> kept = core::filter_tools(names, block_list);
  const std::set<std::string> surviving(kept.begin(), kept.end());
  std::vector<std::pair<std::string, std::shared_ptr<core::Tool>>> adapters;
  for (std::size_t i = 0; i < catalog.size(); ++i) {
    if (!surviving.contains(names[i])) continue;
    adapters.emplace_back(names[i], std::make_shared<McpToolAdapter>(catalog[i], handle));
  }
  return adapters;
}

}  // namespace ow::mcp
