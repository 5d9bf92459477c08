#include "cli/new_command.hpp"

#include <gtest/gtest.h>

#include "config/loader/environment.hpp"

namespace ow::cli {
namespace {

namespace fs = std::filesystem;

TEST(NewArgs, ParsesTheOptionsAndRefusesStrayOnes) {
  auto parsed = parse_new_args({"--no-attach", "--sessions-dir", "/s", "--log-dir", "l", "--skills-dir", "a",
                                "--skills-dir", "b", "--facets-dir", "f", "--subagents-dir", "g",
                                "--global-config-dir", "/g", "--model", "tiny", "--facet", "plan", "--prompt", " hi ",
                                "--adventurously-auto-approve-plan"});
  ASSERT_TRUE(parsed.args) << parsed.output;
  const NewArgs& a = *parsed.args;
  EXPECT_TRUE(a.no_attach);
  EXPECT_EQ(a.sessions_dir, fs::path("/s"));
  EXPECT_EQ(a.log_dir, fs::path("l"));
  EXPECT_EQ(a.skills_dirs, (std::vector<fs::path>{"a", "b"}));
  EXPECT_EQ(a.facets_dirs, (std::vector<fs::path>{"f"}));
  EXPECT_EQ(a.subagents_dirs, (std::vector<fs::path>{"g"}));
  EXPECT_EQ(a.global_config, fs::path("/g"));
  EXPECT_EQ(a.model, "tiny");
  EXPECT_EQ(a.facet, "plan");
  EXPECT_EQ(a.prompt, " hi ") << "kept untrimmed";
  EXPECT_TRUE(a.adventurous_auto_approve_plan);

  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"--bogus"}, {"positional"}, {"--sessions-dir"}, {"--log-dir", "a", "--log-dir", "b"}}) {
    auto refused = parse_new_args(bad);
    EXPECT_FALSE(refused.args);
    EXPECT_EQ(refused.exit_status, 2);
    EXPECT_TRUE(refused.output.starts_with("error: ")) << refused.output;
  }
  auto help = parse_new_args({"--help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_NE(help.output.find("--no-attach"), std::string::npos);
  EXPECT_EQ(help.output.find("--global-config-dir"), std::string::npos) << "hidden";
}

TEST(NewSessionRequest, ConfigurationDirectoriesFollowTheGlobalOption) {
  const fs::path project = fs::canonical(fs::current_path());
  struct Row {
    std::optional<fs::path> config_dir;
    std::optional<fs::path> global_option;
    std::optional<fs::path> project_config;
    std::optional<fs::path> global_config;
    bool explicit_config;
  };
  const std::vector<Row> rows = {
      {std::nullopt, std::nullopt, project / ".ostrawind", config::user_config_dir(), false},
      {std::nullopt, fs::path("/g"), project / ".ostrawind", fs::path("/g"), false},
      {fs::path("/c"), fs::path("/g"), fs::path("/c"), std::nullopt, true},
  };
  for (const auto& row : rows) {
    NewArgs args;
    args.sessions_dir = "/s";
    args.log_dir = "/l";
    args.global_config = row.global_option;
    args.skills_dirs = {"k"};
    auto request = build_new_session_request(args, row.config_dir);
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->project_path, project);
    EXPECT_EQ(request->sessions_dir, fs::path("/s"));
    EXPECT_EQ(request->log_dir, fs::path("/l"));
    EXPECT_EQ(request->skills_dirs, (std::vector<fs::path>{"k"}));
    EXPECT_EQ(request->project_config_dir, row.project_config);
    EXPECT_EQ(request->global_config_dir, row.global_config);
    EXPECT_EQ(request->explicit_config, row.explicit_config);
  }
}

}  // namespace
}  // namespace ow::cli
