// POST /title: the operator's own title for the session, or its removal. The pieces a test can
// reach without a daemon: the title rules, the operation digest, the stored-result replay and
// the error answers.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/record/decl.hpp"
#include "core/sync/client_operation.hpp"
#include "core/sync/protocol_error.hpp"
#include "core/wire/session_bodies.hpp"
#include "httpd/message.hpp"

namespace ow::daemon::routes {

inline constexpr std::size_t kTitleMaxChars = 120;

// The body as the route reads it: the documented `SessionTitleRequest` plus the optional
// context of a correlated request (absent or null: uncorrelated).
struct TitleRequest {
  std::string title;
  std::optional<core::ClientOperationContextV1> operation_context;
  friend bool operator==(const TitleRequest&, const TitleRequest&) = default;
};
OW_RL_DECLARE(TitleRequest);

struct TitleError {
  enum class Invalid { too_long, control_character };
  struct InvalidTitle {
    Invalid reason;
  };
  struct MetadataWrite {
    std::string text;
  };
  struct RegistryWrite {
    std::string text;
  };
  // The change is on disk, but the event channel is closed: the daemon is stopping.
  struct EventPublish {};
  struct ClientProtocol {
    core::ClientProtocolError error;
  };
  struct OperationReplay {
    std::string text;
  };
  std::variant<InvalidTitle, MetadataWrite, RegistryWrite, EventPublish, ClientProtocol, OperationReplay> value;

  int status() const;
  std::string code() const;
  std::string message() const;
  // The ErrorBody answer (a protocol error keeps its own status and body).
  httpd::Response response() const;
};

// Trimmed of Unicode white space; nothing left is a clear (none). A control character (Cc) is
// refused before the length, which counts scalar values.
std::expected<std::optional<std::string>, TitleError::Invalid> normalize_title(std::string_view title);

// Lowercase hex BLAKE3 of {"command":"title","title":<the title as received>}, compact.
std::expected<std::string, std::string> title_operation_digest(std::string_view title);

// What a correlated request's failure is stored as.
core::ClientProtocolErrorBody title_error_body(const TitleError& error);

// The answer of a stored result: the first one and every repetition.
std::expected<core::SessionTitleResponse, TitleError> replay_title_result(const core::ClientOperationResultV1& stored);

}  // namespace ow::daemon::routes
