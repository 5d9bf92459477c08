// The C library's text for an errno value ("No such file or directory"), the one wording of
// operating-system failures in messages, bare or with its number.
#pragma once

#include <string>
#include <system_error>

namespace ow::base {

inline std::string errno_text(int error) { return std::generic_category().message(error); }

// With the number after it, as the daemon's and the tools' messages show it:
// "No such file or directory (os error 2)".
inline std::string os_error_text(int error) { return errno_text(error) + " (os error " + std::to_string(error) + ")"; }
inline std::string os_error_text(const std::error_code& error) {
  return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

}  // namespace ow::base
