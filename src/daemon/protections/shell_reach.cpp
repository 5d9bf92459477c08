#include "daemon/protections/shell_reach.hpp"

#include "base/ascii.hpp"

#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>

namespace ow::daemon::protections {
namespace {

constexpr std::size_t kMaxScriptBytes_reach = 1u << 20;

bool is_name_char_reach(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

bool has_glob_meta_reach(std::string_view text) { return text.find_first_of("*?[{") != std::string_view::npos; }

std::string_view last_component_reach(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Two readings of program text: blanks kept (one space each) and blanks dropped; quotes,
// backslashes and `+` dropped in both, so that pieces joined by the language meet again.
struct ReadingsReach {
  std::string spaced;
  std::string joined;
};

ReadingsReach readings_of_reach(std::string_view text) {
  ReadingsReach out;
  out.spaced.reserve(text.size());
  out.joined.reserve(text.size());
  bool blank = false;
  for (const char raw : text) {
    const char c = base::ascii_lowercase(raw);
    if (c == '\'' || c == '"' || c == '\\' || c == '+' || c == '`') continue;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (!blank) out.spaced += ' ';
      blank = true;
      continue;
    }
    blank = false;
    out.spaced += c;
    out.joined += c;
  }
  return out;
}

// The token as a name of its own: not inside a longer identifier (`.env` is no mention in
// `os.environ`).
bool mentions_reach(std::string_view text, std::string_view token) {
  for (std::size_t at = text.find(token); at != std::string_view::npos; at = text.find(token, at + 1)) {
    const bool starts = at == 0 || !is_name_char_reach(text[at - 1]) || !is_name_char_reach(token.front());
    const std::size_t end = at + token.size();
    const bool ends = end == text.size() || !is_name_char_reach(text[end]) || !is_name_char_reach(token.back());
    if (starts && ends) return true;
  }
  return false;
}

std::optional<std::string> mention_in_reach(std::string_view text, const std::vector<std::string>& tokens) {
  const ReadingsReach r = readings_of_reach(text);
  for (const auto& token : tokens)
    if (mentions_reach(r.spaced, token) || mentions_reach(r.joined, token)) return token;
  return std::nullopt;
}

std::optional<std::string> small_file_text_reach(const std::string& path, bool executable_only) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (executable_only && (st.st_mode & 0111) == 0) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), kMaxScriptBytes_reach), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  // A program (an ELF file, anything with a NUL byte near its start) is no script to read.
  if (executable_only && text.substr(0, 4096).find('\0') != std::string::npos) return std::nullopt;
  return text;
}

bool starts_with_any_reach(std::string_view name, std::initializer_list<std::string_view> prefixes) {
  for (auto prefix : prefixes) {
    if (!name.starts_with(prefix)) continue;
    const std::string_view rest = name.substr(prefix.size());
    if (std::all_of(rest.begin(), rest.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; })) return true;
  }
  return false;
}

// Programs whose work is text they are given: a script, code in an argument, or their input.
bool runs_program_text_reach(std::string_view program) {
  static const std::set<std::string_view> kPrograms = {
      "node", "nodejs", "deno", "bun", "rscript", "tclsh", "wish", "osascript", "pwsh", "powershell",
      "awk", "gawk", "mawk", "nawk", "busybox", "sh", "bash", "dash", "zsh", "ksh", "mksh", "fish", "csh",
      "tcsh", "expect", "eval", "source", ".", "sed", "gsed", "vim", "vi", "nvim", "ex", "emacs", "make",
      "gdb", "sqlite3", "jshell", "irb", "ghci", "runghc", "scala", "kotlin", "groovy", "julia", "swift"};
  std::string name;
  for (char c : program) name += base::ascii_lowercase(c);
  return kPrograms.contains(name) || starts_with_any_reach(name, {"python", "perl", "ruby", "php", "lua", "luajit"});
}

