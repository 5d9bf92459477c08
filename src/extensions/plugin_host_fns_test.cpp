#include "extensions/plugin_host_fns.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fstream>
#include <sstream>

#include "extensions/plugin_extism.hpp"
#include "rt/runtime.hpp"
#include "extensions/test_guests.hpp"

namespace ow::extensions {
namespace {

namespace json = boost::json;
using C = core::Capability;

using ow::extensions::testing::guest_wasm;

// Records what reached it and answers with what the test set.
class RecordingHostOps final : public HostOps {
 public:
  std::vector<std::string> calls;
  std::optional<std::uint32_t> shell_timeout_seconds = 7;
  HostOpTimeout shell_budget{};
  std::vector<core::Capability> granted;

  rt::Task<HostOpResult<std::string>> execute_file_read(std::string plugin, std::string path) override {
    calls.push_back("read " + plugin + " " + path);
    co_return "text of " + path;
  }
  rt::Task<HostOpResult<NetworkResponse>> execute_network_request(std::string method, std::string url,
                                                                  std::unordered_map<std::string, std::string> headers,
                                                                  std::optional<std::string> body,
                                                                  HostOpTimeout) override {
    calls.push_back("net " + method + " " + url + " " + std::to_string(headers.size()) + " " + body.value_or("-"));
    co_return NetworkResponse{404, {{"content-type", "text/plain"}}, "nope"};
  }
  HostOpResult<void> enqueue_notification(core::Notification) override { return {}; }
  HostOpResult<void> emit_card(PluginCard) override { return {}; }
  HostOpResult<core::SessionStateSnapshot> build_session_state_snapshot(std::string domain, std::string plugin,
                                                                        std::vector<core::Capability> caps) override {
    calls.push_back("state " + domain + " " + plugin);
    granted = std::move(caps);
    core::SessionStateSnapshot snapshot;
    snapshot.title_applied = true;
    return snapshot;
  }
  rt::Task<HostOpResult<std::string>> execute_file_write(std::string plugin, std::string path,
                                                         std::string content) override {
    calls.push_back("write " + plugin + " " + path + " " + content);
    co_return std::unexpected(core::ToolError{core::ToolError::PermissionDenied{}});
  }
  rt::Task<HostOpResult<std::string>> execute_file_create_new(std::string, std::string path, std::string,
                                                              bool require_empty_parent) override {
    calls.push_back("create " + path + (require_empty_parent ? " empty" : ""));
    co_return "created";
  }
  rt::Task<HostOpResult<std::string>> execute_shell(std::string, std::string command,
                                                    std::optional<std::uint32_t> timeout_seconds,
                                                    HostOpTimeout budget) override {
    calls.push_back("shell " + command);
    shell_timeout_seconds = timeout_seconds;
    shell_budget = budget;
    co_return "ran";
  }
  rt::Task<HostOpResult<std::string>> dispatch_model_query(std::string, std::string, std::string, HostOpTimeout) override {
    co_return "";
  }
};

class PluginHostFns : public ::testing::Test {
 protected:
  void SetUp() override {
    ops = std::make_shared<RecordingHostOps>();
    PluginModuleSpec spec;
    spec.plugin_name = "forwarder";
    spec.approved = {C::read_files, C::write_files, C::network, C::shell, C::session_state};
    spec.host_ops = ops;
    auto made = testing::guest_instance("host_guest", std::move(spec));
    ASSERT_TRUE(made) << made.error();
    instance = std::move(*made);
    context.deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    context.cancellation = std::make_shared<PluginInvocationCancellation>();
    context.runtime = &runtime;
  }

  std::string call(const std::string& function, const std::string& request) {
    auto out = instance->call(function, request, context);
    return out ? *out : "hard error: " + out.error();
  }

