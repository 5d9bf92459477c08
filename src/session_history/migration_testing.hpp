// Fixtures for tests of the migration, its recovery and the repair: legacy sessions written as
// older releases wrote them, and v1 logs with chosen indexes. Test code only.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/record/api.hpp"
#include "core/ids/session_id.hpp"
#include "core/message/legacy_tail.hpp"
#include "session_history/attachment_minter.hpp"
#include "session_history/manifest.hpp"
#include "session_history/record.hpp"
#include "session_history/store.hpp"
#include "session_history/testing.hpp"

namespace ow::session_history::testing {

inline const core::SessionId& migration_session_id() {
  static const core::SessionId id = *core::SessionId::parse("0k3a9z-amber");
  return id;
}

inline std::string legacy_line(const core::Message& message) { return rl::to_json(message) + "\n"; }

inline std::string legacy_log(const std::vector<core::Message>& messages) {
  std::string out;
  for (const auto& m : messages) out += legacy_line(m);
  return out;
}

inline std::vector<core::Message> numbered_messages(std::size_t n, std::string_view prefix = "m") {
  std::vector<core::Message> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(user_message(std::string(prefix) + std::to_string(i)));
  return out;
}

// What the kill-point fixture holds, for checking a migrated copy.
struct LegacyFixture {
  std::vector<core::Message> main;   // the complete lines of log.jsonl
  std::vector<core::Message> main_normalized;   // what the v1 log must hold
  std::vector<core::Message> first_subagent;
  std::vector<core::Message> second_subagent;
};

// A legacy session with a torn main log, two sub-agent logs, an image, a sibling directory,
// the usage and notification side files, and the files that are never copied.
// With `fencepost_tail` the main log holds a compaction fencepost in the earlier form, whose
// tail normalization moves after it (so the message count changes).
inline LegacyFixture write_legacy_fixture(const SessionStoreRoots& roots, const core::SessionId& id,
                                          std::size_t main_messages = 6, bool fencepost_tail = false) {
  LegacyFixture f;
  f.main = numbered_messages(main_messages);
  f.main.insert(f.main.begin() + 2, image_message("shot.png", {0x89, 'P', 'N', 'G', 1, 2, 3}));
  if (fencepost_tail) {
    core::Message::CompactionFencepost fence;
    fence.summary = "summary";
    fence.reattachment.tail_messages = numbered_messages(2, "tail");
    f.main.push_back({std::move(fence)});
    f.main.push_back(user_message("after"));
  }
  f.main_normalized = core::normalize_legacy_fencepost_tails(f.main).messages;
  f.first_subagent = numbered_messages(3, "a");
  f.second_subagent = numbered_messages(2, "b");
  const std::filesystem::path dir = roots.legacy_session(id);
  std::filesystem::create_directories(dir / "notes" / "deep");
  spit(dir / "log.jsonl", legacy_log(f.main) + "{\"type\":\"user\",\"content\":\"cut");
  spit(dir / "subagent-a1.jsonl", legacy_log(f.first_subagent));
  spit(dir / "subagent-b2.jsonl", legacy_log(f.second_subagent));
  spit(dir / "log.jsonl.usage", "{\"input_tokens\":12}\n");
  spit(dir / "log.jsonl.notifications", "[]\n");
  spit(dir / "notes" / "deep" / "todo.txt", "keep me\n");
  spit(dir / "startup.json", "{}");
  return f;
}

// A v1 record line for `message` with a chosen index and commit time.
inline std::string v1_line(const std::filesystem::path& session_dir, std::uint64_t index, const core::Message& message,
                           rl::Timestamp committed_at = rl::Timestamp{1700000000, 0}) {
  static const core::SyncLineageId lineage = core::SyncLineageId::random();
  StoreAttachmentMinter minter(session_dir);
  const core::CredentialInventory inventory;
  return *to_line(capture(index, lineage, committed_at, core::PublicAttributionV1{}, inventory, minter, message)) + "\n";
}

// A v1 session directory with a manifest and the given log text.
inline void write_v1_session(const SessionStoreRoots& roots, const core::SessionId& id, std::string_view log,
                             const core::SessionId* manifest_id = nullptr) {
  const std::filesystem::path dir = roots.v1_session(id);
  std::filesystem::create_directories(dir);
  const SessionFormatManifest manifest{kFormatVersion, manifest_id ? *manifest_id : id, rl::Timestamp{1700000000, 0},
                                       rl::Timestamp{1700000000, 0}};
  (void)write_durably(manifest, dir);
  spit(dir / "log.jsonl", log);
}

}  // namespace ow::session_history::testing
