#include "daemon/prompt/prompt_resolution.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "daemon/project_fs/test_tree.hpp"
#include "daemon/project_walk/project_walk.hpp"

namespace ow::daemon::prompt {
namespace {

using project_fs::TestTree;
using services::PromptError;

// A registry that lists a definition its lookup no longer finds, as after a reload between the
// snapshot and the lookup.
class ReloadedSubagents final : public services::SubagentRegistry {
 public:
  std::vector<services::SubagentDefinition> definitions() const override { return list(); }
  std::vector<services::SubagentDefinition> list() const override {
    return {{"researcher", "Finds things", "@mg:fast"}, {"ghost", "", std::nullopt}};
  }
  std::optional<services::SubagentDefinition> get(std::string_view name) const override {
    if (name == "researcher") return list()[0];
    return std::nullopt;
  }
};

// Lists a group that has no route.
class Routing final : public services::ModelRoutingCatalog {
 public:
  std::vector<std::string> group_names() const override { return {"fast", "slow"}; }
  std::optional<std::vector<std::string>> route_for_group(std::string_view group) const override {
    if (group == "fast") return std::vector<std::string>{"claude-x", "gpt-y"};
    return std::nullopt;
  }
};

class PromptFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.write("p/src/main.rs", "fn main() {}\n");
    tree_.write("p/big.txt", std::string(69998, 'a') + "\xc3\xa9");
    tree_.write("p/split.txt", std::string(65535, 'a') + "\xc3\xa9" + std::string(10, 'x'));
    tree_.write("p/bin.dat", std::string("\x00\xff\xfe\x01", 4));
    for (int i = 0; i < 201; ++i) tree_.write(fmt::format("p/many/f{:03}.txt", i), "");
    tree_.mkdir("p/many/sub");
    tree_.symlink("p/many/link.txt", tree_.path("p/src/main.rs"));
    tree_.mkdir("p/empty");
    for (int i = 1; i <= 21; ++i) tree_.write(fmt::format("p/images/img{:02}.png", i), "PNGDATA");
    tree_.write("outside/note.txt", "outside note\n");
  }

  PromptResolutionState state() {
    PromptResolutionState s{skills_, subagents_, facets_, routing_, models_, check_, cache_, walker_, block_};
    s.session_id = "session-1";
    s.project_root = tree_.path("p");
    s.active_facet = "execute";
    s.template_context.facet_name = "execute";
    s.template_context.tool_name_prefix = "wrap_";
    return s;
  }

  FileReferenceRequest files_for(const PromptResolution& r, bool vision = true) {
    FileReferenceRequest request;
    request.project_root = tree_.path("p");
    request.references = r.file_refs;
    request.supports_images = vision;
    request.model_name = "claude-x";
    return request;
  }

  TestTree tree_;
  services::InMemorySkillRegistry skills_{{{"review", "Review code", "Review carefully.", {}, false, {}, {}, {}}}};
  ReloadedSubagents subagents_;
  services::InMemoryFacetRegistry facets_{{{"execute", std::nullopt, {"other"}, {}, false}}};
  Routing routing_;
  services::InMemoryConfiguredModels models_{{"claude-x", "gpt-y"}};
  services::PluginAmbiguityReferenceCheck check_;
  services::InMemoryFileCatalogCache cache_;
  services::InMemoryProjectFileWalker walker_{
      {"src/", "src/main.rs", "big.txt", "split.txt", "bin.dat", "many/", "empty/", "images/", "images/img01.png"}};
  services::InMemoryAgentBlockChecker block_{{"bin.dat"}};
  const core::PromptId prompt_ = core::PromptId::new_v7();
};

const core::SystemReminder& reminder_at(const std::vector<FileRefOutput>& outputs, std::size_t i) {
  return std::get<core::SystemReminder>(outputs.at(i));
}

