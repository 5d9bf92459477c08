// The plugin host operations and the plugin lifecycle handle as the application state holds
// them. While the state is being assembled it holds a placeholder lifecycle over host
// operations that refuse everything; the plugin runtime replaces both once the record exists.
#pragma once

#include <boost/json/value.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "config/effective_config.hpp"
#include "daemon/dispatch/scoped_event_sender.hpp"
#include "daemon/services/facet_registry.hpp"
#include "daemon/services/skill_registry.hpp"
#include "daemon/services/subagent_registry.hpp"
#include "rt/locked.hpp"
#include "rt/mutex.hpp"
#include "rt/task.hpp"

namespace ow::daemon::state {

struct HostOpError {
  enum class Kind { unavailable };
  Kind kind = Kind::unavailable;
  std::string message;
  const std::string& display() const { return message; }
};

template <class T>
using HostOpResult = std::expected<T, HostOpError>;

// The only road from plugin host functions to project files, shell, network, model queries,
// notifications, cards and the session-state read model.
class HostOps {
 public:
  virtual ~HostOps() = default;
  virtual rt::Task<HostOpResult<boost::json::value>> execute_shell(boost::json::value request) = 0;
  virtual rt::Task<HostOpResult<boost::json::value>> execute_file_read(boost::json::value request) = 0;
  virtual rt::Task<HostOpResult<boost::json::value>> execute_file_write(boost::json::value request) = 0;
  virtual rt::Task<HostOpResult<boost::json::value>> dispatch_model_query(boost::json::value request) = 0;
  virtual rt::Task<HostOpResult<boost::json::value>> execute_network_request(boost::json::value request) = 0;
  virtual HostOpResult<void> enqueue_notification(boost::json::value notification) = 0;
  virtual HostOpResult<void> emit_card(boost::json::value card) = 0;
  virtual HostOpResult<boost::json::value> build_session_state_snapshot() = 0;
};

inline constexpr std::string_view kPlaceholderHostOps = "placeholder lifecycle host ops";

// Host operations of the placeholder lifecycle: every operation fails as unavailable.
class NoopLifecycleHostOps final : public HostOps {
 public:
  rt::Task<HostOpResult<boost::json::value>> execute_shell(boost::json::value) override { co_return unavailable(); }
  rt::Task<HostOpResult<boost::json::value>> execute_file_read(boost::json::value) override { co_return unavailable(); }
  rt::Task<HostOpResult<boost::json::value>> execute_file_write(boost::json::value) override { co_return unavailable(); }
  rt::Task<HostOpResult<boost::json::value>> dispatch_model_query(boost::json::value) override { co_return unavailable(); }
  rt::Task<HostOpResult<boost::json::value>> execute_network_request(boost::json::value) override {
    co_return unavailable();
  }
  HostOpResult<void> enqueue_notification(boost::json::value) override { return unavailable(); }
  HostOpResult<void> emit_card(boost::json::value) override { return unavailable(); }
  HostOpResult<boost::json::value> build_session_state_snapshot() override { return unavailable(); }

 private:
  static std::unexpected<HostOpError> unavailable() {
    return std::unexpected(HostOpError{HostOpError::Kind::unavailable, std::string(kPlaceholderHostOps)});
  }
};

// What a plugin lifecycle is built over. No plugin loads until its passes run.
struct PluginLifecycleParts {
  std::shared_ptr<HostOps> host_ops;
  std::shared_ptr<const services::SkillRegistry> skills;
  std::shared_ptr<const services::FacetRegistry> facets;
  std::shared_ptr<const services::SubagentRegistry> subagents;
  std::shared_ptr<const config::EffectiveConfig> config;
  dispatch::EventSender event_sender;
  std::size_t hook_queue_capacity = 1;
};

class PluginLifecycleHandle {
 public:
  static std::shared_ptr<PluginLifecycleHandle> create(PluginLifecycleParts parts) {
    return std::shared_ptr<PluginLifecycleHandle>(new PluginLifecycleHandle(std::move(parts)));
  }
  // Over no-op host operations, empty registries, a dropped event channel and a queue of one.
  static std::shared_ptr<PluginLifecycleHandle> placeholder(config::EffectiveConfig config);

  const std::shared_ptr<HostOps>& host_ops() const { return parts_.host_ops; }
  std::size_t hook_queue_capacity() const { return parts_.hook_queue_capacity; }
  const PluginLifecycleParts& parts() const { return parts_; }

  // A context clear's plugin step, under the lifecycle's lock: the hook lanes and plugin
  // instances start afresh. This lifecycle has neither, so it only records its trace steps
  // ("before_clear", "scheduler_clear_invoked", "after_clear"); it never fails the clear.
  rt::Task<void> clear_session();
  // The lifecycle steps recorded so far, oldest first.
  std::vector<std::string> trace_steps() const { return trace_.get(); }

 private:
  explicit PluginLifecycleHandle(PluginLifecycleParts parts) : parts_(std::move(parts)) {}
  void trace(std::string step) { trace_.with([&](std::vector<std::string>& steps) { steps.push_back(std::move(step)); }); }

  PluginLifecycleParts parts_;
  rt::Mutex<std::monostate> lifecycle_lock_{std::monostate{}};
  rt::Locked<std::vector<std::string>> trace_{std::vector<std::string>{}};
};

}  // namespace ow::daemon::state
