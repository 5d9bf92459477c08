#include "daemon/startup/bootstrap.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/record/json_tree.hpp"
#include "base/try.hpp"

namespace ow::daemon::bootstrap {
namespace fs = std::filesystem;
using fenrock::wire::FenrockServicesBootstrap;

namespace {

constexpr std::string_view kTarget = "ostrawind_daemon::bootstrap";

template <class Case>
std::unexpected<BootstrapError> fail(Case c) {
  return std::unexpected(BootstrapError{std::move(c)});
}

BootstrapError::Io io(const char* operation, const fs::path& path) {
  return {base::FileError{operation, path, errno}};
}

std::expected<std::string, BootstrapError> read_bounded(int fd, const fs::path& path) {
  std::string content;
  std::array<char, 16384> buffer;
  while (content.size() < kMaxBootstrapBytes) {
    const std::size_t want = std::min(buffer.size(), kMaxBootstrapBytes - content.size());
    const ssize_t n = ::read(fd, buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io("read", path));
    }
    if (n == 0) break;
    content.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return content;
}

// The token member's text when the document is at least well-formed JSON, so that a reader
// message quoting a misplaced value can be cleared of it.
std::string token_in(std::string_view text) {
  auto tree = rl::parse_json_text(text);
  if (!tree) return {};
  const rl::JsonNode root = tree->root();
  if (root.kind() != rl::NodeKind::object) return {};
  for (std::size_t i = 0; i < root.size(); ++i)
    if (root.key(i) == "service_bearer_token" && root.value(i).kind() == rl::NodeKind::string)
      return std::string(root.value(i).as_string());
  return {};
}

void redact(std::string& message, const std::string& secret) {
  if (secret.empty()) return;
  for (std::size_t at = message.find(secret); at != std::string::npos; at = message.find(secret, at))
    message.replace(at, secret.size(), "<redacted>");
}

// The remaining overwrite of the fallback: without creating or truncating, errors ignored.
void zero_prefix(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return;
  std::array<char, kZeroingBytes> zeros{};
  std::size_t left = std::min<std::size_t>(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)), kZeroingBytes);
  std::size_t done = 0;
  while (left > 0) {
    const ssize_t n = ::pwrite(fd.get(), zeros.data() + done, left, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
    left -= static_cast<std::size_t>(n);
  }
  (void)::fsync(fd.get());
}

std::string os_text(int error_number) { return base::FileError{"unlink", {}, error_number}.os_message(); }

}  // namespace

std::string BootstrapError::display() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Io>) {
          return "bootstrap file I/O failed: " + e.error.os_message();
        } else if constexpr (std::is_same_v<T, Symlink>) {
          return "bootstrap file is a symlink: " + e.path.string();
        } else if constexpr (std::is_same_v<T, FileMode>) {
          return fmt::format("bootstrap file mode is not 0600 (got 0o{:o}): {}", e.mode, e.path.string());
        } else if constexpr (std::is_same_v<T, ParentMode>) {
          return fmt::format("bootstrap file parent directory mode is not 0700 (got 0o{:o}): {}", e.mode,
                             e.path.string());
        } else if constexpr (std::is_same_v<T, OwnerMismatch>) {
          return fmt::format("bootstrap file owner UID ({}) does not match effective UID ({})", e.file_uid,
                             e.effective_uid);
        } else if constexpr (std::is_same_v<T, Parse>) {
          return "failed to parse bootstrap file JSON: " + e.error.display();
        } else if constexpr (std::is_same_v<T, Validation>) {
          return "bootstrap document validation failed: " + e.error.display();
        } else {
          return fmt::format(
              "bootstrap service bearer token does not have the expected prefix: expected {}, got <redacted, {} chars>",
              e.expected, e.length);
        }
      },
      value);
}

std::expected<FenrockServicesBootstrap, BootstrapError> read_and_validate_bootstrap(const fs::path& path) {
  if (path.has_parent_path()) {
    const fs::path parent = path.parent_path();
    struct stat parent_st {};
    if (::lstat(parent.c_str(), &parent_st) != 0) return fail(io("lstat", parent));
    if ((parent_st.st_mode & 077) != 0) return fail(BootstrapError::ParentMode{parent_st.st_mode & 0777u, parent});
  }
  // Not open_read_nofollow: without O_NONBLOCK a FIFO planted at the path would hold the
  // start-up until something writes to it.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ELOOP) return fail(BootstrapError::Symlink{path});
    return fail(io("open", path));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(io("fstat", path));
  if ((st.st_mode & 0777) != 0600) return fail(BootstrapError::FileMode{st.st_mode & 0777u, path});
  if (st.st_uid != ::geteuid()) return fail(BootstrapError::OwnerMismatch{st.st_uid, ::geteuid()});
  auto content = OW_TRY(read_bounded(fd.get(), path));
  auto document = rl::try_from_json<FenrockServicesBootstrap>(content);
  if (!document) {
    rl::ReadError error = std::move(document.error());
    redact(error.message, token_in(content));
    return fail(BootstrapError::Parse{std::move(error)});
  }
  if (auto valid = fenrock::wire::validate_bootstrap_document(*document); !valid)
    return fail(BootstrapError::Validation{std::move(valid.error())});
  if (!document->service_bearer_token.starts_with(kServiceTokenPrefix))
    return fail(BootstrapError::TokenPrefix{std::string(kServiceTokenPrefix), document->service_bearer_token.size()});
  return std::move(*document);
}

void secure_unlink(const fs::path& path) {
  if (::unlink(path.c_str()) == 0) return;
  const int first = errno;
  OW_LOG_WARN(kTarget, "failed to unlink bootstrap file, attempting zeroing fallback", {"error", os_text(first)},
              {"path", path.string()});
  zero_prefix(path);
  if (::unlink(path.c_str()) == 0) return;
  const int second = errno;
  OW_LOG_WARN(kTarget, "bootstrap file zeroing fallback also failed", {"error", os_text(second)},
              {"path", path.string()});
}

std::optional<FenrockServicesBootstrap> take_bootstrap(const fs::path& path) {
  std::optional<FenrockServicesBootstrap> kept;
  auto document = read_and_validate_bootstrap(path);
  if (document) {
    OW_LOG_INFO(kTarget, "fenrock services bootstrap loaded", {"principal_kind", std::string(document->principal.kind())});
    kept = std::move(*document);
  } else {
    OW_LOG_WARN(kTarget, "failed to read fenrock services bootstrap file", {"error", document.error().display()});
  }
  secure_unlink(path);
  return kept;
}

}  // namespace ow::daemon::bootstrap
