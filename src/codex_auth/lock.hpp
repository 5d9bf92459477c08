// The Codex profile lock: the Codex lock table and "<profile>.lock" in the override-aware Codex
// account directory. A Kimi Code profile of the same name never contends with it.
#pragma once

#include <expected>
#include <string_view>

#include "account_files/profile_lock.hpp"

namespace ow::codex_auth {

using account_files::LockError;
using account_files::LockTiming;
using account_files::ProfileLock;

account_files::LockTable& lock_table();

std::expected<ProfileLock, LockError> acquire_with_timing(std::string_view profile, LockTiming timing = {});

}  // namespace ow::codex_auth
