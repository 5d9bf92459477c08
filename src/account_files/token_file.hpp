// The token store's error and the file operations of one token file: a no-follow read, a
// private replace (0600 temporary "<profile>.json.tmp" beside it, flushed, renamed, directory
// flushed) and a removal. Only the locked stores of the two account kinds call these.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "account_files/profile_lock.hpp"

namespace ow::account_files {

struct TokenStoreError {
  struct Path {
    std::string message;
  };
  struct Io {
    std::string message;
  };
  struct Json {
    std::string message;
  };
  struct Lock {
    LockError error;
  };
  std::variant<Path, Io, Json, Lock> v;

  // "token store path error: {}", "token store i/o error: {}", "token store json error: {}",
  // "profile lock error: {}"
  std::string display() const;
  bool is_lock_timeout() const;

  static TokenStoreError path(const core::Error& error);
  static TokenStoreError io(const base::FileError& error);
};

// The file's whole text; nothing when no file has the name. A symbolic link at the name fails.
std::expected<std::optional<std::string>, TokenStoreError> read_token_text(const std::filesystem::path& path);

// Creates `dir` with its missing parents and sets its mode to 0700.
std::expected<void, TokenStoreError> ensure_private_directory(const std::filesystem::path& dir);

// Replaces `target` with `text`. The temporary is the target with its extension replaced by
// "json.tmp"; one left by an earlier failure is reused, its mode set to 0600 again.
std::expected<void, TokenStoreError> replace_token_file(const std::filesystem::path& target, std::string_view text);

// Removes the file; a missing one is no error.
std::expected<void, TokenStoreError> remove_token_file(const std::filesystem::path& path);

// Whether the file's metadata can be read, links followed.
bool token_file_exists(const std::filesystem::path& path);

}  // namespace ow::account_files