bool runs_program_through_config_reach(const permissions::ShellInvocation& inv) {
  std::string program;
  for (char c : inv.program) program += base::ascii_lowercase(c);
  for (const auto& operand : inv.operands) {
    std::string text;
    for (char c : operand.text) text += base::ascii_lowercase(c);
    if (program == "git") {
      // An alias whose value starts with `!` runs in the shell; so do the programs config names.
      if (text.find("alias.") != std::string::npos && text.find('!') != std::string::npos) return true;
      for (std::string_view key : {"pager=", "external=", "sshcommand=", "fsmonitor=", "textconv=", "editor=",
                                   "hookspath=", ".command=", "askpass="})
        if (text.find(key) != std::string::npos) return true;
    }
    if ((program == "curl" || program == "wget") && text.find("file:") != std::string::npos) return true;
  }
  return false;
}

// `$(<FILE)` (also with blanks after the parenthesis): bash reads FILE into the word.
bool reads_file_into_word_reach(std::string_view line) {
  for (std::size_t at = line.find("$("); at != std::string_view::npos; at = line.find("$(", at + 2)) {
    std::size_t i = at + 2;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i < line.size() && line[i] == '<') return true;
  }
  return false;
}

// Words of the line that name an executable file by a path (`./run.sh`, `/tmp/x`): a script a
// step before may have written.
std::vector<std::string> executable_path_words_reach(std::string_view line, const permissions::ShellOperandContext& context) {
  std::vector<std::string> out;
  std::string word;
  auto flush = [&] {
    std::string w;
    for (char c : word)
      if (c != '\'' && c != '"') w += c;
    word.clear();
    if (w.empty()) return;
    if (w.starts_with("~/") && context.home) w = *context.home + w.substr(1);
    if (w.starts_with("./") || w.starts_with("../")) w = context.cwd + "/" + w;
    if (w.starts_with('/')) out.push_back(std::move(w));
  };
  for (char c : line) {
    if (c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')') {
      flush();
    } else {
      word += c;
    }
  }
  flush();
  return out;
}

}  // namespace

std::vector<std::string> mention_tokens(const std::vector<std::string>& paths) {
  std::set<std::string> tokens;
  for (const auto& path : paths) {
    std::string_view name = last_component_reach(path);
    std::string token;
    if (has_glob_meta_reach(name)) {
      // The longest literal run of the pattern's last component.
      std::string run;
      for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || std::string_view("*?[]{}").find(name[i]) != std::string_view::npos) {
          if (run.size() > token.size()) token = run;
          run.clear();
        } else {
          run += base::ascii_lowercase(name[i]);
        }
      }
      if (token.size() < 4) continue;
    } else {
      for (char c : name) token += base::ascii_lowercase(c);
      if (token.size() < 3) continue;
    }
    tokens.insert(std::move(token));
  }
  return {tokens.begin(), tokens.end()};
}

bool line_runs_program_text(std::string_view line, const permissions::ShellOperandContext& context) {
  if (reads_file_into_word_reach(line)) return true;
  for (const auto& inv : permissions::shell_command_invocations(line, context))
    if (runs_program_text_reach(inv.program) || runs_program_through_config_reach(inv)) return true;
  for (const auto& path : executable_path_words_reach(line, context))
    if (small_file_text_reach(path, true)) return true;
  return false;
}

std::optional<std::string> program_text_mention(std::string_view line, const permissions::ShellOperandContext& context,
                                                const std::vector<std::string>& tokens) {
  if (tokens.empty()) return std::nullopt;
  bool program_text = reads_file_into_word_reach(line);
  std::vector<std::string> named;
  for (const auto& inv : permissions::shell_command_invocations(line, context)) {
    const bool runs = runs_program_text_reach(inv.program) || runs_program_through_config_reach(inv);
    if (!runs) continue;
    program_text = true;
    for (const auto& operand : inv.operands)
      if (!operand.dynamic && !operand.glob && operand.role != permissions::OperandRole::redirection)
        named.push_back(operand.path);
  }
  std::vector<std::string> scripts;
  for (auto& path : executable_path_words_reach(line, context)) {
    if (auto text = small_file_text_reach(path, true)) {
      program_text = true;
      scripts.push_back(std::move(*text));
    }
  }
  if (!program_text) return std::nullopt;
  if (auto hit = mention_in_reach(line, tokens)) return hit;
  for (const auto& text : scripts)
    if (auto hit = mention_in_reach(text, tokens)) return hit;
  for (const auto& path : named)
    if (auto text = small_file_text_reach(path, false))
      if (auto hit = mention_in_reach(*text, tokens)) return hit;
  return std::nullopt;
}

