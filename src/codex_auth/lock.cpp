#include "codex_auth/lock.hpp"

#include "core/ids/directories.hpp"

namespace ow::codex_auth {

account_files::LockTable& lock_table() {
  static account_files::LockTable* table = new account_files::LockTable();   // never destroyed: blocking threads may outlive statics
  return *table;
}

std::expected<ProfileLock, LockError> acquire_with_timing(std::string_view profile, LockTiming timing) {
  return ProfileLock::acquire_with_timing(lock_table(), core::auth_codex_dir(), profile, timing);
}

}  // namespace ow::codex_auth
