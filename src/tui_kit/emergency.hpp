// Giving the terminal back when the process dies in the middle of the interface: an uncaught
// exception (std::terminate) or a fatal signal (SIGSEGV, SIGBUS, SIGABRT, SIGFPE). Everything
// it needs is prepared beforehand in static storage, so the restore itself allocates nothing
// and uses only async-signal-safe calls.
#pragma once

#include <termios.h>

#include <cstddef>
#include <string_view>

namespace ow::tui {

// What the restore writes to standard error, in this order: end a synchronized update,
// bracketed paste off, mouse capture off, leave the alternate screen, pop the keyboard flags,
// show the cursor. Each is harmless when its mode is off, so all of them are sent.
extern const std::string_view kEmergencyRestoreBytes;

// Longest `prefix` that arm_emergency_restore takes.
inline constexpr std::size_t kEmergencyPrefixCapacity = 96;

// Makes the next emergency restore write `prefix` (a title clear, whose form depends on the
// multiplexer) then kEmergencyRestoreBytes, drop pending input and put back `saved` on
// `tty_fd` (no settings when `saved` is null). False, and nothing armed, when the prefix is
// longer than kEmergencyPrefixCapacity. Not async-signal-safe; call it from one thread.
bool arm_emergency_restore(std::string_view prefix, int tty_fd, const termios* saved) noexcept;
// The interface gave the terminal back by itself: a later crash writes nothing.
void disarm_emergency_restore() noexcept;
bool emergency_restore_armed() noexcept;

// Restores the terminal as armed, at most once per arming (whichever thread or handler comes
// first); nothing when not armed. Async-signal-safe.
void emergency_restore() noexcept;

// Once per process: a terminate handler that restores and then calls the handler installed
// before it, and handlers for SIGSEGV, SIGBUS, SIGABRT and SIGFPE that restore and then raise
// the signal again under the disposition found before them (the default one, unless the
// process had its own handler), so the exit status and core dump stay the signal's.
void install_emergency_handlers() noexcept;

}  // namespace ow::tui
