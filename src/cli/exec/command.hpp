// The `exec` command's launch: what it gathers from the process (piped input, working
// directory, schema file, directories), the runtime the run uses and its bounded shutdown.
// The configuration gate and the exit status belong to start-up and dispatch.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "cli/exec/exec_args.hpp"
#include "cli/exec/types.hpp"

namespace ow::rt {
class Runtime;
}

namespace ow::cli::exec {

// The run's outcome (an error is its report text) and the runtime it ran on, still alive so that
// the outcome can be reported before the runtime is stopped.
class ExecCompletion {
 public:
  explicit ExecCompletion(std::expected<ExecStatus, std::string> result);
  ExecCompletion(ExecCompletion&&) noexcept;
  ExecCompletion& operator=(ExecCompletion&&) noexcept;
  ~ExecCompletion();

  std::expected<ExecStatus, std::string> outcome;

  // Stops the runtime, waiting at most until the error's deadline or 2 s; when tasks are still
  // running then, they are abandoned and the process ends here with `status`.
  void finish(int status);

 private:
  friend ExecCompletion run_exec_command(const ExecArgs& args, const std::optional<std::filesystem::path>& config_dir);
  std::unique_ptr<rt::Runtime> runtime_;
  std::optional<rt::Instant> deadline_;
};

ExecCompletion run_exec_command(const ExecArgs& args, const std::optional<std::filesystem::path>& config_dir);

}  // namespace ow::cli::exec
