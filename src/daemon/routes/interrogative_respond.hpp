// POST /interrogative/{id}/respond: the operator's answer to an open question reaches its asker
// exactly once. A remembered approval is written before anything else changes, and a correlated
// answer keeps its outcome with the sync authority so that a retry is answered the same way.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/event/daemon_event.hpp"
#include "core/sync/client_operation.hpp"
#include "core/sync/protocol_error.hpp"
#include "core/wire/interrogative_response.hpp"
#include "daemon/permissions/permission_store.hpp"
#include "httpd/message.hpp"
#include "rt/task.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::routes::interrogative {

inline constexpr std::string_view kWithdrawnCode = "interrogative_withdrawn";
inline constexpr std::string_view kWithdrawnMessage = "interrogative was withdrawn before response";

// The error's status, and an ErrorBody of its code and display text.
httpd::Response protocol_error_response(const core::ClientProtocolError& error);

// Lowercase hex BLAKE3 of the compact {"interrogative_id": id, "response": response}.
std::expected<std::string, std::string> interrogative_operation_digest(std::string_view id,
                                                                       const core::InterrogativeResponse& response);

// A stored result as the route's answer: completed is 200 with the result itself, failed is the
// stored code and message (404 for a withdrawn question, 500 otherwise).
httpd::Response replay_correlated_interrogative(const core::ClientOperationResultV1& stored);

// Keeps a granted permission answer that names a target, for a question that offers a
// candidate rule: the rule file of the target (none for "session"), then the session's
// overlay grant, published. Every other answer passes untouched.
std::expected<void, permissions::PermissionStoreError> persist_permission_answer(
    state::AppState& app, const core::DaemonEvent& pending, const core::InterrogativeResponse& response);

// The whole route after the body was read.
rt::Task<httpd::Response> respond_to_interrogative(std::shared_ptr<state::AppState> app, std::string id,
                                                   core::InterrogativeResponseRequest request);

}  // namespace ow::daemon::routes::interrogative
