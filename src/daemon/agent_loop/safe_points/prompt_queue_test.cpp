#include "daemon/agent_loop/safe_points/prompt_queue.hpp"

#include "daemon/agent_loop/safe_points/safe_point_services.hpp"
#include "daemon/agent_loop/safe_points/testing/safe_points_testing.hpp"
#include "daemon/history/testing.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::daemon::agent_loop::safe_points {
namespace {

using history::testing::FaultyFileSystem;
using history::testing::FsFault;
using history::testing::FsOp;
using history::testing::user_message;
using services::PromptError;
using testing::HasSubstr;

core::PromptImagePart png() { return {"image/png", rl::Bytes{{0x89, 0x50, 0x4e, 0x47}}}; }

// The real resolver, with a hook that runs while the drain is between snapshot and commit and
// an error it may answer with instead.
class HookedResolver final : public PromptReferenceResolver {
 public:
  std::expected<ResolvedQueuedPrompt, PromptError> resolve_prompt_references(const state::AppState& app,
                                                                             const core::PromptId& prompt_id,
                                                                             std::string_view content) const override {
    if (during) during();
    if (refuse) return std::unexpected(*refuse);
    return real.resolve_prompt_references(app, prompt_id, content);
  }
  std::vector<core::ResolvedPromptReference> resolved_prompt_references(
      const state::AppState& app, const ResolvedQueuedPrompt& resolved, const std::vector<prompt::FileRefOutput>& files,
      const std::vector<std::string>& pasted) const override {
    return real.resolved_prompt_references(app, resolved, files, pasted);
  }
  AppStatePromptReferences real;
  std::function<void()> during;
  std::optional<PromptError> refuse;
};

class PromptQueueTest : public testing::SafePointTest {
 protected:
  DrainResult drain() { return block_on(drain_pending_turn_input_at_safe_point(runner_)); }
  std::shared_ptr<HookedResolver> hooked() {
    auto resolver = std::make_shared<HookedResolver>();
    services_->prompt_references = resolver;
    return resolver;
  }
};

TEST_F(PromptQueueTest, TwoQueuedPromptsBecomeOneUserMessageAndOneDrainedEvent) {
  ASSERT_TRUE(block_on(turn_runner_impl::append_messages(runner_, {user_message("earlier"), user_message("turn")})));
  (void)events();
  const auto a = queue("a");
  const auto b = queue("b");
  ASSERT_TRUE(a && b);

  const DrainResult drained = drain();
  ASSERT_TRUE(drained.has_value());
  ASSERT_TRUE(drained->has_value());
  const core::PromptId next = **drained;
  EXPECT_NE(next, prompt_);

  const auto log = on_disk();
  ASSERT_EQ(log.size(), 3u);
  const auto& user = std::get<core::Message::User>(log[2].value);
  EXPECT_EQ(user.content, "a\n\nb");
  EXPECT_EQ(user.prompt_id, next);
  EXPECT_EQ(user.kind, core::MessageUserKind::human);
  EXPECT_EQ(memory(), log);

  const auto all = events();
  EXPECT_EQ(kinds(all), (std::vector<std::string>{"pending_turn_input_drained"}));
  const auto announced = of<core::DaemonEvent::PendingTurnInputDrained>(all);
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].item_ids, (std::vector<core::PendingTurnInputId>{a->item.id, b->item.id}));
  EXPECT_EQ(announced[0].admission_prompt_ids, (std::vector<core::PromptId>{prompt_, prompt_}));
  EXPECT_EQ(announced[0].final_prompt_id, next);
  EXPECT_EQ(announced[0].content, "a\n\nb");
  EXPECT_EQ(announced[0].raw_history_index, 2u) << "the index of the drained user message";
  EXPECT_EQ(announced[0].queue_revision, 3u);
  EXPECT_TRUE(queued_contents().empty());
  EXPECT_TRUE(app_->session_used()) << "the session counts as used";
}

