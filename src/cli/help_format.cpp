#include "cli/help_format.hpp"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/command_tree.hpp"

namespace ow::cli {
namespace {

constexpr std::size_t kWidth = 100;
constexpr std::size_t kIndent = 2;
constexpr std::size_t kGap = 2;
// A spec wider than this puts its text on the next line instead of widening the column.
constexpr std::size_t kMaxSpecWidth = 46;

// Display columns of UTF-8 text: every text here is narrow, so code points count.
std::size_t columns(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// One line of text broken at spaces into pieces of at most `width` columns (a longer word
// stands alone).
std::vector<std::string> wrap_line(std::string_view line, std::size_t width) {
  std::vector<std::string> out;
  std::string current;
  std::size_t current_columns = 0;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t space = line.find(' ', at);
    const std::string_view word = line.substr(at, space == std::string_view::npos ? std::string_view::npos : space - at);
    at = space == std::string_view::npos ? line.size() : space + 1;
    if (word.empty()) continue;
    const std::size_t word_columns = columns(word);
    if (!current.empty() && current_columns + 1 + word_columns > width) {
      out.push_back(std::move(current));
      current.clear();
      current_columns = 0;
    }
    if (!current.empty()) {
      current += ' ';
      ++current_columns;
    }
    current += word;
    current_columns += word_columns;
  }
  if (!current.empty() || out.empty()) out.push_back(std::move(current));
  return out;
}

// `text` (lines separated by '\n', paragraphs by an empty line) wrapped to `width`; every line
// but the first indented by `indent` spaces; empty lines stay empty.
std::string wrap_text(std::string_view text, std::size_t width, std::size_t indent) {
  std::string out;
  bool first = true;
  std::size_t at = 0;
  while (true) {
    const std::size_t nl = text.find('\n', at);
    const std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    for (const std::string& piece : wrap_line(line, width)) {
      if (!first) {
        out += '\n';
        if (!piece.empty()) out.append(indent, ' ');
      }
      out += piece;
      first = false;
    }
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return out;
}

struct Entry {
  std::string spec;
  std::string text;
};

std::string render_section(std::string_view title, const std::vector<Entry>& entries) {
  std::size_t spec_width = 0;
  for (const Entry& e : entries) {
    const std::size_t w = columns(e.spec);
    if (w <= kMaxSpecWidth) spec_width = std::max(spec_width, w);
  }
  const std::size_t column = kIndent + spec_width + kGap;
  const std::size_t text_width = kWidth > column + 20 ? kWidth - column : 20;
  std::string out(title);
  out += ":\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    out.append(kIndent, ' ');
    out += e.spec;
    if (!e.text.empty()) {
      const std::size_t w = columns(e.spec);
      if (w > spec_width) {
        out += '\n';
        out.append(column, ' ');
      } else {
        out.append(column - kIndent - w, ' ');
      }
      out += wrap_text(e.text, text_width, column);
    }
    out += '\n';
    // A text of several paragraphs stands apart from the next entry.
    if (e.text.find("\n\n") != std::string::npos && i + 1 < entries.size()) out += '\n';
  }
  return out;
}

bool is_builtin(const CLI::App& app, const CLI::Option* option) {
  return option == app.get_help_ptr() || option == app.get_help_all_ptr() || option == app.get_version_ptr();
}

std::vector<const CLI::Option*> visible_options(const CLI::App& app) {
  std::vector<const CLI::Option*> out;
  for (const CLI::Option* option : app.get_options()) {
    if (!is_builtin(app, option) && CommandTree::visible(option)) out.push_back(option);
  }
  return out;
}

std::vector<const CLI::App*> visible_subcommands(const CLI::App& app) {
  std::vector<const CLI::App*> out;
  for (const CLI::App* sub : const_cast<CLI::App&>(app).get_subcommands([](CLI::App*) { return true; })) {
    if (CommandTree::visible(sub)) out.push_back(sub);
  }
  return out;
}

bool takes_value(const CLI::Option& option) { return option.get_items_expected_max() > 0; }

std::string positional_spec(const CommandTree& tree, const CLI::Option& option) {
  const OptionFacts* facts = tree.facts(&option);
  const std::string name = facts ? std::string(facts->value_name) : option.get_name();
  std::string spec = option.get_required() ? "<" + name + ">" : "[" + name + "]";
  if (option.get_items_expected_max() > 1) spec += "...";
  return spec;
}

std::string option_spec(const CommandTree& tree, const CLI::Option& option) {
  std::string spec;
  const auto& shorts = option.get_snames();
  spec += shorts.empty() ? "    " : "-" + shorts.front() + ", ";
  spec += "--" + option.get_lnames().front();
  if (takes_value(option)) {
    const OptionFacts* facts = tree.facts(&option);
    spec += " <" + (facts ? std::string(facts->value_name) : option.get_type_name()) + ">";
  }
  return spec;
}

void append_note(std::string& text, std::string_view note) {
  if (!text.empty()) text += ' ';
  text += note;
}

std::string option_text(const CommandTree& tree, const CLI::Option& option, HelpDepth depth) {
  const OptionFacts* facts = tree.facts(&option);
  std::string text = option.get_description();
  if (depth == HelpDepth::long_help && facts != nullptr && !facts->long_help.empty()) text = facts->long_help;
  if (!option.get_default_str().empty()) append_note(text, "[default: " + option.get_default_str() + "]");
  if (!option.get_envname().empty()) append_note(text, "[env: " + option.get_envname() + "]");
  if (facts != nullptr && !facts->possible_values.empty()) {
    const bool described = std::any_of(facts->possible_values.begin(), facts->possible_values.end(),
                                       [](const PossibleValue& v) { return !v.help.empty(); });
    if (depth == HelpDepth::long_help && described) {
      text += "\n\nPossible values:";
      for (const auto& v : facts->possible_values) {
        text += "\n- ";
        text += v.value;
        text += ": ";
        text += v.help;
      }
    } else {
      std::string listed;
      for (const auto& v : facts->possible_values) {
        if (!listed.empty()) listed += ", ";
        listed += v.value;
      }
      append_note(text, "[possible values: " + listed + "]");
    }
  }
  const auto& longs = option.get_lnames();
  if (longs.size() > 1) {
    std::string aliases;
    for (std::size_t i = 1; i < longs.size(); ++i) aliases += (i > 1 ? ", --" : "--") + longs[i];
    append_note(text, "[aliases: " + aliases + "]");
  }
  return text;
}

// Whether --help shows anything -h does not.
bool has_long_texts(const CommandTree& tree, const CLI::App& app) {
  if (!tree.facts(&app).long_about.empty()) return true;
  for (const CLI::Option* option : visible_options(app)) {
    const OptionFacts* facts = tree.facts(option);
    if (facts == nullptr) continue;
    if (!facts->long_help.empty()) return true;
    for (const auto& v : facts->possible_values) {
      if (!v.help.empty()) return true;
    }
  }
  return false;
}

}  // namespace

std::string argument_display(const CommandTree& tree, const CLI::Option& option) {
  if (option.get_positional()) return "'" + positional_spec(tree, option) + "'";
  std::string spec = option_spec(tree, option);
  spec.erase(0, spec.find("--"));
  return "'" + spec + "'";
}

std::string render_usage(const CommandTree& tree, const CLI::App& app) {
  std::string usage = "Usage: " + CommandTree::path_of(&app);
  const auto options = visible_options(app);
  std::vector<const CLI::Option*> required, positionals;
  bool optional_options = false;
  for (const CLI::Option* option : options) {
    if (option->get_positional()) {
      positionals.push_back(option);
    } else if (option->get_required()) {
      required.push_back(option);
    } else {
      optional_options = true;
    }
  }
  if (optional_options) usage += " [OPTIONS]";
  for (const CLI::Option* option : required) {
    std::string spec = option_spec(tree, *option);
    usage += " " + spec.substr(spec.find("--"));
  }
  for (const CLI::Option* option : positionals) usage += " " + positional_spec(tree, *option);
  if (tree.facts(&app).is_help) usage += " [COMMAND]...";
  if (!visible_subcommands(app).empty())
    usage += tree.facts(&app).needs_subcommand || app.get_require_subcommand_min() > 0 ? " <COMMAND>" : " [COMMAND]";
  return usage;
}

namespace {

// The user guide's page for a command, by its first word under the root.
std::string_view guide_page(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kPages[] = {
      {"config", "docs/configuration.md"}, {"validate", "docs/configuration.md"}, {"vfs", "docs/configuration.md"},
      {"auth", "docs/models.md"},          {"models", "docs/models.md"},          {"exec", "docs/exec.md"},
      {"new", "docs/sessions.md"},         {"attach", "docs/sessions.md"},        {"continue", "docs/sessions.md"},
      {"sessions", "docs/sessions.md"},    {"cleanup", "docs/sessions.md"},       {"reap", "docs/sessions.md"},
      {"export-session", "docs/sessions.md"}, {"daemon", "docs/api.md"},          {"print", "docs/api.md"},
      {"doctor", "docs/troubleshooting.md"}, {"update", "docs/updates.md"},
      {"plugin", "docs/plugins.md"},       {"plugin-dev", "docs/plugins.md"},     {"theme", "docs/interface.md"},
      {"completions", "docs/interface.md"}, {"lsp", "docs/language-servers.md"},
  };
  constexpr std::string_view root = "ostrawind";
  if (!path.starts_with(root)) return {};
  path.remove_prefix(root.size());
  if (path.empty()) return "README.md";
  path.remove_prefix(1);
  const std::string_view first = path.substr(0, path.find(' '));
  if (path.starts_with("auth mcp")) return "docs/mcp.md";
  for (const auto& [command, page] : kPages)
    if (command == first) return page;
  return {};
}

}  // namespace

std::string render_help(const CommandTree& tree, const CLI::App& app, HelpDepth depth) {
  const std::string_view long_about = tree.facts(&app).long_about;
  const std::string about =
      depth == HelpDepth::long_help && !long_about.empty() ? std::string(long_about) : app.get_description();
  std::string out;
  if (!about.empty()) out += wrap_text(about, kWidth, 0) + "\n\n";
  out += render_usage(tree, app) + "\n";

  std::vector<Entry> commands;
  for (const CLI::App* sub : visible_subcommands(app)) commands.push_back({sub->get_name(), sub->get_description()});
  if (!commands.empty()) out += "\n" + render_section("Commands", commands);

  std::vector<Entry> arguments, options;
  for (const CLI::Option* option : visible_options(app)) {
    if (option->get_positional()) {
      arguments.push_back({positional_spec(tree, *option), option_text(tree, *option, depth)});
    } else {
      options.push_back({option_spec(tree, *option), option_text(tree, *option, depth)});
    }
  }
  const bool more = has_long_texts(tree, app);
  std::string help = "Print help";
  if (more) help += depth == HelpDepth::short_help ? " (see more with '--help')" : " (see a summary with '-h')";
  options.push_back({"-h, --help", help});
  if (app.get_version_ptr() != nullptr) options.push_back({"-V, --version", "Print version"});
  if (tree.facts(&app).is_help) arguments.push_back({"[COMMAND]...", "Print help for the subcommand(s)"});
  if (!arguments.empty()) out += "\n" + render_section("Arguments", arguments);
  out += "\n" + render_section("Options", options);
  if (const std::string_view page = guide_page(CommandTree::path_of(&app)); !page.empty())
    out += "\nRead more: " + std::string(page) + " in the source tree.\n";
  return out;
}

}  // namespace ow::cli
