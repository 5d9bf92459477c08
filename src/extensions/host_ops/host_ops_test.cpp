#include "extensions/host_ops/host_ops.hpp"

#include <gtest/gtest.h>

#include "rt/rt.hpp"

namespace ow::extensions {
namespace {

using namespace std::chrono_literals;

template <class T>
std::string error_text(const HostOpResult<T>& r) {
  return r.has_value() ? std::string("(ok)") : r.error().display();
}

TEST(NoopLifecycleHostOps, RequiredOperationsRefuseAndDefaultsGiveTheirReasons) {
  rt::TestRuntime rt;
  NoopLifecycleHostOps ops;
  const std::string refused = "operation not available in this context: placeholder lifecycle host ops";
  EXPECT_EQ(error_text(rt.block_on(ops.execute_file_read("demo", "a.txt"))), refused);
  EXPECT_EQ(error_text(rt.block_on(ops.execute_network_request("GET", "https://example.invalid/", {}, std::nullopt, 1s))),
            refused);
  EXPECT_EQ(error_text(ops.enqueue_notification(core::Notification{})), refused);
  EXPECT_EQ(error_text(ops.emit_card(PluginCard{})), refused);
  EXPECT_EQ(error_text(ops.build_session_state_snapshot("all", "demo", {})), refused);
  EXPECT_EQ(error_text(rt.block_on(ops.execute_file_write("demo", "a.txt", "x"))), refused);
  EXPECT_EQ(error_text(rt.block_on(ops.execute_shell("demo", "true", std::nullopt, 1s))), refused);
  EXPECT_EQ(error_text(rt.block_on(ops.dispatch_model_query("demo", "m", "p", 1s))), refused);

  const std::string streams = "operation not available in this context: persistent HTTP streams are unavailable";
  EXPECT_EQ(error_text(rt.block_on(ops.plugin_http_stream_open({}))), streams);
  EXPECT_EQ(error_text(rt.block_on(ops.plugin_http_stream_commit({}, "s", 200, {}))), streams);
  EXPECT_EQ(error_text(rt.block_on(ops.plugin_http_stream_write_event({}, "s", "e", nullptr))), streams);
  EXPECT_EQ(error_text(rt.block_on(ops.plugin_http_stream_try_write_event({}, "s", "e", nullptr))), streams);
  EXPECT_EQ(error_text(rt.block_on(ops.plugin_http_stream_close({}, "s"))), streams);
  EXPECT_EQ(error_text(rt.block_on(ops.publish_surface(*core::PluginNameV1::make("demo"), 1, {}))),
            "operation not available in this context: surface_delivery_unavailable");
  EXPECT_EQ(error_text(rt.block_on(ops.execute_file_create_new("demo", "a.txt", "x", true))),
            "operation not available in this context: exclusive project file creation is unavailable");
}

// Overrides only the plain operations: the cancellable defaults await them whole.
class PlainOnly final : public HostOps {
 public:
  rt::Task<HostOpResult<std::string>> execute_file_read(std::string, std::string) override { co_return "read"; }
  rt::Task<HostOpResult<NetworkResponse>> execute_network_request(std::string, std::string,
                                                                  std::unordered_map<std::string, std::string>,
                                                                  std::optional<std::string>, HostOpTimeout) override {
    co_return NetworkResponse{204, {}, ""};
  }
  HostOpResult<void> enqueue_notification(core::Notification) override { return {}; }
  HostOpResult<void> emit_card(PluginCard) override { return {}; }
  HostOpResult<core::SessionStateSnapshot> build_session_state_snapshot(std::string, std::string,
                                                                        std::vector<core::Capability>) override {
    return core::SessionStateSnapshot{};
  }
  rt::Task<HostOpResult<std::string>> execute_file_write(std::string, std::string, std::string) override {
    co_return "wrote";
  }
  rt::Task<HostOpResult<std::string>> execute_shell(std::string, std::string command, std::optional<std::uint32_t>,
                                                    HostOpTimeout) override {
    co_return "ran " + command;
  }
  rt::Task<HostOpResult<std::string>> dispatch_model_query(std::string, std::string, std::string prompt,
                                                           HostOpTimeout) override {
    co_return "answered " + prompt;
  }
};

TEST(HostOps, CancellableDefaultsReturnThePlainResultEvenWhenCancelled) {
  rt::TestRuntime rt;
  PlainOnly ops;
  auto cancellation = std::make_shared<PluginInvocationCancellation>();
  cancellation->cancel();
  EXPECT_EQ(rt.block_on(ops.execute_shell_cancellable("demo", "ls", std::nullopt, 1s, cancellation)).value_or("?"),
            "ran ls");
  EXPECT_EQ(rt.block_on(ops.dispatch_model_query_cancellable("demo", "m", "hi", 1s, cancellation)).value_or("?"),
            "answered hi");
  auto response = rt.block_on(ops.execute_network_request_cancellable("GET", "u", {}, std::nullopt, 1s, cancellation));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 204);
  EXPECT_EQ(error_text(rt.block_on(ops.plugin_http_stream_write_event_cancellable({}, "s", "e", nullptr, cancellation))),
            "operation not available in this context: persistent HTTP streams are unavailable");
}

}  // namespace
}  // namespace ow::extensions
