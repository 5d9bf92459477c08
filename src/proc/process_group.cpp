#include "proc/process_group.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "base/log/log.hpp"

namespace ow::proc {

void ProcessGroupGuard::kill_group() {
  if (!armed_ || !valid_) return;
  armed_ = false;
  if (::kill(-pgid_, SIGKILL) == 0 || errno == ESRCH) return;
  const int error = errno;
  OW_LOG_WARN("ostrawind_proc::process_group", "process-group kill failed", {"error", std::string(std::strerror(error))},
              {"pgid", static_cast<std::int64_t>(pgid_)});
}

}  // namespace ow::proc
