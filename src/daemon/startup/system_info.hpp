// A description of the process's machine for the one-off "daemon environment" log event:
// operating system, kernel, architecture, processors and signs of a container. Nothing here
// fails; an unavailable source leaves its field absent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/log.hpp"

namespace ow::daemon::system_info {

struct SystemDescription {
  std::string os_family;
  std::optional<std::string> os_name;
  std::optional<std::string> os_version;
  std::optional<std::string> lsb_description;
  std::optional<std::string> kernel_version;
  std::string arch;
  std::optional<std::uint64_t> logical_cpus;
  std::optional<std::uint64_t> memory_total_bytes;  // not gathered on Linux
  std::vector<std::string> container_evidence;
  bool container_detected = false;
  std::optional<std::string> container_runtime_hint;
};

// KEY=value lines: trimmed, "#" comments and lines without "=" skipped, one pair of matching
// quotes around a value removed, a later key replacing an earlier one.
std::map<std::string, std::string> parse_release_text(std::string_view text);
// An unreadable or missing file gives an empty map.
std::map<std::string, std::string> read_release_file(const std::filesystem::path& path);

// "/.dockerenv", "/run/.containerenv" and "cgroup:<marker>" items, sorted and without repeats.
std::vector<std::string> container_evidence_from(bool dockerenv, bool containerenv,
                                                 const std::vector<std::string>& cgroup_texts);
// The marker of the first "cgroup:" item.
std::optional<std::string> container_runtime_hint(const std::vector<std::string>& evidence);

SystemDescription collect();

// One info event "daemon environment" (target ostrawind_daemon::shutdown) with the system
// description, the build version, the project and log paths and the log level.
void emit_daemon_environment(const std::filesystem::path& project_path, const std::filesystem::path& log_path,
                             std::uint32_t pid, base::log::Level level);

}  // namespace ow::daemon::system_info
