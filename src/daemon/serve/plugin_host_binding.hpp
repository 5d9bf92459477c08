// Binds the daemon's host operations to the plugin runtime: the state's host-operations slot
// takes a DaemonHostOps over its handles and the plugin lifecycle is rebuilt over it, so the
// plugin instances the next pass creates reach the session through it.
#pragma once

#include <memory>

#include "core/message/message.hpp"
#include "extensions/host_ops/host_ops.hpp"
#include "rt/task.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::serve {

// One durable plugin card into the conversation history through a history transaction, under
// the history write lock; while the last assistant message still awaits tool results it goes
// to the pending daemon message queue instead.
rt::Task<extensions::HostOpResult<void>> persist_plugin_card_message(std::weak_ptr<state::AppState> app,
                                                                    core::Message message);

void bind_daemon_host_ops(const std::shared_ptr<state::AppState>& app);

}  // namespace ow::daemon::serve
