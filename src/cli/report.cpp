#include "cli/report.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace ow::cli {

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool stderr_is_colour_terminal() {
  const char* no_colour = std::getenv("NO_COLOR");
  if (no_colour != nullptr && *no_colour != '\0') return false;
  return ::isatty(STDERR_FILENO) == 1;
}

void print_error(std::string_view message) {
  std::string text = stderr_is_colour_terminal() ? "\x1b[1;31mError:\x1b[0m " : "Error: ";
  text += message;
  text += '\n';
  (void)write_all(STDERR_FILENO, text);  // nowhere left to tell of a failure
}

int eprint_report(const CommandOutcome& outcome) {
  if (outcome) return 0;
  if (outcome.error().interrupted) return 130;
  print_error(outcome.error().message);
  return 1;
}

}  // namespace ow::cli
