// A seeded random walk over the operations that change the card tables, the timers and the
// interrogative presentation, checking every invariant after every step.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "cli/tui/state/card_pushes.hpp"
#include "cli/tui/state/state_testing.hpp"
#include "cli/tui/state/turn_timers.hpp"

namespace ow::cli::tui {
namespace {

using namespace ow::cli::tui::testing;

struct Walk {
  std::mt19937_64 rng;
  AppState s = fresh();
  std::int64_t clock_ms = 0;

  explicit Walk(std::uint64_t seed) : rng(seed) {}
  std::uint64_t pick(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); }
  core::PromptId prompt() { return pid(static_cast<std::uint8_t>(1 + pick(6))); }
  core::InterrogativeId interrogative() { return iid(static_cast<std::uint8_t>(1 + pick(4))); }
  rt::Instant now() { return at_ms(clock_ms += static_cast<std::int64_t>(pick(50))); }

  ConversationEntry card() {
    switch (pick(9)) {
      case 0: return entry::PluginCard{"p", "m", "1", "t", pick(2) == 0};
      case 1: return entry::SkillLoadWarning{"skill " + std::to_string(pick(3)), "d"};
      case 2: return entry::ProviderNotice{"k" + std::to_string(pick(3)), "n"};
      case 3: return entry::SymlinkWarning{"/l", "l"};
      case 4: return entry::ConfigPrecedenceWarning{"c" + std::to_string(pick(3)), "m"};
      case 5: return note(NoteKind::interrogative_pending, "Question " + interrogative().to_string() + " asks");
      case 6: return entry::ToolCall{"call" + std::to_string(pick(4)), "subagent", R"({"subagent_type":"a","prompt":"p"})"};
      case 7: return entry::ToolResult{"call" + std::to_string(pick(4)), "out", std::nullopt, std::nullopt, pick(2) == 0};
      default: return entry::UserPrompt{"hi"};
    }
  }
  std::set<std::string> texts(const char* prefix) {
    std::set<std::string> out;
    for (int i = 0; i < 3; ++i) {
      if (pick(2) == 0) out.insert(prefix + std::to_string(i));
    }
    return out;
  }

