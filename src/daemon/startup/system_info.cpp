#include "daemon/startup/system_info.hpp"

#include <sched.h>
#include <sys/utsname.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/text_space.hpp"
#include "base/utf8.hpp"
#include "daemon/startup/startup_helpers.hpp"

namespace ow::daemon::system_info {
namespace {

std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  if (!base::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::string> lookup(const std::map<std::string, std::string>& m, const char* first, const char* second) {
  if (auto it = m.find(first); it != m.end()) return it->second;
  if (second != nullptr) {
    if (auto it = m.find(second); it != m.end()) return it->second;
  }
  return std::nullopt;
}

}  // namespace

std::map<std::string, std::string> parse_release_text(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = base::trim_ascii(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view value = base::trim_ascii(line.substr(eq + 1));
    if (value.size() >= 2 && ((value.front() == '"' && value.back() == '"') ||
                              (value.front() == '\'' && value.back() == '\'')))
      value = value.substr(1, value.size() - 2);
    out[std::string(line.substr(0, eq))] = std::string(value);
  }
  return out;
}

std::map<std::string, std::string> read_release_file(const std::filesystem::path& path) {
  auto text = read_text(path);
  return text ? parse_release_text(*text) : std::map<std::string, std::string>{};
}

std::vector<std::string> container_evidence_from(bool dockerenv, bool containerenv,
                                                 const std::vector<std::string>& cgroup_texts) {
  std::vector<std::string> items;
  if (dockerenv) items.emplace_back("/.dockerenv");
  if (containerenv) items.emplace_back("/run/.containerenv");
  for (const std::string& text : cgroup_texts) {
    for (const char* marker : {"docker", "kubepods", "containerd", "libpod", "podman", "lxc"}) {
      if (text.find(marker) != std::string::npos) items.push_back(std::string("cgroup:") + marker);
    }
  }
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
  return items;
}

std::optional<std::string> container_runtime_hint(const std::vector<std::string>& evidence) {
  for (const std::string& item : evidence) {
    if (item.starts_with("cgroup:")) return item.substr(7);
  }
  return std::nullopt;
}

SystemDescription collect() {
  SystemDescription d;
  d.os_family = "linux";
  const auto os_release = read_release_file("/etc/os-release");
  d.os_name = lookup(os_release, "PRETTY_NAME", "NAME");
  d.os_version = lookup(os_release, "VERSION_ID", "VERSION");
  d.lsb_description = lookup(read_release_file("/etc/lsb-release"), "DISTRIB_DESCRIPTION", nullptr);
  // The same text `uname -r` prints, without starting a process.
  struct utsname names {};
  if (::uname(&names) == 0) {
    const std::string_view release = base::trim_ascii(names.release);
    if (!release.empty()) d.kernel_version = std::string(release);
  }
#if defined(__x86_64__)
  d.arch = "x86_64";
#elif defined(__aarch64__)
  d.arch = "aarch64";
#else
  d.arch = "unknown";
#endif
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    d.logical_cpus = static_cast<std::uint64_t>(CPU_COUNT(&set));
  } else if (const unsigned n = std::thread::hardware_concurrency(); n > 0) {
    d.logical_cpus = n;
  }
  std::vector<std::string> cgroups;
  for (const char* path : {"/proc/1/cgroup", "/proc/self/cgroup"}) {
    if (auto text = read_text(path)) cgroups.push_back(std::move(*text));
  }
  std::error_code ec;
  d.container_evidence = container_evidence_from(std::filesystem::exists("/.dockerenv", ec),
                                                 std::filesystem::exists("/run/.containerenv", ec), cgroups);
  d.container_detected = !d.container_evidence.empty();
  d.container_runtime_hint = container_runtime_hint(d.container_evidence);
  return d;
}

void emit_daemon_environment(const std::filesystem::path& project_path, const std::filesystem::path& log_path,
                             std::uint32_t pid, base::log::Level level) {
  constexpr std::string_view kSystemInfoTarget = "ostrawind_daemon::shutdown";
  const SystemDescription d = collect();
  if (!base::log::enabled(base::log::Level::info, kSystemInfoTarget)) return;
  std::string evidence;
  for (const std::string& item : d.container_evidence) {
    if (!evidence.empty()) evidence += ',';
    evidence += item;
  }
  std::vector<base::log::Field> fields;
  fields.emplace_back("event", "daemon_environment");
  fields.emplace_back("pid", pid);
  fields.emplace_back("package_version", build_version());
  fields.emplace_back("os_family", d.os_family);
  if (d.os_name) fields.emplace_back("os_name", *d.os_name);
  if (d.os_version) fields.emplace_back("os_version", *d.os_version);
  if (d.lsb_description) fields.emplace_back("lsb_description", *d.lsb_description);
  if (d.kernel_version) fields.emplace_back("kernel_version", *d.kernel_version);
  fields.emplace_back("arch", d.arch);
  if (d.logical_cpus) fields.emplace_back("logical_cpus", *d.logical_cpus);
  if (d.memory_total_bytes) fields.emplace_back("memory_total_bytes", *d.memory_total_bytes);
  fields.emplace_back("container_detected", d.container_detected);
  if (d.container_runtime_hint) fields.emplace_back("container_runtime_hint", *d.container_runtime_hint);
  fields.emplace_back("container_evidence", evidence);
  fields.emplace_back("project_path", project_path.string());
  fields.emplace_back("log_path", log_path.string());
  fields.emplace_back("log_level", base::log::level_name(level));
  base::log::emit(base::log::Level::info, kSystemInfoTarget, "daemon environment", fields);
}

}  // namespace ow::daemon::system_info
