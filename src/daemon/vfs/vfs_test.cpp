#include "daemon/vfs/vfs.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "base/test_peers.hpp"
#include "base/test_temp_dir.hpp"
#include "daemon/vfs/shipped_facets.hpp"

namespace ow::daemon::vfs {
namespace {

using Kind = VfsError::Kind;

// What an operation gave, as one comparable text: "ok:<value>" or "<kind>:<message>".
std::string kind_name(Kind kind) {
  switch (kind) {
    case Kind::UnsupportedScheme: return "UnsupportedScheme";
    case Kind::InvalidPath: return "InvalidPath";
    case Kind::NotFound: return "NotFound";
    case Kind::IsADirectory: return "IsADirectory";
    case Kind::NotADirectory: return "NotADirectory";
    case Kind::Io: return "Io";
  }
  return "?";
}

template <class T>
std::string outcome(const std::expected<T, VfsError>& result, const std::function<std::string(const T&)>& show) {
  if (!result) return kind_name(result.error().kind) + ":" + result.error().display();
  return "ok:" + show(*result);
}

std::string show_entries(const std::vector<VfsEntry>& entries) {
  std::string out;
  for (const VfsEntry& e : entries) out += e.name + (e.is_dir ? "/ " : " ");
  return out;
}

std::string show_path(const NormalizedPath& path) { return path ? *path : "<root>"; }
std::string show_text(const std::string& text) { return text; }

TEST(BuiltinVfs, AddressesAndErrorsWithTheirExactTexts) {
  enum class Op { normalize, list, read };
  struct Row {
    Op op;
    std::string address;
    std::string want;
  };
  const std::string root_listing = "ok:facets/ resources/ skills/ subagents/ system_prompts/ themes/ ";
  const std::vector<Row> rows = {
      {Op::list, "ostrawind://", root_listing},
      {Op::list, "ostrawind:///", root_listing},
      {Op::list, "ostrawind:///facets/", "ok:execute.md orchestrate.md plan.md "},
      {Op::normalize, "ostrawind://facets", "ok:facets"},
      {Op::normalize, "ostrawind:///facets//", "ok:facets"},
      {Op::normalize, "ostrawind://facets/plan.md///", "ok:facets/plan.md"},
      {Op::normalize, "ostrawind://", "ok:<root>"},
      {Op::list, "OSTRAWIND://facets",
       "UnsupportedScheme:unsupported URI scheme 'OSTRAWIND': only 'ostrawind://' is supported"},
      {Op::read, "facets/plan.md",
       "UnsupportedScheme:unsupported URI scheme 'facets/plan.md': only 'ostrawind://' is supported"},
      {Op::read, "file:///etc/passwd",
       "UnsupportedScheme:unsupported URI scheme 'file': only 'ostrawind://' is supported"},
      {Op::read, "ostrawind:/facets/plan.md",
       "UnsupportedScheme:unsupported URI scheme 'ostrawind:/facets/plan.md': only 'ostrawind://' is supported"},
      {Op::read, "ostrawind://facets//plan.md",
       "InvalidPath:invalid path 'ostrawind://facets//plan.md': empty path component (leading or double slash)"},
      {Op::list, "ostrawind:////facets",
       "InvalidPath:invalid path 'ostrawind:////facets': empty path component (leading or double slash)"},
      {Op::read, "ostrawind://facets/../x",
       "InvalidPath:invalid path 'ostrawind://facets/../x': path must not contain '.' or '..' components"},
      {Op::list, "ostrawind://./facets",
       "InvalidPath:invalid path 'ostrawind://./facets': path must not contain '.' or '..' components"},
      // The backslash check comes before the component checks.
      {Op::read, "ostrawind://facets\\..\\plan.md",
       "InvalidPath:invalid path 'ostrawind://facets\\..\\plan.md': path contains a backslash"},
      {Op::read, "ostrawind://", "InvalidPath:invalid path 'ostrawind://': root is not a file"},
      {Op::read, "ostrawind:///", "InvalidPath:invalid path 'ostrawind:///': root is not a file"},
      {Op::read, "ostrawind://facets", "IsADirectory:is a directory, not a file: ostrawind://facets"},
      {Op::list, "ostrawind://facets/plan.md",
       "NotADirectory:I/O error for 'ostrawind://facets/plan.md': path is a file, not a directory"},
      {Op::read, "ostrawind://facets/debug.md", "NotFound:not found: ostrawind://facets/debug.md"},
      {Op::list, "ostrawind://nothing/here", "NotFound:not found: ostrawind://nothing/here"},
      {Op::read, "ostrawind://Facets/plan.md", "NotFound:not found: ostrawind://Facets/plan.md"},
      {Op::read, "ostrawind://system_prompts/base_gemini.md", "ok:\n"},
      {Op::read, "ostrawind:///subagent_claude.md", "NotFound:not found: ostrawind:///subagent_claude.md"},
  };
  for (const Row& row : rows) {
    std::string got;
    switch (row.op) {
      case Op::normalize: got = outcome<NormalizedPath>(normalize_uri(row.address), show_path); break;
      case Op::list: got = outcome<std::vector<VfsEntry>>(list_uri(row.address), show_entries); break;
      case Op::read: got = outcome<std::string>(read_uri(row.address), show_text); break;
    }
    EXPECT_EQ(got, row.want) << row.address;
  }
}

// Every path of the tree, found by listing from the root down.
void collect(const std::string& address, const std::string& prefix, std::vector<std::string>& out) {
  auto entries = list_uri(address);
  ASSERT_TRUE(entries) << entries.error().display();
  for (const VfsEntry& e : *entries) {
    if (e.is_dir) {
      collect(address + e.name + "/", prefix + e.name + "/", out);
    } else {
      out.push_back(prefix + e.name);
    }
  }
}

TEST(BuiltinVfs, ShipsExactlyTheFiftyFiveFiles) {
  std::vector<std::string> paths;
  collect("ostrawind://", "", paths);
  const std::vector<std::string> want = {
      "facets/execute.md",
      "facets/orchestrate.md",
      "facets/plan.md",
      "resources/plan_spec_default.md",
      "skills/clarifying-problems.md",
      "skills/content-structuring.md",
      "skills/duder.md",
      "skills/editing-vozovurudad.md",
      "skills/instructing-agents.md",
      "skills/investigating-a-codebase.md",
      "skills/modifying-ostrawind.md",
      "skills/reducing-vozovurudad.md",
      "skills/researching-on-the-internet.md",
      "skills/subagent-fanout.md",
      "subagents/content-structure-reviewer.md",
      "subagents/general-purpose-mini.md",
      "subagents/general-purpose.md",
      "subagents/plan-reviewer.md",
      "subagents/researcher.md",
      "subagents/vozovurudad-editor.md",
      "system_prompts/_builtin_file_tool_preference.md",
      "system_prompts/_conversation_update.md",
      "system_prompts/_lsp_tool_preference.md",
      "system_prompts/_shell_file_edit_mandate.md",
      "system_prompts/_shell_monitor_preference.md",
      "system_prompts/_shell_service_preference.md",
      "system_prompts/_tool_flow.md",
      "system_prompts/_tool_guidance_ask_user_question.md",
      "system_prompts/_tool_guidance_compact_context.md",
      "system_prompts/_tool_guidance_decision_agent.md",
      "system_prompts/_tool_guidance_exec_structured_output.md",
      "system_prompts/_tool_guidance_switch_facet.md",
      "system_prompts/_tool_guidance_web_search.md",
      "system_prompts/_tool_guidance_write_plan.md",
      "system_prompts/_tool_library.md",
      "system_prompts/base.md",
      "system_prompts/base_claude.md",
      "system_prompts/base_gemini.md",
      "system_prompts/base_openai.md",
      "system_prompts/base_other.md",
      "system_prompts/facet.md",
      "system_prompts/facet_claude.md",
      "system_prompts/facet_gemini.md",
      "system_prompts/facet_openai.md",
      "system_prompts/facet_other.md",
      "system_prompts/naming.md",
      "system_prompts/subagent.md",
      "system_prompts/subagent_claude.md",
      "system_prompts/subagent_gemini.md",
      "system_prompts/subagent_openai.md",
      "system_prompts/subagent_other.md",
      "system_prompts/tone_and_behavior.md",
      "themes/boringcyberpunk.yaml",
      "themes/default.yaml",
      "themes/rose-pine.yaml",
  };
  EXPECT_EQ(paths, want);
  for (std::string_view one_byte : {"base_gemini", "base_other", "facet_claude", "facet_gemini", "facet_openai",
                                      "facet_other", "subagent_claude", "subagent_gemini", "subagent_openai",
                                      "subagent_other"}) {
    EXPECT_EQ(read_uri("ostrawind://system_prompts/" + std::string(one_byte) + ".md"), std::string("\n")) << one_byte;
  }
}

TEST(BuiltinVfs, ErrorsMapToRouteStatusesAndCodes) {
  struct Row {
    Kind kind;
    int status;
    std::string_view code;
  };
  const std::vector<Row> rows = {
      {Kind::UnsupportedScheme, 400, "invalid_vfs_path"}, {Kind::InvalidPath, 400, "invalid_vfs_path"},
      {Kind::NotFound, 404, "vfs_not_found"},             {Kind::IsADirectory, 400, "vfs_is_a_directory"},
      {Kind::NotADirectory, 400, "vfs_not_a_directory"},   {Kind::Io, 500, "vfs_io_error"},
  };
  for (const Row& row : rows) {
    const VfsError error{row.kind, "ostrawind://x", "disk on fire"};
    const VfsErrorResponse response = vfs_error_response(error);
    EXPECT_EQ(response.status, row.status) << kind_name(row.kind);
    EXPECT_EQ(response.code, row.code) << kind_name(row.kind);
    EXPECT_EQ(response.message, error.display()) << kind_name(row.kind);
  }
  EXPECT_EQ((VfsError{Kind::Io, "ostrawind://x", "disk on fire"}.display()), "I/O error for 'ostrawind://x': disk on fire");
}

TEST(BuiltinVfs, FacetBodiesAnswerOnlyTheirExactSources) {
  for (std::string_view stem : {"plan", "execute", "orchestrate"}) {
    const std::string source = "ostrawind://facets/" + std::string(stem) + ".md";
    const auto body = shipped_facet_body(source);
    ASSERT_TRUE(body) << source;
    EXPECT_EQ(read_uri(source), std::string(*body));
    EXPECT_FALSE(shipped_facet_body("ostrawind:///facets/" + std::string(stem) + ".md"));
  }
  EXPECT_FALSE(shipped_facet_body("ostrawind://facets/debug.md"));
  EXPECT_FALSE(shipped_facet_body("facets/plan.md"));
}

TEST(BuiltinVfs, ServesTheTemplatingInterface) {
  const auto tree = builtin_virtual_tree();
  EXPECT_EQ(tree->read_uri("ostrawind://system_prompts/facet_other.md"), std::string("\n"));
  EXPECT_EQ(tree->read_uri("ostrawind://system_prompts/nope.md"),
            std::unexpected(std::string("not found: ostrawind://system_prompts/nope.md")));
}

// PyYAML reads the definitions and themes as an outside YAML reader would.
TEST(BuiltinVfs, DefinitionsAndThemesParseWithPyYaml) {
  OW_SKIP_WITHOUT_PEER(std::system("/usr/bin/python3 -c 'import yaml' >/dev/null 2>&1") == 0,
                       "python3-yaml (scripts/install-deps installs it)");
  base::TempDir tmp;
  std::vector<std::string> paths;
  collect("ostrawind://", "", paths);
  for (const std::string& path : paths) {
    const std::filesystem::path file = tmp.path() / path;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << *read_uri("ostrawind://" + path);
  }
  const std::string script = std::string(OW_SOURCE_DIR) + "/src/daemon/vfs/testdata/check_definitions.py";
  const std::string command = "/usr/bin/python3 " + script + " " + tmp.path().string() + " 2>&1";
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "");
}

}  // namespace
}  // namespace ow::daemon::vfs
