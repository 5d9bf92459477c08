#include "daemon/process_files/credential.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "base/random.hpp"
#include "base/record/api.hpp"
#include "base/try.hpp"

namespace ow::daemon::credential {
namespace fs = std::filesystem;

namespace {

template <class Case>
std::unexpected<CredentialError> fail(Case c) {
  return std::unexpected(CredentialError{std::move(c)});
}

CredentialError::Io io(const char* operation, const fs::path& path) {
  return {base::FileError{operation, path, errno}};
}

// The whole file through a descriptor opened without following links and without blocking
// (a FIFO cannot hang the caller), after checking that it is the file `checked` described:
// the path may have been swapped since it was examined.
std::expected<std::string, CredentialError> read_checked_file(const fs::path& path, const struct stat& checked) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return fail(io("open", path));
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return fail(io("fstat", path));
  if (opened.st_dev != checked.st_dev || opened.st_ino != checked.st_ino)
    return fail(CredentialError::Io{
        base::FileError{"open", path, ESTALE, 0, "credential file was replaced while it was being checked"}});
  std::string content;
  std::array<char, 4096> buffer;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io("read", path));
    }
    if (n == 0) break;
    content.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return content;
}

}  // namespace

std::string redacted_decoder_text(const base::Base64Error& error) {
  // "Invalid symbol 61, offset 42." / "Invalid last symbol 66, offset 42.": drop the number.
  for (std::string_view prefix : {std::string_view("Invalid symbol "), std::string_view("Invalid last symbol ")}) {
    if (!error.message.starts_with(prefix)) continue;
    const std::size_t comma = error.message.find(',', prefix.size());
    if (comma == std::string::npos) break;
    std::string text(prefix.substr(0, prefix.size() - 1));
    text += error.message.substr(comma);
    return text;
  }
  return error.message;
}

std::string CredentialError::display() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Io>) {
          return "credential file I/O failed: " + e.error.os_message();
        } else if constexpr (std::is_same_v<T, AtomicWrite>) {
          return "atomic credential file write failed: " + history::atomic_write_error_text(e.error);
        } else if constexpr (std::is_same_v<T, Symlink>) {
          return "credential file is a symlink: " + e.path.string();
        } else if constexpr (std::is_same_v<T, FileMode>) {
          return fmt::format("credential file mode is not 0600 (got 0o{:o}): {}", e.mode, e.path.string());
        } else if constexpr (std::is_same_v<T, ParentMode>) {
          return fmt::format("credential file parent directory mode is not 0700 (got 0o{:o}): {}", e.mode,
                             e.path.string());
        } else if constexpr (std::is_same_v<T, OwnerMismatch>) {
          return fmt::format("credential file owner UID ({}) does not match effective UID ({})", e.file_uid,
                             e.effective_uid);
        } else if constexpr (std::is_same_v<T, Parse>) {
          return "failed to parse credential file JSON: " + e.error.display();
        } else if constexpr (std::is_same_v<T, VersionMismatch>) {
          return fmt::format("credential file version mismatch: expected {}, got {}", e.expected, e.found);
        } else if constexpr (std::is_same_v<T, KindMismatch>) {
          return fmt::format("credential file kind mismatch: expected {}, got {}", e.expected, e.found);
        } else if constexpr (std::is_same_v<T, TokenTooShort>) {
          return fmt::format("credential token is too short: decoded to {} bytes, expected at least {} bytes",
                             e.decoded, e.minimum);
        } else {
          return "credential token is not valid base64url: " + redacted_decoder_text(e.error);
        }
      },
      value);
}

DaemonCredential DaemonCredential::generate() {
  std::array<std::uint8_t, kMinTokenBytes> bytes;
  base::fill_random(bytes);  // aborts rather than hand out a weak secret
  DaemonCredential credential;
  credential.token = base::base64url_encode(bytes);
  return credential;
}

std::expected<void, CredentialError> DaemonCredential::write_to_file(const fs::path& path) const {
  if (auto written = history::write_atomic_json_pretty(path, *this, 0600); !written)
    return fail(CredentialError::AtomicWrite{written.error()});
  return {};
}

std::expected<DaemonCredential, CredentialError> DaemonCredential::read_and_validate(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(io("lstat", path));
  if (S_ISLNK(st.st_mode)) return fail(CredentialError::Symlink{path});
  if ((st.st_mode & 0777) != 0600) return fail(CredentialError::FileMode{st.st_mode & 0777, path});
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  struct stat parent_st {};
  if (::lstat(parent.c_str(), &parent_st) != 0) return fail(io("lstat", parent));
  if ((parent_st.st_mode & 077) != 0) return fail(CredentialError::ParentMode{parent_st.st_mode & 0777, parent});
  // Before the content: a foreign file reports its owner, not an I/O error.
  if (st.st_uid != ::geteuid()) return fail(CredentialError::OwnerMismatch{st.st_uid, ::geteuid()});
  auto content = OW_TRY(read_checked_file(path, st));
  auto credential = rl::try_from_json<DaemonCredential>(content);
  if (!credential) return fail(CredentialError::Parse{credential.error()});
  if (credential->version != kCredentialVersion)
    return fail(CredentialError::VersionMismatch{kCredentialVersion, credential->version});
  if (credential->kind != kCredentialKind)
    return fail(CredentialError::KindMismatch{std::string(kCredentialKind), credential->kind});
  auto decoded = base::base64url_decode(credential->token);
  if (!decoded) return fail(CredentialError::TokenNotBase64Url{decoded.error()});
  if (decoded->size() < kMinTokenBytes) return fail(CredentialError::TokenTooShort{decoded->size(), kMinTokenBytes});
  return std::move(*credential);
}

}  // namespace ow::daemon::credential
