#include "daemon/permissions/shell_operands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "daemon/permissions/shell_syntax.hpp"
#include "daemon/permissions/shell_words.hpp"

namespace ow::daemon::permissions {
namespace {

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

std::string_view last_component_shell_operands(std::string_view s) {
  const std::size_t slash = s.rfind('/');
  return slash == std::string_view::npos ? s : s.substr(slash + 1);
}

std::string joined_onto(std::string_view text, std::string_view cwd) {
  if (text.starts_with('/')) return std::string(text);
  std::string joined(cwd);
  joined += '/';
  joined.append(text);
  return joined;
}

std::string absolute(std::string_view text, std::string_view cwd) { return normalize_absolute(joined_onto(text, cwd)); }

// One expansion in a word's text: where it is, its variable's name, and the word of a
// ${name:-word}-style default when it has one.
struct Expansion {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string name;
  std::optional<std::string> word;
};

std::vector<Expansion> expansions_in(std::string_view text) {
  std::vector<Expansion> out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '`') {
      const std::size_t close = text.find('`', i + 1);
      out.push_back({i, close == std::string_view::npos ? text.size() : close + 1, {}, std::nullopt});
      i = out.back().end - 1;
      continue;
    }
    if (text[i] != '$' || i + 1 >= text.size()) continue;
    Expansion e;
    e.begin = i;
    const char n = text[i + 1];
    if (n == '{' || n == '(') {
      const char open = n;
      const char close = n == '{' ? '}' : ')';
      int depth = 0;
      std::size_t j = i + 1;
      for (; j < text.size(); ++j) {
        if (text[j] == open) ++depth;
        if (text[j] == close && --depth == 0) break;
      }
      e.end = j < text.size() ? j + 1 : text.size();
      if (open == '{') {
        const std::string_view body = j < text.size() ? text.substr(i + 2, j - i - 2) : text.substr(i + 2);
        std::size_t k = 0;
        while (k < body.size() && (body[k] == '!' || body[k] == '#')) ++k;
        std::size_t name_end = k;
        while (name_end < body.size() && is_name_char(body[name_end])) ++name_end;
        e.name = std::string(body.substr(k, name_end - k));
        std::string_view rest = body.substr(name_end);
        if (rest.starts_with(':')) rest.remove_prefix(1);
        if (!rest.empty() && (rest.front() == '-' || rest.front() == '=' || rest.front() == '+'))
          e.word = std::string(rest.substr(1));
      }
    } else if (is_name_start(n)) {
      std::size_t j = i + 1;
      while (j < text.size() && is_name_char(text[j])) ++j;
      e.name = std::string(text.substr(i + 1, j - i - 1));
      e.end = j;
    } else {
      e.end = i + 2;
      e.name = std::string(1, n);
    }
    i = e.end - 1;
    out.push_back(std::move(e));
  }
  return out;
}

std::string replace_expansions(std::string_view text, const std::vector<Expansion>& expansions,
                               const std::function<std::string(const Expansion&)>& with) {
  std::string out;
  std::size_t at = 0;
  for (const auto& e : expansions) {
    out.append(text.substr(at, e.begin - at));
    out += with(e);
    at = e.end;
  }
  out.append(text.substr(at));
  return out;
}

// What a wrapper program (`timeout 5 grep -r x d`, `sudo -u u cat f`, `xargs cat`) does with its
// words: which of them is the program it runs, where it runs it, and what it hands that program
// that the line does not show.
struct Wrapping {
  std::optional<std::size_t> program;  // index of the wrapped program's word
  std::optional<std::string> directory;  // `env -C DIR`, `sudo -D DIR`: the program runs there
  bool directory_unknown = false;  // a dynamic DIR, or `sudo -i` (the target user's home)
  bool runs_unseen = false;  // `sudo -s` without a command reads commands from its input; `env -S` splits a text
  bool program_takes_input = false;  // xargs hands its program names read from its input
};

