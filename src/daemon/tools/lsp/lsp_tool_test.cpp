#include "daemon/tools/lsp/lsp_tool.hpp"

#include <unistd.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fstream>

#include "base/test_peers.hpp"
#include "base/test_temp_dir.hpp"
#include "core/tool/tool_input.hpp"
#include "rt/runtime.hpp"

namespace ow::daemon::tools::lsp {
namespace {

std::string output_text(const core::ToolOutput& output) {
  if (const auto* text = std::get_if<std::string>(&output.content.value)) return *text;
  return "<not text>";
}

struct Call {
  base::TempDir dir;
  LspTool tool{std::make_shared<const LspToolServices>()};

  core::ToolOutput run(const std::string& input) {
    core::ToolContext context(dir.path(), {}, nullptr, "s", "a");
    context.project_root = dir.path();
    context.working_dir = dir.path();
    rt::Runtime runtime({.worker_threads = 2, .thread_name = "ow-test"});
    return runtime.block_on(tool.execute(boost::json::parse(input), context));
  }
};

// The answers that come before any server is started.
TEST(LspToolExecute, AnswersBeforeAServerIsContacted) {
  Call call;
  const auto frob = call.run(R"({"action":"frob"})");
  EXPECT_TRUE(frob.is_error);
  EXPECT_EQ(output_text(frob), output_text(core::invalid_tool_input(
                               "", "lsp",
                               "unknown action \"frob\"; expected one of diagnostics, definition, type_definition, "
                               "implementation, references, symbols, rename, rename_file, status, reload, "
                               "capabilities, custom_request")));
  const std::string big(16385 - std::string(R"({"k":""})").size(), 'x');
  const struct {
    std::string input;
    std::string message;
  } refusals[] = {
      {R"({"action":"symbols","file":"*"})", "workspace symbols mode (file: \"*\") requires `query`"},
      {R"({"action":"symbols","file":"*","query":""})", "workspace symbols mode (file: \"*\") requires `query`"},
      {R"({"action":"custom_request","file":"a.c"})",
       "action \"custom_request\" requires `payload` = {method: string, params?: object}"},
      {R"({"action":"custom_request","file":"a.c","payload":{"method":"workspace/executeCommand"}})",
       "`payload.method` \"workspace/executeCommand\" is blocked: command execution through custom_request is not "
       "allowed. Use a navigation action or a shell tool with permission approval instead."},
      {R"({"action":"custom_request","file":"a.c","payload":{"method":"$/foo"}})",
       "`payload.method` \"$/foo\" is blocked: methods prefixed with \"$/\" are LSP internals and cannot be sent "
       "through custom_request."},
      {R"({"action":"custom_request","file":"a.c","payload":{"method":"textDocument/hover","params":{"k":")" + big +
           R"("}}})",
       "`payload.params` is too large (max 16384 bytes serialized)"},
      {R"({"action":"rename_file","file":"a.c","new_name":"sub/b.c"})",
       "`new_name` for rename_file must be a bare file name, not a path"},
  };
  for (const auto& r : refusals) {
    const auto out = call.run(r.input);
    EXPECT_TRUE(out.is_error) << r.input.substr(0, 120);
    EXPECT_EQ(output_text(out), output_text(core::invalid_tool_input("", "lsp", r.message))) << r.input.substr(0, 120);
  }
  // One byte less passes the size check (and then needs a server for the file).
  const auto fits = call.run(R"({"action":"custom_request","file":"a.zz","payload":{"method":"textDocument/hover","params":{"k":")" +
                             big.substr(1) + R"("}}})");
  EXPECT_EQ(output_text(fits).find("too large"), std::string::npos) << output_text(fits);

  OW_SKIP_WITHOUT_PEER(::access("/usr/bin/clangd", X_OK) == 0, "clangd");
  std::ofstream(call.dir.path() / "main.c") << "int main(void) { return 0; }\n";
  std::ofstream(call.dir.path() / "compile_commands.json") << "[]";
  const auto zero = call.run(R"({"action":"definition","file":"main.c","line":0,"symbol":"main"})");
  EXPECT_EQ(output_text(zero), output_text(core::invalid_tool_input("", "lsp", "invalid position: line is 1-indexed and must be positive")));
  const auto missing = call.run(R"({"action":"references","file":"main.c","line":1,"symbol":"nosuch"})");
  EXPECT_EQ(output_text(missing),
            output_text(core::invalid_tool_input("", "lsp", "invalid position: symbol \"nosuch\" was not found on line 1")));
}

// The pool's own actions never start a server.
TEST(LspToolExecute, StatusReloadAndCapabilitiesStartNothing) {
  Call call;
  const std::string status = output_text(call.run(R"({"action":"status"})"));
  EXPECT_TRUE(status.starts_with("Language server status (no servers were spawned):\n")) << status;
  EXPECT_NE(status.find("- clangd [builtin]: not detected (no root marker) (command `clangd`, cwd #1, "
                        "root_marker_resolves=false, binary_resolves="),
            std::string::npos)
      << status;
  EXPECT_NE(status.find("\n#1 = " + call.dir.path().string() + "\n"), std::string::npos) << status;
  EXPECT_EQ(status.find("Recent failures"), std::string::npos);
  EXPECT_EQ(output_text(call.run(R"({"action":"reload"})")),
            "Reload requested for all language servers: negative caches cleared, running instances restarted.");

  OW_SKIP_WITHOUT_PEER(::access("/usr/bin/clangd", X_OK) == 0, "clangd");
  std::ofstream(call.dir.path() / "main.c") << "int main(void) { return 0; }\n";
  std::ofstream(call.dir.path() / "compile_commands.json") << "[]";
  EXPECT_EQ(output_text(call.run(R"({"action":"capabilities","file":"main.c"})")),
            "No cached capabilities for `clangd`: the server is not running. Capabilities never spawn a server; run a "
            "navigation action for this file first.");
  const std::string detected = output_text(call.run(R"({"action":"status"})"));
  EXPECT_NE(detected.find("- clangd [builtin]: detected, not running (spawns on first use)"), std::string::npos)
      << detected;
}

TEST(LspCapabilitiesText, LongAnswersAreCutAtACharacterBoundary) {
  boost::json::object small{{"hoverProvider", true}};
  EXPECT_EQ(capabilities_text("clangd", small), "Cached capabilities for `clangd`:\n{\n  \"hoverProvider\": true\n}");
  std::string padding;
  while (padding.size() < 10000) padding += "\xC3\xA9";   // two bytes each
  for (const std::size_t shift : {0u, 1u}) {
    boost::json::object big{{"p", std::string(shift, 'x') + padding}};
    const std::string text = capabilities_text("clangd", big);
    const std::string mark = "\n(cached capabilities truncated)";
    ASSERT_TRUE(text.ends_with(mark));
    const std::string body = text.substr(0, text.size() - mark.size());
    EXPECT_LE(body.size(), 8192u);
    EXPECT_GE(body.size(), 8191u);
    EXPECT_NE(static_cast<unsigned char>(body.back()), 0xC3u);   // never a lead byte without its pair
  }
}

}  // namespace
}  // namespace ow::daemon::tools::lsp
