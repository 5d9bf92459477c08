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
  const auto later = call.run(R"({"action":"symbols","file":"a.c"})");
  EXPECT_EQ(output_text(later), "operation not available in this context: action \"symbols\" is not available in this build yet");

  OW_SKIP_WITHOUT_PEER(::access("/usr/bin/clangd", X_OK) == 0, "clangd");
  std::ofstream(call.dir.path() / "main.c") << "int main(void) { return 0; }\n";
  std::ofstream(call.dir.path() / "compile_commands.json") << "[]";
  const auto zero = call.run(R"({"action":"definition","file":"main.c","line":0,"symbol":"main"})");
  EXPECT_EQ(output_text(zero), output_text(core::invalid_tool_input("", "lsp", "invalid position: line is 1-indexed and must be positive")));
  const auto missing = call.run(R"({"action":"references","file":"main.c","line":1,"symbol":"nosuch"})");
  EXPECT_EQ(output_text(missing),
            output_text(core::invalid_tool_input("", "lsp", "invalid position: symbol \"nosuch\" was not found on line 1")));
}

}  // namespace
}  // namespace ow::daemon::tools::lsp
