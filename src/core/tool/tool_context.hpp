// ToolContext: everything one tool call may use, handed to execute. Services are interfaces
// the daemon implements; a context is built per call and owned by it, the services outlive it
// and are shared between concurrent calls, so implementations must be thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/tool_error.hpp"
#include "core/tool/agentblock.hpp"
#include "core/tool/no_go_dirs.hpp"
#include "core/tool/path_messages.hpp"
#include "core/tool/plan_edit_error.hpp"
#include "core/tool/sinks.hpp"
#include "core/tool/tool_file.hpp"
#include "rt/detail/waker.hpp"

namespace ow::core {

class JobManager;

// The identity an entry must still have for a checked removal (it refuses a changed entry).
struct EntryIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const EntryIdentity&, const EntryIdentity&) = default;
};

// What a vetted removal shows its veto just before the entry is unlinked: the opened parent
// directory, the entry's name in it, and its path below the project root when the entry lies
// inside the project (nothing otherwise).
struct RemovalEntry {
  int parent_dir_fd = -1;
  std::string_view entry_name;
  std::optional<std::filesystem::path> project_relative_path;
};
using RemovalVeto = std::function<std::expected<void, ToolError>(const RemovalEntry&)>;

// File access under the session's permissions. Paths are as the model wrote them: relative to
// the session's working directory, absolute, or starting with "~". Operations block on the
// file system.
class FileAccess {
 public:
  virtual ~FileAccess() = default;
  virtual std::expected<std::unique_ptr<ToolFile>, ToolError> open_existing_file(const std::string& path) = 0;
  // An existing destination is replaced.
  virtual std::expected<void, ToolError> rename(const std::string& from, const std::string& to) = 0;
  // An existing destination makes it fail and nothing changes.
  virtual std::expected<void, ToolError> rename_no_replace(const std::string& from, const std::string& to) = 0;
  virtual std::expected<std::filesystem::path, SearchRootError> resolve_existing_search_root(
      const std::string& path) = 0;
  virtual std::expected<std::unique_ptr<ToolFile>, ToolError> open_existing_file_for_update(
      const std::string& path) = 0;
  virtual bool write_target_exists(const std::string& path) = 0;
  virtual std::expected<void, ToolError> write_file(const std::string& path, std::span<const std::uint8_t> contents) = 0;
  // The target that was written, reported with the tool result.
  virtual std::expected<std::filesystem::path, ToolError> write_file_reporting_target(
      const std::string& path, std::span<const std::uint8_t> contents) = 0;
  // Fails when the path exists; the created target otherwise.
  virtual std::expected<std::filesystem::path, ToolError> create_file_new(const std::string& path,
                                                                          std::span<const std::uint8_t> contents) = 0;
  virtual std::expected<void, ToolError> remove_file(const std::string& path) = 0;
  // Removes the entry itself, never following a symbolic link.
  virtual std::expected<void, ToolError> remove_entry_no_follow(const std::string& path) = 0;
  virtual std::expected<void, ToolError> remove_entry_no_follow_checked(const std::string& path,
                                                                        const EntryIdentity& identity) = 0;
  // The veto runs on the same opened parent as the unlink, so the entry it judged is the entry
  // removed; its refusal ends the removal with nothing changed.
  virtual std::expected<void, ToolError> remove_entry_no_follow_checked(const std::string& path,
                                                                        const RemovalVeto& veto) = 0;
  virtual std::expected<std::string, ToolError> validate_flag_path(const std::string& path) = 0;
};

class TurnCancelSignal {
 public:
  virtual ~TurnCancelSignal() = default;
  // Completes when the turn is cancelled; never otherwise.
  virtual rt::Task<void> wait_cancelled() = 0;
  virtual bool is_cancelled() const = 0;
};

class PlanWriter {
 public:
  virtual ~PlanWriter() = default;
  // The path of the new plan file, which becomes the active plan.
  virtual rt::Task<std::expected<std::filesystem::path, ToolError>> write_plan_entry(std::string plan) = 0;
  // The path of the active plan file the edit was applied to.
  virtual rt::Task<std::expected<std::filesystem::path, EditPlanError>> edit_plan_entry(std::string old_text,
                                                                                       std::string new_text) = 0;
  virtual std::optional<std::filesystem::path> current_plan_path() const = 0;
};

// The request and outcome records of the services below belong to the subsystems that
// implement them; here they are only named.
struct PlanHandoffRequest;
struct PlanHandoffOutcome;
struct FacetSwitchOutcome;
struct AskUserQuestionPayload;
struct AskUserQuestionOutcome;
struct WriteAuthorizationRequest;
struct WriteAuthorizationOutcome;
struct BackgroundJobRequest;
struct AgentCompactionOutcome;
class CompletionDetail;

class PlanHandoffCoordinator {
 public:
  virtual ~PlanHandoffCoordinator() = default;
  virtual rt::Task<PlanHandoffOutcome> handoff_plan(std::shared_ptr<const PlanHandoffRequest> request) = 0;
};

class FacetSwitcher {
 public:
  virtual ~FacetSwitcher() = default;
  virtual rt::Task<FacetSwitchOutcome> switch_facet(std::string facet) = 0;
};

