#include "extensions/plugin_tool.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <fstream>
#include <sstream>

#include "extensions/plugin_invocation.hpp"
#include "extensions/plugin_packing.hpp"
#include "rt/rt.hpp"

namespace ow::extensions {
namespace {

std::string guest_bytes() {
  std::ifstream in(std::string(OW_PLUGIN_FIXTURES_DIR) + "/notes_guest.wasm", std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class PluginToolCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = PluginInstanceManager::create(std::make_shared<NoopLifecycleHostOps>());
    auto parsed = PluginDeclarations::parse(R"({"name":"notes","version":"1.0.0","description":"d"})");
    ASSERT_TRUE(parsed);
    auto bytes = pack_plugin(guest_bytes(), *parsed, {});
    ASSERT_TRUE(bytes);
    auto package = parse_plugin_package_v1(*bytes);
    ASSERT_TRUE(package);
    std::vector<PluginLoadSpec> specs;
    specs.push_back(PluginLoadSpec{std::move(*package), std::nullopt, {}});
    auto prepared = runtime_.block_on(manager_->reload(std::move(specs)));
    ASSERT_TRUE(prepared.failures.empty());
    ASSERT_TRUE(manager_->commit_prepared(*prepared.manager));
  }
  PluginTool tool(const std::string& name) {
    return PluginTool(core::PluginNameV1::make("notes").value(), core::PluginToolNameV1::make(name).value(),
                      "Looks a note up", boost::json::parse(R"({"type":"object"})"), manager_);
  }
  static rt::Task<core::ToolOutput> run(PluginTool tool, boost::json::value input,
                                        std::shared_ptr<core::TurnCancelSignal> signal) {
    core::ToolContext context({}, {}, nullptr, "s", "a");
    context.cancel_signal = std::move(signal);
    auto executing = tool.execute(std::move(input), context);
    co_return co_await std::move(executing);
  }
  core::ToolOutput call(const std::string& name, std::string_view input,
                        std::shared_ptr<core::TurnCancelSignal> signal = nullptr) {
    return runtime_.block_on(run(tool(name), boost::json::parse(input), std::move(signal)));
  }
  static std::string text_of(const core::ToolOutput& output) {
    const auto* text = std::get_if<std::string>(&output.content.value);
    return text ? *text : std::string("<not text>");
  }

  rt::Runtime runtime_;
  std::shared_ptr<PluginInstanceManager> manager_;
};

// `reply` hands its input back, so the input is the envelope the guest answers.
TEST_F(PluginToolCalls, EnvelopesBecomeResults) {
  const std::string no_ok =
      "plugin tool output envelope must carry a boolean ok field; refusing to surface guest data as a success";
  const std::string no_error =
      "plugin tool error envelope must carry a string error field; refusing to surface guest data as an error message";
  struct Row {
    const char* output;
    std::string text;
    bool is_error;
  };
  const Row rows[] = {
      {R"({"ok":true})", "", false},
      {R"({"ok":true,"data":null})", "", false},
      {R"({"ok":true,"data":"done"})", "done", false},
      {R"({"ok":true,"data":{"n":1}})", R"({"n":1})", false},
      {R"({"ok":true,"data":false})", "false", false},
      {R"({"ok":true,"data":[1,2],"extra":"ignored"})", "[1,2]", false},
      {R"({"ok":"true"})", no_ok, true},
      {R"({"data":1})", no_ok, true},
      {"[]", "plugin tool output envelope must be a JSON object", true},
      {R"("text")", "plugin tool output envelope must be a JSON object", true},
      {R"({"ok":false})", no_error, true},
      {R"({"ok":false,"error":7})", no_error, true},
      {R"({"ok":false,"error":""})", "", true},
      {R"({"ok":false,"error":"no such note","data":1})", "no such note", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.output);
    core::ToolOutput output = call("reply", row.output);
    EXPECT_EQ(text_of(output), row.text);
    EXPECT_EQ(output.is_error, row.is_error);
  }
}

TEST_F(PluginToolCalls, GuestFailuresAndRefusalsAreErrorResults) {
  // `sized` answers "aaa": not JSON.
  core::ToolOutput not_json = call("sized", "3");
  EXPECT_TRUE(not_json.is_error);
  EXPECT_EQ(text_of(not_json).rfind("plugin tool output is not valid JSON: ", 0), 0u) << text_of(not_json);
  EXPECT_GT(text_of(not_json).size(), std::string_view("plugin tool output is not valid JSON: ").size());

  core::ToolOutput too_large = call("sized", "4194305");
  EXPECT_TRUE(too_large.is_error);
  EXPECT_EQ(text_of(too_large), "plugin output exceeds the 4 MiB cap: 4194305 bytes");

  struct Cancelled : core::TurnCancelSignal {
    rt::Task<void> wait_cancelled() override { co_return; }
    bool is_cancelled() const override { return true; }
  };
  core::ToolOutput cancelled = call("counter", "{}", std::make_shared<Cancelled>());
  EXPECT_TRUE(cancelled.is_error);
  EXPECT_EQ(text_of(cancelled), "plugin call cancelled");
  // The cancelled call ran no guest code: this is the first count.
  auto counted = runtime_.block_on([](std::shared_ptr<PluginInstanceManager> manager) -> rt::Task<PluginCallResult> {
    auto receipt = manager->invoke({"notes", "counter", "", std::nullopt, std::nullopt, nullptr});
    auto waiting = receipt->wait();
    co_return co_await std::move(waiting);
  }(manager_));
  EXPECT_EQ(counted.value_or(""), R"({"ok":true,"data":1})");
}

TEST_F(PluginToolCalls, DefinitionAndAnswers) {
  PluginTool lookup(core::PluginNameV1::make("notes").value(), core::PluginToolNameV1::make("lookup").value(),
                    "Looks a note up", boost::json::parse(R"({"type":"object","properties":{"q":{"type":"string"}}})"),
                    manager_);
  core::ToolDefinition definition = runtime_.block_on(lookup.definition());
  EXPECT_EQ(definition.name, "plugin__notes__lookup");
  EXPECT_EQ(definition.description, "Looks a note up");
  EXPECT_EQ(definition.input_schema, boost::json::parse(R"({"type":"object","properties":{"q":{"type":"string"}}})"));
  EXPECT_TRUE(definition.examples.empty());
  EXPECT_FALSE(definition.strict.has_value());
  EXPECT_EQ(lookup.cancellation_mode(), core::ToolCancellationMode::Plugin);
  EXPECT_EQ(static_cast<int>(lookup.cancellation_mode()), 2);
  EXPECT_EQ(lookup.default_timeout_seconds(), 30u);
  EXPECT_TRUE(lookup.manages_own_deadline());
  EXPECT_FALSE(lookup.propagates_turn_cancellation());

  core::ToolOutput found = call("lookup", R"({"q":"x"})");
  EXPECT_FALSE(found.is_error);
  EXPECT_EQ(text_of(found), R"({"q":"x"})");
}

}  // namespace
}  // namespace ow::extensions
