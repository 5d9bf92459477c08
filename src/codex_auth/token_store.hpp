// The stored tokens of one Codex account profile: "<profile>.json" in the Codex account
// directory (under the auth-directory override when one is set), with the data root's own
// "auth/codex" directory as the fallback: a record found only there is read, rewritten and
// deleted there. Every access holds the profile lock; `LockedStore` is the only code that
// touches the files.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "account_files/token_file.hpp"
#include "base/record/decl.hpp"
#include "base/timestamp.hpp"
#include "codex_auth/lock.hpp"

namespace ow::codex_auth {

using account_files::TokenStoreError;

// Written as pretty JSON, every key in this order, null for an absent value; read strictly.
struct CodexTokenRecord {
  std::uint32_t version = 1;
  std::string issuer;
  std::string client_id;
  std::optional<std::string> account_id;
  std::optional<std::string> plan_type;
  bool is_fedramp_account = false;
  std::string access_token;
  std::optional<base::Timestamp> access_token_expires_at;
  std::string refresh_token;
  std::optional<base::Timestamp> refresh_token_expires_at;
  base::Timestamp last_refresh;
  friend bool operator==(const CodexTokenRecord&, const CodexTokenRecord&) = default;
};
OW_RL_DECLARE(CodexTokenRecord);

std::expected<CodexTokenRecord, TokenStoreError> parse_record(std::string_view text);
std::string record_text(const CodexTokenRecord& record);

class LockedStore {
 public:
  LockedStore(ProfileLock lock, std::string profile) : lock_(std::move(lock)), profile_(std::move(profile)) {}
  std::expected<std::optional<CodexTokenRecord>, TokenStoreError> read() const;
  std::expected<void, TokenStoreError> write(const CodexTokenRecord& record) const;
  std::expected<void, TokenStoreError> remove() const;
  const std::string& profile() const { return profile_; }

 private:
  ProfileLock lock_;
  std::string profile_;
};

std::expected<LockedStore, TokenStoreError> lock_profile(std::string_view profile, LockTiming timing = {});

// Takes the lock, runs `op(LockedStore&)` and releases the lock when it returns. A failure to
// take the lock is the lock kind of the error; `op`'s own expected results are flattened.
template <class F>
auto with_profile_lock_with_timing(std::string_view profile, F&& op, LockTiming timing = {}) {
  using R = std::invoke_result_t<F&, LockedStore&>;
  auto store = lock_profile(profile, timing);
  if constexpr (requires { typename R::error_type; }) {
    if (!store) return R(std::unexpect, std::move(store.error()));
    return op(*store);
  } else {
    using Out = std::expected<R, TokenStoreError>;
    if (!store) return Out(std::unexpect, std::move(store.error()));
    return Out(op(*store));
  }
}

// One locked call each. Deleting a profile that has no file succeeds.
std::expected<std::optional<CodexTokenRecord>, TokenStoreError> read(std::string_view profile);
std::expected<void, TokenStoreError> write(std::string_view profile, const CodexTokenRecord& record);
std::expected<void, TokenStoreError> remove(std::string_view profile);

}  // namespace ow::codex_auth
