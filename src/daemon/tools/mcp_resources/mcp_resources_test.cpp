// The resource tools against real stdio servers (tests/peers/fake_mcp.py answering from a JSON
// table): list and read answers, their error objects and texts, and the blob size bound.
#include "daemon/tools/mcp_resources/mcp_resources.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include <boost/json.hpp>

#include "base/base64.hpp"
#include "mcp/connect.hpp"
#include "rt/rt.hpp"

namespace ow::daemon::tools {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

class AllowAll final : public mcp::LaunchGate {
 public:
  bool approved(std::string_view, std::string_view) const override { return true; }
};

std::string text_of(const core::ToolOutput& output) {
  const auto* text = std::get_if<std::string>(&output.content.value);
  return text ? *text : "<not text>";
}

std::string blob_of(std::size_t n) { return base::base64_encode(std::string(n, 'b')); }

json::object text_item(const std::string& uri, const std::string& text) {
  return {{"uri", uri}, {"mimeType", "text/plain"}, {"text", text}};
}
json::object blob_item(const std::string& uri, std::string blob) { return {{"uri", uri}, {"blob", std::move(blob)}}; }
json::object read_answer(json::array contents) { return {{"result", json::object{{"contents", std::move(contents)}}}}; }

class McpResourceToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ow-mcp-resources-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    for (auto& [name, handle] : handles_) (void)runtime_.block_on(handle->shutdown());
    fs::remove_all(dir_);
  }

  // A connected fake server answering from `table`.
  void connect(const std::string& name, const json::object& table, std::optional<std::uint64_t> timeout = {}) {
    const fs::path file = dir_ / (name + ".json");
    std::ofstream(file) << json::serialize(table);
    config::McpServerConfig config;
    config.transport.v = config::McpStdioTransport{
        .command = "python3", .args = {OW_SOURCE_DIR "/tests/peers/fake_mcp.py", "--resources", file.string()}};
    config.default_timeout_seconds = timeout;
    auto handle = mcp::placeholder_disconnected(name, config, dir_);
    const auto outcome = runtime_.block_on(mcp::manual_reconnect(handle, nullptr, std::make_shared<AllowAll>()));
    ASSERT_EQ(outcome.kind, mcp::ManualReconnectOutcome::Kind::connected) << outcome.reason;
    handles_[name] = handle;
  }
  // Configured, never connected.
  void configure_only(const std::string& name) {
    config::McpServerConfig config;
    config.transport.v = config::McpStdioTransport{.command = "/nonexistent/mcp-server"};
    handles_[name] = mcp::placeholder_disconnected(name, config, dir_);
  }
  McpHandleSource source() {
    auto map = std::make_shared<const std::map<std::string, std::shared_ptr<mcp::McpServerHandle>, std::less<>>>(
        handles_.begin(), handles_.end());
    return [map] { return map; };
  }
  core::ToolOutput list(const std::string& input) {
    return runtime_.block_on(McpListResourcesTool(source()).execute(json::parse(input), context_));
  }
  core::ToolOutput read(const std::string& input) {
    return runtime_.block_on(McpReadResourceTool(source()).execute(json::parse(input), context_));
  }

  fs::path dir_;
  rt::Runtime runtime_;
  std::map<std::string, std::shared_ptr<mcp::McpServerHandle>> handles_;
  core::ToolContext context_{"/tmp", {}, nullptr, "sess", "main"};
};

