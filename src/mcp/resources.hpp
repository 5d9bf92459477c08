// Resources of a connected server: one resources/list page and resources/read of one URI, sent
// over the live session of a handle. They only mark the server active: they are not counted as
// tool calls, and a failure never changes the server's status.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mcp/server_handle.hpp"
#include "rt/task.hpp"

namespace ow::mcp {

inline constexpr std::chrono::seconds kListResourcesTimeout{30};
// How servers answer a read of an unknown URI: MCP's "Resource not found" code, or, as the
// reference SDK's servers do, invalid params with a text saying the resource was not found.
inline constexpr std::int64_t kResourceNotFoundCode = -32002;
inline constexpr std::int64_t kInvalidParamsCode = -32602;

struct ResourceError {
  enum class Kind { server_unavailable, transport, decode };
  Kind kind = Kind::server_unavailable;
  std::string text;   // transport: what failed; decode: the base64 decoder's text
  std::optional<std::int64_t> rpc_code;   // transport: the server's JSON-RPC error code
  // The server answered that it has no resource at that URI.
  bool resource_not_found() const {
    return kind == Kind::transport && (rpc_code == kResourceNotFoundCode ||
                                       (rpc_code == kInvalidParamsCode && text.find("not found") != std::string::npos));
  }
  friend bool operator==(const ResourceError&, const ResourceError&) = default;
};

struct ResourceEntry {
  std::string uri;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> mime_type;
  friend bool operator==(const ResourceEntry&, const ResourceEntry&) = default;
};

struct ResourceContent {
  std::string uri;
  std::optional<std::string> mime_type;
  // Text contents, or the decoded bytes of binary contents.
  std::variant<std::string, std::vector<std::uint8_t>> body;
  friend bool operator==(const ResourceContent&, const ResourceContent&) = default;
};

// The first page of the server's listing, in its order; a next-page cursor is not followed.
rt::Task<std::expected<std::vector<ResourceEntry>, ResourceError>> list_resources(std::shared_ptr<McpServerHandle> handle);
// Every content item of the answer in order, under the handle's data-plane time-out.
rt::Task<std::expected<std::vector<ResourceContent>, ResourceError>> read_resource(std::shared_ptr<McpServerHandle> handle,
                                                                                   std::string uri);

}  // namespace ow::mcp
