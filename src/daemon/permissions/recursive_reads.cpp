#include "daemon/permissions/recursive_reads.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <span>

namespace ow::daemon::permissions {
namespace {

using Words = std::vector<const ShellOperand*>;

enum class Arg { none, required };

struct LongOption {
  std::string_view name;
  Arg arg = Arg::none;
};

// What an option loop of the getopt kind learns from a command's words.
struct Parsed {
  Words positionals;
  // A word whose text is only known once bash expands it (or a glob that may expand to a
  // flag): any flag may be in it, and any word may be its value.
  bool hidden_flags = false;
  // An option not in the table that may have taken the next word as its value.
  bool unsure = false;
};

using OnOption = std::function<void(std::string_view name, const ShellOperand* value_word, std::string_view value)>;

struct Dialect {
  std::string_view short_with_value;  // letters whose option takes a value
  std::span<const LongOption> longs;
  bool long_prefixes = false;  // getopt_long takes an unambiguous prefix of a name
  bool unknown_long_takes_value = false;
};

bool may_hide_flags(const ShellOperand& w) {
  return w.dynamic || (w.glob && !w.text.empty() && (w.text[0] == '*' || w.text[0] == '?' || w.text[0] == '['));
}

const LongOption* find_long(const Dialect& d, std::string_view name) {
  for (const auto& o : d.longs)
    if (o.name == name) return &o;
  if (!d.long_prefixes || name.empty()) return nullptr;
  const LongOption* found = nullptr;
  for (const auto& o : d.longs) {
    if (!o.name.starts_with(name)) continue;
    if (found) return nullptr;  // ambiguous: the program refuses it
    found = &o;
  }
  return found;
}

// `on_positional`, when given, sees each positional word in its place among the options.
Parsed parse_options(const Words& words, const Dialect& d, const OnOption& on,
                     const std::function<void(const ShellOperand&)>& on_positional = {}) {
  Parsed out;
  bool ended = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const ShellOperand& w = *words[i];
    const std::string& t = w.text;
    if (may_hide_flags(w)) out.hidden_flags = true;
    if (ended || w.dynamic || t.size() < 2 || t[0] != '-') {
      out.positionals.push_back(&w);
      if (on_positional) on_positional(w);
      continue;
    }
    if (t == "--") {
      ended = true;
      continue;
    }
    if (t.starts_with("--")) {
      const std::size_t eq = t.find('=');
      const std::string_view name = std::string_view(t).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      const LongOption* option = find_long(d, name);
      if (!option) {
        if (eq == std::string::npos && d.unknown_long_takes_value) out.unsure = true;
        continue;
      }
      if (option->arg == Arg::required && eq == std::string::npos) {
        const ShellOperand* value = i + 1 < words.size() ? words[++i] : nullptr;
        on(option->name, value, value ? std::string_view(value->text) : std::string_view());
      } else {
        on(option->name, nullptr, eq == std::string::npos ? std::string_view() : std::string_view(t).substr(eq + 1));
      }
      continue;
    }
    for (std::size_t j = 1; j < t.size(); ++j) {
      const std::string_view letter = std::string_view(t).substr(j, 1);
      if (d.short_with_value.find(t[j]) == std::string_view::npos) {
        on(letter, nullptr, {});
        continue;
      }
      if (j + 1 < t.size()) {
        on(letter, nullptr, std::string_view(t).substr(j + 1));
      } else {
        const ShellOperand* value = i + 1 < words.size() ? words[++i] : nullptr;
        on(letter, value, value ? std::string_view(value->text) : std::string_view());
      }
      break;
    }
  }
  return out;
}

ShellOperand working_directory_root(const ShellInvocation& inv) {
  ShellOperand root;
  root.program = inv.program;
  root.text = ".";
  root.path = inv.cwd;
  return root;
}

bool relative(const ShellOperand& root) { return !root.text.starts_with('/') && !root.text.starts_with('~'); }

// The words bash hands the program: no redirection targets, no assignment values and no second
// copy of an --option=value value.
Words program_words(const ShellInvocation& inv) {
  Words out;
  for (const auto& o : inv.operands)
    if (o.role == OperandRole::word) out.push_back(&o);
  return out;
}

RecursiveRead read_of(const ShellInvocation& inv, const Words& roots, bool whole_tree, bool add_working_directory) {
  RecursiveRead read{inv.program, {}, whole_tree, true};
  for (const ShellOperand* root : roots) read.roots.push_back(*root);
  if (add_working_directory) read.roots.push_back(working_directory_root(inv));
  if (!inv.cwd_known)
    read.location_known = std::none_of(read.roots.begin(), read.roots.end(), [](const ShellOperand& r) { return relative(r); });
  return read;
}

// A pattern first unless -e or -f gave one; files after it, the working directory without any.
RecursiveRead searcher_read(const ShellInvocation& inv, const Parsed& parsed, bool pattern_given) {
  Words files = parsed.positionals;
  Words dropped;
  if (!pattern_given && !files.empty()) {
    dropped.push_back(files.front());
    files.erase(files.begin());
  }
  const bool unsure = parsed.unsure || parsed.hidden_flags;
  // Unsure which word was the pattern: each could have been a file, and none could be.
  if (unsure) files.insert(files.end(), dropped.begin(), dropped.end());
  return read_of(inv, files, true, files.empty() || unsure);
}

constexpr LongOption kGrepLongs[] = {
    {"recursive"},          {"dereference-recursive"}, {"directories", Arg::required}, {"regexp", Arg::required},
    {"file", Arg::required}, {"max-count", Arg::required}, {"after-context", Arg::required},
    {"before-context", Arg::required}, {"context", Arg::required}, {"devices", Arg::required},
    {"label", Arg::required}, {"binary-files", Arg::required}, {"include", Arg::required},
    {"exclude", Arg::required}, {"exclude-from", Arg::required}, {"exclude-dir", Arg::required},
    {"group-separator", Arg::required}};

std::optional<RecursiveRead> grep_read(const ShellInvocation& inv) {
  bool recursive = inv.program == "rgrep";
  bool pattern_given = false;
  const Dialect dialect{"efmABCdD", kGrepLongs, true, false};
  const Parsed parsed = parse_options(program_words(inv), dialect, [&](std::string_view name, const ShellOperand* word,
                                                                       std::string_view value) {
    if (name == "r" || name == "R" || name == "recursive" || name == "dereference-recursive") recursive = true;
    if ((name == "d" || name == "directories") && (value == "recurse" || (word && word->dynamic))) recursive = true;
    if (name == "e" || name == "f" || name == "regexp" || name == "file") pattern_given = true;
  });
  if (!recursive && !parsed.hidden_flags) return std::nullopt;
  return searcher_read(inv, parsed, pattern_given);
}

constexpr LongOption kRipgrepLongs[] = {
    {"files"},
    {"regexp", Arg::required},          {"file", Arg::required},
    {"after-context", Arg::required},   {"before-context", Arg::required},
    {"context", Arg::required},         {"color", Arg::required},
    {"colors", Arg::required},          {"context-separator", Arg::required},
    {"dfa-size-limit", Arg::required},  {"encoding", Arg::required},
    {"engine", Arg::required},          {"field-context-separator", Arg::required},
    {"field-match-separator", Arg::required}, {"glob", Arg::required},
    {"iglob", Arg::required},           {"ignore-file", Arg::required},
    {"max-columns", Arg::required},     {"max-count", Arg::required},
    {"max-depth", Arg::required},       {"max-filesize", Arg::required},
    {"path-separator", Arg::required},  {"pre", Arg::required},
    {"pre-glob", Arg::required},        {"regex-size-limit", Arg::required},
    {"replace", Arg::required},         {"sort", Arg::required},
    {"sortr", Arg::required},           {"threads", Arg::required},
    {"type", Arg::required},            {"type-add", Arg::required},
    {"type-clear", Arg::required},      {"type-not", Arg::required},
    {"hostname-bin", Arg::required},    {"hyperlink-format", Arg::required},
    {"generate", Arg::required}};

std::optional<RecursiveRead> ripgrep_read(const ShellInvocation& inv) {
  bool pattern_given = false;
  bool names_only = false;
  const Dialect dialect{"ABCdeEfgjmMrtT", kRipgrepLongs, false, true};
  const Parsed parsed =
      parse_options(program_words(inv), dialect, [&](std::string_view name, const ShellOperand*, std::string_view) {
        if (name == "e" || name == "f" || name == "regexp" || name == "file") pattern_given = true;
        if (name == "files") names_only = true;
      });
  // `--files` lists names and reads no file, unless a hidden flag may undo that.
  if (names_only && !parsed.hidden_flags) return std::nullopt;
  return searcher_read(inv, parsed, pattern_given);
}

// `find [-H|-L|-P|-D opts|-Olevel]... [start...] expression`: a read only when the expression runs
// a program on what it finds.
std::optional<RecursiveRead> find_read(const ShellInvocation& inv) {
  const Words words = program_words(inv);
  std::size_t i = 0;
  while (i < words.size()) {
    const std::string& t = words[i]->text;
    if (t == "-H" || t == "-L" || t == "-P" || t.starts_with("-O")) {
      ++i;
    } else if (t == "-D") {
      i += 2;
    } else {
      break;
    }
  }
  Words starts;
  for (; i < words.size(); ++i) {
    const std::string& t = words[i]->text;
    if (!words[i]->dynamic && ((t.size() > 1 && t[0] == '-') || t == "(" || t == "!" || t == ",")) break;
    starts.push_back(words[i]);
  }
  const bool runs = std::any_of(words.begin() + static_cast<std::ptrdiff_t>(i), words.end(), [](const ShellOperand* w) {
    return w->text == "-exec" || w->text == "-execdir" || w->text == "-ok" || w->text == "-okdir" || may_hide_flags(*w);
  });
  const bool start_hides_flags = std::any_of(starts.begin(), starts.end(), [](const ShellOperand* w) { return may_hide_flags(*w); });
  if (!runs && !start_hides_flags) return std::nullopt;
  return read_of(inv, starts, true, starts.empty());
}

// Two directories are compared file by file: their own entries, or with -r the whole trees.
std::optional<RecursiveRead> diff_read(const ShellInvocation& inv) {
  const Words words = program_words(inv);
  Words roots;
  bool recursive = false;
  bool ended = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const ShellOperand& w = *words[i];
    const std::string& t = w.text;
    if (may_hide_flags(w)) recursive = true;
    if (ended || w.dynamic || t == "-" || !t.starts_with('-')) {
      if (t != "-") roots.push_back(&w);
      continue;
    }
    if (t == "--") {
      ended = true;
      continue;
    }
    if (t.starts_with("--")) {
      const std::size_t eq = t.find('=');
      const std::string name = t.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      if (name.size() >= 3 && std::string_view("recursive").starts_with(name)) recursive = true;
      const bool names_dir = name.size() >= 3 && (std::string_view("from-file").starts_with(name) ||
                                                  std::string_view("to-file").starts_with(name));
      if (names_dir && eq == std::string::npos && i + 1 < words.size()) roots.push_back(words[++i]);
      continue;
    }
    if (t.find('r') != std::string::npos) recursive = true;
  }
  // The value of --from-file=DIR and --to-file=DIR.
  for (const auto& o : inv.operands)
    if (o.role == OperandRole::option_value) roots.push_back(&o);
  if (roots.empty()) return std::nullopt;
  return read_of(inv, roots, recursive, false);
}

