// Error reports of the front end and the one mapping from a command's outcome to the exit
// status: no error 0; an interrupted terminal interface 130, silently; any other report
// "Error: " and its text on standard error, 1.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace ow::cli {

struct ErrorReport {
  std::string message;       // may span several lines
  bool interrupted = false;  // the terminal interface ended on SIGINT
};

using CommandOutcome = std::expected<void, ErrorReport>;

inline std::unexpected<ErrorReport> report(std::string message) {
  return std::unexpected(ErrorReport{std::move(message), false});
}

int eprint_report(const CommandOutcome& outcome);

// Writes "Error: " + `message` and a line feed to standard error, "Error:" in bold red when
// standard error is a terminal and NO_COLOR is unset or empty.
void print_error(std::string_view message);

// Whether diagnostics on standard error may be coloured.
bool stderr_is_colour_terminal();

// Writes all of `text` to the descriptor; false with errno set when that failed.
bool write_all(int fd, std::string_view text);

}  // namespace ow::cli
