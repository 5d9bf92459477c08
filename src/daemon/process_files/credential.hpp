// credential.json: the bearer credential of one session daemon. The file is trusted only when
// it is a regular file of mode 0600 owned by us in a directory that grants nothing to group or
// others; it is read without following links and never repaired. No error text carries the
// token or any part of it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <variant>

#include "base/base64.hpp"
#include "base/file_ops.hpp"
#include "base/record/decl.hpp"
#include "base/record/read_error.hpp"
#include "daemon/history/atomic_files.hpp"

namespace ow::daemon::credential {

inline constexpr std::string_view kCredentialKind = "ostrawind-daemon-credential";
inline constexpr std::uint32_t kCredentialVersion = 1;
inline constexpr std::size_t kMinTokenBytes = 32;

struct CredentialError {
  struct Io {
    base::FileError error;
  };
  struct AtomicWrite {
    history::AtomicWriteError error;
  };
  struct Symlink {
    std::filesystem::path path;
  };
  struct FileMode {
    mode_t mode = 0;
    std::filesystem::path path;
  };
  struct ParentMode {
    mode_t mode = 0;
    std::filesystem::path path;
  };
  struct OwnerMismatch {
    uid_t file_uid = 0;
    uid_t effective_uid = 0;
  };
  struct Parse {
    rl::ReadError error;
  };
  struct VersionMismatch {
    std::uint32_t expected = kCredentialVersion;
    std::uint32_t found = 0;
  };
  struct KindMismatch {
    std::string expected;
    std::string found;
  };
  struct TokenTooShort {
    std::size_t decoded = 0;
    std::size_t minimum = kMinTokenBytes;
  };
  struct TokenNotBase64Url {
    base::Base64Error error;
  };
  std::variant<Io, AtomicWrite, Symlink, FileMode, ParentMode, OwnerMismatch, Parse, VersionMismatch,
               KindMismatch, TokenTooShort, TokenNotBase64Url>
      value;

  template <class Case>
  const Case* as() const {
    return std::get_if<Case>(&value);
  }
  std::string display() const;
};

// The decoder's text without the offending byte ("Invalid symbol, offset 3."): a byte of a
// malformed token is a byte of the secret.
std::string redacted_decoder_text(const base::Base64Error& error);

struct DaemonCredential {
  std::uint32_t version = kCredentialVersion;
  std::string kind = std::string(kCredentialKind);
  std::string token;  // 32 random bytes, unpadded base64url

  // A fresh credential from the kernel's random source.
  static DaemonCredential generate();
  // Pretty JSON of mode exactly 0600 (set on the temporary file before the rename); missing
  // parent directories are created.
  std::expected<void, CredentialError> write_to_file(const std::filesystem::path& path) const;
  // Checks in order: status without following links, link, mode, parent mode, owner, then the
  // content (read through a no-follow descriptor that must be the file just checked), version,
  // kind, token encoding and length.
  static std::expected<DaemonCredential, CredentialError> read_and_validate(const std::filesystem::path& path);

  friend bool operator==(const DaemonCredential&, const DaemonCredential&) = default;
};
OW_RL_DECLARE(DaemonCredential);

}  // namespace ow::daemon::credential