class AskUserQuestionCoordinator {
 public:
  virtual ~AskUserQuestionCoordinator() = default;
  virtual rt::Task<AskUserQuestionOutcome> ask_user_question(std::shared_ptr<const AskUserQuestionPayload> payload) = 0;
};

class HumanPresenceStore {
 public:
  virtual ~HumanPresenceStore() = default;
  virtual bool human_admitted_within(std::chrono::milliseconds window) const = 0;
};

class WriteAuthorizationSink {
 public:
  virtual ~WriteAuthorizationSink() = default;
  // A denial is an outcome; an error means nothing was decided (deadline, cancel, shutdown).
  virtual rt::Task<std::expected<WriteAuthorizationOutcome, ToolError>> authorize_writes(
      std::shared_ptr<const WriteAuthorizationRequest> request) = 0;
};

// Keeps an image a tool result carries as a file, so that the result can name the file instead
// of carrying the bytes. `number` is the caller's; the file names start just above it and an
// existing file is never replaced. The written file's path, or an error text.
class ToolResultImagePersistence {
 public:
  virtual ~ToolResultImagePersistence() = default;
  virtual rt::Task<std::expected<std::filesystem::path, std::string>> persist_image(std::uint64_t number,
                                                                                  std::string media_type,
                                                                                  std::vector<std::uint8_t> bytes) = 0;
};

// Parks the model's request for a compaction at the turn's next loop top, or says why not.
// The facet is the one to switch to first, as the model wrote it.
class AgentCompactionCoordinator {
 public:
  virtual ~AgentCompactionCoordinator() = default;
  virtual rt::Task<std::expected<AgentCompactionOutcome, ToolError>> queue(std::string directive,
                                                                           std::optional<std::string> facet) = 0;
};

class BackgroundJobRegistrar {
 public:
  virtual ~BackgroundJobRegistrar() = default;
  // The new job's handle, or the refusal (the job limit) as a tool error.
  virtual rt::Task<std::expected<std::string, ToolError>> register_background_job(BackgroundJobRequest request) = 0;
};

// The session's shell state as a tool call sees it: aliases, functions and shell options as
// the text bash prints for them (`alias -p`, `declare -f`, `shopt -p`), and the exported
// variables every command starts with. The shell subsystem owns its contents.
struct SessionShellEnv {
  std::string aliases;
  std::string functions;
  std::string shopt;
  std::map<std::string, std::string> env_vars;
  friend bool operator==(const SessionShellEnv&, const SessionShellEnv&) = default;
};

// Whether the turn's model can take an image in a tool result; the turn loop sets it per turn.
enum class ImageCapability : std::uint8_t { undetermined = 0, inline_image = 1, text_fallback = 2 };

class ToolContext {
 public:
  // Every member not given here starts absent, empty or false; the call's builder fills them.
  ToolContext(std::filesystem::path session_root, SessionShellEnv environment,
              std::shared_ptr<JobManager> job_manager, std::string session_id, std::string agent_id);

  // Session paths.
  std::filesystem::path project_root;
  std::filesystem::path working_dir;
  std::filesystem::path session_root;
  SessionShellEnv environment;
  std::shared_ptr<JobManager> job_manager;   // the one service every context carries
  std::string session_id;
  std::string agent_id;

  std::shared_ptr<FileAccess> file_access;
  std::shared_ptr<TurnCancelSignal> cancel_signal;
  std::shared_ptr<FacetSwitcher> facet_switcher;
  std::shared_ptr<PlanHandoffCoordinator> plan_handoff;
  std::shared_ptr<PlanWriter> plan_writer;
  std::shared_ptr<AskUserQuestionCoordinator> ask_user_question;
  std::shared_ptr<HumanPresenceStore> human_presence;
  std::shared_ptr<WriteAuthorizationSink> write_authorization;
  std::shared_ptr<ToolResultImagePersistence> image_persistence;
  std::shared_ptr<AgentCompactionCoordinator> agent_compaction;
  std::shared_ptr<BackgroundJobRegistrar> background_jobs;
  // The call's completion-detail slot, set up by the tool-call run; absent: nothing records.
  std::shared_ptr<CompletionDetail> completion_detail;
  std::shared_ptr<AgentBlockChecker> agentblock;
  // Directories searches never enter, and the paths whose reading the system already denied.
  std::shared_ptr<const NoGoDirSet> no_go_dirs;
  std::shared_ptr<DeniedAccessChecker> denied_access;

  // Side channels, created per call and drained after the tool returns.
  std::shared_ptr<WriteTargetSink> write_target;
  std::shared_ptr<ReadProvenanceSink> read_provenance;

  std::optional<std::string> tool_use_id;
  std::optional<std::string> prompt_id;
  std::optional<std::string> subagent_handle;
  std::optional<std::chrono::milliseconds> deadline;
  std::vector<std::string> allowed_tools;
  std::string tool_name_prefix;
  bool is_subagent = false;
  bool non_interactive = false;
  // Set by the batch driver: the call runs inside a turn, and the active goal lets the agent go
  // on without an operator (questions are then answered with "proceed on your own").
  bool in_active_turn = false;
  bool autonomous_continuation = false;
  std::optional<bool> background_requested;
  ImageCapability image_capability = ImageCapability::undetermined;
};

}  // namespace ow::core
