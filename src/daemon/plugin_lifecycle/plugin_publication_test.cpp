// The publication step over a real state and the C hook guest: the plugin's hooks join the
// configured ones (a configured hook named "plugin:..." goes), a plugin whose hooks are refused
// is left out, and a commit that fails leaves the previous plugin's hooks answering.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "daemon/plugin_lifecycle/plugin_jobs.hpp"
#include "daemon/plugin_lifecycle/plugin_pass.hpp"
#include "daemon/state/app_state_test_support.hpp"
#include "daemon/state/plugin_hook_executor.hpp"
#include "daemon/state/plugin_lifecycle.hpp"
#include "extensions/plugin_packing.hpp"
#include "extensions/test_guests.hpp"

namespace ow::daemon::plugin_lifecycle {
namespace {

using ow::extensions::testing::guest_wasm;

VerifiedCandidate candidate(const std::string& name, const std::string& module,
                            const std::vector<extensions::VfsFile>& resources = {}) {
  auto declarations = extensions::PluginDeclarations::parse(R"({"name":")" + name + R"(","version":"1.0.0","description":"d"})");
  auto bytes = extensions::pack_plugin(module, *declarations, resources);
  config::PluginTrustConfig trust;
  trust.allow_unsigned_local = true;
  auto prepared = parse_verify_scan({*bytes, *core::PluginNameV1::make(name), trust, std::nullopt, nullptr});
  EXPECT_TRUE(prepared) << (prepared ? "" : prepared.error().message);
  auto shared = std::make_shared<const PreparedPluginCandidate>(std::move(*prepared));
  return VerifiedCandidate{*core::PluginNameV1::make(name), "1.0.0", shared->package.digest(), shared};
}

std::string pre_tool_use_answer(rt::Runtime& runtime, const state::AppState& app) {
  auto dispatcher = app.services.hook_dispatcher.get();
  auto runs = runtime.block_on(dispatcher->dispatch(
      "pre_tool_use", boost::json::object{{"prompt_id", "p"}, {"tool_name", "shell_exec"}}, hooks::DispatchEnv{}));
  std::string out;
  for (const auto& run : runs) out += run.handler + " " + boost::json::serialize(*run.output) + "\n";
  return out;
}

TEST(PluginPublication, HooksFollowThePublishedSetAndAFailedCommitKeepsThem) {
  rt::Runtime runtime;
  base::TempDir tmp;
  state::Made made = state::make(state::args_for(tmp.path(), tmp / "sessions"));
  std::shared_ptr<state::AppState> app = made.state;
  app->services.hook_dispatcher.set(*hooks::HookDispatcher::with_executor(
      {hooks::HookEntry{"mine", "stop", std::nullopt, hooks::HandlerKind::bash, "true"},
       hooks::HookEntry{"plugin:mine", "stop", std::nullopt, hooks::HandlerKind::bash, "true"}},
      nullptr));
  PluginPassContext ctx{app, tmp.path(), std::nullopt};

  std::vector<VerifiedCandidate> ready;
  ready.push_back(candidate("guard", guest_wasm("hook_guest")));
  ready.push_back(candidate("plain", guest_wasm("c_guest")));
  auto published = runtime.block_on(publish(ctx, std::move(ready)));
  ASSERT_TRUE(published) << published.error();
  EXPECT_EQ(*published, (std::vector<std::string>{"guard", "plain"}));
  std::vector<std::string> names;
  for (const auto& entry : app->services.hook_dispatcher.get()->entries()) names.push_back(entry.name);
  EXPECT_EQ(names, (std::vector<std::string>{"mine", "plugin:guard:notification", "plugin:guard:post_tool_use",
                                              "plugin:guard:pre_tool_use", "plugin:guard:session_start",
                                              "plugin:guard:stop"}));
  EXPECT_EQ(pre_tool_use_answer(runtime, *app),
            "plugin:guard:pre_tool_use {\"outcome\":\"deny\",\"reason\":\"no shell here\"}\n");
  auto lifecycle = app->services.plugin_lifecycle.get();
  EXPECT_EQ(lifecycle->registrations()->at("guard").hook_event_names.size(), 5u);
  EXPECT_TRUE(lifecycle->registrations()->at("plain").hook_event_names.empty());

  // The next commit fails: the previous plugin keeps its lane and its entries.
  lifecycle->fail_next_commit_for_test("injected");
  std::vector<VerifiedCandidate> again;
  again.push_back(candidate("other", guest_wasm("c_guest")));
  auto failed = runtime.block_on(publish(ctx, std::move(again)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "plugin manager candidate commit failed: injected");
  EXPECT_EQ(pre_tool_use_answer(runtime, *app),
            "plugin:guard:pre_tool_use {\"outcome\":\"deny\",\"reason\":\"no shell here\"}\n");

  // Publishing without the plugin removes its entries; a dispatcher taken earlier now fails.
  auto earlier = app->services.hook_dispatcher.get();
  auto emptied = runtime.block_on(publish(ctx, {}));
  ASSERT_TRUE(emptied) << emptied.error();
  names.clear();
  for (const auto& entry : app->services.hook_dispatcher.get()->entries()) names.push_back(entry.name);
  EXPECT_EQ(names, std::vector<std::string>{"mine"});
  auto runs = runtime.block_on(earlier->dispatch(
      "stop", boost::json::object{{"prompt_id", "p"}}, hooks::DispatchEnv{}));
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(boost::json::serialize(*runs.back().output),
            R"({"outcome":"error","message":"extension guard: unknown hook export 'stop'"})");
}

const std::vector<extensions::VfsFile> kKitResources = {
    {"skills/review/SKILL.md", "---\ndescription: Reviews a change\n---\nFollow @../../templates/checklist.md\n"},
    {"subagents/scout.md",
     "---\nname: scout\ndescription: Scouts\nostrawind:\n  tools: [grep]\n---\nUse @../templates/checklist.md\n"},
    {"templates/checklist.md", "- tests pass\n"},
};

TEST(PluginPublication, ResourcesArePublishedCheckedFirstAndTakenBackWithAFailedCommit) {
  rt::Runtime runtime;
  base::TempDir tmp;
  state::Made made = state::make(state::args_for(tmp.path(), tmp / "sessions"));
  std::shared_ptr<state::AppState> app = made.state;
  PluginPassContext ctx{app, tmp.path(), std::nullopt};
  auto skill = [&](std::string_view name) { return app->services.skill_registry.load()->get(name); };

  std::vector<VerifiedCandidate> ready;
  ready.push_back(candidate("kit", guest_wasm("c_guest"), kKitResources));
  ready.push_back(candidate("style", guest_wasm("c_guest"),
                            {{"facets/tidy.md", "---\nname: tidy\nostrawind:\n  tools: [grep]\n---\nTidy.\n"}}));
  auto published = runtime.block_on(publish(ctx, std::move(ready)));
  ASSERT_TRUE(published) << published.error();
  ASSERT_TRUE(skill("kit:review"));
  EXPECT_NE(skill("kit:review")->raw_body_template.find("<content>- tests pass\n</content>"), std::string::npos);
  const auto scout = app->services.subagent_registry.load()->get("kit:scout");
  ASSERT_TRUE(scout);
  EXPECT_NE(scout->raw_body_template.find("<content>- tests pass\n</content>"), std::string::npos);
  EXPECT_TRUE(app->services.facet_registry.load()->get("style:tidy"));
  const auto status = app->services.plugin_lifecycle.get()->plugins_status_response();
  ASSERT_EQ(status.plugins.size(), 2u);
  EXPECT_EQ(status.plugins[0].skill_count, 1u);
  EXPECT_EQ(status.plugins[0].subagent_count, 1u);
  EXPECT_EQ(status.plugins[1].facet_count, 1u);
  const auto skills_before = app->services.skill_registry.load();

  // A facet file naming another facet fails the pass for every plugin; nothing live changes.
  while (made.events->try_recv()) {
  }
  std::vector<VerifiedCandidate> odd;
  odd.push_back(candidate("kit", guest_wasm("c_guest"), kKitResources));
  odd.push_back(candidate("odd", guest_wasm("c_guest"),
                          {{"facets/review.md", "---\nname: audit\nostrawind:\n  tools: [grep]\n---\nx\n"}}));
  auto refused = runtime.block_on(publish(ctx, std::move(odd)));
  ASSERT_FALSE(refused);
  const std::string reason =
      "plugin facet definition plugin+odd://facets/review.md invalid: facet frontmatter name 'audit' does not match "
      "the path stem 'review'";
  EXPECT_EQ(refused.error(), "plugin resource publication failed: " + reason);
  std::vector<std::string> failed_plugins;
  while (auto event = made.events->try_recv()) {
    if (const auto* f = std::get_if<core::DaemonEvent::PluginLoadFailed>(&event->v)) {
      EXPECT_EQ(f->stage.known(), core::PluginLoadFailureStageKnown::resource_publication);
      EXPECT_EQ(f->reason, reason);
      failed_plugins.push_back(f->name.value_or(""));
    }
  }
  EXPECT_EQ(failed_plugins, (std::vector<std::string>{"kit", "odd"}));
  EXPECT_EQ(app->services.skill_registry.load(), skills_before);

  // A commit that fails after the live publication puts the serving plugins' resources back.
  app->services.plugin_lifecycle.get()->fail_next_commit_for_test("injected");
  std::vector<VerifiedCandidate> other;
  other.push_back(candidate("other", guest_wasm("c_guest"), {{"skills/lint/SKILL.md", "---\ndescription: Lints\n---\nLint.\n"}}));
  auto failed = runtime.block_on(publish(ctx, std::move(other)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "plugin manager candidate commit failed: injected");
  EXPECT_FALSE(skill("other:lint"));
  ASSERT_TRUE(skill("kit:review"));
  EXPECT_EQ(*skill("kit:review"), *skills_before->get("kit:review"));
  EXPECT_TRUE(app->services.facet_registry.load()->get("style:tidy"));
}

}  // namespace
}  // namespace ow::daemon::plugin_lifecycle
