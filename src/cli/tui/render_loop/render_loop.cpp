#include "cli/tui/render_loop/render_loop.hpp"

namespace ow::cli::tui {

std::optional<RenderLoopExit> take_pending_exit(AppState& state) {
  const std::optional<ExitRequest> request = std::exchange(state.pending_exit, std::nullopt);
  if (!request) return std::nullopt;
  switch (*request) {
    case ExitRequest::detach:
      return RenderLoopExit{RenderLoopExit::Kind::Detach};
    case ExitRequest::terminate:
      return RenderLoopExit{RenderLoopExit::Kind::Terminate};
    case ExitRequest::lease_lost:
      return RenderLoopExit{RenderLoopExit::Kind::LeaseLost, state.lease_lost_reason.value_or(0)};
  }
  return std::nullopt;
}

}  // namespace ow::cli::tui
