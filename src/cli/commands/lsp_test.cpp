#include "cli/commands/lsp.hpp"

#include <gtest/gtest.h>

#include "base/record/api.hpp"

namespace ow::cli::commands::lsp {
namespace {

TEST(LspServerDocs, OneRecordPerBuiltinInCatalogOrderWithTenMembers) {
  const auto docs = lsp_server_docs();
  ASSERT_EQ(docs.size(), 48u);
  const std::vector<std::string> first{"helm-ls",  "pyright-langserver", "roslyn-language-server",
                                       "ruby-lsp", "rust-vireo",         "typescript-language-server", "astro"};
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(docs[i].id, first[i]);
  EXPECT_EQ(docs.back().id, "yamlls");

  struct Row {
    std::string id;
    std::string json;
  };
  const std::vector<Row> rows{
      {"clangd",
       R"({"id":"clangd","command":"clangd","command_aliases":[],"args":["--background-index","--clang-tidy",)"
       R"("--header-insertion=iwyu"],"file_types":["c","h","cc","cpp","cxx","hpp","hxx","m","mm"],"root_markers":)"
       R"(["compile_commands.json","CMakeLists.txt",".clangd",".clang-format"],"init_options":null,"weight":0,)"
       R"("linter":false,"default_disabled":false})"},
      {"rust-vireo",
       R"({"id":"rust-vireo","command":"rust-vireo","command_aliases":[],"args":["lsp"],"file_types":["rs"],)"
       R"("root_markers":["Cargo.toml"],"init_options":{"diagnostics":{"onStartup":true,"onSave":false,)"
       R"("command":"check","cargoArguments":["--workspace"],"extraEnv":{}}},"weight":10,"linter":false,)"
       R"("default_disabled":false})"},
      {"ruff",
       R"({"id":"ruff","command":"ruff","command_aliases":[],"args":["server"],"file_types":["py","pyi"],)"
       R"("root_markers":["pyproject.toml","ruff.toml",".ruff.toml"],"init_options":null,"weight":0,)"
       R"("linter":true,"default_disabled":false})"},
  };
  for (const auto& row : rows) {
    auto found = std::find_if(docs.begin(), docs.end(), [&](const LspServerDoc& d) { return d.id == row.id; });
    ASSERT_NE(found, docs.end()) << row.id;
    EXPECT_EQ(rl::to_json(*found), row.json);
  }
}

TEST(LspCheckRender, MarksAreColouredOnlyWhenAskedAndLabelsAligned) {
  ServerCheck ok{.id = "clangd", .command = "clangd", .origin = "builtin", .available = true};
  ServerCheck super{.id = "pylsp", .command = "pylsp", .origin = "builtin", .available = true,
                    .superseded_by = std::string("pyright-langserver")};
  ServerCheck custom{.id = "mine", .command = "mine-ls", .origin = "custom", .disabled = true};
  ServerCheck probed{.id = "gopls", .command = "gopls", .origin = "builtin", .available = true,
                     .version_check = std::string("timed out")};
  const std::vector<ServerCheck> rows{ok, super, custom, probed};
  // Labels are padded to the longest, "mine (custom) (disabled)".
  const auto pad = [](std::string label) { return label + std::string(24 - label.size(), ' '); };
  EXPECT_EQ(render_human(rows, false),
            "\u2713 " + pad("clangd") + " (found: clangd)\n" +
            "\u2717 " + pad("pylsp") + " (found: pylsp) (superseded by pyright-langserver)\n" +
            "\u2717 mine (custom) (disabled) (needs: mine-ls)\n" +
            "\u2713 " + pad("gopls") + " (found: gopls) (on PATH; `--version` timed out)\n");
  const std::string coloured = render_human(rows, true);
  EXPECT_NE(coloured.find("\x1b[32m\u2713\x1b[0m clangd"), std::string::npos);
  EXPECT_NE(coloured.find("\x1b[33m\u2717\x1b[0m pylsp"), std::string::npos);
  EXPECT_NE(coloured.find("\x1b[31m\u2717\x1b[0m mine"), std::string::npos);
}

TEST(LspCheckRender, JsonLeavesOutWhatIsAbsent) {
  ServerCheck row{.id = "x", .command = "x", .command_aliases = {"y"}, .origin = "custom", .file_types = {"xyz"}};
  EXPECT_EQ(rl::to_json(row),
            R"({"id":"x","command":"x","command_aliases":["y"],"origin":"custom","file_types":["xyz"],)"
            R"("available":false,"disabled":false})");
  row.version_check = "ok";
  row.superseded_by = "z";
  EXPECT_EQ(rl::to_json(row),
            R"({"id":"x","command":"x","command_aliases":["y"],"origin":"custom","file_types":["xyz"],)"
            R"("available":false,"disabled":false,"version_check":"ok","superseded_by":"z"})");
}

}  // namespace
}  // namespace ow::cli::commands::lsp