// `git diff --no-index A B` compares any two trees; `git grep` searches the tracked tree.
std::optional<RecursiveRead> git_read(const ShellInvocation& inv) {
  const Words words = program_words(inv);
  ShellInvocation at = inv;
  std::size_t i = 0;
  while (i < words.size()) {
    const ShellOperand& w = *words[i];
    if (w.text == "-C" && i + 1 < words.size()) {
      const ShellOperand& dir = *words[i + 1];
      if (dir.dynamic || dir.glob) {
        at.cwd_known = false;
      } else {
        at.cwd = dir.path;
      }
      i += 2;
    } else if (w.text == "-c" || w.text == "--git-dir" || w.text == "--work-tree" || w.text == "--namespace" ||
               w.text == "--config-env" || w.text == "--super-prefix") {
      i += 2;
    } else if (w.text.starts_with('-') && !w.dynamic) {
      ++i;
    } else {
      break;
    }
  }
  if (i >= words.size()) return std::nullopt;
  const std::string& subcommand = words[i]->text;
  Words rest(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
  // Words after -C are relative to the directory it names.
  std::vector<ShellOperand> rebased;
  rebased.reserve(rest.size());
  for (const ShellOperand* w : rest) {
    ShellOperand copy = *w;
    if (at.cwd != inv.cwd && !copy.text.starts_with('/')) copy.path = normalize_absolute(at.cwd + "/" + copy.text);
    rebased.push_back(std::move(copy));
  }
  Words paths;
  bool no_index = false;
  bool hidden = words[i]->dynamic;
  for (const auto& w : rebased) {
    if (w.text == "--no-index") no_index = true;
    if (may_hide_flags(w)) hidden = true;
    if (w.dynamic || !w.text.starts_with('-')) paths.push_back(&w);
  }
  if (subcommand == "grep" || hidden) return read_of(at, paths, true, true);
  if (subcommand == "diff" && no_index) return read_of(at, paths, true, false);
  return std::nullopt;
}

constexpr LongOption kTarLongs[] = {
    {"create"}, {"append"}, {"update"}, {"directory", Arg::required}, {"files-from", Arg::required},
    {"add-file", Arg::required}, {"file", Arg::required}, {"exclude", Arg::required},
    {"exclude-from", Arg::required}, {"blocking-factor", Arg::required}, {"record-size", Arg::required},
    {"format", Arg::required}, {"label", Arg::required}, {"newer", Arg::required},
    {"newer-mtime", Arg::required}, {"after-date", Arg::required}, {"listed-incremental", Arg::required},
    {"tape-length", Arg::required}, {"info-script", Arg::required}, {"new-volume-script", Arg::required},
    {"use-compress-program", Arg::required}, {"owner", Arg::required}, {"group", Arg::required},
    {"mode", Arg::required}, {"mtime", Arg::required}, {"transform", Arg::required}, {"xform", Arg::required},
    {"exclude-tag", Arg::required}, {"exclude-tag-all", Arg::required}, {"exclude-tag-under", Arg::required},
    {"starting-file", Arg::required}, {"volno-file", Arg::required}, {"rmt-command", Arg::required},
    {"rsh-command", Arg::required}, {"to-command", Arg::required}, {"checkpoint-action", Arg::required},
    {"index-file", Arg::required}, {"pax-option", Arg::required}, {"quoting-style", Arg::required},
    {"strip-components", Arg::required}, {"suffix", Arg::required}, {"sort", Arg::required},
    {"hole-detection", Arg::required}, {"level", Arg::required}, {"warning", Arg::required},
    {"owner-map", Arg::required}, {"group-map", Arg::required}};

// `tar c` (also `r`, `u`) reads each member's whole tree, a member relative to the directory the
// `-C` before it names; `-T LIST` adds members the line does not show. The old spelling's first
// word is a cluster of letters whose values follow it in order (`tar cf - -C ~ .ssh`).
std::optional<RecursiveRead> tar_read(const ShellInvocation& inv) {
  const Words words = program_words(inv);
  const Dialect dialect{"bCfFgHIKLNTVX", kTarLongs, true, false};
  RecursiveRead read{inv.program, {}, true, true};
  bool create = false;
  bool from_list = false;
  std::string dir = inv.cwd;
  bool dir_known = inv.cwd_known;
  auto member = [&](ShellOperand root) {
    if (root.dynamic || relative(root)) {
      root.path = normalize_absolute(dir + "/" + root.text);
      if (!dir_known) read.location_known = false;
    }
    read.roots.push_back(std::move(root));
  };
  // A value of its own word, or one attached to its option (`-C/etc`, `--directory=/etc`).
  auto on = [&](std::string_view name, const ShellOperand* word, std::string_view value) {
    if (name == "c" || name == "r" || name == "u" || name == "create" || name == "append" || name == "update")
      create = true;
    if (name == "T" || name == "files-from") from_list = true;
    if (name == "add-file") {
      ShellOperand attached;
      attached.program = inv.program;
      attached.text = std::string(value);
      member(word ? *word : attached);
    }
    if (name != "C" && name != "directory") return;
    if (word && (word->dynamic || word->glob)) {
      dir_known = false;
    } else if (word && !relative(*word)) {
      dir = word->path;
    } else if (!value.empty()) {
      dir = normalize_absolute(value.starts_with('/') ? std::string(value) : dir + "/" + std::string(value));
    }
  };
  std::size_t first = 0;
  if (!words.empty() && !words[0]->dynamic && !words[0]->text.starts_with('-')) {
    first = 1;
    for (char letter : words[0]->text) {
      const ShellOperand* value = nullptr;
      if (dialect.short_with_value.find(letter) != std::string_view::npos && first < words.size()) value = words[first++];
      on(std::string_view(&letter, 1), value, value ? std::string_view(value->text) : std::string_view());
    }
  }
  const Words rest(words.begin() + static_cast<std::ptrdiff_t>(first), words.end());
  const Parsed parsed = parse_options(rest, dialect, on, member);
  // A word bash has yet to expand may be the `c`.
  if (!create && !parsed.hidden_flags) return std::nullopt;
  read.names_unknown = from_list;
  if (read.roots.empty() && !read.names_unknown) return std::nullopt;
  return read;
}

bool has_wildcard(const ShellOperand& w) { return !w.glob && w.text.find_first_of("*?[") != std::string::npos; }

// `zip -r ARCHIVE PATH...` reads each path's tree (the archive among them reads nothing more);
// `-R`, and a wildcard zip matches itself, search the working directory's; `-@` reads names
// from its input. The words after `-x` or `-i` are patterns up to the next option.
std::optional<RecursiveRead> zip_read(const ShellInvocation& inv) {
  Words roots;
  bool recursive = false, working_directory = false, names_unknown = false, patterns = false;
  for (const ShellOperand* w : program_words(inv)) {
    const std::string& t = w->text;
    if (may_hide_flags(*w)) recursive = true;
    if (!w->dynamic && t.size() > 1 && t[0] == '-') {
      patterns = false;
      if (t.starts_with("--")) {
        const std::string name = t.substr(2, t.find('=') == std::string::npos ? std::string::npos : t.find('=') - 2);
        if (name == "recurse-paths") recursive = true;
        if (name == "recurse-patterns") recursive = working_directory = true;
        if (name == "names-stdin") names_unknown = true;
        if ((name == "exclude" || name == "include") && t.find('=') == std::string::npos) patterns = true;
        continue;
      }
      if (t == "-x" || t == "-i") {
        patterns = true;
        continue;
      }
      if (t.find('r') != std::string::npos) recursive = true;
      if (t.find('R') != std::string::npos) recursive = working_directory = true;
      if (t == "-@") names_unknown = true;
      continue;
    }
    if (patterns) continue;
    roots.push_back(w);
    if (has_wildcard(*w)) working_directory = true;
  }
  if (!recursive && !working_directory && !names_unknown) return std::nullopt;
  RecursiveRead read = read_of(inv, recursive ? roots : Words{}, true, working_directory);
  read.names_unknown = names_unknown;
  return read;
}

constexpr LongOption kCpioLongs[] = {
    {"create"}, {"pass-through"}, {"format", Arg::required}, {"file", Arg::required},
    {"message", Arg::required}, {"owner", Arg::required}, {"block-size", Arg::required},
    {"io-size", Arg::required}, {"directory", Arg::required}, {"pattern-file", Arg::required},
    {"rsh-command", Arg::required}};

// `cpio -o` and `cpio -p` read every file whose name comes in on their input.
std::optional<RecursiveRead> cpio_read(const ShellInvocation& inv) {
  bool reads = false;
  const Dialect dialect{"CEFHIMORD", kCpioLongs, true, false};
  const Parsed parsed =
      parse_options(program_words(inv), dialect, [&](std::string_view name, const ShellOperand*, std::string_view) {
        if (name == "o" || name == "p" || name == "create" || name == "pass-through") reads = true;
      });
  if (!reads && !parsed.hidden_flags) return std::nullopt;
  RecursiveRead read{inv.program, {}, true, true};
  read.names_unknown = true;
  return read;
}

// `7z a ARCHIVE [NAME...]` (also `u`) reads each name's tree, the working directory's without
// one or for a wildcard it matches itself (`-i!PATTERN` too); `@LIST` and `-i@LIST` name files
// the line does not show. Its switches are single words.
std::optional<RecursiveRead> sevenzip_read(const ShellInvocation& inv) {
  std::optional<std::string> command;
  bool command_hidden = false, archive = false, working_directory = false, names_unknown = false, ended = false;
  Words roots;
  for (const ShellOperand* w : program_words(inv)) {
    const std::string& t = w->text;
    if (!ended && !w->dynamic && t.size() > 1 && t[0] == '-') {
      if (t == "--") ended = true;
      if (t.starts_with("-i") || t.starts_with("-ai")) {
        if (t.find('@') != std::string::npos) {
          names_unknown = true;
        } else {
          working_directory = true;
        }
      }
      continue;
    }
    if (!command) {
      command = t;
      command_hidden = may_hide_flags(*w);
    } else if (!archive) {
      archive = true;
    } else if (t.starts_with('@')) {
      names_unknown = true;
    } else {
      roots.push_back(w);
      if (has_wildcard(*w)) working_directory = true;
    }
  }
  if (!command || (*command != "a" && *command != "u" && !command_hidden)) return std::nullopt;
  if (roots.empty() && !names_unknown) working_directory = true;
  RecursiveRead read = read_of(inv, roots, true, working_directory);
  read.names_unknown = names_unknown;
  return read;
}

// Searchers without an option table here: every word may be a directory, and so may the
// working directory.
std::optional<RecursiveRead> searcher_without_table(const ShellInvocation& inv) {
  Words roots;
  for (const ShellOperand* w : program_words(inv))
    if (w->dynamic || !w->text.starts_with('-')) roots.push_back(w);
  return read_of(inv, roots, true, true);
}

std::optional<RecursiveRead> recursive_read(const ShellInvocation& inv) {
  const std::string& p = inv.program;
  if (p == "grep" || p == "egrep" || p == "fgrep" || p == "rgrep") return grep_read(inv);
  if (p == "rg") return ripgrep_read(inv);
  if (p == "find") return find_read(inv);
  if (p == "diff") return diff_read(inv);
  if (p == "git") return git_read(inv);
  if (p == "ag" || p == "ack" || p == "ack-grep") return searcher_without_table(inv);
  if (p == "tar" || p == "gtar" || p == "bsdtar") return tar_read(inv);
  if (p == "zip") return zip_read(inv);
  if (p == "cpio") return cpio_read(inv);
  if (p == "7z" || p == "7za" || p == "7zr" || p == "7zz") return sevenzip_read(inv);
  return std::nullopt;
}

}  // namespace

std::vector<RecursiveRead> shell_recursive_reads(std::string_view line, const ShellOperandContext& context) {
  std::vector<RecursiveRead> out;
  for (auto& inv : shell_command_invocations(line, context)) {
    // A loose word keeps its `~`: the roots name the home directory it stands for.
    for (auto& o : inv.operands) {
      if (context.home && (o.text == "~" || o.text.starts_with("~/")))
        o.path = normalize_absolute(*context.home + o.text.substr(1));
    }
    if (inv.words_unknown) {
      RecursiveRead unseen{inv.program, {}, true, true};
      unseen.names_unknown = true;
      out.push_back(std::move(unseen));
    }
    if (auto read = recursive_read(inv)) out.push_back(std::move(*read));
  }
  return out;
}

}  // namespace ow::daemon::permissions
