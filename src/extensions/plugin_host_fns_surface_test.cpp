// The surface host function through a real guest: its own request bound, the request read as
// the surface record itself, and what it hands to the host and answers.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/record/api.hpp"
#include "extensions/plugin_extism.hpp"
#include "extensions/plugin_host_fns.hpp"
#include "rt/runtime.hpp"
#include "extensions/test_guests.hpp"

namespace ow::extensions::surface_host_fn_test {
namespace {

using C = core::Capability;

using ow::extensions::testing::guest_wasm;

class SurfaceHostOps final : public testing::QuietHostOps {
 public:
  std::vector<std::string> calls;
  std::optional<core::ToolError> refuse;

  rt::Task<HostOpResult<core::SendSurfaceAcceptedV1>> publish_surface(core::PluginNameV1 plugin, std::uint64_t generation,
                                                                      core::PublishSurfaceRequestV1 request) override {
    calls.push_back(plugin.as_str() + " " + std::to_string(generation) + " " + request.surface_id.as_str() + " " +
                    std::get<0>(request.source.v).path);
    if (refuse) co_return std::unexpected(*refuse);
    co_return core::SendSurfaceAcceptedV1{plugin, request.surface_id,
                                          *rl::try_from_json<core::SurfaceGenerationId>(
                                              R"("01890a5d-ac96-774b-bcce-b302099a8057")"),
                                          core::SurfaceRevision{1}};
  }
};

class SurfaceHostFn : public ::testing::Test {
 protected:
  void SetUp() override {
    ops = std::make_shared<SurfaceHostOps>();
    PluginModuleSpec spec;
    spec.plugin_name = "surfer";
    spec.approved = {C::emit_message, C::serve_http};
    spec.host_ops = ops;
    auto made = testing::guest_instance("surface_guest", std::move(spec));
    ASSERT_TRUE(made) << made.error();
    instance = std::move(*made);
    context.deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    context.cancellation = std::make_shared<PluginInvocationCancellation>();
    context.runtime = &runtime;
    context.generation = 7;
  }

  std::string publish(const std::string& request) {
    auto out = instance->call("publish", request, context);
    return out ? *out : "hard error: " + out.error();
  }

  rt::Runtime runtime{rt::RuntimeOptions{}};
  std::shared_ptr<SurfaceHostOps> ops;
  std::unique_ptr<PluginInstance> instance;
  PluginCallContext context;
};

const std::string kPanel = R"({"surface_id":"panel","source":{"type":"plugin_http","path":"/panel"}})";

TEST_F(SurfaceHostFn, TheRequestIsTheSurfaceRecordWithinItsOwnBound) {
  struct Row {
    std::string request, answer_prefix;
  };
  const std::vector<Row> rows = {
      {kPanel,
       R"({"ok":true,"data":{"plugin_name":"surfer","surface_id":"panel","generation":"01890a5d-ac96-774b-bcce-b302099a8057","revision":"1"}})"},
      // Padding counts against the block, not against the request's own encoding.
      {kPanel + std::string(kSurfaceRequestMaxBytes - kPanel.size(), ' '), R"({"ok":true,"data":{)"},
      {kPanel + std::string(kSurfaceRequestMaxBytes + 1 - kPanel.size(), ' '),
       R"({"ok":false,"error":"surface request must not exceed 16384 bytes"})"},
      {R"({"surface_id":"panel","source":{"type":"plugin_http","path":"/panel"},"extra":1})",
       R"({"ok":false,"error":"invalid surface request: )"},
      {R"({"surface_id":"Panel","source":{"type":"plugin_http","path":"/panel"}})",
       R"({"ok":false,"error":"invalid surface request: )"},
      {"{", R"({"ok":false,"error":"invalid surface request: )"},
      {R"({"surface_id":"panel","source":{"type":"plugin_http","path":"/a/../b"}})",
       R"({"ok":false,"error":"surface source path is not a safe plugin-local HTTP path"})"},
  };
  for (const Row& row : rows) {
    const std::string answer = publish(row.request);
    EXPECT_TRUE(answer.starts_with(row.answer_prefix)) << row.request.substr(0, 120) << " -> " << answer;
  }
  EXPECT_EQ(ops->calls, (std::vector<std::string>{"surfer 7 panel /panel", "surfer 7 panel /panel"}))
      << "the slot generation comes from the call";
}

TEST_F(SurfaceHostFn, TheHostsRefusalIsTheAnswer) {
  ops->refuse = core::ToolError{core::ToolError::Unavailable{"surface limit reached"}};
  EXPECT_EQ(publish(kPanel), R"({"ok":false,"error":"operation not available in this context: surface limit reached"})");
  ops->refuse = core::ToolError{core::ToolError::PermissionDenied{}};
  EXPECT_EQ(publish(kPanel), R"({"ok":false,"error":"permission denied"})");
}

TEST_F(SurfaceHostFn, ACancelledOrExpiredInvocationPublishesNothing) {
  context.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  EXPECT_EQ(publish(kPanel), R"({"ok":false,"error":"plugin invocation deadline expired"})");
  context.cancellation->cancel();
  EXPECT_EQ(publish("not even read"), R"({"ok":false,"error":"plugin invocation cancelled"})");
  EXPECT_TRUE(ops->calls.empty());
}

}  // namespace
}  // namespace ow::extensions::surface_host_fn_test