  rt::Runtime runtime{rt::RuntimeOptions{}};
  std::shared_ptr<RecordingHostOps> ops;
  std::unique_ptr<PluginInstance> instance;
  PluginCallContext context;
};

TEST_F(PluginHostFns, RequestsAreReadAndRefusedWithTheirTexts) {
  struct Row {
    std::string function, request, answer;
  };
  const std::vector<Row> rows = {
      {"file_read", R"({"path":"a.txt"})", R"({"ok":true,"data":"text of a.txt"})"},
      {"file_read", R"({})", R"({"ok":false,"error":"missing required field \"path\""})"},
      {"file_read", R"({"path":null})", R"({"ok":false,"error":"field \"path\" must be a string"})"},
      {"file_read", R"({"path":3})", R"({"ok":false,"error":"field \"path\" must be a string"})"},
      {"file_read", "[1]", R"({"ok":false,"error":"input must be a JSON object"})"},
      {"file_read", "\xff", R"({"ok":false,"error":"input must be valid UTF-8"})"},
      {"file_write", R"({"path":"x","content":"c"})", R"({"ok":false,"error":"permission denied"})"},
      {"file_write", R"({"path":"x","content":"c","create_new":null})",
       R"({"ok":false,"error":"field \"create_new\" must be a boolean"})"},
      {"file_write", R"({"path":"x","content":"c","require_empty_parent":1})",
       R"({"ok":false,"error":"field \"require_empty_parent\" must be a boolean"})"},
      {"file_write", R"({"path":"x","content":"c","require_empty_parent":true})",
       R"({"ok":false,"error":"require_empty_parent requires create_new"})"},
      {"file_write", R"({"path":"n/f","content":"c","create_new":true,"require_empty_parent":true})",
       R"({"ok":true,"data":"created"})"},
      {"network_request", R"({"method":"get","url":"http://h/","headers":{}})",
       R"({"ok":false,"error":"method must be one of GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS"})"},
      {"network_request", R"({"method":"GET","url":"ftp://h/","headers":{}})",
       R"({"ok":false,"error":"url must be an http or https URL with a host"})"},
      {"network_request", R"({"method":"GET","url":"http:///path","headers":{}})",
       R"({"ok":false,"error":"url must be an http or https URL with a host"})"},
      {"network_request", R"({"method":"GET","url":"http://h/"})",
       R"({"ok":false,"error":"missing required field \"headers\""})"},
      {"network_request", R"({"method":"GET","url":"http://h/","headers":null})",
       R"({"ok":false,"error":"field \"headers\" must be an object of string to string"})"},
      {"network_request", R"({"method":"GET","url":"http://h/","headers":{"a":1}})",
       R"({"ok":false,"error":"field \"headers\" values must be strings"})"},
      {"network_request", R"({"method":"POST","url":"https://h/x","headers":{"a":"b"},"body":"hi"})",
       R"({"ok":true,"data":{"status":404,"headers":{"content-type":"text/plain"},"body":"nope"}})"},
      {"shell_exec", R"({"command":"ls","timeout_seconds":-1})",
       R"({"ok":false,"error":"field \"timeout_seconds\" must be a non-negative integer"})"},
      {"shell_exec", R"({"command":"ls","timeout_seconds":1.5})",
       R"({"ok":false,"error":"field \"timeout_seconds\" must be a non-negative integer"})"},
      {"shell_exec", R"({"command":"ls","timeout_seconds":4294967296})",
       R"({"ok":false,"error":"field \"timeout_seconds\" must be a non-negative integer"})"},
      {"shell_exec", R"({"command":"ls","timeout_seconds":4294967295})", R"({"ok":true,"data":"ran"})"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(call(row.function, row.request), row.answer) << row.function << " " << row.request;
  }
  const std::string bad_json = call("file_read", "{");
  EXPECT_TRUE(bad_json.starts_with(R"({"ok":false,"error":"input must be valid JSON: )")) << bad_json;
  EXPECT_EQ(ops->calls, (std::vector<std::string>{"read forwarder a.txt", "write forwarder x c", "create n/f empty",
                                                  "net POST https://h/x 1 hi", "shell ls"}));
}

TEST_F(PluginHostFns, NullTimeoutPassesNoneAndTheBudgetIsTheRemainingTime) {
  EXPECT_EQ(call("shell_exec", R"({"command":"true","timeout_seconds":null})"), R"({"ok":true,"data":"ran"})");
  EXPECT_EQ(ops->shell_timeout_seconds, std::nullopt);
  EXPECT_GT(ops->shell_budget, std::chrono::minutes(4));
  EXPECT_LE(ops->shell_budget, std::chrono::minutes(5));
  EXPECT_EQ(call("shell_exec", R"({"command":"true","timeout_seconds":12})"), R"({"ok":true,"data":"ran"})");
  EXPECT_EQ(ops->shell_timeout_seconds, 12u);
}

TEST_F(PluginHostFns, RequestSizeIsBoundedBeforeParsing) {
  // {"path":"aaa…"} of exactly the limit is parsed; one byte more is refused unread.
  const std::string head = R"({"path":")";
  const std::string tail = R"("})";
  std::string exact = head + std::string(kHostRequestMaxBytes - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(exact.size(), kHostRequestMaxBytes);
  const std::string answer = call("file_read", exact);
  EXPECT_TRUE(answer.starts_with(R"({"ok":true,"data":"text of aaa)")) << answer.substr(0, 80);
  ops->calls.clear();
  EXPECT_EQ(call("file_read", exact + " "), R"({"ok":false,"error":"input must not exceed 4194304 bytes"})");
  EXPECT_TRUE(ops->calls.empty());
}

TEST_F(PluginHostFns, CancelledOrExpiredInvocationsRunNothing) {
  context.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  EXPECT_EQ(call("file_read", R"({"path":"a"})"), R"({"ok":false,"error":"plugin invocation deadline expired"})");
  EXPECT_EQ(call("shell_exec", R"({"command":"a"})"), R"({"ok":false,"error":"plugin invocation deadline expired"})");
  // The session state ignores the deadline.
  const std::string state = call("session_state", R"({"domain":"todos"})");
  EXPECT_TRUE(state.starts_with(R"({"ok":true,"data":{)")) << state;
  EXPECT_EQ(ops->granted, (std::vector<C>{C::read_files, C::write_files, C::network, C::shell, C::session_state}));

  context.cancellation->cancel();
  for (const char* function : {"file_read", "file_write", "network_request", "shell_exec", "session_state"}) {
    // Not even the request is read: a malformed one answers the same.
    EXPECT_EQ(call(function, "not json"), R"({"ok":false,"error":"plugin invocation cancelled"})") << function;
  }
  EXPECT_EQ(ops->calls, (std::vector<std::string>{"state todos forwarder"}));
}

}  // namespace
}  // namespace ow::extensions