TEST_F(McpResourceToolsTest, ListKeepsTheFirstPageAndReportsEachServerOnItsOwn) {
  // One page of three (the cursor is not followed), fields the server left out as null.
  json::array three{json::object{{"uri", "mem://a"}, {"name", "a"}, {"description", "first"}, {"mimeType", "text/plain"}},
                    json::object{{"uri", "mem://b"}, {"name", "b"}},
                    json::object{{"uri", "mem://c"}, {"name", "c"}}};
  connect("paged", {{"list", json::object{{"result", json::object{{"resources", three}, {"nextCursor", "page-2"}}}}}});
  connect("failing", {{"list", json::object{{"error", json::object{{"code", -32603}, {"message", "boom"}}}}}});
  configure_only("x");

  const core::ToolOutput all = list("{}");
  EXPECT_FALSE(all.is_error) << "some servers answered";
  EXPECT_EQ(text_of(all),
            R"({"failing":{"error":"Mcp error: -32603: boom","error_kind":"transport_error"},)"
            R"("paged":[{"uri":"mem://a","name":"a","description":"first","mime_type":"text/plain"},)"
            R"({"uri":"mem://b","name":"b","description":null,"mime_type":null},)"
            R"({"uri":"mem://c","name":"c","description":null,"mime_type":null}],)"
            R"("x":{"error":"MCP server 'x' is unavailable","error_kind":"server_unavailable"}})");

  struct Row {
    const char* input;
    std::string text;
    bool is_error;
  };
  const Row rows[] = {
      {R"({"server_name":"x"})", R"({"x":{"error":"MCP server 'x' is unavailable","error_kind":"server_unavailable"}})", true},
      {R"({"server_name":"nope"})", "MCP server 'nope' is not configured", true},
      {R"({"server_name":7})", text_of(all), false},   // not a string: every server
  };
  for (const Row& row : rows) {
    const core::ToolOutput output = list(row.input);
    EXPECT_EQ(text_of(output), row.text) << row.input;
    EXPECT_EQ(output.is_error, row.is_error) << row.input;
  }
  // A failed request leaves the server connected and counts no tool call.
  EXPECT_TRUE(runtime_.block_on(handles_["failing"]->status()).connected());
  EXPECT_EQ(handles_["failing"]->in_flight_tool_calls(), 0u);
}

