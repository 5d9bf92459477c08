#include "cli/terminal_env.hpp"

#include <map>

#include "base/utf8.hpp"

extern char** environ;

namespace ow::cli {
namespace {

bool blank(std::string_view text) { return base::trim_unicode_whitespace(text).empty(); }

// Valid UTF-8 only (callers ensure it); the decoder of one code point at `i`.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  char32_t c = len == 1 ? lead : len == 2 ? (lead & 0x1F) : len == 3 ? (lead & 0x0F) : (lead & 0x07);
  for (std::size_t k = 1; k < len && i + k < text.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += len;
  return c;
}

}  // namespace

EnvPairs process_environment() {
  EnvPairs out;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return out;
}

std::optional<std::string> sanitize_terminal_label(std::string_view label) {
  const std::string_view trimmed = base::trim_unicode_whitespace(label);
  if (trimmed.empty() || !base::is_valid_utf8(trimmed)) return std::nullopt;
  std::size_t i = 0;
  std::size_t chars = 0;
  std::size_t cut = trimmed.size();
  while (i < trimmed.size()) {
    const std::size_t start = i;
    const char32_t c = next_code_point(trimmed, i);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return std::nullopt;   // anywhere, also past the cut
    if (chars == kTerminalLabelLimit && cut == trimmed.size()) cut = start;
    ++chars;
  }
  return std::string(trimmed.substr(0, cut));
}

std::optional<std::string> terminal_label_from_env_map(const EnvPairs& env) {
  std::map<std::string, std::string, std::less<>> vars;
  for (const auto& [name, value] : env) {
    if (!base::is_valid_utf8(name) || !base::is_valid_utf8(value)) continue;
    vars.insert_or_assign(name, value);
  }
  std::optional<std::string> candidate;
  if (auto program = vars.find("TERM_PROGRAM"); program != vars.end() && !blank(program->second)) {
    candidate = program->second;
    if (auto version = vars.find("TERM_PROGRAM_VERSION"); version != vars.end() && !blank(version->second))
      *candidate += " " + version->second;
  } else if (auto term = vars.find("TERM"); term != vars.end()) {
    candidate = term->second;
  }
  if (!candidate) return std::nullopt;
  return sanitize_terminal_label(*candidate);
}

std::optional<std::string> detect_orchestrators(const EnvPairs& env) {
  bool tmux = false, zellij = false, duder = false;
  for (const auto& [name, value] : env) {
    if (!base::is_valid_utf8(name)) continue;
    if (name == "TMUX" && !value.empty()) tmux = true;
    if (name == "ZELLIJ" && !value.empty()) zellij = true;
    if (name == "DUDER_ENV" && value == "1") duder = true;
  }
  std::string list;
  for (auto [set, text] : {std::pair{tmux, "tmux"}, std::pair{zellij, "zellij"}, std::pair{duder, "duder"}}) {
    if (!set) continue;
    if (!list.empty()) list += ",";
    list += text;
  }
  if (list.empty()) return std::nullopt;
  return list;
}

std::set<std::string> orchestrator_set(const EnvPairs& env) {
  std::set<std::string> out;
  const std::optional<std::string> list = detect_orchestrators(env);
  if (!list) return out;
  std::size_t start = 0;
  while (start <= list->size()) {
    const std::size_t comma = list->find(',', start);
    out.insert(list->substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace ow::cli
