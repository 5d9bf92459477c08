#include "mcp/oauth/storage.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "base/errno_text.hpp"
#include "base/record/api.hpp"
#include "base/record/define.hpp"
#include "base/try.hpp"
#include "core/ids/directories.hpp"
#include "rt/blocking.hpp"

namespace ow::mcp::oauth {
namespace fs = std::filesystem;

namespace {

using base::os_error_text;

IoError io_from_errno(int err) { return IoError{os_error_text(err), err == ENOENT}; }

// gcc 12 frees the captures of a lambda made inside a coroutine twice: every blocking job is
// built and spawned by a plain function, and the coroutines only await the named handle.
template <class T>
std::expected<T, McpOAuthError> joined_oauth(rt::JoinResult<std::expected<T, McpOAuthError>> joined) {
  if (!joined) return std::unexpected(McpOAuthError::of(McpOAuthError::Kind::join, "task failed to complete"));
  return std::move(*joined);
}

template <class T>
std::expected<T, AuthError> joined_store(rt::JoinResult<std::expected<T, IoError>> joined) {
  if (!joined)
    return std::unexpected(AuthError::of(AuthError::Kind::internal, "MCP OAuth task join error: task failed to complete"));
  if (!*joined) return std::unexpected(AuthError::of(AuthError::Kind::internal, "MCP OAuth I/O error: " + joined->error().text));
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(**joined);
}

bool exists_following(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

std::expected<std::optional<std::string>, IoError> read_optional_text(const fs::path& path) {
  auto fd = open_read_no_follow(path);
  if (!fd) {
    if (fd.error().not_found) return std::nullopt;
    return std::unexpected(fd.error());
  }
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(*fd);
      return std::unexpected(io_from_errno(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(*fd);
  return out;
}

template <class T>
std::expected<std::optional<T>, IoError> read_optional_json(const fs::path& path) {
  auto text = OW_TRY(read_optional_text(path));
  if (!text) return std::nullopt;
  auto parsed = rl::try_from_json<T>(*text);
  if (!parsed) return std::unexpected(IoError{parsed.error().display(), false});
  return std::optional<T>(std::move(*parsed));
}

template <class T>
std::expected<void, IoError> write_json_private(const fs::path& path, const T& value) {
  auto pretty = [&]() -> std::expected<std::string, IoError> {
    try {
      return rl::to_json_pretty(value);
    } catch (const std::exception& e) {
      return std::unexpected(IoError{e.what(), false});
    }
  };
  const std::string text = OW_TRY(pretty());
  return write_text_private(path, text);
}

McpOAuthError path_error(const core::Error& e) { return McpOAuthError::of(McpOAuthError::Kind::path, e.display()); }

// flock on "<file>.lock" (created 0600), released when destroyed.
class FileLock {
 public:
  static std::expected<FileLock, IoError> acquire(const fs::path& file) {
    if (file.has_parent_path()) {
      OW_TRY(ensure_private_dir(file.parent_path()));
    }
    fs::path lock_path = file;
    lock_path += ".lock";
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(io_from_errno(errno));
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(io_from_errno(err));
    }
    return FileLock(fd);
  }
  FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace

// ---- per-server settings ----

std::string effective_auth_key_name(std::string_view server, const config::McpServerConfig& config) {
  return config.auth_key_name ? *config.auth_key_name : std::string(server);
}

std::expected<RemoteOAuthConfig, McpOAuthError> remote_oauth_config(std::string_view server,
                                                                    const config::McpServerConfig& config) {
  const auto* http = std::get_if<config::McpHttpTransport>(&config.transport.v);
  if (!http) return std::unexpected(McpOAuthError::of(McpOAuthError::Kind::http_only));
  const auto* oauth = std::get_if<config::McpRemoteAuthConfig::OAuth>(&http->auth.v);
  if (!oauth) return std::unexpected(McpOAuthError::of(McpOAuthError::Kind::not_configured, std::string(server)));
  return RemoteOAuthConfig{&http->url, oauth};
}

bool is_oauth_http(const config::McpServerConfig& config) { return remote_oauth_config("", config).has_value(); }

// ---- directories and files ----

std::expected<void, McpOAuthError> validate_auth_key_name(std::string_view key) {
  if (key.empty()) return std::unexpected(McpOAuthError::message("auth key name must not be empty"));
  if (key.front() == '_' || key.find("__") != std::string_view::npos)
    return std::unexpected(McpOAuthError::message("auth key name must not start with '_' or contain '__'"));
  for (unsigned char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok)
      return std::unexpected(McpOAuthError::message("auth key name must contain only ASCII letters, digits, '_', or '-'"));
  }
  return {};
}

std::expected<fs::path, McpOAuthError> server_dir(std::string_view key) {
  OW_TRY(validate_auth_key_name(key));
  auto dir = core::auth_mcp_server_dir(key);
  if (!dir) return std::unexpected(path_error(dir.error()));
  return *dir;
}

std::expected<fs::path, McpOAuthError> server_dir_fallback(std::string_view key) {
  OW_TRY(validate_auth_key_name(key));
  auto dir = core::auth_mcp_server_dir_fallback(key);
  if (!dir) return std::unexpected(path_error(dir.error()));
  return *dir;
}

std::expected<fs::path, McpOAuthError> resolve_mcp_file(std::string_view key, std::string_view file) {
  auto primary = OW_TRY(server_dir(key));
  fs::path primary_path = primary / std::string(file);
  if (exists_following(primary_path)) return primary_path;
  auto fallback = OW_TRY(server_dir_fallback(key));
  fs::path fallback_path = fallback / std::string(file);
  if (exists_following(fallback_path)) return fallback_path;
  return primary_path;
}

std::expected<void, IoError> ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(IoError{ec.message() + " (os error " + std::to_string(ec.value()) + ")", false});
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(io_from_errno(errno));
  return {};
}

std::expected<int, IoError> open_read_no_follow(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_from_errno(errno));
  return fd;
}

std::expected<void, IoError> write_private_file(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(io_from_errno(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(io_from_errno(err));
    }
    done += static_cast<std::size_t>(n);
  }
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    return std::unexpected(io_from_errno(err));
  }
  if (::close(fd) != 0) return std::unexpected(io_from_errno(errno));
  return {};
}

std::expected<void, IoError> write_text_private(const fs::path& path, std::string_view text) {
  if (path.has_parent_path()) {
    if (auto made = ensure_private_dir(path.parent_path()); !made) return made;
  }
  fs::path tmp = path;
  tmp.replace_extension("json.tmp");
  if (auto written = write_private_file(tmp, text); !written) return written;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return std::unexpected(io_from_errno(errno));
  if (path.has_parent_path()) {
    const int dfd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  return {};
}

std::expected<std::optional<StoredClientConfig>, IoError> read_client_file(const fs::path& path) {
  return read_optional_json<StoredClientConfig>(path);
}
std::expected<std::optional<CredentialsRecord>, IoError> read_credentials_file(const fs::path& path) {
  return read_optional_json<CredentialsRecord>(path);
}
std::expected<std::optional<StatesMap>, IoError> read_states_file(const fs::path& path) {
  return read_optional_json<StatesMap>(path);
}
std::expected<void, IoError> write_client_file(const fs::path& path, const StoredClientConfig& value) {
  return write_json_private(path, value);
}
std::expected<void, IoError> write_credentials_file(const fs::path& path, const CredentialsRecord& value) {
  return write_json_private(path, value);
}
std::expected<void, IoError> write_states_file(const fs::path& path, const StatesMap& value) {
  return write_json_private(path, value);
}

// ---- asynchronous operations ----

namespace {

using ClientRead = std::expected<std::optional<StoredClientConfig>, McpOAuthError>;
using Done = std::expected<void, McpOAuthError>;
using Available = std::expected<bool, McpOAuthError>;

rt::JoinHandle<ClientRead> start_client_read(fs::path path) {
  return rt::spawn_blocking(
      [path = std::move(path)]() -> ClientRead {
        auto read = read_client_file(path);
        if (!read) return std::unexpected(McpOAuthError::io(read.error().text));
        return std::move(*read);
      },
      "mcp-oauth-client-read");
}

rt::JoinHandle<Done> start_client_write(fs::path path, StoredClientConfig record) {
  return rt::spawn_blocking(
      [path = std::move(path), record = std::move(record)]() -> Done {
        if (auto written = write_client_file(path, record); !written) return std::unexpected(McpOAuthError::io(written.error().text));
        return {};
      },
      "mcp-oauth-client-write");
}

rt::JoinHandle<Available> start_availability(std::string server, config::McpServerConfig config) {
  return rt::spawn_blocking(
      [server = std::move(server), config = std::move(config)] { return stored_credentials_available_sync(server, config); },
      "mcp-oauth-available");
}

rt::JoinHandle<Done> start_clear(fs::path first, fs::path second) {
  return rt::spawn_blocking(
      [first = std::move(first), second = std::move(second)]() -> Done {
        for (const fs::path* dir : {&first, &second}) {
          for (std::string_view name : {kCredentialsFile, kClientFile}) {
            const fs::path path = *dir / std::string(name);
            if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(McpOAuthError::io(os_error_text(errno)));
          }
        }
        return {};
      },
      "mcp-oauth-clear");
}

}  // namespace

rt::Task<std::expected<std::optional<StoredClientConfig>, McpOAuthError>> read_client_config_optional(std::string key) {
  OW_CO_TRY(auto path, resolve_mcp_file(key, kClientFile));
  auto handle = start_client_read(std::move(path));
  auto joined = co_await handle.join();
  co_return joined_oauth(std::move(joined));
}

rt::Task<std::expected<void, McpOAuthError>> write_client_config(std::string key, StoredClientConfig record) {
  OW_CO_TRY(auto dir, server_dir(key));
  auto handle = start_client_write(dir / std::string(kClientFile), std::move(record));
  auto joined = co_await handle.join();
  co_return joined_oauth(std::move(joined));
}

std::expected<bool, McpOAuthError> stored_credentials_available_sync(std::string_view server,
                                                                    const config::McpServerConfig& config) {
  auto path = OW_TRY(resolve_mcp_file(effective_auth_key_name(server, config), kCredentialsFile));
  auto read = read_credentials_file(path);
  if (!read) return std::unexpected(McpOAuthError::io(read.error().text));
  return read->has_value();
}

rt::Task<std::expected<bool, McpOAuthError>> stored_credentials_available(std::string server,
                                                                          config::McpServerConfig config) {
  auto handle = start_availability(std::move(server), std::move(config));
  auto joined = co_await handle.join();
  co_return joined_oauth(std::move(joined));
}

rt::Task<std::expected<void, McpOAuthError>> clear_authorization(std::string server, config::McpServerConfig config) {
  const std::string key = effective_auth_key_name(server, config);
  OW_CO_TRY(auto first, server_dir(key));
  OW_CO_TRY(auto second, server_dir_fallback(key));
  auto handle = start_clear(std::move(first), std::move(second));
  auto joined = co_await handle.join();
  co_return joined_oauth(std::move(joined));
}

// ---- stores ----

namespace {

using CredentialsRead = std::expected<std::optional<CredentialsRecord>, IoError>;
using StateRead = std::expected<std::optional<AuthorizationStateRecord>, IoError>;
using IoDone = std::expected<void, IoError>;

rt::JoinHandle<CredentialsRead> start_credentials_read(fs::path path) {
  return rt::spawn_blocking([path = std::move(path)] { return read_credentials_file(path); }, "mcp-oauth-credentials-read");
}

rt::JoinHandle<IoDone> start_credentials_write(fs::path path, CredentialsRecord record) {
  return rt::spawn_blocking([path = std::move(path), record = std::move(record)] { return write_credentials_file(path, record); },
                            "mcp-oauth-credentials-write");
}

rt::JoinHandle<IoDone> start_credentials_clear(fs::path path) {
  return rt::spawn_blocking(
      [path = std::move(path)]() -> IoDone {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(io_from_errno(errno));
        return {};
      },
      "mcp-oauth-credentials-clear");
}

rt::JoinHandle<StateRead> start_state_read(fs::path path, std::string state) {
  return rt::spawn_blocking(
      [path = std::move(path), state = std::move(state)]() -> StateRead {
        auto read = OW_TRY(read_states_file(path));
        if (!read) return std::nullopt;
        auto it = read->find(state);
        if (it == read->end()) return std::nullopt;
        return it->second;
      },
      "mcp-oauth-state-read");
}

rt::JoinHandle<IoDone> start_state_save(FileStateStore store, std::string state, AuthorizationStateRecord record) {
  return rt::spawn_blocking([store = std::move(store), state = std::move(state), record = std::move(record)] {
    return store.save_blocking(state, record);
  }, "mcp-oauth-state-save");
}

rt::JoinHandle<IoDone> start_state_remove(FileStateStore store, std::string state) {
  return rt::spawn_blocking([store = std::move(store), state = std::move(state)] { return store.remove_blocking(state); },
                            "mcp-oauth-state-remove");
}

}  // namespace

rt::Task<std::expected<std::optional<CredentialsRecord>, AuthError>> FileCredentialStore::load() const {
  auto handle = start_credentials_read(path_);
  auto joined = co_await handle.join();
  co_return joined_store(std::move(joined));
}

rt::Task<std::expected<void, AuthError>> FileCredentialStore::save(CredentialsRecord record) const {
  auto handle = start_credentials_write(path_, std::move(record));
  auto joined = co_await handle.join();
  co_return joined_store(std::move(joined));
}

rt::Task<std::expected<void, AuthError>> FileCredentialStore::clear() const {
  auto handle = start_credentials_clear(path_);
  auto joined = co_await handle.join();
  co_return joined_store(std::move(joined));
}

rt::Task<std::expected<std::optional<AuthorizationStateRecord>, AuthError>> FileStateStore::load(std::string state) const {
  auto handle = start_state_read(path_, std::move(state));
  auto joined = co_await handle.join();
  co_return joined_store(std::move(joined));
}

std::expected<void, IoError> FileStateStore::save_blocking(const std::string& state,
                                                           const AuthorizationStateRecord& record) const {
  auto lock = FileLock::acquire(path_);
  if (!lock) return std::unexpected(lock.error());
  auto read = OW_TRY(read_states_file(path_));
  StatesMap states = read.value_or(StatesMap{});
  states.insert_or_assign(state, record);
  return write_states_file(path_, states);
}

std::expected<void, IoError> FileStateStore::remove_blocking(const std::string& state) const {
  auto lock = FileLock::acquire(path_);
  if (!lock) return std::unexpected(lock.error());
  auto read = OW_TRY(read_states_file(path_));
  StatesMap states = read.value_or(StatesMap{});
  states.erase(state);
  return write_states_file(path_, states);
}

rt::Task<std::expected<void, AuthError>> FileStateStore::save(std::string state, AuthorizationStateRecord record) const {
  auto handle = start_state_save(*this, std::move(state), std::move(record));
  auto joined = co_await handle.join();
  co_return joined_store(std::move(joined));
}

rt::Task<std::expected<void, AuthError>> FileStateStore::remove(std::string state) const {
  auto handle = start_state_remove(*this, std::move(state));
  auto joined = co_await handle.join();
  co_return joined_store(std::move(joined));
}

// ---- lock registry ----

std::shared_ptr<OAuthLock> oauth_mutex_for(std::string_view key) {
  static std::mutex registry_mutex;
  static auto* registry = new std::unordered_map<std::string, std::shared_ptr<OAuthLock>>();
  std::lock_guard guard(registry_mutex);
  auto& slot = (*registry)[std::string(key)];
  if (!slot) slot = std::make_shared<OAuthLock>();
  return slot;
}

}  // namespace ow::mcp::oauth
