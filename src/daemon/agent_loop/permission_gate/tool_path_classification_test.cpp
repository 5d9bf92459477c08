#include "daemon/agent_loop/permission_gate/tool_path_classification.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/log/log.hpp"
#include "base/test_temp_dir.hpp"
#include "daemon/agent_loop/permission_gate/classifier_context.hpp"

namespace ow::daemon::agent_loop::permission_gate {
namespace {

namespace fs = std::filesystem;
using permissions::EvaluatorPath;

// Restores an environment variable when the test ends.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string path_of(const boost::json::value& input) {
  const auto* path = input.as_object().if_contains("path");
  return path == nullptr ? "<absent>" : boost::json::serialize(*path);
}

TEST(EffectiveInput, SearchRootDefaults) {
  struct Row {
    const char* tool;
    const char* input;
    const char* path;   // the effective path as JSON, or <absent>
  };
  const Row rows[] = {
      {"grep", R"({"pattern":"x","path":"./"})", R"(".")"},
      {"grep", R"({"pattern":"x","path":"  "})", R"(".")"},
      {"grep", R"({"pattern":"x","path":7})", R"(".")"},
      {"grep", R"({"pattern":"x","path":["a","b"]})", R"(["a","b"])"},
      {"grep", R"({"pattern":"x","path":"[\"a\",\"b\"]"})", R"(["a","b"])"},
      {"glob", R"({"pattern":"*.rs","path":null})", R"(".")"},
      {"glob", R"({"pattern":"*.rs","path":"null"})", R"(".")"},
      {"glob", R"({"pattern":"*.rs","path":"src/."})", R"("src/.")"},
      {"file_read", R"({"path":null})", "<absent>"},
      {"file_read", R"({"path":"./"})", R"("./")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.tool) + " " + row.input);
    EXPECT_EQ(path_of(effective_input_for_tool(row.tool, boost::json::parse(row.input))), row.path);
  }
}

TEST(EvaluatorPaths, OneTableOverTheTools) {
  const ScopedEnv home("HOME", "/home/u");
  const fs::path project = "/w/p";
  const fs::path cwd = "/w/p/sub";
  struct Row {
    const char* name;
    const char* tool;
    const char* input;
    std::vector<EvaluatorPath> paths;
  };
  const std::vector<Row> rows = {
      {"a home prefix is matched by its expanded form", "file_read", R"({"path":"~/notes.md"})",
       {EvaluatorPath::with_expanded("~/notes.md", "/home/u/notes.md")}},
      {"an absolute project path by its project-relative form", "file_read", R"({"path":"/w/p/src/a.rs"})",
       {EvaluatorPath::with_expanded("/w/p/src/a.rs", "src/a.rs")}},
      {"the project itself has no relative form", "file_read", R"({"path":"/w/p"})", {EvaluatorPath::from_raw("/w/p")}},
      {"an absolute path outside stays raw", "file_read", R"({"path":"/etc/hosts"})", {EvaluatorPath::from_raw("/etc/hosts")}},
      {"a path that leaves the project through .. is outside", "file_read", R"({"path":"/w/p/../q/x"})",
       {EvaluatorPath::from_raw("/w/p/../q/x")}},
      {"a relative path joins the current directory", "file_read", R"({"path":"../lib/./b.rs"})",
       {EvaluatorPath::with_expanded("../lib/./b.rs", "/w/p/lib/b.rs")}},
      {"grep without a path judges the current directory", "grep", R"({"pattern":"x"})", {EvaluatorPath::from_raw("/w/p/sub")}},
      {"grep with the effective input's default path", "grep", R"({"pattern":"x","path":"."})",
       {EvaluatorPath::with_expanded(".", "/w/p/sub")}},
      {"grep keeps every path of an array", "grep", R"({"pattern":"x","path":["a","/w/p/b"]})",
       {EvaluatorPath::with_expanded("a", "/w/p/sub/a"), EvaluatorPath::with_expanded("/w/p/b", "b")}},
      {"glob without a pattern has no paths", "glob", R"({"path":"src"})", {}},
      {"glob with only a pattern uses its root", "glob", R"({"pattern":"src/**/*.rs"})",
       {EvaluatorPath::with_expanded("src", "/w/p/sub/src")}},
      {"glob with a root keeps the root", "glob", R"({"pattern":"*.rs","path":"lib"})",
       {EvaluatorPath::with_expanded("lib", "/w/p/sub/lib")}},
      {"pushd uses the last path", "pushd", R"({"path":["a","b"]})", {EvaluatorPath::with_expanded("b", "/w/p/sub/b")}},
      {"subagent with a cwd", "subagent", R"({"cwd":"/tmp/x"})", {EvaluatorPath::from_raw("/tmp/x")}},
      {"subagent with a cwd that is not a string", "subagent", R"({"cwd":3})", {}},
      {"a flag removal names nothing", "flag_important", R"({"path":"a","remove":true})", {}},
      {"a tool without a path argument", "shell_exec", R"({"command":"ls","path":"a"})", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(evaluator_paths_for_tool(row.tool, boost::json::parse(row.input), project, cwd), row.paths);
  }
}

TEST(EvaluatorPaths, ResolvedTargetsFollowLinksForTheToolsThatOpenThem) {
  base::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  std::ofstream(root / ".env") << "k=v";
  fs::create_symlink(root / ".env", root / "e");
  const auto read = evaluator_paths_with_resolved_targets("file_read", boost::json::parse(R"({"path":"e"})"), root, root);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[1], EvaluatorPath::target((root / ".env").string()));
  // A delete removes the link itself, never its target.
  const auto del = evaluator_paths_with_resolved_targets("file_delete", boost::json::parse(R"({"path":"e"})"), root, root);
  EXPECT_EQ(del.size(), 1u);
}

TEST(ChdirRequest, InsideNeedsNothingOutsideNeedsADirectoryGrant) {
  base::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  fs::create_directories(root / "p/sub");
  fs::create_directories(root / "o");
  fs::create_symlink(root / "o", root / "p/to-outside");
  struct Row {
    const char* name;
    const char* input;
    const char* key;
    std::optional<fs::path> grant;   // none: nothing to approve
  };
  const Row rows[] = {
      {"a project directory", R"({"path":"sub"})", "path", std::nullopt},
      {"an outside directory", R"({"path":"../o"})", "path", root / "o"},
      {"a link inside the project that leads out", R"({"path":"to-outside"})", "path", root / "o"},
      {"the subagent key", R"({"cwd":"sub"})", "cwd", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto decided = classify_chdir_request(root / "p", boost::json::parse(row.input), row.key, root / "p");
    const auto* d = std::get_if<FilesystemDecisionOutcome::Decided>(&decided.v);
    ASSERT_TRUE(d);
    if (!row.grant) {
      EXPECT_FALSE(d->grants);
      continue;
    }
    ASSERT_TRUE(d->grants);
    ASSERT_EQ(d->grants->entries().size(), 1u);
    EXPECT_EQ(d->grants->entries()[0].kind, allowed_paths::AllowedPathKind::Directory);
    EXPECT_EQ(d->grants->entries()[0].path, *row.grant);
  }
  EXPECT_TRUE(std::holds_alternative<FilesystemDecisionOutcome::NotApplicable>(
      classify_chdir_request(root / "p", boost::json::parse(R"({"cwd":3})"), "cwd", root / "p").v));

  base::log::Capture capture;
  auto missing = classify_chdir_request(root / "p", boost::json::parse(R"({"path":"nope"})"), "path", root / "p");
  const auto* refused = std::get_if<FilesystemDecisionOutcome::Refused>(&missing.v);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->error.display().find("cannot resolve directory: ") != std::string::npos) << refused->error.display();
  EXPECT_EQ(capture.lines_with_message("failed to resolve chdir path; denying classification").size(), 1u);
}

TEST(UnsupportedExternalPath, Texts) {
  using K = UnsupportedExternalPath::Kind;
  EXPECT_EQ(unsupported_external_path_error_text("p_", "flag_important", {K::ReferencedNotAllowed, "/x/a"}),
            "p_flag_important invalid input: external referenced path `/x/a` is not session-allowed yet; read it with "
            "the active file read tool before flagging it as referenced");
  EXPECT_EQ(unsupported_external_path_error_text("", "flag_important", {K::IncludedOutsideProject, ""}),
            "flag_important invalid input: `included` paths must be within the project; use `referenced` for "
            "session-allowed external files");
  EXPECT_EQ(unsupported_external_path_error_text("", "lsp", {K::Unsupported, "/x/a"}),
            "lsp invalid input: external path `/x/a` is not supported by this tool yet; use a project-relative path");
}

TEST(ClassifierInstructions, PathsTemplateVariablesAndRendering) {
  base::TempDir tmp;
  const fs::path project = fs::canonical(tmp.path()) / "p";
  fs::create_directories(project / ".ostrawind");
  turn_runner::TurnRunner main;
  main.identity.project_dir = project;
  {
    // The user directory and the project's are one: listed once, as "User".
    const ScopedEnv config("OSTRAWIND_CONFIG_PATH", (project / ".ostrawind").string());
    const auto paths = autonomous_instruction_paths(main);
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0].first, "User");
  }
  const ScopedEnv config("OSTRAWIND_CONFIG_PATH", (tmp.path() / "user").string());
  const auto paths = autonomous_instruction_paths(main);
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[1], std::make_pair(std::string("Project"), project / ".ostrawind" / "autonomous.md"));

  ClassifierCatalog catalog;
  catalog.available_tools = {"grep", "file_read", "grep"};
  catalog.available_undeferred_tools = {"file_read", "grep"};
  const ClassifierModelDescription model{"judge", "judge-1", "acme", config::ModelVariant::claude, 4, true};
  const auto context = autonomous_template_context(main, model, catalog);
  EXPECT_EQ(context.kind, templating::TemplateContextKind::autonomous_classifier);
  EXPECT_EQ(context.available_tools, (std::vector<std::string>{"file_read", "grep"}));
  EXPECT_TRUE(context.available_deferred_tools.empty());
  EXPECT_EQ(context.model_variant, "claude");
  EXPECT_FALSE(context.subagent_name) << "the main session has no sub-agent name";
  turn_runner::TurnRunner sub;
  sub.identity.subagent_handle = "reviewer";
  EXPECT_EQ(autonomous_template_context(sub, model, catalog).subagent_name, std::optional<std::string>("reviewer"));

  // Two files, the second blank: one section and no trailing separator.
  std::ofstream(tmp.path() / "user.md") << "Model {{ model_name }} judges.\n";
  std::ofstream(tmp.path() / "blank.md") << "  \n";
  const auto rendered = render_autonomous_instructions_from_paths(
      {{"User", tmp.path() / "user.md"}, {"Project", tmp.path() / "blank.md"}, {"Project", tmp.path() / "none.md"}},
      context, nullptr);
  EXPECT_EQ(rendered, std::optional<std::string>("User autonomous.md:\nModel judge judges."));
  EXPECT_FALSE(render_autonomous_instructions_from_paths({{"User", tmp.path() / "blank.md"}}, context, nullptr));
}

}  // namespace
}  // namespace ow::daemon::agent_loop::permission_gate