enum class WrapperArg : std::uint8_t { none, required, optional };

struct WrapperLong {
  std::string_view name;
  WrapperArg arg = WrapperArg::none;
};

struct WrapperGrammar {
  std::string_view program;
  std::string_view short_with_value;
  std::string_view short_optional_value;  // a value only when attached (`xargs -i{}`)
  std::vector<WrapperLong> longs;
  bool assignments = false;  // NAME=VALUE words between the options and the program
  std::size_t leading_operands = 0;  // timeout's duration
};

// GNU coreutils, findutils and sudo, each stopping at its first operand as their getopt strings say.
const std::vector<WrapperGrammar>& wrapper_grammars() {
  using A = WrapperArg;
  static const std::vector<WrapperGrammar> grammars = {
      {"timeout", "ks", "",
       {{"kill-after", A::required}, {"signal", A::required}, {"preserve-status"}, {"foreground"}, {"verbose"},
        {"help"}, {"version"}},
       false, 1},
      {"nice", "n", "", {{"adjustment", A::required}, {"help"}, {"version"}}},
      {"nohup", "", "", {{"help"}, {"version"}}},
      {"env", "CSu", "",
       {{"ignore-environment"}, {"null"}, {"unset", A::required}, {"chdir", A::required},
        {"split-string", A::required}, {"block-signal", A::optional}, {"default-signal", A::optional},
        {"ignore-signal", A::optional}, {"list-signal-handling"}, {"debug"}, {"help"}, {"version"}},
       true},
      {"xargs", "aEILnPsd", "eil",
       {{"null"}, {"arg-file", A::required}, {"delimiter", A::required}, {"eof", A::optional},
        {"replace", A::optional}, {"max-lines", A::optional}, {"max-args", A::required},
        {"max-procs", A::required}, {"max-chars", A::required}, {"process-slot-var", A::required},
        {"interactive"}, {"verbose"}, {"exit"}, {"no-run-if-empty"}, {"open-tty"}, {"show-limits"}, {"help"},
        {"version"}}},
      {"sudo", "aCcDgpRrTtUu", "h",
       {{"askpass"}, {"background"}, {"bell"}, {"close-from", A::required}, {"chdir", A::required},
        {"preserve-env", A::optional}, {"edit"}, {"group", A::required}, {"set-home"}, {"help"},
        {"host", A::required}, {"login"}, {"remove-timestamp"}, {"reset-timestamp"}, {"list"},
        {"non-interactive"}, {"preserve-groups"}, {"prompt", A::required}, {"chroot", A::required},
        {"role", A::required}, {"stdin"}, {"shell"}, {"type", A::required}, {"command-timeout", A::required},
        {"other-user", A::required}, {"user", A::required}, {"version"}, {"validate"}},
       true},
      // The shell's own: `command -v` and `-V` only look the name up.
      {"command", "", "", {}},
      {"builtin", "", "", {}},
      {"exec", "a", "", {}},
  };
  return grammars;
}

const WrapperGrammar* wrapper_grammar(std::string_view program) {
  for (const auto& g : wrapper_grammars())
    if (g.program == program) return &g;
  return nullptr;
}

// getopt_long takes an unambiguous prefix of a long name.
const WrapperLong* wrapper_long(const WrapperGrammar& g, std::string_view name) {
  const WrapperLong* found = nullptr;
  for (const auto& o : g.longs) {
    if (o.name == name) return &o;
    if (name.empty() || !o.name.starts_with(name)) continue;
    if (found) return nullptr;
    found = &o;
  }
  return found;
}

bool is_assignment_word(std::string_view text) {
  const std::size_t eq = text.find('=');
  if (eq == std::string_view::npos || eq == 0 || !is_name_start(text[0])) return false;
  return std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(eq), is_name_char);
}

