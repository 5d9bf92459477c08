#include "mcp/resources.hpp"

#include <boost/json.hpp>

#include "base/base64.hpp"
#include "rt/timeout.hpp"

namespace ow::mcp {

namespace json = boost::json;

namespace {

std::optional<std::string> string_member(const json::object& object, std::string_view key) {
  const json::value* v = object.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

// Connected with a live transport: its peer, after marking the server active.
rt::Task<std::optional<Peer>> gate(const std::shared_ptr<McpServerHandle>& handle) {
  const ServerStatus status = co_await handle->status();
  if (!status.connected()) co_return std::nullopt;
  handle->record_activity();
  auto slot = co_await handle->peer_and_generation();
  co_return std::move(slot.first);
}

ResourceError transport_error(const RpcError& error) {
  return ResourceError{ResourceError::Kind::transport, error.message,
                       error.kind == RpcError::Kind::server_error ? error.code : std::nullopt};
}

ResourceError unexpected_answer() {
  return ResourceError{ResourceError::Kind::transport, "Unexpected response type", std::nullopt};
}

}  // namespace

rt::Task<std::expected<std::vector<ResourceEntry>, ResourceError>> list_resources(std::shared_ptr<McpServerHandle> handle) {
  std::optional<Peer> peer = co_await gate(handle);
  if (!peer) co_return std::unexpected(ResourceError{});
  std::string method = "resources/list";
  rt::Task<std::expected<json::value, RpcError>> request = peer->request(std::move(method), json::object{});
  auto answered = co_await rt::timeout(kListResourcesTimeout, std::move(request));
  if (!answered)
    co_return std::unexpected(ResourceError{ResourceError::Kind::transport,
                                            "list_resources timed out after " +
                                                std::to_string(kListResourcesTimeout.count()) + "s",
                                            std::nullopt});
  if (!*answered) co_return std::unexpected(transport_error(answered->error()));
  const json::value& result = **answered;
  if (!result.is_object()) co_return std::unexpected(unexpected_answer());
  std::vector<ResourceEntry> entries;
  const json::value* listed = result.as_object().if_contains("resources");
  if (!listed) co_return entries;
  if (!listed->is_array()) co_return std::unexpected(unexpected_answer());
  for (const json::value& item : listed->as_array()) {
    if (!item.is_object()) continue;
    const json::object& resource = item.as_object();
    std::optional<std::string> uri = string_member(resource, "uri");
    if (!uri) continue;   // a resource without an address cannot be read
    entries.push_back(ResourceEntry{std::move(*uri), string_member(resource, "name"),
                                    string_member(resource, "description"), string_member(resource, "mimeType")});
  }
  co_return entries;
}

rt::Task<std::expected<std::vector<ResourceContent>, ResourceError>> read_resource(std::shared_ptr<McpServerHandle> handle,
                                                                                   std::string uri) {
  std::optional<Peer> peer = co_await gate(handle);
  if (!peer) co_return std::unexpected(ResourceError{});
  const std::uint64_t bound = handle->data_plane_timeout_secs();
  std::string method = "resources/read";
  rt::Task<std::expected<json::value, RpcError>> request =
      peer->request(std::move(method), json::object{{"uri", std::move(uri)}});
  auto answered = co_await rt::timeout(std::chrono::seconds(bound), std::move(request));
  if (!answered)
    co_return std::unexpected(ResourceError{ResourceError::Kind::transport,
                                            "read_resource timed out after " + std::to_string(bound) + "s", std::nullopt});
  if (!*answered) co_return std::unexpected(transport_error(answered->error()));
  const json::value& result = **answered;
  const json::value* items = result.is_object() ? result.as_object().if_contains("contents") : nullptr;
  if (!items || !items->is_array()) co_return std::unexpected(unexpected_answer());
  std::vector<ResourceContent> contents;
  for (const json::value& item : items->as_array()) {
    if (!item.is_object()) co_return std::unexpected(unexpected_answer());
    const json::object& content = item.as_object();
    ResourceContent out{string_member(content, "uri").value_or(std::string()), string_member(content, "mimeType"), {}};
    if (std::optional<std::string> text = string_member(content, "text")) {
      out.body = std::move(*text);
    } else if (std::optional<std::string> blob = string_member(content, "blob")) {
      auto bytes = base::base64_decode(*blob);
      if (!bytes) co_return std::unexpected(ResourceError{ResourceError::Kind::decode, bytes.error().message, std::nullopt});
      out.body = std::move(*bytes);
    } else {
      co_return std::unexpected(unexpected_answer());
    }
    contents.push_back(std::move(out));
  }
  co_return contents;
}

}  // namespace ow::mcp
