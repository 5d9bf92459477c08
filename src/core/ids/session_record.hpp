// SessionRecord: the registry record (record.json) a running session daemon writes into its
// session directory so front ends can find its process, port and credential file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "base/record/decl.hpp"
#include "core/ids/session_id.hpp"

namespace ow::core {

// The title a record gets when it has none.
std::string default_session_title();

// Where a session came from.
struct SessionRef {
  struct Standalone {
    friend bool operator==(const Standalone&, const Standalone&) = default;
  };
  struct Local {
    SessionId session_id;
    friend bool operator==(const Local&, const Local&) = default;
  };
  std::variant<Standalone, Local> v;
  friend bool operator==(const SessionRef&, const SessionRef&) = default;
};
OW_RL_DECLARE(SessionRef);

struct SessionRecord {
  SessionId session_id;
  std::uint32_t pid = 0;
  // Tells a live daemon from a later process that reuses its pid; null when unknown.
  std::optional<std::uint64_t> process_start_token;
  std::uint16_t port = 0;  // on 127.0.0.1
  std::filesystem::path project_path;
  SessionRef parent_session_id;
  base::Timestamp started_at;
  std::optional<std::string> model;
  bool non_interactive = false;
  bool fenrock_managed = false;
  std::string session_title = default_session_title();
  std::optional<std::filesystem::path> credential_file_path;
  friend bool operator==(const SessionRecord&, const SessionRecord&) = default;
};
OW_RL_DECLARE(SessionRecord);

}  // namespace ow::core