  // One random operation; returns its name.
  std::string step() {
    const rt::Instant t = now();
    const base::Timestamp wall = utc(clock_ms);
    switch (pick(27)) {
      case 0: push_local_message(s, card(), {}, pick(2) ? std::optional<CardId>(prompt().uuid()) : std::nullopt); return "push_local_message";
      case 1: push_client_card(s, card()); return "push_client_card";
      case 2: push_runtime_note(s, NoteKind::notice, "note"); return "push_runtime_note";
      case 3: note_stream_gap(s, pick(5)); return "note_stream_gap";
      case 4: push_or_update_stream_error_note(s, pick(2) ? "reset" : "closed"); return "push_or_update_stream_error_note";
      case 5: {
        const std::string server = pick(2) ? "docs" : "web";
        push_or_update_mcp_status_note(s, server, NoteKind::mcp_reconnecting,
                                       format_mcp_reconnecting(server, false, 1, 1000), "line");
        return "push_or_update_mcp_status_note";
      }
      case 6: push_card_with_identity(s, {"item", pick(9)}, card(), {}); return "push_card_with_identity";
      case 7: push_card_with_identity_and_id(s, {"item", pick(9)}, prompt(), card(), {}, wall); return "push_card_with_identity_and_id";
      case 8: push_prompt_card(s, prompt(), card(), wall); return "push_prompt_card";
      case 9: push_subagent_card(s, entry::SubagentSpawn{"h", "a", "m", std::to_string(pick(3))}, "h", std::to_string(pick(3)), false); return "push_subagent_card";
      case 10: append_loaded_instruction_path(s, "AGENTS.md"); return "append_loaded_instruction_path";
      case 11: apply_prompt_accepted_at(s, "prompt", prompt(), {{"a", "image", "r"}}, t, wall); return "apply_prompt_accepted_at";
      case 12: return s.remove_transient_notes(), "remove_transient_notes";
      case 13: return s.remove_stale_skill_load_warnings(texts("skill ")), "remove_stale_skill_load_warnings";
      case 14: return s.remove_stale_provider_notices(texts("k")), "remove_stale_provider_notices";
      case 15: return s.remove_symlink_warnings(), "remove_symlink_warnings";
      case 16: return s.remove_stale_config_precedence_warnings(texts("c")), "remove_stale_config_precedence_warnings";
      case 17: return s.remove_parent_interrogative_note(interrogative()), "remove_parent_interrogative_note";
      case 18: start_agent_turn_timer(s, prompt(), t); return "start_agent_turn_timer";
      case 19: complete_agent_turn_timer(s, prompt(), t); return "complete_agent_turn_timer";
      case 20: fail_agent_turn_timer(s, prompt(), t); return "fail_agent_turn_timer";
      case 21: force_cancel_agent_turn_timer(s, prompt(), t); return "force_cancel_agent_turn_timer";
      case 22: supersede_agent_turn_timer(s, prompt(), prompt(), t); return "supersede_agent_turn_timer";
      case 23: {
        const core::PromptId p = prompt();
        s.backoff_waits[p] = BackoffWait{t, 1, 3, pick(5000), 0};
        drop_provider_wait(s, pick(2) ? p : prompt(), t);
        return "drop_provider_wait";
      }
      case 24: {
        const CardKey key = CardKey::entry(pick(20), 1);
        auto body = std::make_shared<tui_text::CachedBody>();
        body->rows.resize(pick(5));
        s.store_wrapped_body(key, {key, pick(3), 80, 0}, std::move(body));
        if (pick(2)) s.invalidate_wrap_cache();
        return "store_wrapped_body / invalidate_wrap_cache";
      }
      case 25: s.discard_in_progress_assistant(); return "discard_in_progress_assistant";
      default:
        if (pick(2)) {
          s.show_or_queue_interrogative(PendingInterrogative{interrogative(), core::InterrogativeType::permission, "q"});
          return "show_or_queue_interrogative";
        }
        s.clear_interrogative_takeover(interrogative());
        return "clear_interrogative_takeover";
    }
  }
};

TEST(Invariants, HoldAfterEveryStepOfARandomWalk) {
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    Walk walk(seed);
    walk.s.prompt_input.replace_with("the draft");
    std::vector<std::string> steps;
    for (int i = 0; i < 400; ++i) {
      const std::uint64_t cards_revision = walk.s.cards_revision;
      const std::uint64_t view_revision = walk.s.view_revision;
      const std::uint64_t timers_revision = walk.s.turn_timers_revision;
      steps.push_back(walk.step());
      const auto broken = walk.s.check_invariants();
      const bool ok = broken.empty() && walk.s.cards_revision >= cards_revision &&
                      walk.s.view_revision >= view_revision && walk.s.turn_timers_revision >= timers_revision;
      if (!ok) {
        std::string trail;
        for (std::size_t k = steps.size() > 8 ? steps.size() - 8 : 0; k < steps.size(); ++k) trail += steps[k] + "\n";
        ADD_FAILURE() << "seed " << seed << " step " << i << " (" << steps.back() << ")\n"
                      << (broken.empty() ? "a revision went down" : broken.front()) << "\nlast steps:\n"
                      << trail << walk.s.debug_dump();
        return;
      }
    }
    // Whatever happened, the draft typed before any interrogative survives them all.
    while (walk.s.pending_interrogative) walk.s.clear_interrogative_takeover(walk.s.pending_interrogative->id);
    EXPECT_EQ(walk.s.prompt_input.text(), "the draft") << "seed " << seed;
  }
}

}  // namespace
}  // namespace ow::cli::tui