TEST_F(PromptFixture, SkillSubagentAndFilesBecomeWhatTheModelReceives) {
  auto resolved = resolve_prompt_references(
      state(), prompt_,
      "Please @skill:review then ask @subagent:researcher about @src/main.rs @many/ and @split.txt and @src/main.rs");
  ASSERT_TRUE(resolved) << resolved.error().error.display();
  EXPECT_EQ(resolved->file_refs, (std::vector<std::string>{"src/main.rs", "many/", "split.txt"}));
  ASSERT_EQ(resolved->skill_activations.size(), 1u);   // allowed or not by the facet, a referenced skill is activated
  ASSERT_EQ(resolved->subagent_reminders.size(), 1u);
  const core::SystemReminder& agent = resolved->subagent_reminders[0].reminder;
  EXPECT_EQ(agent.slug, "subagent-ref:researcher (@mg:fast)");
  EXPECT_EQ(agent.display_name, "Subagent reference: researcher (@mg:fast)");
  EXPECT_EQ(agent.body,
            "Subagent reference: @subagent:researcher\n\nUnless the user is only referencing this subagent nominatively, "
            "such as describing it or writing instructions that mention it, invoke the `researcher` subagent during this "
            "turn before returning your final answer.\n\nTo invoke it, call the `wrap_subagent` tool with "
            "`subagent_type` set to `researcher` (plain string, not XML). If the user specified a model, pass the model "
            "name as `model_override` (also a plain string).\n\nThis subagent runs on model group `@mg:fast` with 2 "
            "member(s): claude-x, gpt-y. On a provider failure it fails over to the next member in that order.\n\n"
            "Subagent description: Finds things");

  ImageCounters counters;
  auto outputs = resolve_file_ref_system_reminders(files_for(*resolved), counters);
  ASSERT_TRUE(outputs) << outputs.error().display();
  ASSERT_EQ(outputs->size(), 3u);
  EXPECT_EQ(reminder_at(*outputs, 0).slug, "file-ref:src/main.rs");
  EXPECT_EQ(reminder_at(*outputs, 0).body,
            "File reference: @src/main.rs\n\nContents of file `src/main.rs`:\n\nfn main() {}\n");
  const std::string& listing = reminder_at(*outputs, 1).body;
  EXPECT_TRUE(listing.starts_with("Directory reference: @many\n\nThe selected directory exists. Files and directories "
                                  "immediately within `many`:\n- many/f000.txt (file)\n- many/f001.txt (file)\n"));
  EXPECT_NE(listing.find("- many/f199.txt (file)\n\n[Directory listing truncated after 200 entries.]\n\nThis is a "
                         "directory listing; child file contents are not included unless referenced separately."),
            std::string::npos);
  EXPECT_EQ(listing.find("link.txt"), std::string::npos);
  EXPECT_EQ(listing.find("f200"), std::string::npos);
  // Byte 65536 falls inside "é": the cut drops the incomplete character.
  const std::string& split = reminder_at(*outputs, 2).body;
  EXPECT_TRUE(split.ends_with("`split.txt`:\n\n" + std::string(65535, 'a') + "\n\n[File content truncated at 65536 bytes.]"));

  auto refs = resolved_prompt_references(resolved->skill_activations, resolved->subagent_reminders, resolved->model_refs,
                                         resolved->model_group_refs, *outputs, {"pasted.png"}, models_);
  std::vector<std::string> shown;
  for (const auto& r : refs) shown.push_back(r.kind + ":" + r.name + ":" + r.file_kind.value_or("-"));
  EXPECT_EQ(shown, (std::vector<std::string>{"skill:review:-", "subagent:researcher:-", "file:src/main.rs:file",
                                             "file:many/:directory", "file:split.txt:file", "file:pasted.png:image"}));
}

