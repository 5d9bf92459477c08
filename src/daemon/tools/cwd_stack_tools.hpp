// pushd and popd: move the agent's effective working directory. Neither touches the stack; each
// returns a pushd or popd state delta that the turn runner applies to the session's CwdStack.
// Whether a directory outside the project may be entered was settled by the permission gate
// before the call.
#pragma once

#include <memory>
#include <string>

#include "base/record/decl.hpp"
#include "core/state/durable_state.hpp"
#include "core/tool/tool.hpp"
#include "rt/locked.hpp"

namespace ow::daemon::tools {

struct PushdInput {
  std::string path;
  friend bool operator==(const PushdInput&, const PushdInput&) = default;
};
OW_RL_DECLARE(PushdInput);

// The session state the stack's depth and floor are read from at the start of a call; null
// (exec, doctor) reads depth 0 with the context's project root as the floor.
using CwdStackSource = std::shared_ptr<const rt::Locked<core::DurableSessionState>>;

class PushdTool final : public core::Tool {
 public:
  explicit PushdTool(CwdStackSource session_state = nullptr) : session_state_(std::move(session_state)) {}
  rt::Task<core::ToolDefinition> definition() const override;
  rt::Task<core::ToolOutput> execute(boost::json::value input, const core::ToolContext& context) const override;
  bool requires_exclusive_batch() const override { return true; }

 private:
  CwdStackSource session_state_;
};

class PopdTool final : public core::Tool {
 public:
  explicit PopdTool(CwdStackSource session_state = nullptr) : session_state_(std::move(session_state)) {}
  rt::Task<core::ToolDefinition> definition() const override;
  rt::Task<core::ToolOutput> execute(boost::json::value input, const core::ToolContext& context) const override;
  bool requires_exclusive_batch() const override { return true; }

 private:
  CwdStackSource session_state_;
};

}  // namespace ow::daemon::tools
