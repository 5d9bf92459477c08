// The scratch tools: the ordinary file tools run inside the session's scratch directory. Each
// adapter confines every path of a call to the scratch root before the wrapped tool runs and
// hands that tool a file access that only ever works beneath the root's open handle.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "core/error/tool_error.hpp"
#include "core/tool/tool.hpp"
#include "core/tool/tool_search.hpp"
#include "daemon/protections/scratch_space.hpp"

namespace ow::daemon::tools::scratch {

using protections::ScratchSpace;

// The six names in table order.
std::span<const std::string_view> scratch_tool_names();

// The path relative to the scratch root ("." for the root itself), or the failing step's error.
std::expected<std::filesystem::path, core::ToolError> resolve_scratch_path(const ScratchSpace& space,
                                                                           std::string_view path);

// The input's `path` when it is a string; else the paths a string `patch` names (none for a
// patch that does not parse); else none.
std::vector<std::string> scratch_request_paths(const boost::json::value& input);

struct ScratchNotApplicable {};
struct ScratchInside {};
struct ScratchOutside {
  core::ToolError error;   // path_outside_session_scope with the path and the scratch root
};
using ScratchClassification = std::variant<ScratchNotApplicable, ScratchInside, ScratchOutside>;
ScratchClassification classify_scratch_request(const ScratchSpace& space, const boost::json::value& input);

class ScratchFileAccess final : public core::FileAccess {
 public:
  explicit ScratchFileAccess(std::shared_ptr<const ScratchSpace> space) : space_(std::move(space)) {}

  std::expected<std::unique_ptr<core::ToolFile>, core::ToolError> open_existing_file(const std::string& path) override;
  std::expected<void, core::ToolError> rename(const std::string& from, const std::string& to) override;
  std::expected<void, core::ToolError> rename_no_replace(const std::string& from, const std::string& to) override;
  std::expected<std::filesystem::path, core::SearchRootError> resolve_existing_search_root(
      const std::string& path) override;
  std::expected<std::unique_ptr<core::ToolFile>, core::ToolError> open_existing_file_for_update(
      const std::string& path) override;
  bool write_target_exists(const std::string& path) override;
  std::expected<void, core::ToolError> write_file(const std::string& path,
                                                  std::span<const std::uint8_t> contents) override;
  std::expected<std::filesystem::path, core::ToolError> write_file_reporting_target(
      const std::string& path, std::span<const std::uint8_t> contents) override;
  std::expected<std::filesystem::path, core::ToolError> create_file_new(
      const std::string& path, std::span<const std::uint8_t> contents) override;
  std::expected<void, core::ToolError> remove_file(const std::string& path) override;
  std::expected<void, core::ToolError> remove_entry_no_follow(const std::string& path) override;
  std::expected<void, core::ToolError> remove_entry_no_follow_checked(const std::string& path,
                                                                      const core::EntryIdentity& identity) override;
  std::expected<void, core::ToolError> remove_entry_no_follow_checked(const std::string& path,
                                                                      const core::RemovalVeto& veto) override;
  std::expected<std::string, core::ToolError> validate_flag_path(const std::string& path) override;

 private:
  std::expected<std::filesystem::path, core::ToolError> write_at(const std::string& path,
                                                                 std::span<const std::uint8_t> contents);
  std::shared_ptr<const ScratchSpace> space_;
};

class ScratchToolAdapter final : public core::Tool {
 public:
  ScratchToolAdapter(std::shared_ptr<core::Tool> inner, std::string name, std::shared_ptr<const ScratchSpace> space)
      : inner_(std::move(inner)), name_(std::move(name)), space_(std::move(space)) {}

  rt::Task<core::ToolDefinition> definition() const override;
  rt::Task<core::ToolOutput> execute(boost::json::value input, const core::ToolContext& context) const override;

  bool excluded_from_subagents() const override { return inner_->excluded_from_subagents(); }
  std::optional<std::uint64_t> default_timeout_seconds() const override { return inner_->default_timeout_seconds(); }
  bool is_self_managed_job_tool() const override { return inner_->is_self_managed_job_tool(); }
  bool is_foreground_control_tool() const override { return inner_->is_foreground_control_tool(); }
  bool requires_exclusive_batch() const override { return inner_->requires_exclusive_batch(); }
  bool is_read_only() const override { return inner_->is_read_only(); }
  bool is_exempt_from_batch_limit() const override { return inner_->is_exempt_from_batch_limit(); }
  bool manages_own_deadline() const override { return inner_->manages_own_deadline(); }
  bool supports_manual_backgrounding() const override { return inner_->supports_manual_backgrounding(); }
  bool callable_from_tool_flow() const override { return inner_->callable_from_tool_flow(); }
  bool propagates_turn_cancellation() const override { return inner_->propagates_turn_cancellation(); }

  const std::string& name() const { return name_; }

 private:
  std::shared_ptr<core::Tool> inner_;
  std::string name_;
  std::shared_ptr<const ScratchSpace> space_;
};

// The wrapped tool's description and example titles rewritten for the adapter.
core::ToolDefinition scratch_definition(core::ToolDefinition inner, std::string_view inner_name,
                                        std::string_view adapter_name);

// (name, adapter); nothing for a name that is not one of the six.
std::pair<std::string, std::shared_ptr<core::Tool>> new_scratch_adapter(std::shared_ptr<const ScratchSpace> space,
                                                                         std::string_view name);
std::vector<std::pair<std::string, std::shared_ptr<core::Tool>>> scratch_adapters_for_format(
    std::shared_ptr<const ScratchSpace> space, std::string_view format);
void reconcile_scratch_tools_for_format(core::ToolMap& registry, std::shared_ptr<const ScratchSpace> space,
                                        std::string_view format, std::span<const std::string> excluded);
std::vector<std::string> registered_scratch_tool_names(const core::ToolMap& registry);
// The registered names minus the excluded ones, in table order (one implementation, in core).
using core::automatic_scratch_tool_names;
void insert_automatic_scratch_extras(std::set<std::string, std::less<>>& names, const core::ToolMap& registry,
                                     std::span<const std::string> excluded);

}  // namespace ow::daemon::tools::scratch
