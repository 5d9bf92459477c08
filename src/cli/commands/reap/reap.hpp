// `ostrawind reap`: stops local session daemons. Without an id it sweeps the daemons no terminal
// interface is attached to, after one confirmation; with an id it stops exactly that one. A
// shutdown request comes first; signals follow only for a process group proven to be the one the
// registry recorded, and in a sweep never when attachment-safe shutdown could not be confirmed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cli_types.hpp"
#include "cli/report.hpp"
#include "core/ids/session_record.hpp"
#include "proc/start_token.hpp"

namespace ow::cli::commands::reap {

CommandOutcome run(const ReapArgs& args);

// Standard output and error of the command. A closed pipe or a full disk must not end a sweep
// half-way (`run` ignores SIGPIPE): a failed write is noted and the command goes on; the exit
// status reports it at the end.
class Streams {
 public:
  explicit Streams(int out_fd = 1, int err_fd = 2) : out_fd_(out_fd), err_fd_(err_fd) {}
  void out(std::string_view text);
  void err(std::string_view text);
  bool failed() const { return failed_; }

 private:
  void note(bool written) { failed_ = failed_ || !written; }
  int out_fd_;
  int err_fd_;
  bool failed_ = false;
};

// What the signal checks read of the processes; tests give fixed facts.
class ProcessFacts {
 public:
  virtual ~ProcessFacts() = default;
  virtual pid_t own_process_group() const = 0;
  virtual std::expected<std::uint64_t, proc::LivenessError> start_token(pid_t pid) const = 0;
  // getpgid: the group, or the errno.
  virtual std::expected<pid_t, int> process_group(pid_t pid) const = 0;
};

class SystemProcessFacts final : public ProcessFacts {
 public:
  pid_t own_process_group() const override;
  std::expected<std::uint64_t, proc::LivenessError> start_token(pid_t pid) const override;
  std::expected<pid_t, int> process_group(pid_t pid) const override;
};

// Both return nullopt when the recorded process is gone (or another process now has its pid).
std::expected<std::optional<pid_t>, std::string> target_process_group(std::uint32_t pid, const ProcessFacts& facts);
// The signal target: the negated pid, which addresses the whole group the process leads.
std::expected<std::optional<pid_t>, std::string> verify_signal_target(const core::SessionRecord& record, pid_t group,
                                                                      const ProcessFacts& facts);

// SIGTERM, then SIGKILL, to the verified process group of `record`, each followed by a bounded
// wait; then the record and its credential file are removed, unless the record changed meanwhile.
std::expected<void, std::string> escalate_with_signals(const std::filesystem::path& sessions_dir,
                                                       const core::SessionRecord& record, Streams& streams);

// Removes the credential file named by `credential_path`, by its file name only, from the
// session's own directories under `sessions_dir`; nothing outside them is ever touched.
std::expected<void, std::string> remove_credential_file(const std::filesystem::path& sessions_dir,
                                                        const core::SessionId& id,
                                                        const std::filesystem::path& credential_path);

// "y" or "yes" once trimmed and lower-cased.
bool confirmation_accepted(std::string_view answer);

}  // namespace ow::cli::commands::reap
