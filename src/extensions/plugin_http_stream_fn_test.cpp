#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "extensions/plugin_extism.hpp"
#include "extensions/plugin_host_fns.hpp"
#include "rt/runtime.hpp"
#include "extensions/test_guests.hpp"

namespace ow::extensions {
namespace {

using ow::extensions::testing::guest_wasm;

// Records each stream operation that reached it; fails the ones the test names.
class StreamRecordingHostOps final : public testing::QuietHostOps {
 public:
  std::vector<std::string> calls;

  rt::Task<HostOpResult<PluginHttpStreamOpenedV1>> plugin_http_stream_open(PluginHttpCallbackContext c) override {
    calls.push_back("open " + c.plugin + " " + c.stream_reservation.value_or("-"));
    co_return PluginHttpStreamOpenedV1{1, c.stream_reservation.value_or("")};
  }
  rt::Task<HostOpResult<void>> plugin_http_stream_commit(PluginHttpCallbackContext, std::string id, std::uint16_t status,
                                                         std::map<std::string, std::string> headers) override {
    std::string text = "commit " + id + " " + std::to_string(status);
    for (const auto& [k, v] : headers) text += " " + k + "=" + v;
    calls.push_back(text);
    co_return HostOpResult<void>();
  }
  rt::Task<HostOpResult<void>> plugin_http_stream_write_event_cancellable(PluginHttpCallbackContext, std::string id,
                                                                          std::string event, boost::json::value data,
                                                                          HostOpCancellation cancellation) override {
    calls.push_back("write " + id + " " + event + " " + boost::json::serialize(data) + (cancellation ? " cancellable" : ""));
    if (id == "full") co_return host_op_unavailable("plugin HTTP stream write failed");
    co_return HostOpResult<void>();
  }
  rt::Task<HostOpResult<void>> plugin_http_stream_try_write_event(PluginHttpCallbackContext, std::string id,
                                                                  std::string event, boost::json::value data) override {
    calls.push_back("try " + id + " " + event + " " + boost::json::serialize(data));
    co_return HostOpResult<void>();
  }
  rt::Task<HostOpResult<void>> plugin_http_stream_close(PluginHttpCallbackContext, std::string id) override {
    calls.push_back("close " + id);
    co_return std::unexpected(core::ToolError{core::ToolError::InvalidInput{}});
  }

};

class PluginHttpStreamFn : public ::testing::Test {
 protected:
  void SetUp() override {
    ops = std::make_shared<StreamRecordingHostOps>();
    PluginModuleSpec spec;
    spec.plugin_name = "live";
    spec.approved = {core::Capability::serve_http};
    spec.host_ops = ops;
    auto made = testing::guest_instance("live_stream_guest", std::move(spec));
    ASSERT_TRUE(made) << made.error();
    instance = std::move(*made);
    context.deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    context.cancellation = std::make_shared<PluginInvocationCancellation>();
    context.runtime = &runtime;
    PluginHttpCallbackContext callback;
    callback.plugin = "live";
    callback.generation = 1;
    callback.callback = "feed";
    callback.stream_reservation = "res";
    context.http_callback = callback;
  }

  std::string call(const std::string& request) {
    auto out = instance->call("stream_forward", request, context);
    return out ? *out : "hard error: " + out.error();
  }

  rt::Runtime runtime{rt::RuntimeOptions{}};
  std::shared_ptr<StreamRecordingHostOps> ops;
  std::unique_ptr<PluginInstance> instance;
  PluginCallContext context;
};

std::string refused(const std::string& text) { return R"({"ok":false,"error":")" + text + "\"}"; }
constexpr std::string_view kDone = R"({"ok":true,"data":true})";

TEST_F(PluginHttpStreamFn, OperationsAndTheirTexts) {
  struct Row {
    std::string request, answer;
  };
  const std::vector<Row> rows = {
      {R"({"version":2,"operation":"open"})", refused("unsupported plugin HTTP stream API version")},
      {R"({"version":1.0,"operation":"open"})", refused("unsupported plugin HTTP stream API version")},
      {R"({"operation":"open"})", refused("unsupported plugin HTTP stream API version")},
      {R"({"version":1,"operation":7})", refused("missing stream operation")},
      {R"({"version":1,"operation":"open","stream_id":"x"})", refused("invalid open operation fields")},
      {R"({"version":1,"operation":"open","data":null})", refused("invalid open operation fields")},
      {R"({"version":1,"operation":"open","status":200})", refused("invalid open operation fields")},
      {R"({"version":1,"operation":"open","headers":{}})", R"({"ok":true,"data":{"version":1,"stream_id":"res"}})"},
      {R"({"version":1,"operation":"commit","status":200,"headers":{}})", refused("missing stream_id")},
      {R"({"version":1,"operation":"commit","stream_id":5,"status":200,"headers":{}})", refused("missing stream_id")},
      {R"({"version":1,"operation":"commit","stream_id":"s","headers":{}})", refused("invalid stream status")},
      {R"({"version":1,"operation":"commit","stream_id":"s","status":65536,"headers":{}})",
       refused("invalid stream status")},
      {R"({"version":1,"operation":"commit","stream_id":"s","status":"200","headers":{}})",
       refused("invalid stream status")},
      {R"({"version":1,"operation":"commit","stream_id":"s","status":200})", refused("missing stream headers")},
      {R"({"version":1,"operation":"commit","stream_id":"s","status":200,"headers":{"a":1}})",
       refused("stream header values must be strings")},
      {R"({"version":1,"operation":"commit","stream_id":"s","status":0,"headers":{"b":"2","a":"1"}})",
       std::string(kDone)},
      {R"({"version":1,"operation":"write_event","stream_id":"s","data":1})", refused("missing stream event name")},
      {R"({"version":1,"operation":"write_event","stream_id":"s","event":"tick"})", refused("missing stream event data")},
      {R"({"version":1,"operation":"write_event","stream_id":"s","event":"tick","data":null})", std::string(kDone)},
      {R"({"version":1,"operation":"write_event","stream_id":"full","event":"tick","data":{}})",
       refused("operation not available in this context: plugin HTTP stream write failed")},
      {R"({"version":1,"operation":"try_write_event","stream_id":"s","event":"tick","data":[1]})", std::string(kDone)},
      {R"({"version":1,"operation":"close","stream_id":"s"})", refused("invalid input")},
      {R"({"version":1,"operation":"close"})", refused("missing stream_id")},
      {R"({"version":1,"operation":"reopen","stream_id":"s"})", refused("unknown plugin HTTP stream operation")},
  };
  for (const Row& row : rows) EXPECT_EQ(call(row.request), row.answer) << row.request;
  EXPECT_EQ(ops->calls, (std::vector<std::string>{"open live res", "commit s 0 a=1 b=2", "write s tick null cancellable",
                                                  "write full tick {} cancellable", "try s tick [1]", "close s"}));
}

TEST_F(PluginHttpStreamFn, NeedsAnHttpCallbackAndAReservation) {
  context.http_callback->stream_reservation.reset();
  EXPECT_EQ(call(R"({"version":1,"operation":"open"})"), refused("this callback has no stream reservation"));
  context.http_callback.reset();
  EXPECT_EQ(call(R"({"version":1,"operation":"close","stream_id":"s"})"),
            refused("plugin HTTP stream operation is outside an HTTP callback"));
  context.cancellation->cancel();
  EXPECT_EQ(call(R"({"version":1,"operation":"open"})"), refused("plugin invocation cancelled"));
  EXPECT_TRUE(ops->calls.empty());
}

}  // namespace
}  // namespace ow::extensions
