// Runs a tool's file work on the blocking pool and turns a panic or cancellation of that work
// into the tool's blocking-failure output.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/tool/tool_output.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::tools {

template <class F>
rt::Task<core::ToolOutput> run_blocking_tool(std::string prefix, std::string_view name, F work) {
  auto handle = rt::spawn_blocking(std::move(work), std::string(name));
  auto joined = co_await handle.join();
  if (joined) co_return std::move(*joined);
  const core::BlockingTaskFailure failure{joined.error().is_panic() ? core::BlockingTaskFailure::Kind::panicked
                                                                    : core::BlockingTaskFailure::Kind::cancelled,
                                          joined.error().message};
  co_return core::blocking_panic_error(prefix, name, failure);
}

}  // namespace ow::daemon::tools
