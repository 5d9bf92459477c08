#include "proc/open_file_limit.hpp"

namespace ow::proc {

std::expected<rlim_t, SysError> raise_open_file_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(SysError::last());
  if (limit.rlim_cur == limit.rlim_max) return limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(SysError::last());
  return limit.rlim_cur;
}

}  // namespace ow::proc
