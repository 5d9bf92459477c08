// Shared by the token store, refresh manager and provider tests and the e2e tests: records with
// chosen tokens and expiries, a data root of the test's own (XDG_DATA_HOME pointed at a fresh
// directory for the test's life) and a fake token endpoint.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/timestamp.hpp"
#include "codex_auth/token_store.hpp"
#include "httpc/fake_server.hpp"
#include "kimi_auth/token_store.hpp"

namespace ow::account_testing {

std::string slurp_file(const std::filesystem::path& path);

// A Kimi record issued at `issued` with a lifetime of `lifetime_seconds` (none: no expiry).
kimi_auth::KimiTokenRecord kimi_record(std::string access_token, base::Timestamp issued,
                                       std::optional<std::int64_t> lifetime_seconds, std::string refresh_token = "refresh-1");
// One that is current now (issued now, an hour's lifetime) and one that expired an hour ago.
kimi_auth::KimiTokenRecord current_kimi_record(std::string access_token, std::string refresh_token = "refresh-1");
kimi_auth::KimiTokenRecord expired_kimi_record(std::string access_token, std::string refresh_token = "refresh-1");
codex_auth::CodexTokenRecord codex_record(std::string access_token, std::optional<std::string> account_id = "acct-1");

// Points XDG_DATA_HOME (and OSTRAWIND_DATA_PATH unset) at a fresh directory; restores on
// destruction. The data root is `root() / "ostrawind"`.
class ScopedDataRoot {
 public:
  ScopedDataRoot();
  ~ScopedDataRoot();
  ScopedDataRoot(const ScopedDataRoot&) = delete;
  ScopedDataRoot& operator=(const ScopedDataRoot&) = delete;
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data_root() const { return root_ / "ostrawind"; }
  std::filesystem::path kimi_dir() const { return data_root() / "auth" / "kimi-code"; }

 private:
  std::filesystem::path root_;
  std::optional<std::string> saved_xdg_;
  std::optional<std::string> saved_data_path_;
};

// A token endpoint: answers every POST to /api/oauth/token (or /oauth/token) with `answer` (a
// status and a body) and records the form or JSON bodies it got.
class FakeTokenEndpoint {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
  };
  explicit FakeTokenEndpoint(Answer answer, const httpc::testing::TlsMaterial* tls = nullptr);
  // A JSON success answer with the new access and refresh tokens, an hour's lifetime.
  static Answer tokens(std::string access_token, std::optional<std::string> refresh_token = "refresh-2");

  void set_answer(Answer answer);
  std::string origin() const;   // "http://127.0.0.1:<port>" or https
  std::vector<httpc::testing::Recorded> refreshes() const;

 private:
  mutable std::mutex mutex_;
  Answer answer_;
  bool tls_ = false;
  httpc::testing::FakeServer server_;
};

}  // namespace ow::account_testing
