// Whole-file replacement for the daemon's session files: a uniquely named temporary sibling
// created exclusively with the given mode, written, synced, renamed over the target, then the
// directory synced. A crash leaves the old file or the new one.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/file_ops.hpp"
#include "base/record/api.hpp"
#include "base/try.hpp"
#include "core/ids/session_id.hpp"
#include "core/message/message.hpp"

namespace ow::daemon::history {

// Creates the missing parent directories (synced into their parents), then replaces `path`
// with a file of exactly `mode` (base::write_file_atomic_exact_mode). A temporary file that
// could not be removed after a failure is logged ("failed to remove atomic sidecar temp file").
std::expected<void, base::FileError> write_atomic_bytes(const std::filesystem::path& path, std::string_view bytes,
                                                        mode_t mode);

// The same without creating anything: a missing parent directory fails with ENOENT and the
// text "atomic status parent directory is absent".
std::expected<void, base::FileError> write_atomic_bytes_preserving_parent(const std::filesystem::path& path,
                                                                          std::string_view bytes, mode_t mode);

// A write failure, or a value that cannot be written as JSON.
using AtomicWriteError = std::variant<base::FileError, rl::WriteError>;
// "atomic sidecar I/O failed: {os text}" or "failed to serialize atomic sidecar payload: {cause}".
std::string atomic_write_error_text(const AtomicWriteError& error);

template <class T>
std::expected<void, AtomicWriteError> write_atomic_json(const std::filesystem::path& path, const T& value,
                                                        mode_t mode) {
  const std::string text = OW_TRY(rl::try_to_json(value));
  OW_TRY(write_atomic_bytes(path, text, mode));
  return {};
}

// Pretty JSON (two-space indentation, no trailing newline) written with write_atomic_bytes.
template <class T>
std::expected<void, AtomicWriteError> write_atomic_json_pretty(const std::filesystem::path& path, const T& value,
                                                               mode_t mode) {
  std::string text;
  try {
    text = rl::to_json_pretty(value);
  } catch (const rl::WriteError& e) {
    return std::unexpected(AtomicWriteError(e));
  }
  OW_TRY(write_atomic_bytes(path, text, mode));
  return {};
}

// Every message's compact JSON and a line feed, written with write_atomic_bytes.
std::expected<void, AtomicWriteError> rewrite_jsonl_atomic(const std::filesystem::path& path,
                                                           std::span<const core::Message> messages, mode_t mode);

// The session's v1 directory when its format.json is a regular file, otherwise its legacy
// directory (roots derived from the legacy sessions root).
std::filesystem::path resolve_session_dir(const std::filesystem::path& sessions_dir, const core::SessionId& id);

}  // namespace ow::daemon::history