// Nothing when `program` wraps no program. A word bash has yet to expand stands where the program
// would: its own expansion is judged as such.
Wrapping wrapping_of(std::string_view program, const std::vector<const ShellOperand*>& words) {
  Wrapping out;
  const WrapperGrammar* g = wrapper_grammar(program);
  if (!g) return out;
  bool shell = false, login = false, runs_nothing = false;
  auto on = [&](std::string_view name, std::optional<std::string_view> value, bool value_dynamic) {
    const bool chdir = (program == "env" && (name == "C" || name == "chdir")) ||
                       (program == "sudo" && (name == "D" || name == "chdir"));
    if (chdir) {
      if (!value || value_dynamic) {
        out.directory_unknown = true;
      } else {
        out.directory = std::string(*value);
      }
    }
    if (program == "env" && (name == "S" || name == "split-string")) out.runs_unseen = true;
    if (program == "sudo" && (name == "s" || name == "shell")) shell = true;
    if (program == "sudo" && (name == "i" || name == "login")) login = true;
    if (program == "sudo" && (name == "e" || name == "edit" || name == "l" || name == "list")) runs_nothing = true;
    if (program == "command" && (name == "v" || name == "V")) runs_nothing = true;
  };
  std::size_t i = 0;
  while (i < words.size()) {
    const ShellOperand& w = *words[i];
    const std::string& t = w.text;
    if (w.dynamic) break;
    if (t == "--") {
      ++i;
      break;
    }
    if (program == "env" && t == "-") {   // the old spelling of -i
      ++i;
      continue;
    }
    if (t.size() < 2 || t[0] != '-') break;
    ++i;
    if (t.starts_with("--")) {
      const std::size_t eq = t.find('=');
      const std::string_view name = std::string_view(t).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      const WrapperLong* option = wrapper_long(*g, name);
      if (!option) continue;   // an option it refuses: the line fails before running anything
      if (eq != std::string::npos) {
        on(option->name, std::string_view(t).substr(eq + 1), false);
      } else if (option->arg == WrapperArg::required && i < words.size()) {
        on(option->name, std::string_view(words[i]->text), words[i]->dynamic || words[i]->glob);
        ++i;
      } else {
        on(option->name, std::nullopt, false);
      }
      continue;
    }
    for (std::size_t j = 1; j < t.size(); ++j) {
      const std::string_view letter = std::string_view(t).substr(j, 1);
      const bool rest = j + 1 < t.size();
      if (g->short_with_value.find(t[j]) != std::string_view::npos) {
        if (rest) {
          on(letter, std::string_view(t).substr(j + 1), false);
        } else if (i < words.size()) {
          on(letter, std::string_view(words[i]->text), words[i]->dynamic || words[i]->glob);
          ++i;
        }
        break;
      }
      if (g->short_optional_value.find(t[j]) != std::string_view::npos) {
        on(letter, rest ? std::optional(std::string_view(t).substr(j + 1)) : std::nullopt, false);
        break;
      }
      on(letter, std::nullopt, false);
    }
  }
  if (g->assignments)
    while (i < words.size() && !words[i]->dynamic && is_assignment_word(words[i]->text)) ++i;
  i += g->leading_operands;
  if (out.runs_unseen || runs_nothing) return out;
  if (i < words.size()) {
    out.program = i;
    out.directory_unknown = out.directory_unknown || login;
    out.program_takes_input = program == "xargs";
  } else if (shell || login) {
    out.runs_unseen = true;   // an interactive shell
  }
  return out;
}

