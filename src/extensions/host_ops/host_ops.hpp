// The only road from plugin host functions to the rest of the program: project files, shell,
// network, model queries, the notification queue, conversation cards, interface surfaces,
// persistent plugin HTTP streams and the session-state read model. The daemon supplies the
// implementation; the plugin runtime holds one shared object per plugin set. Operations keep
// this slot order; the ones with a body here are defaults an implementation may override.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json/value.hpp>

#include "base/timestamp.hpp"
#include "core/catalog/plugin_event.hpp"
#include "core/error/tool_error.hpp"
#include "core/event/event_types.hpp"
#include "core/goal/notification.hpp"
#include "core/plugin_names.hpp"
#include "core/state/state_snapshot.hpp"
#include "extensions/plugin_cancellation.hpp"
#include "rt/task.hpp"

namespace ow::extensions {

template <class T>
using HostOpResult = std::expected<T, core::ToolError>;
using HostOpTimeout = std::chrono::nanoseconds;
using HostOpCancellation = std::shared_ptr<PluginInvocationCancellation>;

struct NetworkResponse {
  std::uint16_t status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

struct PluginHttpStreamOpenedV1 {
  std::uint32_t version = 0;
  std::string stream_id;
};

struct PluginCard {
  std::string plugin_name;
  std::string markdown;   // never empty
  std::string card_id;    // a fresh UUID v7
  base::Timestamp created_at;
  bool durable = false;
};

// The HTTP callback a plugin is serving; only the daemon interprets it.
struct PluginHttpCallbackContext {
  std::string plugin;
  std::uint64_t generation = 0;
  std::string callback;
  // The stream the route reserved for this callback, when its operation streams.
  std::optional<std::string> stream_reservation;
  // The events the operation's stream declares: name to JSON Schema.
  std::map<std::string, boost::json::value> stream_events;
};

inline std::unexpected<core::ToolError> host_op_unavailable(std::string reason) {
  return std::unexpected(core::ToolError{core::ToolError::Unavailable{std::move(reason)}});
}

inline constexpr std::string_view kStreamsUnavailable = "persistent HTTP streams are unavailable";
inline constexpr std::string_view kSurfaceUnavailable = "surface_delivery_unavailable";
inline constexpr std::string_view kCreateNewUnavailable = "exclusive project file creation is unavailable";

class HostOps {
 public:
  virtual ~HostOps() = default;

