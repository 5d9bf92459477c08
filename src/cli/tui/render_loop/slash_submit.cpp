#include "cli/tui/render_loop/slash_submit.hpp"

#include <array>
#include <utility>

#include "base/utf8.hpp"

namespace ow::cli::tui {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 30> kCommands{{
    {"/model", "/models"},
    {"/model-option", "/model-options"},
    {"/lsp", ""},
    {"/facet", ""},
    {"/permissions", "/permission"},
    {"/title", ""},
    {"/star-session", ""},
    {"/compact", ""},
    {"/clear", "/new"},
    {"/reset-shell", ""},
    {"/help", ""},
    {"/rewind", ""},
    {"/todo", "/todos"},
    {"/jobs", "/job"},
    {"/mcp", ""},
    {"/refresh", ""},
    {"/quit", "/exit"},
    {"/detach", ""},
    {"/version", ""},
    {"/inputdebug", ""},
    {"/daemon-reload", "/reload"},
    {"/adventurously-auto-approve-plan", ""},
    {"/goal", ""},
    {"/theme", "/themes"},
    {"/feedback", ""},
    {"/bg-shell", ""},
    {"/license", ""},
    {"/export-session", ""},
    {"/plugins", ""},
    {"/fyi", ""}
}};

bool equal_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

SlashSubmit parse_slash_submit(std::string_view text) {
  const std::string_view trimmed = base::trim_unicode_whitespace(text);
  if (!trimmed.starts_with('/')) return {SlashSubmit::PlainText{}};
  const std::string_view word = trimmed.substr(0, trimmed.find_first_of(" \t\r\n"));
  for (const auto& [name, alias] : kCommands) {
    if (!equal_ignore_ascii_case(word, name) && (alias.empty() || !equal_ignore_ascii_case(word, alias))) continue;
    if (name == "/quit") return {SlashSubmit::Quit{}};
    if (name == "/detach") return {SlashSubmit::Detach{}};
    return {SlashSubmit::Unavailable{std::string(name)}};
  }
  return {SlashSubmit::PlainText{}};
}

}  // namespace ow::cli::tui