// The script word of `bash -c SCRIPT` (also sh, dash, zsh, ksh, mksh; `-ec`, `-o opt` and the
// long options before it): the first operand once a cluster held `c`.
std::optional<std::size_t> shell_script_word(std::string_view program, const std::vector<const ShellOperand*>& words) {
  static constexpr std::string_view kShells[] = {"sh", "bash", "dash", "zsh", "ksh", "mksh"};
  if (std::find(std::begin(kShells), std::end(kShells), program) == std::end(kShells)) return std::nullopt;
  bool script = false;
  std::size_t i = 0;
  for (; i < words.size(); ++i) {
    const std::string& t = words[i]->text;
    if (words[i]->dynamic || t.size() < 2 || (t[0] != '-' && t[0] != '+')) break;
    if (t == "--") {
      ++i;
      break;
    }
    if (t.starts_with("--")) {
      if (t == "--rcfile" || t == "--init-file") ++i;
      continue;
    }
    for (std::size_t j = 1; j < t.size(); ++j) {
      if (t[j] == 'c') script = true;
      if (t[j] == 'o' || t[j] == 'O') ++i;
    }
  }
  if (!script || i >= words.size()) return std::nullopt;
  return i;
}

class Walker {
 public:
  explicit Walker(const ShellOperandContext& context) : context_(context), cwd_(context.cwd) {}

  void program(const Program& p) {
    for (const auto& item : p.items)
      for (const auto& pipeline : item.and_or.pipelines)
        for (const auto& command : pipeline.commands) {
          if (command.kind == CommandKind::Simple) {
            simple(command.simple);
          } else {
            loose_words(command.text);
          }
        }
  }

  // The words of a text the parser could not break down. The first word after a command
  // separator (reserved words aside) is a program, the rest its operands.
  void loose_words(std::string_view line) {
    const std::size_t outer = current_;
    static constexpr std::string_view kReserved[] = {"if", "then", "else", "elif", "fi", "do", "done", "while",
                                                     "until", "for", "case", "esac", "in", "!", "{", "}", "time",
                                                     "function", "select", "[[", "]]", "$", "\"$", "\"", "'"};
    std::string word;
    std::string program;
    bool program_next = true;
    std::optional<std::pair<std::size_t, std::size_t>> segment;  // its command and first operand
    auto close_segment = [&] {
      if (segment) unwrap(segment->first, segment->second);
      segment.reset();
    };
    auto flush = [&] {
      if (word.empty()) return;
      std::string unquoted;
      for (char c : word)
        if (c != '\'' && c != '"' && c != '\\') unquoted += c;
      const bool reserved = std::find(std::begin(kReserved), std::end(kReserved), word) != std::end(kReserved);
      if (reserved || unquoted.empty()) {
        word.clear();
        return;
      }
      if (program_next) {
        program = std::string(last_component_shell_operands(unquoted));
        program_next = false;
        close_segment();
        begin_command(program);
        segment.emplace(current_, out_.size());
        // Where a directory change inside such a text leads is not followed.
        if (program == "cd" || program == "pushd" || program == "popd") cwd_known_ = false;
        word.clear();
        return;
      }
      const bool dynamic = unquoted.find_first_of("$`") != std::string::npos;
      const bool glob = unquoted.find_first_of("*?[") != std::string::npos;
      add(program, expand_known(unquoted, false), dynamic, glob);
      word.clear();
    };
    for (char c : line) {
      const bool separator = c == ';' || c == '|' || c == '&' || c == '(' || c == ')' || c == '`' || c == '\n';
      if (separator || c == ' ' || c == '\t' || c == '<' || c == '>') {
        flush();
        if (separator) program_next = true;
      } else {
        word += c;
      }
    }
    flush();
    close_segment();
    current_ = outer;
  }

  std::vector<ShellOperand> take() && { return std::move(out_); }

  std::vector<ShellInvocation> invocations() && {
    std::vector<ShellInvocation> out;
    out.reserve(commands_.size());
    for (auto& c : commands_)
      out.push_back(ShellInvocation{std::move(c.program), std::move(c.cwd), c.cwd_known, c.words_unknown, {}});
    for (auto& o : out_)
      if (o.command < out.size()) out[o.command].operands.push_back(std::move(o));
    return out;
  }