TEST_F(PromptQueueTest, EverythingTheInputBringsIsPersistedAheadOfTheUserMessage) {
  runner_->model.model.supports_vision = true;
  const auto with_context = queue("look", {png()}, {{"lint-hook", "lint is clean"}});
  ASSERT_TRUE(with_context);
  const auto reask = app_->session.pending_turn_input.with([&](pending_turn_input::PendingTurnInputQueue& q) {
    return q.enqueue_with_reask(prompt_, "again?", pending_turn_input::ReaskDirective{4, prompt_, "ask-1"});
  });
  ASSERT_TRUE(reask);
  base::log::Capture logs;

  const DrainResult drained = drain();
  ASSERT_TRUE(drained && *drained);
  const core::PromptId next = **drained;

  EXPECT_EQ(log_tags(), (std::vector<std::string>{"system_reminder", "image_reference", "rewind_reask_disclosure_v1",
                                                  "user"}));
  const auto log = on_disk();
  const auto& hook = std::get<core::Message::SystemReminder>(log[0].value).reminder;
  EXPECT_EQ(hook.slug, "pending-pre-user-prompt:lint-hook:" + with_context->item.id.to_string());
  EXPECT_EQ(hook.display_name, "Queued pre-user prompt context");
  EXPECT_EQ(hook.body, "lint is clean");
  const auto& image = std::get<core::Message::ImageReference>(log[1].value);
  EXPECT_EQ(image.path, "pasted-image-1.png");
  EXPECT_EQ(image.prompt_id, next);
  EXPECT_EQ(image.file_size_bytes, 4u);
  const auto& disclosure = std::get<core::Message::RewindReaskDisclosureV1>(log[2].value);
  EXPECT_EQ(disclosure.correlation_id, reask->item.id);
  EXPECT_EQ(disclosure.rewound_to_index, 4u);
  EXPECT_EQ(disclosure.question_call_id, "ask-1");
  EXPECT_EQ(std::get<core::Message::User>(log[3].value).content, "look\n\nagain?");
  EXPECT_EQ(app_->resume.next_pasted_image_label.get(), 2u);

  const auto all = events();
  EXPECT_EQ(kinds(all), (std::vector<std::string>{"system_reminder", "image_reference_resolved",
                                                  "pending_turn_input_drained"}));
  const auto resolved = of<core::DaemonEvent::ImageReferenceResolved>(all);
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0].path, "pasted-image-1.png");
  EXPECT_EQ(resolved[0].media_type, "image/png");
  const auto announced = of<core::DaemonEvent::PendingTurnInputDrained>(all);
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].raw_history_index, 3u);
  EXPECT_EQ(logs.lines_with_message("rewind re-ask disclosure committed with the durable input").size(), 1u);
}

