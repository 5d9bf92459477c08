#include "daemon/history/history_error.hpp"

#include <fmt/format.h>

namespace ow::daemon::history {

std::string NativeHistoryCorruption::display() const {
  return fmt::format("native history corruption at ordinal {} (line {}): {}", ordinal, line, reason);
}

HistoryError HistoryError::io(std::filesystem::path path, base::FileError error) {
  return Io{std::move(path), std::move(error)};
}

HistoryError HistoryError::blocking(std::string text) { return Blocking{std::move(text)}; }

std::string HistoryError::display() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, AttachmentCapture>)
          return fmt::format("history attachment capture failed at {}: {}", e.path.string(), e.cause.os_message());
        else if constexpr (std::is_same_v<T, Io>)
          return fmt::format("history I/O error at {}: {}", e.path.string(), e.error.os_message());
        else if constexpr (std::is_same_v<T, Rename>)
          return fmt::format("history rename {} -> {}: {}", e.from.string(), e.to.string(), e.error.os_message());
        else if constexpr (std::is_same_v<T, Serialize>)
          return fmt::format("failed to serialize history: {}", e.error);
        else if constexpr (std::is_same_v<T, Deserialize>)
          return fmt::format("failed to deserialize history: {}", e.error);
        else if constexpr (std::is_same_v<T, StrictParse>)
          return fmt::format("strict history parse error at {}, line {}: {}", e.path.string(), e.line,
                             e.error.display());
        else if constexpr (std::is_same_v<T, NativeCorruption>)
          return e.corruption.display();
        else if constexpr (std::is_same_v<T, Blocking>)
          return fmt::format("blocking task failure: {}", e.text);
        else
          return fmt::format("debug history transaction gate failed: {}", e.text);
      },
      value);
}

HistoryError map_join_error(const rt::JoinError& error) {
  if (error.is_panic()) return HistoryError::blocking(fmt::format("task panicked: {}", error.message));
  return HistoryError::blocking("task was cancelled");
}

}  // namespace ow::daemon::history