 private:
  // A wrapper's program runs as a command of its own: the words after the program's word (which
  // stays the wrapper's) move to it, joined onto the directory the wrapper runs it in. Its
  // redirections stay with the wrapper, whose shell opens them. Wrappers nest.
  void unwrap(std::size_t command, std::size_t first) {
    for (int depth = 0; depth < 8; ++depth) {
      std::vector<const ShellOperand*> words;
      std::vector<std::size_t> at;
      for (std::size_t i = first; i < out_.size(); ++i) {
        if (out_[i].command != command || out_[i].role != OperandRole::word) continue;
        words.push_back(&out_[i]);
        at.push_back(i);
      }
      const Wrapping w = wrapping_of(commands_[command].program, words);
      if (w.runs_unseen) commands_[command].words_unknown = true;
      if (!w.program) {
        if (auto script = shell_script_word(commands_[command].program, words)) walk_script(command, words[*script]);
        return;
      }
      const std::size_t program_at = at[*w.program];
      CommandInfo inner{std::string(last_component_shell_operands(out_[program_at].text)), commands_[command].cwd,
                        commands_[command].cwd_known, w.program_takes_input};
      if (w.directory_unknown) inner.cwd_known = false;
      if (w.directory) inner.cwd = absolute(*w.directory, commands_[command].cwd);
      const std::size_t next = commands_.size();
      commands_.push_back(inner);
      for (std::size_t i = program_at + 1; i < out_.size(); ++i) {
        ShellOperand& o = out_[i];
        if (o.command != command || o.role == OperandRole::redirection) continue;
        o.command = next;
        o.program = inner.program;
        if (w.directory && !o.text.starts_with('/')) {
          o.path = absolute(o.text, inner.cwd);
          o.joined = joined_onto(o.text, inner.cwd);
          if (o.dynamic) o.candidates = candidates_of(o.text, inner.cwd);
        }
      }
      command = next;
      first = program_at + 1;
    }
  }

  // A shell's script is a command line of its own, run where the shell runs; a `cd` inside it
  // moves nothing after the shell. A dynamic script is judged as the expansion it is.
  void walk_script(std::size_t command, const ShellOperand* word) {
    if (word->dynamic || scripts_ >= 8) return;
    const std::string script = word->text;
    const std::string cwd = cwd_;
    const bool cwd_known = cwd_known_;
    const std::optional<std::string> oldpwd = oldpwd_;
    const std::vector<std::string> stack = stack_;
    const bool stack_known = stack_known_;
    const std::size_t current = current_;
    cwd_ = commands_[command].cwd;
    cwd_known_ = commands_[command].cwd_known;
    stack_.clear();
    ++scripts_;
    if (auto parsed = parse_program(script)) {
      program(*parsed);
    } else {
      loose_words(script);
    }
    --scripts_;
    cwd_ = cwd;
    cwd_known_ = cwd_known;
    oldpwd_ = oldpwd;
    stack_ = stack;
    stack_known_ = stack_known;
    current_ = current;
  }

