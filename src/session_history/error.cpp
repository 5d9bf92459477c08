#include "session_history/error.hpp"

#include <fmt/format.h>

namespace ow::session_history {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

using E = SessionHistoryError;

}  // namespace

SessionHistoryError::SessionHistoryError(base::FileError error) : value(Io{std::move(error)}) {}
SessionHistoryError::SessionHistoryError(rl::ReadError error) : value(Json{std::move(error)}) {}

std::string SessionHistoryError::display() const {
  return std::visit(
      Overloaded{
          [](const E::HistoryUnavailable&) -> std::string { return "history unavailable"; },
          [](const E::HistoryCorrupt& e) { return fmt::format("history corrupt at line {}", e.line); },
          [](const E::UnknownManifestVersion& e) { return fmt::format("unknown manifest version {}", e.version); },
          [](const E::ManifestMissing&) -> std::string { return "session manifest missing"; },
          [](const E::IdentityMismatch& e) {
            return fmt::format("session identity mismatch: expected {}, found {}", e.expected, e.found);
          },
          [](const E::SymlinkRejected& e) { return fmt::format("symlink substitution rejected at {}", e.path.string()); },
          [](const E::LockHeld& e) {
            return e.pid ? fmt::format("session storage lock held by pid Some({})", *e.pid)
                         : std::string("session storage lock held by pid None");
          },
          [](const E::ConflictingTrees&) -> std::string {
            return "conflicting session trees: legacy and v1 both present";
          },
          [](const E::MigrationInProgress&) -> std::string { return "migration already in progress"; },
          [](const E::InvalidMigrationState& e) { return fmt::format("invalid migration state: {}", e.detail); },
          [](const E::NoRepairableHistory&) -> std::string {
            return "no repairable v1 history found for this session under the supplied sessions directory; pass "
                   "the sessions root the daemon uses \u2014 either the legacy sessions root (with its `-v1` "
                   "sibling beside it) or the v1 root itself";
          },
          [](const E::InvalidRepairRoot& e) { return e.message; },
          [](const E::RepairMalformedRecord& e) {
            return fmt::format("repair refused malformed history record at line {}", e.line);
          },
          [](const E::RepairTornTail&) -> std::string { return "repair refused a torn final history line"; },
          [](const E::RepairDecreasingCommittedAt& e) {
            return fmt::format("repair refused decreasing committed_at at line {}", e.line);
          },
          [](const E::RepairValidationFailed&) -> std::string { return "repaired history failed strict validation"; },
          [](const E::RepairArtifactName&) -> std::string {
            return "could not allocate a unique repair artifact name";
          },
          [](const E::OwnedByLiveDaemon& e) { return fmt::format("session is owned by a live daemon (pid {})", e.pid); },
          [](const E::OwnershipUnverified& e) {
            return fmt::format(
                "could not verify session ownership ({}); resolve ownership manually before repairing", e.detail);
          },
          [](const E::AttachmentCapture& e) {
            return fmt::format("attachment capture failed at {}: {}", e.path.string(), e.error.os_message());
          },
          [](const E::Io& e) { return e.error.os_message(); },
          [](const E::Json& e) { return e.error.display(); },
      },
      value);
}

}  // namespace ow::session_history
