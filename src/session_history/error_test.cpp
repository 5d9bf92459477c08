#include <gtest/gtest.h>

#include "session_history/error.hpp"

namespace ow::session_history {
namespace {

using E = SessionHistoryError;

TEST(SessionHistoryError, DisplaysItsFixedTexts) {
  const base::FileError enoent{"open", "/x/log.jsonl", ENOENT};
  struct Case {
    SessionHistoryError error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {E::HistoryUnavailable{}, "history unavailable"},
      {E::HistoryCorrupt{7}, "history corrupt at line 7"},
      {E::UnknownManifestVersion{2}, "unknown manifest version 2"},
      {E::ManifestMissing{}, "session manifest missing"},
      {E::IdentityMismatch{"abc123-one", "abc123-two"},
       "session identity mismatch: expected abc123-one, found abc123-two"},
      {E::SymlinkRejected{"/s/format.json"}, "symlink substitution rejected at /s/format.json"},
      {E::LockHeld{4242}, "session storage lock held by pid Some(4242)"},
      {E::LockHeld{std::nullopt}, "session storage lock held by pid None"},
      {E::ConflictingTrees{}, "conflicting session trees: legacy and v1 both present"},
      {E::MigrationInProgress{}, "migration already in progress"},
      {E::InvalidMigrationState{"storage lock path has no file name: /a/.."},
       "invalid migration state: storage lock path has no file name: /a/.."},
      {E::NoRepairableHistory{},
       "no repairable v1 history found for this session under the supplied sessions directory; pass the sessions "
       "root the daemon uses \u2014 either the legacy sessions root (with its `-v1` sibling beside it) or the v1 "
       "root itself"},
      {E::InvalidRepairRoot{"as given"}, "as given"},
      {E::RepairMalformedRecord{3}, "repair refused malformed history record at line 3"},
      {E::RepairTornTail{}, "repair refused a torn final history line"},
      {E::RepairDecreasingCommittedAt{9}, "repair refused decreasing committed_at at line 9"},
      {E::RepairValidationFailed{}, "repaired history failed strict validation"},
      {E::RepairArtifactName{}, "could not allocate a unique repair artifact name"},
      {E::OwnedByLiveDaemon{77}, "session is owned by a live daemon (pid 77)"},
      {E::OwnershipUnverified{"no record"},
       "could not verify session ownership (no record); resolve ownership manually before repairing"},
      {E::AttachmentCapture{"/s/attachments/a.bin", enoent},
       "attachment capture failed at /s/attachments/a.bin: No such file or directory (os error 2)"},
      {enoent, "No such file or directory (os error 2)"},
      {rl::ReadError{rl::ReadError::Class::data, "missing field `index`", rl::SourcePos{1, 5}},
       "missing field `index` at line 1 column 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

}  // namespace
}  // namespace ow::session_history