  void simple(const SimpleCommand& c) {
    std::string program_name;
    if (c.name) {
      auto words = expand_word(*c.name);
      if (words && !words->empty()) program_name = std::string(last_component_shell_operands(words->front().text));
    }
    const std::size_t outer = current_;
    begin_command(program_name);
    const std::size_t self = current_;
    for (const auto& item : c.prefix) item_operands(item, program_name);
    std::vector<const ShellOperand*> plain;
    const std::size_t before = out_.size();
    if (c.name) {
      auto words = expand_word(*c.name);
      if (words)
        for (std::size_t i = 1; i < words->size(); ++i) word_operand(program_name, (*words)[i], *c.name);
    }
    for (const auto& item : c.suffix) item_operands(item, program_name);
    unwrap(self, before);
    for (std::size_t i = before; i < out_.size(); ++i) plain.push_back(&out_[i]);
    // cd DIR, pushd DIR: later relative words are read from there; a bare `cd` goes home.
    if (program_name == "cd" || program_name == "pushd") {
      std::vector<const ShellOperand*> targets;
      bool back = false;
      for (const auto* o : plain) {
        if (o->command != self || o->role != OperandRole::word) continue;
        if (o->text == "-") back = true;
        if (!o->text.starts_with('-')) targets.push_back(o);
      }
      const std::string before = cwd_;
      const bool before_known = cwd_known_;
      std::optional<std::string> to;
      if (!back && targets.size() == 1 && !targets.front()->dynamic && !targets.front()->glob) {
        to = targets.front()->path;
      } else if (!back && targets.empty() && program_name == "cd" && context_.home) {
        to = normalize_absolute(*context_.home);
      } else if (back && targets.empty() && program_name == "cd") {
        to = oldpwd_;
      }
      change_directory(std::move(to));
      if (program_name == "pushd") {
        if (before_known && (targets.size() == 1 || back)) {
          stack_.push_back(before);
        } else {
          stack_known_ = false;
        }
      }
    } else if (program_name == "popd") {
      if (stack_known_ && !stack_.empty() && cwd_known_) {
        std::string top = std::move(stack_.back());
        stack_.pop_back();
        change_directory(std::move(top));
      } else {
        change_directory(std::nullopt);
        stack_known_ = false;
      }
    }
    current_ = outer;
  }

  void item_operands(const Item& item, const std::string& program_name) {
    switch (item.kind) {
      case ItemKind::Word:
      case ItemKind::Assignment: {
        auto words = expand_word(item.word);
        if (!words) {
          loose_words(item.word.text);
          return;
        }
        for (const auto& w : *words) {
          if (item.kind == ItemKind::Assignment) {
            ExpandedWord value = w;
            const std::size_t eq = value.text.find('=');
            value.text = eq == std::string::npos ? std::string() : value.text.substr(eq + 1);
            // bash expands a tilde right after an assignment's `=`.
            const std::size_t raw_eq = item.word.text.find('=');
            if (value.text.starts_with('~') && raw_eq != std::string::npos && raw_eq + 1 < item.word.text.size() &&
                item.word.text[raw_eq + 1] == '~') {
              bool unknown = false;
              value.text = expand_tilde(value.text, &unknown);
            }
            if (!value.text.empty()) word_operand(program_name, value, item.word, OperandRole::assignment);
          } else {
            word_operand(program_name, w, item.word);
          }
        }
        return;
      }
      case ItemKind::Redirection: {
        const Redirection& r = item.redirection;
        if (r.op == RedirectOp::HereDoc || r.op == RedirectOp::HereString) return;
        if (r.target_kind != RedirectTarget::Filename && r.op != RedirectOp::OutErr && r.op != RedirectOp::OutErrAppend)
          return;
        auto words = expand_word(r.target);
        if (!words) return;
        for (const auto& w : *words) word_operand("<", w, r.target, OperandRole::redirection);
        return;
      }
      case ItemKind::ProcessSubstitution: loose_words(item.word.text); return;
    }
  }

  void word_operand(const std::string& program_name, const ExpandedWord& w, const Word& source,
                    OperandRole role = OperandRole::word) {
    // A command substitution runs a command line of its own: its words are operands too.
    const bool substituted = source.text.find("$(") != std::string::npos || source.text.find('`') != std::string::npos;
    if (substituted) loose_words(source.text);
    std::string text = w.text;
    bool tilde_unknown = false;
    if (word_has_tilde_prefix(source)) text = expand_tilde(text, &tilde_unknown);
    text = expand_known(text, false);
    const bool dynamic =
        tilde_unknown || substituted || (w.has_parameter && text.find_first_of("$`") != std::string::npos);
    add(program_name, std::move(text), dynamic, w.has_glob);
    out_.back().role = role;
    // --option=value: the value names a file as often as a separate word does.
    const std::string& added = out_.back().text;
    if (role == OperandRole::word && added.starts_with('-')) {
      const std::size_t eq = added.find('=');
      if (eq != std::string::npos && eq + 1 < added.size()) {
        ShellOperand value = out_.back();
        value.text = added.substr(eq + 1);
        value.path = absolute(value.text, cwd_);
        value.joined = joined_onto(value.text, cwd_);
        value.candidates.clear();
        if (value.dynamic) value.candidates = candidates_of(value.text, cwd_);
        value.role = OperandRole::option_value;
        out_.push_back(std::move(value));
      }
    }
  }

