// Process signals: SIGPIPE ignored (writes to a closed pipe or socket fail with EPIPE instead of
// killing the process); SIGINT, SIGTERM and SIGWINCH delivered as awaitable events, or as a
// descriptor that poll(2) can wait on.
#pragma once

#include "rt/watch.hpp"

#include <cstdint>
#include <expected>
#include <system_error>

namespace ow::rt {

// Ignores SIGPIPE for the whole process. Idempotent; every Runtime calls it.
void ignore_sigpipe();

enum class Signal { interrupt, terminate, window_change };

// A receiver of the count of deliveries of `signal`; only deliveries after this call count as
// changes (co_await rx.changed(), or rx.on_changed() in a select). The first call for a signal
// replaces its default action (ending the process) for good, until restore_default_action().
// Fails when the handler cannot be installed.
std::expected<watch::Receiver<std::uint64_t>, std::error_code> listen(Signal signal);

// A new descriptor, owned by the caller, that becomes readable after every later delivery of
// `signal` (one byte each; read them all to wait again; it is non-blocking). The signal is
// handled as by listen(). Closing the descriptor ends the subscription.
std::expected<int, std::error_code> delivery_descriptor(Signal signal);

// Gives the signal its default action back (receivers stay open but see no more deliveries).
void restore_default_action(Signal signal);

}  // namespace ow::rt
