#include "account_files/testing/account_fixtures.hpp"

#include <stdlib.h>

#include <fstream>
#include <iterator>

#include <fmt/format.h>

namespace ow::account_testing {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env_or_none(const char* name) {
  const char* value = ::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

void restore(const char* name, const std::optional<std::string>& value) {
  if (value) ::setenv(name, value->c_str(), 1);
  else ::unsetenv(name);
}

}  // namespace

std::string slurp_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

kimi_auth::KimiTokenRecord kimi_record(std::string access_token, base::Timestamp issued,
                                       std::optional<std::int64_t> lifetime_seconds, std::string refresh_token) {
  kimi_auth::KimiTokenRecord record;
  record.version = 1;
  record.issuer = "https://auth.kimi.invalid/";
  record.client_id = "client-test";
  record.access_token = std::move(access_token);
  if (lifetime_seconds) record.access_token_expires_at = base::Timestamp{issued.seconds + *lifetime_seconds, issued.nanos};
  record.refresh_token = std::move(refresh_token);
  record.scope = "kimi-code";
  record.token_type = "Bearer";
  record.last_refresh = issued;
  return record;
}

kimi_auth::KimiTokenRecord current_kimi_record(std::string access_token, std::string refresh_token) {
  return kimi_record(std::move(access_token), base::now_utc(), 3600, std::move(refresh_token));
}

kimi_auth::KimiTokenRecord expired_kimi_record(std::string access_token, std::string refresh_token) {
  const base::Timestamp now = base::now_utc();
  return kimi_record(std::move(access_token), base::Timestamp{now.seconds - 7200, 0}, 3600, std::move(refresh_token));
}

codex_auth::CodexTokenRecord codex_record(std::string access_token, std::optional<std::string> account_id) {
  codex_auth::CodexTokenRecord record;
  record.version = 1;
  record.issuer = "https://auth.codex.invalid";
  record.client_id = "app_test";
  record.account_id = std::move(account_id);
  record.plan_type = "pro";
  record.access_token = std::move(access_token);
  const base::Timestamp now = base::now_utc();
  record.access_token_expires_at = base::Timestamp{now.seconds + 3600, 0};
  record.refresh_token = "codex-refresh-1";
  record.last_refresh = base::Timestamp{now.seconds, 0};
  return record;
}

ScopedDataRoot::ScopedDataRoot() {
  char pattern[] = "/tmp/ow-account-XXXXXX";
  root_ = ::mkdtemp(pattern);
  saved_xdg_ = env_or_none("XDG_DATA_HOME");
  saved_data_path_ = env_or_none("OSTRAWIND_DATA_PATH");
  ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
  ::unsetenv("OSTRAWIND_DATA_PATH");
}

ScopedDataRoot::~ScopedDataRoot() {
  restore("XDG_DATA_HOME", saved_xdg_);
  restore("OSTRAWIND_DATA_PATH", saved_data_path_);
  std::error_code ec;
  fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(root_, ec);
}

FakeTokenEndpoint::Answer FakeTokenEndpoint::tokens(std::string access_token, std::optional<std::string> refresh_token) {
  std::string body = "{\"access_token\":\"" + access_token + "\",";
  if (refresh_token) body += "\"refresh_token\":\"" + *refresh_token + "\",";
  body += "\"expires_in\":3600,\"token_type\":\"Bearer\",\"scope\":\"kimi-code\"}";
  return Answer{200, std::move(body)};
}

FakeTokenEndpoint::FakeTokenEndpoint(Answer answer, const httpc::testing::TlsMaterial* tls)
    : answer_(std::move(answer)),
      tls_(tls != nullptr),
      server_(
          [this](const httpc::testing::Recorded&) {
            Answer answer;
            {
              std::lock_guard lock(mutex_);
              answer = answer_;
            }
            const std::string reason(answer.status == 200 ? "OK" : "Error");
            httpc::testing::Step step{httpc::testing::head(answer.status, reason,
                                                           {"Content-Type: application/json",
                                                            "Content-Length: " + std::to_string(answer.body.size())}) +
                                          answer.body,
                                      answer.delay};
            return httpc::testing::Script{{std::move(step)}};
          },
          tls) {}

void FakeTokenEndpoint::set_answer(Answer answer) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(answer);
}

std::string FakeTokenEndpoint::origin() const {
  return fmt::format("{}://127.0.0.1:{}", tls_ ? "https" : "http", server_.port());
}

std::vector<httpc::testing::Recorded> FakeTokenEndpoint::refreshes() const { return server_.requests(); }

}  // namespace ow::account_testing