namespace {

bool is_hex_id_reach(std::string_view text) {
  return text.size() >= 4 && text.size() <= 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool any_of_words_reach(const std::vector<std::string>& words, std::initializer_list<std::string_view> flags) {
  for (const auto& w : words)
    for (auto f : flags)
      if (w == f || (f.ends_with('=') && w.starts_with(f))) return true;
  return false;
}

bool any_prefix_reach(const std::vector<std::string>& words, std::initializer_list<std::string_view> prefixes) {
  for (const auto& w : words)
    for (auto p : prefixes)
      if (w.starts_with(p)) return true;
  return false;
}

// Pathspec magic stripped: `:(top)x`, `:/x`, `./x`.
std::string plain_pathspec_reach(std::string_view spec) {
  if (spec.starts_with(":(")) {
    const std::size_t close = spec.find(')');
    spec = close == std::string_view::npos ? std::string_view() : spec.substr(close + 1);
  } else if (spec.starts_with(":/")) {
    spec.remove_prefix(2);
  }
  while (spec.starts_with("./")) spec.remove_prefix(2);
  return std::string(spec);
}

std::optional<std::string> exclusion_reach(std::string_view spec) {
  if (spec.starts_with(":!") || spec.starts_with(":^")) return plain_pathspec_reach(spec.substr(2));
  if (spec.starts_with(":(exclude)") || spec.starts_with(":(exclude,")) return plain_pathspec_reach(spec);
  return std::nullopt;
}

bool covers_reach(std::string_view spec, std::string_view path) {
  while (spec.ends_with('/')) spec.remove_suffix(1);
  if (spec.empty() || spec == ".") return true;
  if (spec == path || (path.starts_with(spec) && path.size() > spec.size() && path[spec.size()] == '/')) return true;
  const std::string s(spec), p(path);
  return has_glob_meta_reach(spec) && ::fnmatch(s.c_str(), p.c_str(), 0) == 0;
}

}  // namespace

std::vector<GitHistoryRead> git_history_reads(std::string_view line, const permissions::ShellOperandContext& context) {
  std::vector<GitHistoryRead> out;
  for (const auto& inv : permissions::shell_command_invocations(line, context)) {
    if (inv.program != "git") continue;
    std::vector<std::string> words;
    bool dynamic = false;
    for (const auto& operand : inv.operands) {
      if (operand.role != permissions::OperandRole::word) continue;
      dynamic = dynamic || operand.dynamic;
      words.push_back(operand.text);
    }
    // Global options up to the subcommand.
    GitHistoryRead read;
    read.directory = inv.cwd;
    std::size_t i = 0;
    while (i < words.size() && words[i].starts_with('-')) {
      const std::string& w = words[i++];
      const bool takes_value = w == "-C" || w == "-c" || w == "--git-dir" || w == "--work-tree" ||
                               w == "--namespace" || w == "--exec-path" || w == "--config-env" || w == "--super-prefix";
      if (w == "-C" && i < words.size())
        read.directory = permissions::normalize_absolute(words[i].starts_with('/') ? words[i] : read.directory + "/" + words[i]);
      if (w.starts_with("--git-dir") || w.starts_with("--work-tree")) dynamic = true;   // another repository
      if (takes_value) ++i;
    }
    if (i >= words.size()) continue;
    const std::string sub = words[i];
    std::vector<std::string> args(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
    bool content = false;
    const bool names_only = any_of_words_reach(args, {"--stat", "--name-only", "--name-status", "--numstat", "--shortstat",
                                                "--summary", "--raw", "-s", "--no-patch", "--quiet", "--dirstat"}) ||
                            any_prefix_reach(args, {"--stat=", "--dirstat="});
    const bool patch = any_of_words_reach(args, {"-p", "-u", "--patch", "--patch-with-stat", "--patch-with-raw", "-c", "--cc",
                                           "--full-diff", "--binary", "--ext-diff", "--textconv", "-m"}) ||
                       any_prefix_reach(args, {"-U", "--unified", "--word-diff", "--color-words", "-L", "--diff-merges"});
    if (sub == "log" || sub == "whatchanged" || sub == "reflog" || sub == "diff-tree" || sub == "diff-index" ||
        sub == "diff-files") {
      content = patch;
    } else if (sub == "show") {
      content = patch || !names_only;
    } else if (sub == "diff" || sub == "grep" || sub == "archive" || sub == "format-patch" || sub == "fast-export" ||
               sub == "range-diff" || sub == "bundle" || sub == "difftool" || sub == "cherry") {
      content = sub != "diff" || patch || !names_only;
    } else if (sub == "stash") {
      content = patch;
    } else if (sub == "cat-file") {
      content = true;
      for (const auto& a : args)
        if (a.starts_with("--batch")) read.unknown_objects = true;
    } else if (dynamic) {
      // A subcommand or alias that cannot be told: any of the above.
      content = true;
    } else {
      continue;
    }
    if (!content) continue;
    bool after_dashes = false;
    std::size_t plain_revisions = 0;
    for (const auto& a : args) {
      if (a == "--" && !after_dashes) {
        after_dashes = true;
        continue;
      }
      if (auto excluded = exclusion_reach(a)) {
        read.exclude.push_back(std::move(*excluded));
        continue;
      }
      if (after_dashes) {
        read.include.push_back(plain_pathspec_reach(a));
        continue;
      }
      if (a.starts_with('-')) continue;
      if (const std::size_t colon = a.find(':'); colon != std::string::npos && colon + 1 < a.size()) {
        read.named.push_back(plain_pathspec_reach(a.substr(colon + 1)));
        continue;
      }
      if (sub == "cat-file" && (is_hex_id_reach(a) || a.find_first_of("^~@{") != std::string::npos)) read.unknown_objects = true;
      ++plain_revisions;
    }
    // `git show REV:PATH` prints that blob alone.
    read.whole_range = sub != "cat-file" && !(sub == "show" && !read.named.empty() && plain_revisions == 0);
    if (dynamic) read.unknown_objects = true;
    out.push_back(std::move(read));
  }
  return out;
}

std::optional<std::string> git_history_exposes(const GitHistoryRead& read, std::string_view project,
                                               const std::vector<std::string>& project_paths) {
  if (project_paths.empty()) return std::nullopt;
  // The repository: the nearest folder up from where git runs that holds `.git`.
  std::string root = read.directory;
  for (;;) {
    struct stat st {};
    if (::lstat((root + "/.git").c_str(), &st) == 0) break;
    if (root == "/" || root.empty()) return std::nullopt;
    const std::size_t slash = root.rfind('/');
    root = slash == 0 ? "/" : root.substr(0, slash);
  }
  std::vector<std::string> paths;
  for (const auto& relative : project_paths) {
    const std::string absolute = permissions::normalize_absolute(std::string(project) + "/" + relative);
    if (root == "/") {
      paths.push_back(absolute.substr(1));
    } else if (absolute.starts_with(root + "/")) {
      paths.push_back(absolute.substr(root.size() + 1));
    }
  }
  if (paths.empty()) return std::nullopt;
  for (const auto& named : read.named)
    for (const auto& path : paths)
      if (covers_reach(named, path)) return path;
  if (read.unknown_objects) return paths.front();
  if (!read.whole_range) return std::nullopt;
  for (const auto& path : paths) {
    const bool included =
        read.include.empty() || std::any_of(read.include.begin(), read.include.end(),
                                            [&](const std::string& spec) { return covers_reach(spec, path); });
    const bool excluded = std::any_of(read.exclude.begin(), read.exclude.end(),
                                      [&](const std::string& spec) { return covers_reach(spec, path); });
    if (included && !excluded) return path;
  }
  return std::nullopt;
}

}  // namespace ow::daemon::protections