  // 1
  virtual rt::Task<HostOpResult<std::string>> execute_file_read(std::string plugin, std::string path) = 0;
  // 2
  virtual rt::Task<HostOpResult<NetworkResponse>> execute_network_request(
      std::string method, std::string url, std::unordered_map<std::string, std::string> headers,
      std::optional<std::string> body, HostOpTimeout timeout) = 0;
  // 3: awaits the plain request; the cancellation is held, not raced.
  virtual rt::Task<HostOpResult<NetworkResponse>> execute_network_request_cancellable(
      std::string method, std::string url, std::unordered_map<std::string, std::string> headers,
      std::optional<std::string> body, HostOpTimeout timeout, HostOpCancellation cancellation) {
    auto plain = execute_network_request(std::move(method), std::move(url), std::move(headers), std::move(body), timeout);
    auto result = co_await std::move(plain);
    cancellation.reset();
    co_return result;
  }
  // 4
  virtual HostOpResult<void> enqueue_notification(core::Notification notification) = 0;
  // 5
  virtual HostOpResult<void> emit_card(PluginCard card) = 0;
  // 5, for a running invocation: the host function's form. The default runs emit_card and holds
  // the cancellation; an implementation that waits for a durable card's write stops waiting
  // when the invocation is cancelled, so a slow write never keeps a cancelled call running.
  virtual HostOpResult<void> emit_card_cancellable(PluginCard card, HostOpCancellation cancellation) {
    auto result = emit_card(std::move(card));
    cancellation.reset();
    return result;
  }
  // 6
  virtual rt::Task<HostOpResult<PluginHttpStreamOpenedV1>> plugin_http_stream_open(PluginHttpCallbackContext) {
    co_return host_op_unavailable(std::string(kStreamsUnavailable));
  }
  // 7
  virtual rt::Task<HostOpResult<void>> plugin_http_stream_commit(PluginHttpCallbackContext, std::string /*stream_id*/,
                                                                 std::uint16_t /*status*/,
                                                                 std::map<std::string, std::string> /*headers*/) {
    co_return host_op_unavailable(std::string(kStreamsUnavailable));
  }
  // 8
  virtual rt::Task<HostOpResult<void>> plugin_http_stream_write_event(PluginHttpCallbackContext, std::string /*stream_id*/,
                                                                      std::string /*event*/, boost::json::value /*data*/) {
    co_return host_op_unavailable(std::string(kStreamsUnavailable));
  }
  // 9: awaits the plain write; the cancellation is held, not raced.
  virtual rt::Task<HostOpResult<void>> plugin_http_stream_write_event_cancellable(
      PluginHttpCallbackContext context, std::string stream_id, std::string event, boost::json::value data,
      HostOpCancellation cancellation) {
    auto plain = plugin_http_stream_write_event(std::move(context), std::move(stream_id), std::move(event), std::move(data));
    auto result = co_await std::move(plain);
    cancellation.reset();
    co_return result;
  }
  // 10
  virtual rt::Task<HostOpResult<void>> plugin_http_stream_try_write_event(PluginHttpCallbackContext,
                                                                          std::string /*stream_id*/,
                                                                          std::string /*event*/,
                                                                          boost::json::value /*data*/) {
    co_return host_op_unavailable(std::string(kStreamsUnavailable));
  }
  // 11
  virtual rt::Task<HostOpResult<void>> plugin_http_stream_close(PluginHttpCallbackContext, std::string /*stream_id*/) {
    co_return host_op_unavailable(std::string(kStreamsUnavailable));
  }
  // 12
  virtual rt::Task<HostOpResult<core::SendSurfaceAcceptedV1>> publish_surface(core::PluginNameV1, std::uint64_t /*generation*/,
                                                                              core::PublishSurfaceRequestV1) {
    co_return host_op_unavailable(std::string(kSurfaceUnavailable));
  }
  // 13: granted is the plugin's approved capabilities among read_files .. session_state.
  virtual HostOpResult<core::SessionStateSnapshot> build_session_state_snapshot(
      std::string domain, std::string plugin, std::vector<core::Capability> granted) = 0;
  // 14
  virtual rt::Task<HostOpResult<std::string>> execute_file_write(std::string plugin, std::string path,
                                                                 std::string content) = 0;
  // 15
  virtual rt::Task<HostOpResult<std::string>> execute_file_create_new(std::string /*plugin*/, std::string /*path*/,
                                                                      std::string /*content*/,
                                                                      bool /*require_empty_parent*/) {
    co_return host_op_unavailable(std::string(kCreateNewUnavailable));
  }
  // 16
  virtual rt::Task<HostOpResult<std::string>> execute_shell(std::string plugin, std::string command,
                                                            std::optional<std::uint32_t> timeout_seconds,
                                                            HostOpTimeout timeout) = 0;
  // 17: awaits the plain command; the cancellation is held, not raced.
  virtual rt::Task<HostOpResult<std::string>> execute_shell_cancellable(std::string plugin, std::string command,
                                                                        std::optional<std::uint32_t> timeout_seconds,
                                                                        HostOpTimeout timeout,
                                                                        HostOpCancellation cancellation) {
    auto plain = execute_shell(std::move(plugin), std::move(command), timeout_seconds, timeout);
    auto result = co_await std::move(plain);
    cancellation.reset();
    co_return result;
  }
  // 18
  virtual rt::Task<HostOpResult<std::string>> dispatch_model_query(std::string plugin, std::string model,
                                                                   std::string prompt, HostOpTimeout timeout) = 0;
  // 19: awaits the plain query; the cancellation is held, not raced.
  virtual rt::Task<HostOpResult<std::string>> dispatch_model_query_cancellable(std::string plugin, std::string model,
                                                                               std::string prompt, HostOpTimeout timeout,
                                                                               HostOpCancellation cancellation) {
    auto plain = dispatch_model_query(std::move(plugin), std::move(model), std::move(prompt), timeout);
    auto result = co_await std::move(plain);
    cancellation.reset();
    co_return result;
  }
};

inline constexpr std::string_view kPlaceholderHostOps = "placeholder lifecycle host ops";

// The host operations that serve while the daemon binds the plugin lifecycle: the eight
// required operations fail as unavailable, and every default is kept.
class NoopLifecycleHostOps final : public HostOps {
 public:
  rt::Task<HostOpResult<std::string>> execute_file_read(std::string, std::string) override { co_return refused(); }
  rt::Task<HostOpResult<NetworkResponse>> execute_network_request(std::string, std::string,
                                                                  std::unordered_map<std::string, std::string>,
                                                                  std::optional<std::string>, HostOpTimeout) override {
    co_return refused();
  }
  HostOpResult<void> enqueue_notification(core::Notification) override { return refused(); }
  HostOpResult<void> emit_card(PluginCard) override { return refused(); }
  HostOpResult<core::SessionStateSnapshot> build_session_state_snapshot(std::string, std::string,
                                                                        std::vector<core::Capability>) override {
    return refused();
  }
  rt::Task<HostOpResult<std::string>> execute_file_write(std::string, std::string, std::string) override {
    co_return refused();
  }
  rt::Task<HostOpResult<std::string>> execute_shell(std::string, std::string, std::optional<std::uint32_t>,
                                                    HostOpTimeout) override {
    co_return refused();
  }
  rt::Task<HostOpResult<std::string>> dispatch_model_query(std::string, std::string, std::string, HostOpTimeout) override {
    co_return refused();
  }

 private:
  static std::unexpected<core::ToolError> refused() { return host_op_unavailable(std::string(kPlaceholderHostOps)); }
};

}  // namespace ow::extensions
