// Helpers shared by the stream entry and stream operation tests.
#pragma once

#include "rt/task.hpp"

namespace ow::daemon::plugin_http_streams::testing {

// Lets every spawned task of a current-thread test runtime run until it waits.
inline rt::Task<void> settle() {
  for (int i = 0; i < 64; ++i) co_await rt::yield_now();
}

}  // namespace ow::daemon::plugin_http_streams::testing
