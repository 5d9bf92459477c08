// The instruction file scan: every AGENTS.md of a project and every project skill file, checked
// for a missing or unusable front-matter block and for tool names written out by hand in prose.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ow::daemon::templating {

struct InstructionFileFinding {
  std::string message;
  std::uint32_t line = 1;   // 1-based, in the whole file
  friend bool operator==(const InstructionFileFinding&, const InstructionFileFinding&) = default;
};

struct InstructionFileReport {
  std::filesystem::path path;
  std::vector<InstructionFileFinding> findings;
};

// Sorted; symbolic links are neither followed nor collected.
std::expected<std::vector<std::filesystem::path>, std::string> discover_instruction_files(const std::filesystem::path& root);
std::expected<std::vector<InstructionFileReport>, std::string> scan_instruction_files(const std::filesystem::path& root);

std::vector<InstructionFileFinding> instruction_file_findings(std::string_view text);
std::optional<InstructionFileFinding> front_matter_finding(std::string_view text);
std::vector<InstructionFileFinding> bare_tool_name_findings(std::string_view text);
const std::vector<std::string>& scanned_tool_name_universe();

}  // namespace ow::daemon::templating
