// The session's screen of what its appends record: the same redactor that screens tool results
// withholds secret text from the other messages that carry a process's output (a job's or a
// service's notification, a shared local command, a hook's reminder) before the model, the log
// or a client sees them.
#pragma once

#include <memory>

#include "daemon/history/history_tx.hpp"
#include "daemon/protections/secret_redaction.hpp"

namespace ow::daemon::state {

class AppState;

// The redactor's request as the session stands now: its project, the current permission
// settings, whether the current mode guards secrets, and the project's fence.
protections::RedactionRequest secret_redaction_request(const AppState& app);

// Screens with the session's redactor as it is at each append; once the state is gone an append
// passes unchanged. Blocking (the redactor reads the secret files): the blocking pool only.
std::shared_ptr<const history::AppendScreen> session_append_screen(std::weak_ptr<const AppState> app);

}  // namespace ow::daemon::state