// The block every sub-agent reference starts with, for a session without a tool-name prefix.
std::string invocation_text(const std::string& name) {
  return "Subagent reference: @subagent:" + name +
         "\n\nUnless the user is only referencing this subagent nominatively, such as describing it or writing "
         "instructions that mention it, invoke the `" + name +
         "` subagent during this turn before returning your final answer.\n\nTo invoke it, call the `subagent` tool "
         "with `subagent_type` set to `" + name +
         "` (plain string, not XML). If the user specified a model, pass the model name as `model_override` (also a "
         "plain string).";
}

TEST_F(PromptFixture, SubagentBlocksNameAGroupOnlyWhenItHasARoute) {
  services::InMemorySubagentRegistry agents({{"plain", "Plain one.", "claude-x"},
                                             {"routeless", "", "@mg:slow"},
                                             {"blank", " \t ", std::nullopt},
                                             {"grouped", "", "@mg:fast"}});
  PromptResolutionState s{skills_, agents, facets_, routing_, models_, check_, cache_, walker_, block_};
  s.project_root = tree_.path("p");
  s.active_facet = "execute";
  auto resolved = resolve_prompt_references(
      s, prompt_, "@m:claude-x @subagent:routeless ask @subagent:plain @skill:review @subagent:blank @subagent:grouped");
  ASSERT_TRUE(resolved) << resolved.error().error.display();
  struct Row {
    std::string slug;
    std::string title;
    std::string body;
  };
  const std::vector<Row> rows = {
      {"subagent-ref:routeless", "Subagent reference: routeless", invocation_text("routeless")},
      {"subagent-ref:plain", "Subagent reference: plain", invocation_text("plain") + "\n\nSubagent description: Plain one."},
      {"subagent-ref:blank", "Subagent reference: blank", invocation_text("blank")},
      {"subagent-ref:grouped (@mg:fast)", "Subagent reference: grouped (@mg:fast)",
       invocation_text("grouped") + "\n\nThis subagent runs on model group `@mg:fast` with 2 member(s): claude-x, gpt-y. "
                                    "On a provider failure it fails over to the next member in that order."},
  };
  ASSERT_EQ(resolved->subagent_reminders.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].slug);
    const core::SystemReminder& r = resolved->subagent_reminders[i].reminder;
    EXPECT_EQ(r.slug, rows[i].slug);
    EXPECT_EQ(r.display_name, rows[i].title);
    EXPECT_EQ(r.body, rows[i].body);
  }

  // Skills, then sub-agents, then models, each in the order they were resolved.
  auto refs = resolved_prompt_references(resolved->skill_activations, resolved->subagent_reminders, resolved->model_refs,
                                         resolved->model_group_refs, {}, {}, models_);
  std::vector<std::string> shown;
  for (const auto& r : refs) shown.push_back(r.kind + ":" + r.name);
  EXPECT_EQ(shown, (std::vector<std::string>{"skill:review", "subagent:routeless", "subagent:plain", "subagent:blank",
                                             "subagent:grouped", "model:claude-x"}));
}

TEST_F(PromptFixture, FailuresAreExactPromptErrors) {
  struct Row {
    std::string prompt;
    PromptError expected;
  };
  const Row rows[] = {
      {"@skill:review and @subagent:ghost", PromptError{PromptError::UnknownSubagentRef{{"ghost"}}}},
      {"@mg:slow @m:claude-x(high) @mg:fast", PromptError{PromptError::UnknownModelRef{{"slow"}}}},
  };
  for (const Row& row : rows) {
    auto r = resolve_prompt_references(state(), prompt_, row.prompt);
    ASSERT_FALSE(r) << row.prompt;
    EXPECT_EQ(r.error().error, row.expected) << row.prompt;
  }
  // A typed name that no catalog holds stays text: it is not a reference.
  auto plain = resolve_prompt_references(state(), prompt_, "@subagent:nobody @m:nosuch");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->text, "@subagent:nobody @m:nosuch");
}