TEST_F(McpResourceToolsTest, NoServersIsAnEmptySuccess) {
  const core::ToolOutput output = list("{}");
  EXPECT_EQ(text_of(output), "{}");
  EXPECT_FALSE(output.is_error);
  EXPECT_EQ(text_of(read(R"({"server_name":"fs","uri":"file:///a"})")), "MCP server 'fs' is not configured");
}

TEST_F(McpResourceToolsTest, ReadAnswers) {
  const std::size_t cap = kMaxInlineBlobBytes;
  json::object reads{
      {"mem://mixed", read_answer({text_item("mem://mixed", "hello\nworld"), blob_item("mem://mixed", blob_of(3))})},
      {"mem://at-cap", read_answer({blob_item("mem://at-cap", blob_of(cap))})},
      {"mem://over-cap", read_answer({blob_item("mem://over-cap", blob_of(cap + 1))})},
      {"mem://bad", read_answer({text_item("mem://bad", "fine"), blob_item("mem://bad", "YWJj=")})},
      {"mem://boom", json::object{{"error", json::object{{"code", -32603}, {"message", "boom"}}}}},
      {"mem://sdk", json::object{{"error", json::object{{"code", -32602}, {"message", "Resource mem://sdk not found"}}}}},
      {"mem://params", json::object{{"error", json::object{{"code", -32602}, {"message", "uri must be absolute"}}}}},
  };
  connect("fake", {{"read", reads}});
  configure_only("x");

  struct Row {
    const char* input;
    std::string text;
    bool is_error;
  };
  const std::string prefix = "mcp_read_resource invalid input: ";
  const Row rows[] = {
      {R"({"server_name":"fake","uri":"mem://mixed"})",
       R"([{"type":"text","uri":"mem://mixed","mime_type":"text/plain","text":"hello\nworld"},)"
       R"({"type":"blob","uri":"mem://mixed","mime_type":null,"size":3,"data":"YmJi"}])",
       false},
      {R"({"server_name":"fake","uri":"mem://at-cap"})",
       R"([{"type":"blob","uri":"mem://at-cap","mime_type":null,"size":1048576,"data":")" + blob_of(cap) + R"("}])", false},
      {R"({"server_name":"fake","uri":"mem://over-cap"})",
       R"([{"type":"blob","uri":"mem://over-cap","mime_type":null,"size":1048577,"truncated":true}])", false},
      {R"({"server_name":"fake","uri":"mem://bad"})",
       "MCP server 'fake' is blob base64 decode failed: Invalid symbol 61, offset 4.", true},
      {R"({"server_name":"fake","uri":"mem://missing \"q\""})",
       prefix + R"(resource URI "mem://missing \"q\"" was not found on server "fake")", true},
      {R"({"server_name":"fake","uri":"mem://boom"})", "MCP server 'fake' is Mcp error: -32603: boom", true},
      {R"({"server_name":"fake","uri":"mem://sdk"})",
       prefix + R"(resource URI "mem://sdk" was not found on server "fake")", true},
      {R"({"server_name":"fake","uri":"mem://params"})", "MCP server 'fake' is Mcp error: -32602: uri must be absolute",
       true},
      {R"({"server_name":"x","uri":"mem://a"})", "MCP server 'x' is server unavailable", true},
      {R"({"server_name":"y","uri":"mem://a"})", "MCP server 'y' is not configured", true},
      {R"({"uri":"mem://a"})", prefix + "missing required string field `server_name`", true},
      {R"({})", prefix + "missing required string field `server_name`", true},
      {R"({"server_name":"fake","uri":3})", prefix + "missing required string field `uri`", true},
      {R"({"server_name":"fake"})", prefix + "missing required string field `uri`", true},
  };
  for (const Row& row : rows) {
    const core::ToolOutput output = read(row.input);
    const std::string text = text_of(output);
    // The megabyte answers are not printed in full.
    EXPECT_TRUE(text == row.text) << row.input << "\n got: " << text.substr(0, 300) << "\nwant: " << row.text.substr(0, 300);
    EXPECT_EQ(output.is_error, row.is_error) << row.input;
  }
  EXPECT_TRUE(runtime_.block_on(handles_["fake"]->status()).connected());
}

// A list never answered is bounded by 30 s whatever the server's time-out; a read by the
// server's data-plane time-out.
TEST_F(McpResourceToolsTest, UnansweredRequestsTimeOut) {
  // The first listing is the one connecting asks for.
  connect("slow", {{"list", json::array{json::object{{"result", json::object{{"resources", json::array{}}}}}, "silent"}},
                   {"read", json::object{{"mem://a", "silent"}}}},
          10);
  const core::ToolOutput listed = list("{}");
  EXPECT_EQ(text_of(listed), R"({"slow":{"error":"list_resources timed out after 30s","error_kind":"transport_error"}})");
  EXPECT_TRUE(listed.is_error) << "the only server failed";
  const core::ToolOutput read_out = read(R"({"server_name":"slow","uri":"mem://a"})");
  EXPECT_EQ(text_of(read_out), "MCP server 'slow' is read_resource timed out after 10s");
  EXPECT_TRUE(runtime_.block_on(handles_["slow"]->status()).connected());
}

TEST_F(McpResourceToolsTest, DefinitionsCarryTheServerNameExamples) {
  for (const auto& definition : {runtime_.block_on(McpListResourcesTool(source()).definition()),
                                 runtime_.block_on(McpReadResourceTool(source()).definition())}) {
    ASSERT_FALSE(definition.examples.empty()) << definition.name;
    const json::object& schema = definition.input_schema.as_object();
    EXPECT_EQ(schema.at("additionalProperties"), false);
    for (const auto& example : definition.examples)
      for (const auto& [key, value] : example.input.as_object())
        EXPECT_TRUE(schema.at("properties").as_object().contains(key)) << definition.name << " example uses " << key;
  }
}

}  // namespace
}  // namespace ow::daemon::tools
