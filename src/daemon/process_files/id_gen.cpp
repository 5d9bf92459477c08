#include "daemon/process_files/id_gen.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <random>

#include "base/random.hpp"
#include "daemon/process_files/registry.hpp"

namespace ow::daemon::id_gen {
namespace fs = std::filesystem;

std::string SessionIdMintError::display() const {
  if (const auto* io = std::get_if<Io>(&value)) return "session ID allocation I/O failed: " + io->error.os_message();
  return "exhausted " + std::to_string(kSessionIdCandidates) + " session ID candidates";
}

std::expected<ClaimOutcome, base::FileError> claim_session_dir_exclusive(const fs::path& sessions_dir,
                                                                          const core::SessionId& id) {
  const fs::path dir = sessions_dir / id.as_str();
  if (::mkdir(dir.c_str(), 0777) == 0) return ClaimOutcome::claimed;
  if (errno == EEXIST) return ClaimOutcome::already_taken;
  return std::unexpected(base::FileError{"mkdir", dir, errno});
}

std::expected<core::SessionId, SessionIdMintError> generate_session_id_exclusive(const fs::path& sessions_dir,
                                                                                  base::Timestamp now) {
  thread_local std::mt19937_64 rng(base::random_u64());
  return generate_session_id_exclusive(sessions_dir, now, rng);
}

std::expected<core::SessionId, SessionIdMintError> generate_session_id_exclusive(const fs::path& sessions_dir,
                                                                                  base::Timestamp now,
                                                                                  std::mt19937_64& rng) {
  if (auto ready = registry::ensure_dir(sessions_dir); !ready) {
    const auto* create = ready.error().as<registry::RegistryError::CreateDir>();
    return std::unexpected(SessionIdMintError{SessionIdMintError::Io{create->error}});
  }
  bool claimed = false;
  std::optional<base::FileError> failure;
  // The predicate claims: a candidate is "taken" unless its directory was just created by us,
  // and the first I/O failure ends the search (the candidate it stopped on is discarded).
  core::SessionId id = core::SessionId::generate_with(now, rng, [&](std::string_view text) {
    if (failure) return false;
    auto candidate = core::SessionId::parse(text);
    if (!candidate) return true;
    if (registry::exists(sessions_dir, *candidate)) return true;
    auto claim = claim_session_dir_exclusive(sessions_dir, *candidate);
    if (!claim) {
      failure = claim.error();
      return false;
    }
    claimed = *claim == ClaimOutcome::claimed;
    return !claimed;
  });
  if (failure) return std::unexpected(SessionIdMintError{SessionIdMintError::Io{*failure}});
  if (!claimed) return std::unexpected(SessionIdMintError{SessionIdMintError::Exhausted{}});
  return id;
}

}  // namespace ow::daemon::id_gen