TEST_F(PromptFixture, FileReferenceFailures) {
  struct Row {
    std::vector<std::string> references;
    bool vision;
    PromptError expected;
  };
  std::vector<std::string> twenty_one;
  for (int i = 1; i <= 21; ++i) twenty_one.push_back(fmt::format("images/img{:02}.png", i));
  const Row rows[] = {
      {twenty_one, true, PromptError{PromptError::ImageRefCountLimit{21, 20}}},
      {{"images/img01.png"}, false, PromptError{PromptError::ImageRequiresVision{"claude-x", "images/img01.png"}}},
      {{"src/main.rs", "nope.txt"}, true,
       PromptError{PromptError::FileRefError{"nope.txt", "file not found: nope.txt (parent exists; nearest entries: "
                                                        "big.txt, bin.dat, split.txt)"}}},
      {{"../outside/note.txt", "~nobody/x"}, true,
       PromptError{PromptError::FileRefError{"~nobody/x", "file not found: ~nobody/x"}}},
  };
  for (const Row& row : rows) {
    FileReferenceRequest request;
    request.project_root = tree_.path("p");
    request.references = row.references;
    request.supports_images = row.vision;
    request.model_name = "claude-x";
    ImageCounters counters{3, 100};
    auto r = resolve_file_ref_system_reminders(request, counters);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), row.expected) << r.error().display();
    EXPECT_EQ(counters, (ImageCounters{3, 100}));   // untouched on failure
  }
  FileReferenceRequest twenty;
  twenty.project_root = tree_.path("p");
  twenty.references.assign(twenty_one.begin(), twenty_one.end() - 1);
  twenty.supports_images = true;
  ImageCounters counters;
  auto ok = resolve_file_ref_system_reminders(twenty, counters);
  ASSERT_TRUE(ok);
  EXPECT_EQ(counters, (ImageCounters{20, 140}));
  EXPECT_EQ(std::get<ImageAttachment>(ok->front()).media_type, "image/png");

  FileReferenceRequest binary;
  binary.project_root = tree_.path("p");
  binary.references = {"bin.dat", "empty"};
  ImageCounters unused;
  auto b = resolve_file_ref_system_reminders(binary, unused);
  ASSERT_TRUE(b);
  EXPECT_EQ(reminder_at(*b, 0).body, "File reference: @bin.dat\n\nContents of file `bin.dat`:\n\n[File content is not "
                                     "valid UTF-8; 4 bytes omitted.]");
  EXPECT_EQ(reminder_at(*b, 1).body,
            "Directory reference: @empty\n\nThe selected directory exists. Files and directories immediately within "
            "`empty`:\n- [empty]\n\nThis is a directory listing; child file contents are not included unless "
            "referenced separately.");
}

TEST_F(PromptFixture, BrowsePrefixesAndHome) {
  const char* saved = std::getenv("HOME");
  std::string saved_home = saved ? saved : "";
  ::setenv("HOME", tree_.path("outside").c_str(), 1);
  FileReferenceRequest request;
  request.project_root = tree_.path("p");
  request.references = {"~/NOTE.TXT", "../outside/note.txt"};
  ImageCounters counters;
  auto r = resolve_file_ref_system_reminders(request, counters);
  ::unsetenv("HOME");
  auto no_home = resolve_file_ref_system_reminders(request, counters);
  if (saved) ::setenv("HOME", saved_home.c_str(), 1);
  ASSERT_TRUE(r) << r.error().display();
  // Found by the folding match and shown by its real path.
  EXPECT_EQ(reminder_at(*r, 0).body, "File reference: @" + tree_.path("outside/note.txt").string() +
                                         "\n\nContents of file `" + tree_.path("outside/note.txt").string() +
                                         "`:\n\noutside note\n");
  EXPECT_EQ(reminder_at(*r, 1).body,
            "File reference: @../outside/note.txt\n\nContents of file `../outside/note.txt`:\n\noutside note\n");
  ASSERT_FALSE(no_home);
  EXPECT_EQ(no_home.error(), (PromptError{PromptError::FileRefError{"~/NOTE.TXT", "HOME environment variable not set"}}));

  FileReferenceRequest at_root;
  at_root.project_root = "/";
  at_root.references = {"../x"};
  auto root = resolve_file_ref_system_reminders(at_root, counters);
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error(), (PromptError{PromptError::FileRefError{"../x", "project is at the filesystem root, cannot go up"}}));
}

