#include "daemon/templating/instruction_files.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "base/file_ops.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "core/tool/tool_filters.hpp"
#include "daemon/templating/templating.hpp"

namespace ow::daemon::templating {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 7> kSkippedDirectories = {".git", ".worktrees", ".cache", "tmp", "vendor",
                                                                 "node_modules", "target"};
constexpr std::array<std::string_view, 5> kAmbiguousNames = {"glob", "grep", "skill", "subagent", "lsp"};

bool is_ascii_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_ascii_alnum(char c) { return is_ascii_word(c) && c != '_'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::expected<void, std::string> walk(const fs::path& dir, std::vector<fs::path>& out) {
  std::error_code error;
  fs::directory_iterator it(dir, error);
  if (error) return std::unexpected(dir.string() + ": " + error.message());
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return std::unexpected(dir.string() + ": " + error.message());
    const fs::file_status status = it->symlink_status(error);
    if (error) return std::unexpected(it->path().string() + ": " + error.message());
    const std::string name = it->path().filename().string();
    if (fs::is_directory(status)) {
      if (std::find(kSkippedDirectories.begin(), kSkippedDirectories.end(), name) != kSkippedDirectories.end()) continue;
      if (auto ok = walk(it->path(), out); !ok) return ok;
    } else if (fs::is_regular_file(status) && name == "AGENTS.md") {
      out.push_back(it->path());
    }
  }
  if (error) return std::unexpected(dir.string() + ": " + error.message());
  return {};
}

// Byte ranges [start, end) of the body that the tool-name check ignores.
std::vector<bool> excluded_bytes(std::string_view body) {
  std::vector<bool> excluded(body.size(), false);
  auto mark = [&excluded](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to && i < excluded.size(); ++i) excluded[i] = true;
  };
  // Template syntax; a raw block excludes its two tags and leaves its content in scope.
  std::size_t i = 0;
  while (i + 1 < body.size()) {
    if (body[i] != '{' || (body[i + 1] != '{' && body[i + 1] != '%' && body[i + 1] != '#')) {
      ++i;
      continue;
    }
    const std::string_view rest = body.substr(i);
    if (rest.starts_with("{% raw") || rest.starts_with("{%- raw") || rest.starts_with("{%-raw") || rest.starts_with("{%raw")) {
      std::size_t open_end = body.find("%}", i);
      open_end = open_end == std::string_view::npos ? body.size() : open_end + 2;
      mark(i, open_end);
      std::size_t close = std::min(body.find("{% endraw", open_end), body.find("{%- endraw", open_end));
      if (close == std::string_view::npos) {
        i = body.size();
        break;
      }
      std::size_t close_end = body.find("%}", close);
      close_end = close_end == std::string_view::npos ? body.size() : close_end + 2;
      mark(close, close_end);
      i = close_end;
      continue;
    }
    const std::string_view end = body[i + 1] == '{' ? "}}" : body[i + 1] == '%' ? "%}" : "#}";
    std::size_t close = body.find(end, i + 2);
    std::size_t stop = close == std::string_view::npos ? body.size() : close + 2;
    mark(i, stop);
    i = stop;
  }
  // Fenced code blocks, fences included.
  std::size_t line_start = 0;
  char fence_char = 0;
  std::size_t fence_length = 0;
  std::size_t fence_start = 0;
  while (line_start < body.size()) {
    std::size_t newline = body.find('\n', line_start);
    std::size_t line_end = newline == std::string_view::npos ? body.size() : newline + 1;
    std::size_t p = line_start;
    while (p < line_end && is_blank(body[p])) ++p;
    std::size_t run = 0;
    char c = p < line_end ? body[p] : 0;
    if (c == '`' || c == '~') {
      while (p + run < line_end && body[p + run] == c) ++run;
    }
    if (fence_char == 0) {
      if (run >= 3) {
        fence_char = c;
        fence_length = run;
        fence_start = line_start;
      }
    } else if (c == fence_char && run >= fence_length) {
      mark(fence_start, line_end);
      fence_char = 0;
    }
    line_start = line_end;
  }
  if (fence_char != 0) mark(fence_start, body.size());
  return excluded;
}

struct Span {
  std::size_t open;
  std::size_t close;   // index of the closing backtick
};

std::vector<Span> inline_spans(std::string_view body, const std::vector<bool>& excluded) {
  std::vector<Span> spans;
  std::size_t open = std::string_view::npos;   // not std::optional: gcc 12 -O2 warns maybe-uninitialized
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '`' || excluded[i]) continue;
    if (open != std::string_view::npos) {
      spans.push_back({open, i});
      open = std::string_view::npos;
    } else {
      open = i;
    }
  }
  return spans;
}

bool is_ambiguous(std::string_view name) {
  return std::find(kAmbiguousNames.begin(), kAmbiguousNames.end(), name) != kAmbiguousNames.end();
}

// The word ending at the last non-blank character before `at`.
std::string_view word_before(std::string_view body, std::size_t at) {
  std::size_t end = at;
  while (end > 0 && base::is_unicode_whitespace(static_cast<unsigned char>(body[end - 1]))) --end;
  std::size_t start = end;
  while (start > 0 && is_ascii_word(body[start - 1])) --start;
  return body.substr(start, end - start);
}

bool quoted_argument(std::string_view body, std::size_t at, std::size_t end) {
  if (at < 2 || end >= body.size()) return false;
  const char quote = body[at - 1];
  return body[at - 2] == '(' && (quote == '\'' || quote == '"') && (body[end] == '\'' || body[end] == '"');
}

}  // namespace

