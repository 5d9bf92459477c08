#include "core/error/tool_error.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "base/record/schema.hpp"
#include "core/ids/error.hpp"

namespace ow::core {
namespace {

using TE = ToolError;

TEST(ToolError, DisplayTexts) {
  const std::pair<TE, std::string> rows[] = {
      {TE{TE::FileNotFound{}}, "file not found"},
      {TE{TE::FileNotFoundPath{"a/b.rs", false, {"a/c.rs"}}}, "file not found: a/b.rs (parent does not exist)"},
      {TE{TE::FileNotFoundPath{"a/b.rs", true, {"a/c.rs", "a/d.rs"}}},
       "file not found: a/b.rs (parent exists; nearest entries: a/c.rs, a/d.rs)"},
      {TE{TE::FileNotFoundPath{"a/b.rs", true, {}}}, "file not found: a/b.rs"},
      {TE{TE::PermissionDenied{}}, "permission denied"},
      {TE{TE::PathOutsideSessionScope{"/etc/x", "/p"}}, "path outside session scope: /etc/x (session project root: /p)"},
      {TE{TE::PathTraversal{}}, "path traversal outside project root"},
      {TE{TE::EditFailed{}}, "edit failed to apply"},
      {TE{TE::ShellFailed{}}, "shell command failed"},
      {TE{TE::TodoBlocked{}}, "todo is blocked by another todo"},
      {TE{TE::TodoNotFound{}}, "todo not found"},
      {TE{TE::InvalidInput{}}, "invalid input"},
      {TE{TE::Timeout{}}, "operation timed out"},
      {TE{TE::JobLimitReached{}}, "job limit reached"},
      {TE{TE::ShellJobInFlight{}}, "a shell job is already in flight"},
      {TE{TE::Unavailable{"no plan"}}, "operation not available in this context: no plan"},
      {TE{TE::AgentBlockDenied{"secret/k", "keys live here"}}, "agentblock denied access: keys live here"},
      {TE{TE::WasmTimeout{"fmt"}}, "WASM extension timed out: fmt"},
      {TE{TE::WasmMemory{"fmt", 1048576}}, "WASM extension exceeded memory cap: fmt (1048576 bytes)"},
      {TE{TE::ModelQueryTimeout{}}, "model_query timed out"},
      {TE{TE::ModelQueryProviderError{}}, "model_query provider error"},
      {TE{TE::ModelQueryReturnedToolUse{}}, "model_query response contained tool_use block"},
      {TE{TE::ModelQueryUnknownModel{}}, "model_query: unknown model"},
      {TE{TE::ModelQueryResponseTooLarge{}}, "model_query response exceeded output cap"},
      {TE{TE::NetworkError{"refused"}}, "network error: refused"},
      {TE{TE::NetworkTimeout{}}, "network request timed out"},
      {TE{TE::InternalError{"lock"}}, "internal error: lock"},
      {TE{TE::McpServerUnavailable{"docs", "disconnected: connection refused"}},
       "MCP server 'docs' is disconnected: connection refused"},
      {TE{TE::DestinationExists{"b.txt"}}, "destination already exists: b.txt (nothing was changed)"},
      {TE{TE::HttpStatus{503}}, "http request failed with status 503"},
  };
  for (const auto& [error, text] : rows) EXPECT_EQ(error.display(), text);
}

TEST(ToolError, WireForm) {
  EXPECT_EQ(rl::to_json(TE{TE::FileNotFound{}}), R"("file_not_found")");
  EXPECT_EQ(rl::to_json(TE{TE::Unavailable{"r"}}), R"({"unavailable":{"reason":"r"}})");
  EXPECT_EQ(rl::to_json(TE{TE::FileNotFoundPath{"p", true, {"q"}}}),
            R"({"file_not_found_path":{"path":"p","parent_exists":true,"nearest":["q"]}})");
  EXPECT_EQ(rl::from_json<TE>(R"("network_timeout")"), TE{TE::NetworkTimeout{}});
  EXPECT_EQ(rl::from_json<TE>(R"({"http_status":{"status":404}})"), TE{TE::HttpStatus{404}});
}

TEST(ToolError, OpenApiSchema) {
  const rl::TypeOps* roots[] = {&rl::ops_of<TE>()};
  auto doc = rl::openapi_components(roots);
  const auto& alternatives = doc.at("schemas").at("ToolError").at("oneOf").as_array();
  ASSERT_EQ(alternatives.size(), 28u);
  EXPECT_EQ(boost::json::serialize(alternatives[0]), R"({"type":"string","enum":["file_not_found"]})");
  EXPECT_EQ(alternatives[23].at("description"), "The extension network request exceeded the per-request timeout.");
  const auto& http = alternatives[27].as_object();
  EXPECT_EQ(boost::json::serialize(http.at("required")), R"(["http_status"])");
  EXPECT_TRUE(http.contains("description"));
  EXPECT_EQ(boost::json::serialize(http.at("properties").at("http_status").at("properties").at("status")),
            R"({"type":"integer","format":"int32","minimum":0})");
  EXPECT_FALSE(alternatives[13].as_object().contains("description"));
}

TEST(WriteScopeRefusal, Texts) {
  const std::string allow =
      " Add a `filesystem.allow` rule only if the operator approves it. For writes, use `path: /dir{,/**}` and "
      "`access: [write]`; edits normally need `access: [read, write]`.";
  const std::string writable =
      " Alternatively, use a location already writable in this session, such as the project root or its "
      "`.worktrees/` directory when policy and operating-system permissions permit.";
  EXPECT_EQ(format_write_scope_refusal("/etc/x", "/p"),
            "write refused: no grant or rule admits this path. Path: /etc/x. Project root: /p. Remedies:" + allow +
                writable);
  EXPECT_EQ(format_write_scope_refusal_with_reason("a", "b", "", {}), "write refused: . Path: a. Project root: b. Remedies:");
  const WriteScopeRemedy reversed[] = {WriteScopeRemedy::UseWritableLocation, WriteScopeRemedy::AddFilesystemAllowRule};
  EXPECT_EQ(format_write_scope_refusal_with_reason("a", "b", "denied", reversed),
            "write refused: denied. Path: a. Project root: b. Remedies:" + writable + allow);
}

TEST(CoreError, DisplayTexts) {
  EXPECT_EQ(Error::message("plain").display(), "plain");
  EXPECT_EQ((Error{Error::Io{"No such file or directory"}}).display(), "io error: No such file or directory");
  EXPECT_EQ((Error{Error::Json{"trailing characters"}}).display(), "json error: trailing characters");
}

}  // namespace
}  // namespace ow::core