  // A tilde prefix as bash expands it: `~` the home, `~+` and `~-` the directory and the one
  // before it, `~N`, `~+N`, `~-N` the directory stack. Each is known only as far as the line's
  // own `cd`s and `pushd`s tell it (every command starts a fresh shell with an empty stack); an
  // unknown one, or another user's home, marks the word as an expansion.
  std::string expand_tilde(const std::string& text, bool* unknown) const {
    const std::size_t slash = text.find('/');
    const std::string_view body = std::string_view(text).substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    const std::string_view rest = slash == std::string::npos ? std::string_view() : std::string_view(text).substr(slash);
    std::optional<std::string> value;
    if (body.empty()) {
      value = context_.home;
    } else if (body == "+") {
      if (cwd_known_) value = cwd_;
    } else if (body == "-") {
      value = oldpwd_;
    } else {
      std::string_view digits = body;
      const bool from_bottom = digits.front() == '-';
      if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
      const bool number = !digits.empty() && digits.size() < 4 &&
                          std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (number && cwd_known_ && stack_known_) {
        // `dirs` lists the directory first, then the stack from its top.
        std::vector<std::string> listed{cwd_};
        listed.insert(listed.end(), stack_.rbegin(), stack_.rend());
        const std::size_t n = static_cast<std::size_t>(std::stoi(std::string(digits)));
        if (n < listed.size()) value = from_bottom ? listed[listed.size() - 1 - n] : listed[n];
      }
    }
    if (!value) {
      *unknown = true;
      return text;
    }
    return *value + std::string(rest);
  }

  // Where `cd`, `pushd` and `popd` leave the directory, the one before it and the stack.
  void change_directory(std::optional<std::string> to) {
    oldpwd_ = cwd_known_ ? std::optional<std::string>(cwd_) : std::nullopt;
    if (to) {
      cwd_ = std::move(*to);
    } else {
      cwd_known_ = false;
    }
  }

  std::string expand_known(std::string text, bool tilde) const {
    if (tilde && context_.home) text = *context_.home + text.substr(1);
    const auto expansions = expansions_in(text);
    return replace_expansions(text, expansions, [&](const Expansion& e) {
      const std::string_view source = std::string_view(text).substr(e.begin, e.end - e.begin);
      const bool plain = source == "$" + e.name || source == "${" + e.name + "}";
      if (plain && e.name == "HOME" && context_.home) return *context_.home;
      if (plain && e.name == "PWD") return cwd_;
      return std::string(source);
    });
  }

  static std::vector<std::string> candidates_of(const std::string& text, std::string_view cwd) {
    const auto expansions = expansions_in(text);
    std::vector<std::string> out;
    out.push_back(absolute(replace_expansions(text, expansions, [](const Expansion&) { return std::string(); }), cwd));
    const std::string defaults =
        replace_expansions(text, expansions, [](const Expansion& e) { return e.word.value_or(std::string()); });
    out.push_back(absolute(defaults, cwd));
    return out;
  }

  void add(std::string program_name, std::string text, bool dynamic, bool glob) {
    ShellOperand o;
    o.program = std::move(program_name);
    o.path = absolute(text, cwd_);
    o.joined = joined_onto(text, cwd_);
    o.text = std::move(text);
    o.dynamic = dynamic;
    o.glob = glob;
    if (dynamic) o.candidates = candidates_of(o.text, cwd_);
    o.command = current_;
    out_.push_back(std::move(o));
  }

