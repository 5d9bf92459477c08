#include "account_files/token_file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <span>

namespace ow::account_files {

namespace fs = std::filesystem;

namespace {

std::unexpected<TokenStoreError> file_io(std::string operation, const fs::path& path, int error_number) {
  return std::unexpected(TokenStoreError::io(base::FileError{std::move(operation), path, error_number}));
}

}  // namespace

std::string TokenStoreError::display() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Path>) return "token store path error: " + e.message;
        else if constexpr (std::is_same_v<T, Io>) return "token store i/o error: " + e.message;
        else if constexpr (std::is_same_v<T, Json>) return "token store json error: " + e.message;
        else return "profile lock error: " + e.error.display();
      },
      v);
}

bool TokenStoreError::is_lock_timeout() const {
  const auto* lock = std::get_if<Lock>(&v);
  return lock && lock->error.is_timeout();
}

TokenStoreError TokenStoreError::path(const core::Error& error) { return TokenStoreError{Path{error.display()}}; }
TokenStoreError TokenStoreError::io(const base::FileError& error) { return TokenStoreError{Io{error.display()}}; }

std::expected<std::optional<std::string>, TokenStoreError> read_token_text(const fs::path& path) {
  auto text = base::read_file_nofollow(path);
  if (text) return std::optional<std::string>(std::move(*text));
  if (text.error().error_number == ENOENT) return std::optional<std::string>();
  return std::unexpected(TokenStoreError::io(text.error()));
}

std::expected<void, TokenStoreError> ensure_private_directory(const fs::path& dir) {
  if (auto made = base::create_directories_durably(dir, 0700); !made) return std::unexpected(TokenStoreError::io(made.error()));
  if (::chmod(dir.c_str(), 0700) != 0) return file_io("chmod", dir, errno);
  return {};
}

std::expected<void, TokenStoreError> replace_token_file(const fs::path& target, std::string_view text) {
  fs::path temporary = target;
  temporary.replace_extension("json.tmp");
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return file_io("open", temporary, errno);
  base::UniqueFd file(fd);
  // A temporary left by an earlier failure keeps its old mode through O_CREAT.
  if (::fchmod(fd, 0600) != 0) return file_io("fchmod", temporary, errno);
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (auto written = base::write_all(fd, bytes, temporary); !written) return std::unexpected(TokenStoreError::io(written.error()));
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return file_io("fdatasync", temporary, errno);
  }
  if (auto closed = file.close(temporary); !closed) return std::unexpected(TokenStoreError::io(closed.error()));
  if (::rename(temporary.c_str(), target.c_str()) != 0) return file_io("rename", target, errno);
  // Without this a crash can bring back the old file, whose refresh token the server may
  // already have rotated away.
  if (auto synced = base::sync_directory(target.parent_path()); !synced)
    return std::unexpected(TokenStoreError::io(synced.error()));
  return {};
}

std::expected<void, TokenStoreError> remove_token_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return file_io("remove", path, errno);
  return {};
}

bool token_file_exists(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace ow::account_files
