// The generated session the history benchmarks share: a v1 log of user turns, assistant tool
// uses, 2 KiB tool results and reminders, about 2 KB a record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/json.hpp>

#include "base/file_ops.hpp"
#include "daemon/history/in_process_state.hpp"
#include "daemon/history/paths.hpp"
#include "session_history/record.hpp"
#include "session_history/store.hpp"

namespace ow::bench {

inline const core::SessionId kId = *core::SessionId::parse("0k3a9z-bench");
inline const core::PromptId kPrompt = *core::PromptId::parse("0190a4b2-7c3d-7e8f-9a0b-1c2d3e4f5a6b");

inline daemon::history::SessionCapture capture() {
  return {"build", "model-x", std::make_shared<core::CredentialInventory>(),
          *core::SyncLineageId::parse("AAAAAAAAAAAAAAAAAAAAAA")};
}

// Prose, not one repeated letter: the secret scrubber of the public projection looks for token
// prefixes, and a run of one letter that starts one ("xoxb-") is its worst case.
inline std::string prose(std::uint64_t n, std::size_t bytes) {
  std::string text = "message " + std::to_string(n) + " ";
  while (text.size() < bytes) text += "the quick brown fox jumps over the lazy dog; ";
  text.resize(bytes);
  return text;
}

inline core::Message user(std::uint64_t n, std::size_t bytes) {
  return {core::Message::User{prose(n, bytes), kPrompt, core::MessageUserKind::human, {1700000000, 0}}};
}

// A v1 log of `count` records: user turns, assistant tool uses, 2 KiB tool results, reminders
// (about 2 KB a record). Returns the log's bytes.
inline std::string write_generated_log(const std::filesystem::path& sessions, std::uint64_t count) {
  const auto roots = session_history::SessionStoreRoots::from_legacy_dir(sessions);
  const std::filesystem::path session_dir = roots.create_v1_session(kId, {1700000000, 0}).value();
  core::CredentialInventory inventory;
  core::LegacyAttachmentMinter minter;
  const auto c = capture();
  std::string bytes;
  for (std::uint64_t i = 0; i < count; ++i) {
    core::Message m;
    switch (i % 4) {
      case 0: m = user(i, 300); break;
      case 1: {
        core::Message::Assistant a{{}, kPrompt, {1700000000, 0}, std::nullopt, false};
        a.blocks.push_back(core::ContentBlock{core::ContentBlock::Text{"Running the tests.", std::nullopt}});
        boost::json::object input{{"command", "cargo test --workspace"}, {"timeout", 120}};
        a.blocks.push_back(core::ContentBlock{core::ContentBlock::ToolUse{"call_" + std::to_string(i), "shell_exec", input, {}}});
        m = {std::move(a)};
        break;
      }
      case 2: {
        core::Message::ToolResult r{{}, kPrompt, {1700000000, 0}};
        r.results.push_back(core::ToolResult{"call_" + std::to_string(i - 1),
                                             core::ToolResultContent::text(prose(i, 2048)), std::nullopt, {}, {}});
        m = {std::move(r)};
        break;
      }
      default:
        m = {core::Message::SystemReminder{core::SystemReminder{"todo-reminder", "Todo reminder",
                                                                "Remember the open todos.", {}, {1700000000, 0}}}};
    }
    auto record = session_history::capture(i, c.lineage, {1700000000, 0}, c.attribution(), inventory, minter, std::move(m));
    (void)session_history::append_line(bytes, record);
  }
  if (!base::write_file_atomic(daemon::history::log_path(session_dir), bytes, 0600)) throw std::runtime_error("write log");
  return bytes;
}

}  // namespace ow::bench
