// The one-time services bootstrap document a Fenrock server hands a daemon it launches. The
// file carries a bearer token, so it is read only when nobody else could have written or read
// it, and removed after every attempt, whatever the outcome.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/file_ops.hpp"
#include "base/record/read_error.hpp"
#include "fenrock/wire/services.hpp"

namespace ow::daemon::bootstrap {

// The marker Fenrock puts before every service bearer token it issues.
inline constexpr std::string_view kServiceTokenPrefix = "fks_";
// Bytes read at most; anything beyond is left unread (and normally fails the parse).
inline constexpr std::size_t kMaxBootstrapBytes = 1'048'576;
// What the zeroing fallback overwrites at most, from the start of the file.
inline constexpr std::size_t kZeroingBytes = 8192;

struct BootstrapError {
  struct Io {
    base::FileError error;
  };
  struct Symlink {
    std::filesystem::path path;
  };
  struct FileMode {
    std::uint32_t mode = 0;
    std::filesystem::path path;
  };
  struct ParentMode {
    std::uint32_t mode = 0;
    std::filesystem::path path;
  };
  struct OwnerMismatch {
    uid_t file_uid = 0;
    uid_t effective_uid = 0;
  };
  struct Parse {
    rl::ReadError error;   // never holds the token (see read_and_validate_bootstrap)
  };
  struct Validation {
    fenrock::wire::BootstrapValidationError error;
  };
  struct TokenPrefix {
    std::string expected;
    std::size_t length = 0;   // of the token found, in bytes; the token itself is never kept
  };
  std::variant<Io, Symlink, FileMode, ParentMode, OwnerMismatch, Parse, Validation, TokenPrefix> value;

  std::string display() const;
};

// Parent directory without group or other bits, the file itself (not a link) with mode 0600
// and owned by the effective user, at most kMaxBootstrapBytes of it, parsed, validated, and the
// token's marker checked, in that order; the first failure ends it. Mode and owner are checked
// on the opened descriptor, so the file read is the file checked. Blocks: call on the start-up
// path, before the daemon serves.
std::expected<fenrock::wire::FenrockServicesBootstrap, BootstrapError> read_and_validate_bootstrap(
    const std::filesystem::path& path);

// Removes the directory entry (a link itself, never its target). When that fails, overwrites
// the first min(size, kZeroingBytes) bytes with zeros and tries once more. Problems are logged
// as warnings, never returned.
void secure_unlink(const std::filesystem::path& path);

// The start-up step: read, log the outcome, then always remove. Never stops the start-up.
std::optional<fenrock::wire::FenrockServicesBootstrap> take_bootstrap(const std::filesystem::path& path);

}  // namespace ow::daemon::bootstrap