TEST_F(PromptQueueTest, NothingIsDrainedWithoutInputOrOutsideTheMainSession) {
  struct Row {
    std::string name;
    std::vector<std::string> queued;
    std::function<std::shared_ptr<TurnRunner>()> runner;
  };
  const Row rows[] = {
      {"empty queue", {}, [&] { return runner_; }},
      {"one empty item", {""}, [&] { return runner_; }},
      {"a sub-agent", {"for the main session"}, [&] { return subagent_runner("h1"); }},
      {"a sub-agent sharing the state", {"for the main session"},
       [&] {
         auto sub = subagent_runner("h2");
         sub->session.app = app_;
         return sub;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    app_->session.pending_turn_input.set({});
    for (const std::string& content : row.queued) ASSERT_TRUE(queue(content));
    const DrainResult drained = block_on(drain_pending_turn_input_at_safe_point(row.runner()));
    ASSERT_TRUE(drained.has_value());
    EXPECT_FALSE(drained->has_value());
    EXPECT_EQ(queued_contents(), row.queued);
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(on_disk().empty());
  }
}

TEST_F(PromptQueueTest, AFailureBeforeTheCommitKeepsTheInputQueued) {
  auto metadata = std::make_shared<session_resume::InMemorySessionMetadataStore>();
  services_->session_metadata = metadata;
  struct Row {
    std::string name;
    std::function<void()> arrange;
    std::vector<FsFault> faults;
    std::string warning;   // empty: no line
  };
  const Row rows[] = {
      {"the usage marker is not written", [&] { metadata->refuse_marker = "failed to write session metadata: EIO"; }, {},
       "failed to persist usage marker; preserving queued input"},
      {"the disk fails the append", [] {}, {{FsOp::fsync, "log.jsonl", 1, EIO}},
       "failed to persist pending turn input drain; preserving queued input"},
      {"the durable state is latched", [&] { app_->latch_durable_state_inconsistent(); }, {}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    app_->session.pending_turn_input.set({});
    ASSERT_TRUE(queue("a"));
    ASSERT_TRUE(queue("b"));
    const std::uint64_t revision = queue_revision();
    row.arrange();
    base::log::Capture logs;
    FaultyFileSystem seam(row.faults);
    DrainResult drained;
    {
      base::ScopedFileSystem installed(seam);
      drained = drain();
    }
    ASSERT_TRUE(drained.has_value());
    EXPECT_FALSE(drained->has_value());
    EXPECT_EQ(queued_contents(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(queue_revision(), revision);
    EXPECT_TRUE(events().empty()) << "no drain event";
    EXPECT_TRUE(memory().empty());
    EXPECT_TRUE(on_disk().empty());
    if (!row.warning.empty()) {
      EXPECT_EQ(logs.lines_with_message(row.warning).size(), 1u);
    }
    metadata->refuse_marker.reset();
  }
}

TEST_F(PromptQueueTest, AReaskWhosePersistFailedIsDrainedWholeNextTime) {
  ASSERT_TRUE(queue("first"));
  const auto reask = app_->session.pending_turn_input.with([&](pending_turn_input::PendingTurnInputQueue& q) {
    return q.enqueue_with_reask(prompt_, "again?", pending_turn_input::ReaskDirective{2, prompt_, "ask-7"});
  });
  ASSERT_TRUE(reask);
  const auto items_before = app_->session.pending_turn_input.with(
      [](const pending_turn_input::PendingTurnInputQueue& q) { return q.items(); });
  {
    base::log::Capture logs;
    FaultyFileSystem seam({{FsOp::fsync, "log.jsonl", 1, EIO}});
    base::ScopedFileSystem installed(seam);
    const DrainResult failed = drain();
    ASSERT_TRUE(failed.has_value());
    EXPECT_FALSE(failed->has_value());
    const auto rolled_back = logs.lines_with_message("rewind re-ask disclosure rolled back: drain persistence failed");
    ASSERT_EQ(rolled_back.size(), 1u);
    EXPECT_NE(rolled_back[0].find(R"("committed":false)"), std::string::npos) << rolled_back[0];
  }
  EXPECT_EQ(app_->session.pending_turn_input.with([](const pending_turn_input::PendingTurnInputQueue& q) { return q.items(); }),
            items_before)
      << "the items and their re-ask as they were";
  EXPECT_TRUE(memory().empty());
  EXPECT_TRUE(on_disk().empty());
  EXPECT_TRUE(events().empty());

  const DrainResult drained = drain();
  ASSERT_TRUE(drained && *drained);
  EXPECT_TRUE(queued_contents().empty());
  EXPECT_EQ(log_tags(), (std::vector<std::string>{"rewind_reask_disclosure_v1", "user"})) << "one disclosure";
  const auto log = on_disk();
  EXPECT_EQ(std::get<core::Message::RewindReaskDisclosureV1>(log[0].value).correlation_id, reask->item.id);
  EXPECT_EQ(std::get<core::Message::User>(log[1].value).content, "first\n\nagain?");
  const auto announced = of<core::DaemonEvent::PendingTurnInputDrained>(events());
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].raw_history_index, 1u) << "the user message, behind the disclosure";
  EXPECT_EQ(announced[0].item_ids.size(), 2u);
}

TEST_F(PromptQueueTest, InputQueuedBetweenSnapshotAndCommitStaysQueued) {
  const auto first = queue("first");
  ASSERT_TRUE(first);
  hooked()->during = [this] { ASSERT_TRUE(queue("typed while draining")); };

  const DrainResult drained = drain();
  ASSERT_TRUE(drained && *drained);
  EXPECT_EQ(queued_contents(), (std::vector<std::string>{"typed while draining"}));
  const auto announced = of<core::DaemonEvent::PendingTurnInputDrained>(events());
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].item_ids, (std::vector<core::PendingTurnInputId>{first->item.id}));
  EXPECT_EQ(announced[0].content, "first");
  EXPECT_EQ(announced[0].queue_revision, 3u) << "two enqueues and the commit";
}

TEST_F(PromptQueueTest, UnresolvableReferencesConsumeTheInputWithAReason) {
  struct Row {
    std::string name;
    std::string content;
    std::optional<PromptError> refuse;   // none: the real resolver and the pasted-image check decide
    bool image = false;
    std::string reason_code;
    std::string reason;
    std::vector<core::ResolvedPromptReference> missing;
  };
  const Row rows[] = {
      {"ambiguous skill", "use @review",
       PromptError{PromptError::AmbiguousSkillRef{{{"review", {"a:review", "b:review"}}}}}, false, "ambiguous_skill_ref",
       "queued prompt references ambiguous unqualified skill(s): review", {{"skill", "review", std::nullopt, std::nullopt}}},
      {"ambiguous sub-agent", "ask @helper",
       PromptError{PromptError::AmbiguousSubagentRef{{{"helper", {"a:helper", "b:helper"}}}}}, false,
       "ambiguous_subagent_ref", "queued prompt references ambiguous unqualified subagent(s): helper",
       {{"subagent", "helper", std::nullopt, std::nullopt}}},
      {"unknown skill", "run @skill:nosuch", PromptError{PromptError::UnknownSkillRef{{"nosuch"}}}, false,
       "reference_resolution_failed",
       "queued prompt references unknown skill(s): nosuch", {{"skill", "nosuch", std::nullopt, std::nullopt}}},
      // One entry per name in the error's order, the same name twice included (the scan before
      // the step removes repeats), each with neither a file kind nor a target.
      {"unknown models", "ask @model:nope @model:gone",
       PromptError{PromptError::UnknownModelRef{{"nope", "gone", "nope"}}}, false, "reference_resolution_failed",
       "queued prompt references unknown model(s): nope, gone, nope",
       {{"model", "nope", std::nullopt, std::nullopt}, {"model", "gone", std::nullopt, std::nullopt},
        {"model", "nope", std::nullopt, std::nullopt}}},
      {"pasted image on a text model", "see this", std::nullopt, true, "image_requires_vision",
       "queued image reference '@pasted-image-1.png' requires vision; active model 'm1' does not support vision", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto resolver = hooked();
    resolver->refuse = row.refuse;
    const auto item = queue(row.content, row.image ? std::vector{png()} : std::vector<core::PromptImagePart>{});
    ASSERT_TRUE(item);

    const DrainResult drained = drain();
    ASSERT_TRUE(drained.has_value());
    EXPECT_FALSE(drained->has_value()) << "the turn goes on with its current prompt";
    EXPECT_TRUE(queued_contents().empty()) << "the input is consumed";
    EXPECT_TRUE(on_disk().empty());
    const auto all = events();
    EXPECT_EQ(kinds(all), (std::vector<std::string>{"pending_turn_input_discarded"}));
    const auto discarded = of<core::DaemonEvent::PendingTurnInputDiscarded>(all);
    ASSERT_EQ(discarded.size(), 1u);
    EXPECT_EQ(discarded[0].item_ids, (std::vector<core::PendingTurnInputId>{item->item.id}));
    EXPECT_EQ(discarded[0].admission_prompt_ids, (std::vector<core::PromptId>{prompt_}));
    EXPECT_EQ(discarded[0].reason_code, row.reason_code);
    EXPECT_EQ(discarded[0].reason, row.reason);
    EXPECT_EQ(discarded[0].content, row.content);
    EXPECT_EQ(discarded[0].missing_references, row.missing);
    EXPECT_EQ(discarded[0].queue_revision, queue_revision());
  }
}

TEST_F(PromptQueueTest, AHookMessageIsDurableForTheMainSessionAndInMemoryForASubagent) {
  ASSERT_TRUE(block_on(inject_user_message_durably(runner_, "from the hook", prompt_)));
  ASSERT_EQ(on_disk().size(), 1u);
  EXPECT_EQ(std::get<core::Message::User>(on_disk()[0].value).content, "from the hook");

  auto sub = subagent_runner("h1");
  ASSERT_TRUE(block_on(inject_user_message_durably(sub, "sub hook", prompt_)));
  EXPECT_EQ(sub->emitter.conversation->get().size(), 1u);
  EXPECT_EQ(on_disk().size(), 1u) << "nothing of the sub-agent's reaches the session log";

  {
    base::log::Capture logs;
    FaultyFileSystem seam({{FsOp::fsync, "log.jsonl", 1, EIO}});
    base::ScopedFileSystem installed(seam);
    auto refused = block_on(inject_user_message_durably(runner_, "lost", prompt_));
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error(), HasSubstr("failed to persist hook-injected user message: "));
    EXPECT_EQ(logs.lines_with_message("failed to persist hook-injected user message; rolling back").size(), 1u);
  }
  EXPECT_EQ(memory().size(), 1u) << "rolled back";

  app_->latch_durable_state_inconsistent();
  auto latched = block_on(inject_user_message_durably(runner_, "refused", prompt_));
  ASSERT_FALSE(latched);
  EXPECT_EQ(latched.error(), "session durable state is inconsistent");
}

TEST_F(PromptQueueTest, AFailedProjectionCommitIsLoggedAndTheTransitionGoesOn) {
  authority_->stop();
  base::log::Capture logs;
  block_on(commit_authority_prompt_transition(runner_, core::PromptId::new_v7()));
  EXPECT_EQ(logs.lines_with_message("failed to commit previous prompt terminal projection at prompt transition").size(), 1u);
  EXPECT_EQ(logs.lines_with_message("failed to commit next prompt turn-start projection at prompt transition").size(), 1u);

  logs.clear();
  block_on(commit_authority_prompt_transition(subagent_runner("h"), core::PromptId::new_v7()));
  EXPECT_TRUE(logs.lines().empty()) << "a sub-agent has no prompt transition";
}

}  // namespace
}  // namespace ow::daemon::agent_loop::safe_points
