// What the error dialog shows: a title, the message and labelled details. Kept by the
// application state while the dialog is open; drawn and keyed by the popups.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace ow::cli::tui {

struct ErrorDialogState {
  std::string title;
  std::string message;
  std::vector<std::pair<std::string, std::string>> details;

  static ErrorDialogState make(std::string title, std::string message,
                               std::vector<std::pair<std::string, std::string>> details = {}) {
    return ErrorDialogState{std::move(title), std::move(message), std::move(details)};
  }
  friend bool operator==(const ErrorDialogState&, const ErrorDialogState&) = default;
};

}  // namespace ow::cli::tui
