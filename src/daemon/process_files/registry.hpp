// record.json: how front ends find a running daemon. A record counts as live only while a
// process with its pid exists and, when it recorded a start token, has that token; the sweep
// deletes records of dead daemons and nothing else.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "base/file_ops.hpp"
#include "base/record/read_error.hpp"
#include "core/ids/session_id.hpp"
#include "core/ids/session_record.hpp"

namespace ow::daemon::registry {

struct RegistryError {
  struct CreateDir {
    std::filesystem::path path;
    base::FileError error;
  };
  struct Write {
    std::filesystem::path path;
    base::FileError error;
  };
  struct Serialize {
    std::string cause;
  };
  struct Parse {
    std::filesystem::path path;
    rl::ReadError error;
  };
  struct Remove {
    std::filesystem::path path;
    base::FileError error;
  };
  struct Read {
    std::filesystem::path path;
    base::FileError error;
  };
  struct SessionMismatch {
    std::filesystem::path path;
    std::string expected;
    std::string found;
  };
  std::variant<CreateDir, Write, Serialize, Parse, Remove, Read, SessionMismatch> value;

  template <class Case>
  const Case* as() const {
    return std::get_if<Case>(&value);
  }
  std::string display() const;
};

template <class T>
using Result = std::expected<T, RegistryError>;

// <session directory>/record.json, the session directory resolved as the store resolves it.
std::filesystem::path path_for(const std::filesystem::path& sessions_dir, const core::SessionId& id);
// Creates the directory with its missing parents, then sets it to exactly 0700.
Result<void> ensure_dir(const std::filesystem::path& sessions_dir);
// Pretty JSON, mode 0600, atomically; creates the sessions directory (0700) and the session's.
Result<std::filesystem::path> write_atomic(const std::filesystem::path& sessions_dir, const core::SessionRecord& record);
Result<core::SessionRecord> read(const std::filesystem::path& record_path);
// Refuses a record that names another session (copied or moved into this one's directory).
Result<core::SessionRecord> read_for_session(const std::filesystem::path& sessions_dir, const core::SessionId& id);
// A missing file counts as removed.
Result<void> remove(const std::filesystem::path& sessions_dir, const core::SessionId& id);
// Whether the session's directory exists in the legacy or the v1 namespace.
bool exists(const std::filesystem::path& sessions_dir, const core::SessionId& id);
// The records of live or undecidable daemons, in session order; deletes records whose daemon
// is known to be dead. One bad session never fails the sweep: it is logged and skipped.
std::vector<core::SessionRecord> list_and_cleanup(const std::filesystem::path& sessions_dir);

}  // namespace ow::daemon::registry
