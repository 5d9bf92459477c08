// The process's open-file limit. A session holds one directory handle per granted location for
// its whole life, so the common soft limit of 1024 can be reached; start-up raises it.
#pragma once

#include <sys/resource.h>

#include <expected>

#include "proc/sys_error.hpp"

namespace ow::proc {

// Raises the RLIMIT_NOFILE soft limit to the hard limit and answers the soft limit now in
// force (unchanged when it already was the hard limit).
std::expected<rlim_t, SysError> raise_open_file_limit();

}  // namespace ow::proc
