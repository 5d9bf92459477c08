#include "daemon/tools/mcp_resources/mcp_resources.hpp"

#include <boost/json.hpp>

#include "base/base64.hpp"
#include "core/error/tool_error.hpp"
#include "core/tool/tool_definition.hpp"
#include "core/tool/tool_output.hpp"
#include "mcp/resources.hpp"

namespace ow::daemon::tools {

namespace json = boost::json;

namespace {

constexpr std::string_view kList = "mcp_list_resources";
constexpr std::string_view kRead = "mcp_read_resource";

std::optional<std::string> string_field(const json::value& input, std::string_view key) {
  if (!input.is_object()) return std::nullopt;
  const json::value* v = input.as_object().if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

json::value optional_string(const std::optional<std::string>& s) {
  return s ? json::value(*s) : json::value(nullptr);
}

core::ToolOutput unavailable(std::string server, std::string state) {
  return core::tool_error(core::ToolError{core::ToolError::McpServerUnavailable{std::move(server), std::move(state)}});
}

std::string decode_failure(const std::string& text) { return "blob base64 decode failed: " + text; }

json::object list_error(const std::string& server, const mcp::ResourceError& error) {
  switch (error.kind) {
    case mcp::ResourceError::Kind::server_unavailable:
      return {{"error", "MCP server '" + server + "' is unavailable"}, {"error_kind", "server_unavailable"}};
    case mcp::ResourceError::Kind::transport: return {{"error", error.text}, {"error_kind", "transport_error"}};
    case mcp::ResourceError::Kind::decode: return {{"error", decode_failure(error.text)}, {"error_kind", "decode_error"}};
  }
  return {};
}

json::array listing_json(const std::vector<mcp::ResourceEntry>& entries) {
  json::array out;
  for (const mcp::ResourceEntry& e : entries)
    out.push_back(json::object{{"uri", e.uri},
                               {"name", optional_string(e.name)},
                               {"description", optional_string(e.description)},
                               {"mime_type", optional_string(e.mime_type)}});
  return out;
}

json::array contents_json(const std::vector<mcp::ResourceContent>& contents) {
  json::array out;
  for (const mcp::ResourceContent& c : contents) {
    json::object item;
    if (const auto* text = std::get_if<std::string>(&c.body)) {
      item = {{"type", "text"}, {"uri", c.uri}, {"mime_type", optional_string(c.mime_type)}, {"text", *text}};
    } else {
      const auto& bytes = std::get<std::vector<std::uint8_t>>(c.body);
      item = {{"type", "blob"}, {"uri", c.uri}, {"mime_type", optional_string(c.mime_type)}, {"size", bytes.size()}};
      if (bytes.size() <= kMaxInlineBlobBytes)
        item["data"] = base::base64_encode(std::span<const std::uint8_t>(bytes));
      else
        item["truncated"] = true;
    }
    out.push_back(std::move(item));
  }
  return out;
}

std::string json_quoted(std::string_view s) { return json::serialize(json::string(s)); }

// The handle configured under `name`; none when the name is not configured.
std::optional<std::shared_ptr<mcp::McpServerHandle>> configured(const McpHandleSnapshot& handles, const std::string& name) {
  if (!handles) return std::nullopt;
  const auto it = handles->find(name);
  if (it == handles->end()) return std::nullopt;
  return it->second;
}

}  // namespace

rt::Task<core::ToolDefinition> McpListResourcesTool::definition() const {
  static const json::value schema = json::parse(
      R"({"type":"object","properties":{"server_name":{"type":"string"}},"required":[],"additionalProperties":false})");
  co_return core::ToolDefinition{
      std::string(kList),
      "List resources available on MCP servers. Optionally filter to a specific server by name. Returns a JSON object "
      "keyed by server name. On per-server error, the value is an error object with 'error' and 'error_kind' fields; "
      "otherwise it is an array of resource objects.",
      schema, std::nullopt, core::builtin_tool_examples(kList)};
}

rt::Task<core::ToolOutput> McpListResourcesTool::execute(json::value input, const core::ToolContext&) const {
  const std::optional<std::string> wanted = string_field(input, "server_name");
  McpHandleSnapshot handles = handles_ ? handles_() : nullptr;
  std::vector<std::pair<std::string, std::shared_ptr<mcp::McpServerHandle>>> targets;
  if (wanted) {
    std::optional<std::shared_ptr<mcp::McpServerHandle>> handle = configured(handles, *wanted);
    if (!handle) co_return unavailable(*wanted, "not configured");
    targets.emplace_back(*wanted, std::move(*handle));
  } else if (handles) {
    for (const auto& [name, handle] : *handles) targets.emplace_back(name, handle);
  }
  json::object result;
  bool all_failed = true;
  for (auto& [name, handle] : targets) {
    if (!handle) {
      result[name] = list_error(name, mcp::ResourceError{});
      continue;
    }
    auto listed = co_await mcp::list_resources(handle);
    if (listed) {
      all_failed = false;
      result[name] = listing_json(*listed);
    } else {
      result[name] = list_error(name, listed.error());
    }
  }
  std::string text = json::serialize(result);
  if (!result.empty() && all_failed) co_return core::ToolOutput::error(std::move(text));
  co_return core::ToolOutput::success(std::move(text));
}

rt::Task<core::ToolDefinition> McpReadResourceTool::definition() const {
  static const json::value schema = json::parse(
      R"({"type":"object","properties":{"server_name":{"type":"string"},"uri":{"type":"string"}},)"
      R"("required":["server_name","uri"],"additionalProperties":false})");
  co_return core::ToolDefinition{
      std::string(kRead),
      "Read a resource from a specific MCP server by URI. Call mcp_list_resources first to discover available resource "
      "URIs and server names. Returns a JSON array of content objects: text resources include a 'text' field, binary "
      "resources include a 'size' field. The server_name is the configured MCP server name, not a hostname.",
      schema, std::nullopt, core::builtin_tool_examples(kRead)};
}

rt::Task<core::ToolOutput> McpReadResourceTool::execute(json::value input, const core::ToolContext& context) const {
  const std::optional<std::string> server = string_field(input, "server_name");
  if (!server)
    co_return core::invalid_tool_input_output(context.tool_name_prefix, kRead, "missing required string field `server_name`");
  std::optional<std::string> uri = string_field(input, "uri");
  if (!uri) co_return core::invalid_tool_input_output(context.tool_name_prefix, kRead, "missing required string field `uri`");
  McpHandleSnapshot handles = handles_ ? handles_() : nullptr;
  std::optional<std::shared_ptr<mcp::McpServerHandle>> handle = configured(handles, *server);
  if (!handle) co_return unavailable(*server, "not configured");
  if (!*handle) co_return unavailable(*server, "server unavailable");
  auto read = co_await mcp::read_resource(std::move(*handle), *uri);
  if (read) co_return core::ToolOutput::success(json::serialize(contents_json(*read)));
  const mcp::ResourceError& error = read.error();
  if (error.resource_not_found())
    co_return core::invalid_tool_input_output(
        context.tool_name_prefix, kRead, "resource URI " + json_quoted(*uri) + " was not found on server " + json_quoted(*server));
  switch (error.kind) {
    case mcp::ResourceError::Kind::server_unavailable: co_return unavailable(*server, "server unavailable");
    case mcp::ResourceError::Kind::transport: co_return unavailable(*server, error.text);
    case mcp::ResourceError::Kind::decode: co_return unavailable(*server, decode_failure(error.text));
  }
  co_return unavailable(*server, error.text);
}

}  // namespace ow::daemon::tools