const std::vector<std::string>& scanned_tool_name_universe() {
  static const std::vector<std::string> universe = [] {
    std::set<std::string> names;
    for (std::string_view n : core::builtin_tool_names()) names.emplace(n);
    for (std::string_view n : core::kReservedTools) names.emplace(n);
    for (std::string_view n : {"mcp_list_resources", "mcp_read_resource", "tool_search", "switch_facet"}) names.emplace(n);
    return std::vector<std::string>(names.begin(), names.end());
  }();
  return universe;
}

std::expected<std::vector<fs::path>, std::string> discover_instruction_files(const fs::path& root) {
  std::vector<fs::path> out;
  OW_TRY(walk(root, out));
  const fs::path skills = root / ".ostrawind" / "skills";
  std::error_code error;
  if (fs::is_directory(fs::symlink_status(skills, error))) {
    fs::directory_iterator it(skills, error);
    if (error) return std::unexpected(skills.string() + ": " + error.message());
    for (; it != fs::directory_iterator(); it.increment(error)) {
      if (error) return std::unexpected(skills.string() + ": " + error.message());
      const fs::path skill = it->path() / "SKILL.md";
      if (fs::is_regular_file(fs::symlink_status(skill, error))) out.push_back(skill);
    }
  }
  std::stable_sort(out.begin(), out.end());
  return out;
}

std::expected<std::vector<InstructionFileReport>, std::string> scan_instruction_files(const fs::path& root) {
  auto files = OW_TRY(discover_instruction_files(root));
  std::vector<InstructionFileReport> out;
  for (const fs::path& path : files) {
    auto fd = base::read_file_nofollow(path);
    if (!fd) return std::unexpected(path.string() + ": " + fd.error().os_message());
    if (!base::is_valid_utf8(*fd)) return std::unexpected(path.string() + ": stream did not contain valid UTF-8");
    out.push_back({path, instruction_file_findings(*fd)});
  }
  return out;
}

std::optional<InstructionFileFinding> front_matter_finding(std::string_view text) {
  FrontMatterStrict strict = parse_front_matter_strict(text);
  if (std::holds_alternative<FrontMatterStrict::Absent>(strict.v)) {
    return InstructionFileFinding{"missing or unterminated ostrawind front-matter block", 1};
  }
  if (const auto* invalid = std::get_if<FrontMatterStrict::Invalid>(&strict.v)) {
    return InstructionFileFinding{"front matter is not valid YAML: " + invalid->message, 1};
  }
  const auto& present = std::get<FrontMatterStrict::Present>(strict.v);
  OstrawindFrontMatter classified = classify_ostrawind_front_matter(present.value);
  if (std::holds_alternative<OstrawindFrontMatter::Absent>(classified.v)) {
    return InstructionFileFinding{"front-matter block has no ostrawind key", 1};
  }
  if (const auto* invalid = std::get_if<OstrawindFrontMatter::Invalid>(&classified.v)) {
    return InstructionFileFinding{invalid->message, 1};
  }
  return std::nullopt;
}

std::vector<InstructionFileFinding> bare_tool_name_findings(std::string_view text) {
  std::string_view body = text;
  std::uint32_t line_offset = 0;
  if (text.starts_with("---\n")) {
    std::size_t close = text.find("\n---\n", 3);
    if (close != std::string_view::npos) {
      body = text.substr(close + 5);
      line_offset = static_cast<std::uint32_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(close + 5), '\n'));
    }
  }
  const std::vector<bool> excluded = excluded_bytes(body);
  const std::vector<Span> spans = inline_spans(body, excluded);
  std::vector<InstructionFileFinding> findings;
  for (const std::string& name : scanned_tool_name_universe()) {
    for (std::size_t at = body.find(name); at != std::string_view::npos; at = body.find(name, at + 1)) {
      const std::size_t end = at + name.size();
      if (excluded[at]) continue;
      if (at > 0 && (is_ascii_word(body[at - 1]) || body[at - 1] == '.' || body[at - 1] == '/')) continue;
      if (end < body.size() && (is_ascii_word(body[end]) || body[end] == '/')) continue;
      if (end + 1 < body.size() && body[end] == '.' && is_ascii_alnum(body[end + 1])) continue;
      if (quoted_argument(body, at, end)) continue;
      const Span* span = nullptr;
      for (const Span& s : spans) {
        if (s.open < at && at < s.close) span = &s;
      }
      if (span) {
        std::string_view content = body.substr(span->open + 1, span->close - span->open - 1);
        if (base::trim_unicode_whitespace(content) != name) continue;
        if (is_ambiguous(name) && word_before(body, span->open) == "or") continue;
      } else if (is_ambiguous(name)) {
        continue;
      }
      const std::size_t line_start = body.rfind('\n', at) == std::string_view::npos ? 0 : body.rfind('\n', at) + 1;
      const std::size_t line_end = std::min(body.find('\n', at), body.size());
      const auto line = static_cast<std::uint32_t>(std::count(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
      findings.push_back(
          {"bare tool name '" + name + "': " + std::string(base::trim_unicode_whitespace(body.substr(line_start, line_end - line_start))),
           line_offset + line + 1});
    }
  }
  return findings;
}

std::vector<InstructionFileFinding> instruction_file_findings(std::string_view text) {
  std::vector<InstructionFileFinding> out;
  if (auto finding = front_matter_finding(text)) out.push_back(std::move(*finding));
  auto names = bare_tool_name_findings(text);
  out.insert(out.end(), names.begin(), names.end());
  return out;
}

}  // namespace ow::daemon::templating
