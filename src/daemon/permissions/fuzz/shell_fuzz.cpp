// Fuzzes the shell analysis: any command line gives subjects and requirements, never a crash,
// and the same line always gives the same answer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "daemon/permissions/shell_analysis.hpp"
#include "daemon/permissions/shell_requirements.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ow::daemon::permissions;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto subjects = parse_shell_command_subjects(line);
  if (subjects.empty()) __builtin_trap();
  for (const auto& s : subjects)
    if (s.opaque_reason.has_value() == s.executable.has_value()) __builtin_trap();
  if (parse_shell_command_subjects(line) != subjects) __builtin_trap();
  const auto chdirs = parse_shell_chdir_requirements(line, "/w");
  for (const auto& p : chdirs.paths)
    if (!p.starts_with("/")) __builtin_trap();
  const auto redirects = parse_shell_redirect_requirements(line, "/w");
  for (const auto& r : redirects.requirements) {
    if (!r.target_span || r.target_span->first > r.target_span->second || r.target_span->second > size)
      __builtin_trap();
    if (!r.path.starts_with("/")) __builtin_trap();
  }
  return 0;
}