TEST_F(PromptFixture, CatalogIsWalkedOnlyForFileReferences) {
  EXPECT_TRUE(resolve_prompt_references(state(), prompt_, "no references @skill:review"));
  EXPECT_EQ(walker_.walks(), 0u);
  base::log::Capture capture;
  auto r = resolve_prompt_references(state(), prompt_, "@bin.dat @big.txt");
  ASSERT_TRUE(r);
  EXPECT_EQ(walker_.walks(), 1u);
  // The agent-block list keeps bin.dat out of the catalog, so it is not converted.
  EXPECT_EQ(r->file_refs, (std::vector<std::string>{"big.txt"}));
  auto lines = capture.lines_with_message("prompt references scanned");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"file_ref_count\":1"), std::string::npos);
  EXPECT_TRUE(resolve_prompt_references(state(), prompt_, "@big.txt"));
  EXPECT_EQ(walker_.walks(), 1u);   // served from the cache
}

// The catalog from the real project walk: ignored files and build outputs are not references.
TEST_F(PromptFixture, CatalogFromTheProjectWalk) {
  tree_.write("p/.gitignore", "big.txt\n");
  tree_.write("p/node_modules/x.js", "");
  const project_walk::WalkingProjectFileWalker walker;
  PromptResolutionState s{skills_, subagents_, facets_, routing_, models_, check_, cache_, walker, block_};
  s.session_id = "session-1";
  s.project_root = tree_.path("p");
  s.active_facet = "execute";
  auto r = resolve_prompt_references(s, prompt_, "@src/main.rs @big.txt @node_modules/x.js @many/");
  ASSERT_TRUE(r) << r.error().error.display();
  EXPECT_EQ(r->file_refs, (std::vector<std::string>{"src/main.rs", "many/"}));
}

// Notification and start-up turns go through the same resolution. A browse reference written
// into such a text by a model or a hook is read like the developer's own: its contents reach
// the model without the permission evaluator. This pins that behaviour until it is decided.
TEST_F(PromptFixture, NotificationTextWithAnExternalReferenceIsReadToday) {
  const std::string notification = "Sub-agent finished; see @" + tree_.path("outside/note.txt").string();
  auto resolved = resolve_prompt_references(state(), prompt_, notification);
  ASSERT_TRUE(resolved);
  ASSERT_EQ(resolved->file_refs.size(), 1u);
  base::log::Capture capture;
  ImageCounters counters;
  auto outputs = resolve_file_ref_system_reminders(files_for(*resolved), counters);
  ASSERT_TRUE(outputs);
  EXPECT_NE(reminder_at(*outputs, 0).body.find("outside note"), std::string::npos);
  for (const std::string& line : capture.lines()) EXPECT_EQ(line.find("outside note"), std::string::npos);
}

TEST(ApplyPromptStateDeltas, OneLockOneTimestamp) {
  services::InMemorySessionState session;
  apply_prompt_state_deltas(session, {}, base::now_utc());
  EXPECT_EQ(session.lock_acquisitions(), 0);
  core::StateDelta a{core::StateDelta::ScratchClear{}};
  apply_prompt_state_deltas(session, {a, a}, base::Timestamp::from_unix_millis(5));
  EXPECT_EQ(session.lock_acquisitions(), 1);
  ASSERT_EQ(session.applied().size(), 2u);
  EXPECT_EQ(session.applied()[1].at, base::Timestamp::from_unix_millis(5));
}

}  // namespace
}  // namespace ow::daemon::prompt