  void begin_command(std::string program_name) {
    current_ = commands_.size();
    commands_.push_back(CommandInfo{std::move(program_name), cwd_, cwd_known_, false});
  }

  struct CommandInfo {
    std::string program;
    std::string cwd;
    bool cwd_known = true;
    bool words_unknown = false;
  };

  const ShellOperandContext& context_;
  std::string cwd_;
  bool cwd_known_ = true;
  std::optional<std::string> oldpwd_;   // unknown until a `cd` of the line: the session's is not tracked
  std::vector<std::string> stack_;      // the directory stack below its top (`cwd_`)
  bool stack_known_ = true;
  std::size_t current_ = 0;
  int scripts_ = 0;   // shell scripts being walked inside one another
  std::vector<CommandInfo> commands_;
  std::vector<ShellOperand> out_;
};

}  // namespace

std::string normalize_absolute(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& part : parts) {
    out += '/';
    out.append(part);
  }
  return out.empty() ? "/" : out;
}

namespace {

Walker walk(std::string_view line, const ShellOperandContext& context) {
  Walker walker(context);
  if (auto program = parse_program(line)) {
    walker.program(*program);
  } else {
    walker.loose_words(line);
  }
  return walker;
}

}  // namespace

std::optional<std::string> resolve_like_kernel(std::string_view joined, std::string_view cwd) {
  constexpr int kMaxLinks = 40;
  auto split = [](std::string_view path) {
    std::vector<std::string> parts;
    for (std::size_t i = 0; i <= path.size();) {
      std::size_t j = path.find('/', i);
      if (j == std::string_view::npos) j = path.size();
      if (j > i) parts.emplace_back(path.substr(i, j - i));
      i = j + 1;
    }
    return parts;
  };
  auto text_of = [](const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) out.append("/").append(part);
    return out.empty() ? std::string("/") : out;
  };
  std::vector<std::string> pending = split(joined);
  std::reverse(pending.begin(), pending.end());   // a stack: the next component last
  std::vector<std::string> done;
  bool missing = false;
  int links = 0;
  while (!pending.empty()) {
    std::string part = std::move(pending.back());
    pending.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      if (!done.empty()) done.pop_back();
      continue;
    }
    // The process's own directories in /proc: the command's, not the daemon's.
    if (!missing && done.size() == 2 && done[0] == "proc" && (part == "cwd" || part == "root")) {
      const std::string& who = done[1];
      const bool own = who == "self" || who == "thread-self";
      if (!own) return std::nullopt;
      done = part == "cwd" ? split(cwd) : std::vector<std::string>{};
      continue;
    }
    done.push_back(std::move(part));
    if (missing) continue;
    // /proc/self itself is a link to the daemon's pid: keep its name for the rule above.
    if (done.size() == 2 && done[0] == "proc" && (done[1] == "self" || done[1] == "thread-self")) continue;
    const std::string current = text_of(done);
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      missing = true;
      continue;
    }
    if (!S_ISLNK(st.st_mode)) continue;
    if (++links > kMaxLinks) return std::nullopt;
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    target.resize(static_cast<std::size_t>(n));
    done.pop_back();
    if (target.starts_with('/')) done.clear();
    std::vector<std::string> more = split(target);
    for (auto it = more.rbegin(); it != more.rend(); ++it) pending.push_back(std::move(*it));
  }
  return text_of(done);
}

std::vector<ShellOperand> shell_command_operands(std::string_view line, const ShellOperandContext& context) {
  return walk(line, context).take();
}

std::vector<ShellInvocation> shell_command_invocations(std::string_view line, const ShellOperandContext& context) {
  return walk(line, context).invocations();
}

}  // namespace ow::daemon::permissions
