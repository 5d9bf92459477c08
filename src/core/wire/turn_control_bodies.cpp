#include "core/wire/turn_control_bodies.hpp"

#include "base/utf8.hpp"
#include "core/message/text_util.hpp"

namespace ow::core {

QueueRevisionConflictResponse QueueRevisionConflictResponse::make(std::uint64_t expected, std::uint64_t current) {
  return {"queue_revision_conflict",
          "queued input changed: expected revision " + std::to_string(expected) + ", current revision " +
              std::to_string(current),
          expected, current};
}

std::string local_shell_stdout_tail(std::string_view bytes) {
  std::string text = utf8_lossy(bytes);
  if (text.size() <= kLocalShellTailBytes) return text;
  return text.substr(base::ceil_char_boundary(text, text.size() - kLocalShellTailBytes));
}

std::string local_shell_stderr_tail(std::string_view bytes) {
  if (bytes.size() > kLocalShellTailBytes) bytes.remove_prefix(bytes.size() - kLocalShellTailBytes);
  return utf8_lossy(bytes);
}

}  // namespace ow::core
