// The error dialog window: a title, one message and labelled detail rows, held
// until the user dismisses it. A newer dialog replaces the one held.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>


namespace ow::cli::tui {

struct ErrorDialogState {
  std::string title;
  std::string message;
  std::vector<std::pair<std::string, std::string>> details;

  static ErrorDialogState make(std::string title, std::string message,
                               std::vector<std::pair<std::string, std::string>> details = {});
  friend bool operator==(const ErrorDialogState&, const ErrorDialogState&) = default;
};


}  // namespace ow::cli::tui
