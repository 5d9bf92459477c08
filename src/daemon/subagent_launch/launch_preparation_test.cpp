#include "daemon/subagent_launch/launch_preparation.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "daemon/services/permission_evaluator.hpp"
#include "daemon/skill_registry/shipped_skills.hpp"
#include "daemon/subagent_launch/testing/launch_test_fixture.hpp"
#include "daemon/tool_registry/testing.hpp"

namespace ow::daemon::subagent {
namespace {

namespace fs = std::filesystem;
using testing::LaunchFixture;

// Sets or clears HOME for one scope.
class HomeGuard {
 public:
  explicit HomeGuard(std::optional<std::string> value) {
    if (const char* old = std::getenv("HOME")) saved_ = old;
    if (value) {
      ::setenv("HOME", value->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  ~HomeGuard() {
    if (saved_) {
      ::setenv("HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> saved_;
};

class PrepareTest : public LaunchFixture {};

TEST_F(PrepareTest, PreparesAMemberWithItsModelRendersAndDirectory) {
  define("helper", "You are {{ subagent_name }} #{{ subagent_batch.ordinal }} of {{ subagent_batch.count }}: {{ prompt }}",
         "ostrawind:\n  model: small\n");
  const auto prepared = prepare(input("check {{ cwd }}"), 1, 3);
  ASSERT_TRUE(prepared) << prepared.error().message;
  EXPECT_EQ(prepared->selection.model.name, "small");
  EXPECT_EQ(prepared->definition.name, "helper");
  EXPECT_EQ(prepared->working_directory, project_);
  EXPECT_EQ(prepared->rendered_task, "check " + project_.string());
  EXPECT_EQ(prepared->rendered_definition, "You are helper #2 of 3: check " + project_.string());
  EXPECT_EQ(prepared->template_context.prompt, prepared->rendered_task);
  EXPECT_EQ(prepared->ordinal, 2u);
  EXPECT_EQ(prepared->count, 3u);
  EXPECT_FALSE(prepared->seed);
  EXPECT_FALSE(prepared->agents_md_injection);
  EXPECT_TRUE(prepared->tools.effective_tools.contains("exit_tool"));
  EXPECT_EQ(prepared->config, app_->models.config.load());
}

TEST_F(PrepareTest, FailuresCarryTheirMessageAndKind) {
  define("helper", "body", "ostrawind:\n  fallback_models: [small]\n");
  define("grouped", "body", "ostrawind:\n  model: \"@mg:fast\"\n  fallback_models: [small]\n");
  struct Row {
    const char* label;
    std::string type;
    std::optional<std::string> model_override;
    SubagentPrepareError error;
  };
  const Row rows[] = {
      {"a name differing only in case", "Helper", std::nullopt,
       SubagentPrepareError::invalid_input("unknown subagent 'Helper'")},
      {"an override that is not configured", "helper", "ghost",
       SubagentPrepareError::invalid_input("model override 'ghost' is not configured")},
      {"a group override beside the definition's fallbacks is the caller's", "helper", "@mg:fast",
       SubagentPrepareError::invalid_input("group-valued model_override cannot be combined with fallback_models")},
      {"the definition's own bad model is not the caller's", "grouped", std::nullopt,
       SubagentPrepareError::execution("group-valued model cannot be combined with fallback_models")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    SubagentInput in = input();
    in.subagent_type = row.type;
    in.model_override = row.model_override;
    const auto prepared = prepare(in);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error(), row.error);
  }
}

TEST_F(PrepareTest, ASelectionFailureWithoutOverrideIsAnExecutionFailure) {
  config::EffectiveConfig empty = config_;
  empty.config.models.clear();
  app_->models.config.store(empty);
  const auto prepared = prepare(input());
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error(), SubagentPrepareError::execution("no configured model is available for subagent"));
}

// A deferring model whose tools cannot reach their deferred catalog: no tool_search is registered.
TEST_F(PrepareTest, AnUnreachableDeferredCatalogIsAnExecutionFailure) {
  config::EffectiveConfig deferring = config_;
  deferring.config.models.find("tiny")->second.tool_loading = core::ToolLoading::NativeDeferred;
  app_->models.config.store(deferring);
  define("helper", "body", "ostrawind:\n  tools: [grep]\n");
  core::ToolMap tools;
  tools.emplace("grep", std::make_shared<tool_registry::testing::FakeTool>("grep"));
  const auto prepared = runtime_.block_on(prepare_subagent_launch_at_ordinal_in_batch(
      input(), 0, 1, std::make_shared<const core::ToolMap>(std::move(tools)), {}, app_));
  ASSERT_FALSE(prepared);
  EXPECT_TRUE(prepared.error().execution_failure);
  EXPECT_TRUE(prepared.error().message.starts_with(
      "deferred tool catalog is unreachable: subagent `helper` has 1 deferred catalog tool(s) but no usable "
      "`tool_search` ("))
      << prepared.error().message;
}

TEST_F(PrepareTest, ABatchOf64NumbersEveryMember) {
  define("helper", "{{ subagent_batch.ordinal }}/{{ subagent_batch.count }}");
  for (std::size_t i = 0; i < 64; ++i) {
    const auto prepared = prepare(input(), i, 64);
    ASSERT_TRUE(prepared) << i << ": " << prepared.error().message;
    ASSERT_TRUE(prepared->template_context.subagent_batch);
    EXPECT_EQ(prepared->template_context.subagent_batch->ordinal, i + 1);
    EXPECT_EQ(prepared->template_context.subagent_batch->count, 64u);
    EXPECT_EQ(prepared->rendered_definition, std::to_string(i + 1) + "/64");
  }
}

TEST_F(PrepareTest, AGroupModelGivesTheGroupContext) {
  define("helper", "{{ model_group.name }} {{ model_group.ordinal }}/{{ model_group.count }}",
         "ostrawind:\n  model: \"@mg:fast\"\n");
  const auto prepared = prepare(input(), 1, 2);
  ASSERT_TRUE(prepared) << prepared.error().message;
  EXPECT_EQ(prepared->selection.model.name, "small");
  EXPECT_EQ(prepared->rendered_definition, "fast 2/2");
}

TEST_F(PrepareTest, TheWorkingDirectory) {
  const fs::path home = fs::canonical(tmp_.path()) / "home";
  fs::create_directories(home);
  fs::create_directories(project_ / "~");
  fs::create_directories(project_ / "sub" / "deeper");
  fs::create_directories(project_ / "real");
  fs::create_symlink(project_ / "real", project_ / "link");
  write(project_ / "file.txt", "x");
  struct Row {
    const char* label;
    std::optional<std::string> home;
    std::string cwd;
    std::optional<fs::path> pushed;   // the parent's directory after a pushd
    std::optional<fs::path> result;
    std::string error;
  };
  const Row rows[] = {
      {"~ with HOME set", home.string(), "~", std::nullopt, home, ""},
      {"~/ with HOME set", home.string(), "~/", std::nullopt, home, ""},
      {"~ with HOME unset is a directory named ~", std::nullopt, "~", std::nullopt, project_ / "~", ""},
      {"~ with HOME empty", "", "~", std::nullopt, project_ / "~", ""},
      {"blanks", home.string(), "   ", std::nullopt, std::nullopt, "subagent cwd: path must not be empty"},
      {"a regular file", home.string(), "file.txt", std::nullopt, std::nullopt,
       "subagent cwd: target is not a directory: file.txt"},
      {"a missing directory", home.string(), "nope", std::nullopt, std::nullopt,
       "subagent cwd: directory does not exist: nope"},
      {"~/missing names the text as given", home.string(), "~/missing", std::nullopt, std::nullopt,
       "subagent cwd: directory does not exist: ~/missing"},
      {"relative to the parent's directory after a pushd", home.string(), "deeper", project_ / "sub",
       project_ / "sub" / "deeper", ""},
      {"through a symbolic link, canonical", home.string(), "link", std::nullopt, project_ / "real", ""},
      {"absolute", home.string(), (project_ / "sub" / ".." / "real").string(), std::nullopt, project_ / "real", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const HomeGuard guard(row.home);
    app_->session.session_state.with([&](core::DurableSessionState& s) {
      s.cwd = core::CwdStack(project_);
      if (row.pushed) s.cwd.push(*row.pushed);
    });
    SubagentInput in = input();
    in.cwd = row.cwd;
    const auto prepared = prepare(in);
    if (row.result) {
      ASSERT_TRUE(prepared) << prepared.error().message;
      EXPECT_EQ(prepared->working_directory, *row.result);
      EXPECT_EQ(prepared->template_context.cwd, row.result->string());
    } else {
      ASSERT_FALSE(prepared);
      EXPECT_EQ(prepared.error(), SubagentPrepareError::invalid_input(row.error));
    }
  }
}

TEST_F(PrepareTest, TheActivePlanNeedsReadableNonBlankText) {
  define("helper", "{% if active_plan %}plan {{ active_plan.path }}: {{ active_plan.text }}{% else %}no plan{% endif %}");
  struct Row {
    const char* label;
    std::optional<std::string> text;   // none: no file
    std::string rendered;
  };
  const fs::path plan = project_ / "plan.md";
  const Row rows[] = {
      {"blank", " \n\t ", "no plan"},
      {"missing", std::nullopt, "no plan"},
      {"text", "1. do it", "plan " + plan.string() + ": 1. do it"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    fs::remove(plan);
    if (row.text) write(plan, *row.text);
    app_->session.plan_epoch.set(core::PlanEpoch{core::PlanEpoch::Phase::draft, plan.string(), {}});
    const auto prepared = prepare(input());
    ASSERT_TRUE(prepared) << prepared.error().message;
    EXPECT_EQ(prepared->rendered_definition, row.rendered);
  }
}

TEST_F(PrepareTest, FailingTemplatesAreExecutionFailures) {
  {
    const auto prepared = prepare(input("{{ broken("));
    ASSERT_FALSE(prepared);
    EXPECT_TRUE(prepared.error().execution_failure);
    EXPECT_TRUE(prepared.error().message.starts_with("failed to render subagent task template: ")) << prepared.error().message;
  }
  define("helper", "{% if %}");
  const auto prepared = prepare(input());
  ASSERT_FALSE(prepared);
  EXPECT_TRUE(prepared.error().execution_failure);
  EXPECT_TRUE(prepared.error().message.starts_with("failed to render subagent template: ")) << prepared.error().message;
}

TEST_F(PrepareTest, SkillReferencesInTheTask) {
  services::SkillDefinition lint{.name = "lint", .description = "d", .raw_body_template = "Run the linter."};
  services::SkillDefinition hidden{.name = "hidden", .description = "d", .raw_body_template = "x"};
  hidden.disable_model_invocation = true;
  services::SkillDefinition fenced{.name = "fenced", .description = "d", .raw_body_template = "x"};
  services::SkillDefinition broken{.name = "broken", .description = "d", .raw_body_template = "{{ nope("};
  broken.ostrawind = true;
  app_->services.skill_registry.store(std::shared_ptr<const services::SkillRegistry>(
      std::make_shared<services::InMemorySkillRegistry>(std::vector<services::SkillDefinition>{lint, hidden, fenced, broken})));
  define("helper", "body", "ostrawind:\n  skills_deny: [fenced]\n");
  struct Row {
    const char* task;
    std::optional<SubagentPrepareError> error;
  };
  const Row rows[] = {
      {"use @skill:lint now", std::nullopt},
      {"use @skill:ghost", SubagentPrepareError::invalid_input("skill 'ghost' is not registered")},
      {"use @skill:fenced", SubagentPrepareError::invalid_input("skill 'fenced' is not allowed in this context")},
      {"use @skill:hidden",
       SubagentPrepareError::invalid_input(
           "skill 'hidden' is not invocable by the model (ostrawind.disable_model_invocation: true)")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.task);
    const auto prepared = prepare(input(row.task));
    if (!row.error) {
      ASSERT_TRUE(prepared) << prepared.error().message;
      ASSERT_EQ(prepared->skill_activations.size(), 1u);
      EXPECT_NE(prepared->skill_activations[0].reminder.body.find("Run the linter."), std::string::npos);
    } else {
      ASSERT_FALSE(prepared);
      EXPECT_EQ(prepared.error(), *row.error);
    }
  }
  const auto failed = prepare(input("use @skill:broken"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().execution_failure);
  EXPECT_TRUE(failed.error().message.starts_with("skill 'broken' failed to render: ")) << failed.error().message;
}

// The shipped skill's research sentence is rendered exactly when a search service is enabled.
TEST_F(PrepareTest, TheClarifyingSkillOffersResearchOnlyWithASearchService) {
  std::string text;
  for (const auto& shipped : skill_registry::project_shipped_skills(2, false))
    if (shipped.name == "ostrawind:clarifying-problems") text = shipped.text;
  const std::size_t body = text.find("\n---\n", 3);
  ASSERT_NE(body, std::string::npos) << text;
  services::SkillDefinition skill{
      .name = "ostrawind:clarifying-problems", .description = "d", .raw_body_template = text.substr(body + 5)};
  skill.ostrawind = true;
  app_->services.skill_registry.store(std::shared_ptr<const services::SkillRegistry>(
      std::make_shared<services::InMemorySkillRegistry>(std::vector<services::SkillDefinition>{skill})));
  define("helper", "body");
  for (const bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    config::EffectiveConfig config = *app_->models.config.load();
    config.config.integrations = config::IntegrationsConfig{};
    config.config.integrations->search = config::SearchIntegrationConfig{};
    config.config.integrations->search->providers.tavily = config::SearchApiKeyProviderConfig{enabled, "key"};
    app_->models.config.store(std::move(config));
    const auto prepared = prepare(input("use @skill:ostrawind:clarifying-problems"));
    ASSERT_TRUE(prepared) << prepared.error().message;
    ASSERT_EQ(prepared->skill_activations.size(), 1u);
    const std::string& rendered = prepared->skill_activations[0].reminder.body;
    EXPECT_NE(rendered.find("check the history of the files involved"), std::string::npos) << rendered;
    EXPECT_EQ(rendered.find(", and look up external behaviour in primary sources") != std::string::npos, enabled);
    EXPECT_EQ(prepared->template_context.web_search_available, enabled);
  }
}

class AgentsChainTest : public LaunchFixture {
 protected:
  std::string injected(const std::optional<std::string>& cwd) {
    SubagentInput in = input();
    in.cwd = cwd;
    const auto prepared = prepare(in);
    EXPECT_TRUE(prepared) << prepared.error().message;
    if (!prepared || !prepared->agents_md_injection) return "<none>";
    return prepared->agents_md_injection->body;
  }
  static std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
};

TEST_F(AgentsChainTest, GlobalRootAndWorkingDirectoryButNothingBetween) {
  fs::create_directories(project_ / "a" / "b");
  write(global_ / "AGENTS.md", "global rules");
  write(project_ / "AGENTS.md", "root rules");
  write(project_ / "a" / "AGENTS.md", "middle rules");
  write(project_ / "a" / "b" / "CLAUDE.md", "leaf rules");
  const std::string body = injected("a/b");
  EXPECT_NE(body.find("global rules"), std::string::npos) << body;
  EXPECT_NE(body.find("root rules"), std::string::npos) << body;
  EXPECT_NE(body.find("leaf rules"), std::string::npos) << body;
  EXPECT_EQ(body.find("middle rules"), std::string::npos) << body;
  EXPECT_LT(body.find("global rules"), body.find("root rules"));
  EXPECT_LT(body.find("root rules"), body.find("leaf rules"));
}

TEST_F(AgentsChainTest, TheRootOnceWhenItIsTheWorkingDirectory) {
  write(project_ / "AGENTS.md", "root rules");
  EXPECT_EQ(occurrences(injected(std::nullopt), "root rules"), 1u);
}

TEST_F(AgentsChainTest, AFileBetweenAloneGivesNoInjection) {
  fs::create_directories(project_ / "a" / "b");
  write(project_ / "a" / "AGENTS.md", "middle rules");
  EXPECT_EQ(injected("a/b"), "<none>");
}

TEST_F(AgentsChainTest, AFileTheParentLoadedIsStillLoadedAndTheParentsSetUntouched) {
  write(project_ / "AGENTS.md", "root rules");
  const fs::path canonical = fs::canonical(project_ / "AGENTS.md");
  app_->agents_md.loaded_set->with([&](auto& set) { set[canonical] = "0000000000000000"; });
  const auto before = app_->agents_md.loaded_set->get();
  EXPECT_NE(injected(std::nullopt).find("root rules"), std::string::npos);
  EXPECT_EQ(app_->agents_md.loaded_set->get(), before);
}

class ResumeTest : public LaunchFixture {
 protected:
  static std::vector<core::Message> conversation() {
    const base::Timestamp at{1'700'000'100, 0};
    const core::PromptId prompt = core::PromptId::new_v7();
    return {core::Message{core::Message::User{"find the bug", prompt, core::MessageUserKind::human, at}},
            core::Message{core::Message::Assistant{{core::ContentBlock{core::ContentBlock::Text{"it is in parse()", std::nullopt}}}, prompt, at,
                                                   std::nullopt, false}}};
  }
  static std::string bytes_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

TEST_F(ResumeTest, TheSeedIsThePriorHistoryAndItsFileIsOnlyRead) {
  const std::vector<core::Message> prior = conversation();
  write_subagent_log("sub/agent.1", prior);
  write_subagent_log("records", prior, true);
  const fs::path log = log_of("sub/agent.1");
  EXPECT_EQ(log.filename(), "subagent-sub_agent_1.jsonl");
  // A torn tail stays on disk: the prior log is never repaired.
  std::ofstream(log, std::ios::binary | std::ios::app) << "{\"torn";
  std::ofstream(log_of("records"), std::ios::binary | std::ios::app) << "{\"torn";
  const std::string before = bytes_of(log);
  const std::string records_before = bytes_of(log_of("records"));
  EXPECT_NE(records_before.find("\"index\""), std::string::npos) << records_before;
  for (const char* handle : {"sub/agent.1", "sub_agent_1", "records"}) {
    SCOPED_TRACE(handle);
    SubagentInput in = input();
    in.resume_from = handle;
    const auto prepared = prepare(in);
    ASSERT_TRUE(prepared) << prepared.error().message;
    ASSERT_TRUE(prepared->seed);
    EXPECT_EQ(prepared->seed->messages, prior);
  }
  EXPECT_EQ(bytes_of(log), before);
  EXPECT_EQ(bytes_of(log_of("records")), records_before);
}

TEST_F(ResumeTest, FailuresOfTheResumeStep) {
  write(log_of("empty"), "");
  // A log of records with a damaged line inside.
  write_subagent_log("corrupt", conversation(), true);
  std::ofstream(log_of("corrupt"), std::ios::binary | std::ios::app) << "this is not a record\n";
  struct Row {
    std::string handle;
    bool execution;
    std::string message;   // a prefix for execution failures
  };
  const Row rows[] = {
      {"never-ran", false, "resume_from: no history found for subagent handle 'never-ran'"},
      {"empty", false, "resume_from: history for subagent handle 'empty' is empty"},
      {"corrupt", true, "resume_from: failed to load history for 'corrupt': "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.handle);
    const std::string before = fs::exists(log_of(row.handle)) ? bytes_of(log_of(row.handle)) : "";
    SubagentInput in = input();
    in.resume_from = row.handle;
    const auto prepared = prepare(in);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().execution_failure, row.execution);
    if (row.execution) {
      EXPECT_TRUE(prepared.error().message.starts_with(row.message)) << prepared.error().message;
    } else {
      EXPECT_EQ(prepared.error().message, row.message);
    }
    if (fs::exists(log_of(row.handle))) {
      EXPECT_EQ(bytes_of(log_of(row.handle)), before);
    }
  }
}

TEST_F(ResumeTest, ABlankHandleIsNoResume) {
  SubagentInput in = input();
  in.resume_from = "  \t";
  const auto prepared = prepare(in);
  ASSERT_TRUE(prepared) << prepared.error().message;
  EXPECT_FALSE(prepared->seed);
}

TEST(EligibleScratchTools, KeepsTableOrderLessSkippedAndDenied) {
  core::ToolMap registry;
  for (const char* name : {"scratch_patch_edit", "scratch_file_read", "scratch_file_write", "grep"})
    registry.emplace(name, std::make_shared<tool_registry::testing::FakeTool>(name));
  EXPECT_EQ(eligible_scratch_tools(registry, {}, {}, nullptr),
            (std::vector<std::string>{"scratch_file_read", "scratch_file_write", "scratch_patch_edit"}));
  const std::vector<std::string> skip_list = {"scratch_patch_edit"};
  EXPECT_EQ(eligible_scratch_tools(registry, {"scratch_file_read"}, skip_list, nullptr),
            (std::vector<std::string>{"scratch_file_write"}));
  const services::InMemoryPermissionEvaluator denied({"scratch_file_write"});
  EXPECT_EQ(eligible_scratch_tools(registry, {}, {}, &denied),
            (std::vector<std::string>{"scratch_file_read", "scratch_patch_edit"}));
}

}  // namespace
}  // namespace ow::daemon::subagent
