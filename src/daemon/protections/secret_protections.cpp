#include "daemon/protections/secret_protections.hpp"

#include <glob.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "base/ascii.hpp"
#include "base/text_space.hpp"
#include "core/path/path_expansion.hpp"
#include "core/tool/char_glob.hpp"
#include "core/tool/shell_tool_names.hpp"
#include "daemon/permissions/permission_evaluator.hpp"
#include "daemon/permissions/recursive_reads.hpp"
#include "daemon/permissions/shell_analysis.hpp"
#include "daemon/permissions/shell_operands.hpp"
#include "daemon/permissions/tool_path_metadata.hpp"
#include "daemon/protections/shell_reach.hpp"

namespace ow::daemon::protections {

namespace {

bool has(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

bool glob_matches(std::string_view pattern, std::string_view text) {
  auto glob = core::CharGlobMatcher::make(pattern, false);
  return glob && glob->is_match(text);
}

std::optional<std::string> text_member(const boost::json::value& input, std::string_view key) {
  const auto* object = input.if_object();
  if (!object) return std::nullopt;
  const auto* v = object->if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

// The path's forms for the tool-form test, in order: as written, then with `~` expanded when
// that changed it, then relative to the project (an absolute path inside it) or joined to it
// (a relative one).
std::vector<std::string> path_forms(std::string_view path, std::string_view project_dir) {
  std::vector<std::string> forms{core::canonical_lexical_path(path)};
  const std::string expanded = core::expand_home_prefix(path);
  if (expanded != path) forms.push_back(core::canonical_lexical_path(expanded));
  const std::string project = core::canonical_lexical_path(project_dir);
  if (expanded.starts_with('/')) {
    if (!project.empty() && expanded.starts_with(project + "/"))
      forms.push_back(core::canonical_lexical_path(expanded.substr(project.size() + 1)));
  } else if (!project.empty()) {
    forms.push_back(core::canonical_lexical_path(project + "/" + expanded));
  }
  return forms;
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = text.find_first_not_of(" \t\r\n", i);
    if (b == std::string_view::npos) break;
    auto e = text.find_first_of(" \t\r\n", b);
    if (e == std::string_view::npos) e = text.size();
    words.emplace_back(text.substr(b, e - b));
    i = e;
  }
  return words;
}

std::string unquote(std::string word) {
  if (word.size() >= 2 && (word.front() == '\'' || word.front() == '"') && word.back() == word.front())
    return word.substr(1, word.size() - 2);
  return word;
}

ProtectionDecision add(ProtectionDecision running, std::uint8_t level, std::string message) {
  return ProtectionDecision::compose(std::move(running), ProtectionDecision::with_verdict(level, std::move(message)));
}

// Programs that never open the words they are given as files.
bool never_opens_operands(std::string_view program) {
  static constexpr std::string_view kPrograms[] = {"echo", "printf", "true", "false", "seq",  "expr",  "basename",
                                                   "dirname", "pwd", "cd",  "pushd", "popd", "which", "type",
                                                   "test", "["};
  return std::find(std::begin(kPrograms), std::end(kPrograms), program) != std::end(kPrograms);
}

// `/proc/<pid>/environ` for any pid (`self`, `thread-self`, a task's too), by name or by a glob.
bool names_process_environment(const permissions::ShellOperand& operand) {
  if (operand.dynamic) return has(operand.text, "environ");
  const std::string_view path = operand.path;
  const std::string_view last = path.substr(path.rfind('/') + 1);
  const bool environ = last == "environ" || (operand.glob && glob_matches(last, "environ"));
  return environ && (path.starts_with("/proc/") || (operand.glob && path.starts_with("/[")));
}

// The path as the file system resolves it (every link on the way followed), when that differs.
std::optional<std::string> resolved_form(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(path, ec);
  if (ec || resolved.string() == path) return std::nullopt;
  return resolved.string();
}

// A path names a secret by its spelling or by where its links lead (`keys/id_rsa` when `keys`
// links to `~/.ssh`).
bool path_names_secret(const std::string& path, const ProtectionVocabulary& vocabulary, std::string_view project) {
  if (vocabulary.tool_form_matches(path, project)) return true;
  const auto resolved = resolved_form(path);
  return resolved && vocabulary.tool_form_matches(*resolved, project);
}

// Whether a glob (absolute, normalised) expands to a configured secret file: the names it
// matches on disk now, dot files included (the session may have turned dotglob on).
bool glob_names_secret(const std::string& pattern, const ProtectionVocabulary& vocabulary, std::string_view project) {
  glob_t matches{};
  bool hit = false;
  if (::glob(pattern.c_str(), GLOB_NOSORT | GLOB_PERIOD, nullptr, &matches) == 0)
    for (std::size_t i = 0; !hit && i < matches.gl_pathc; ++i)
      hit = path_names_secret(core::canonical_lexical_path(matches.gl_pathv[i]), vocabulary, project);
  ::globfree(&matches);
  return hit;
}

// Every word of every simple command that could open a file: a secret file named statically, a
// glob that can expand to one, an expansion that cannot be told statically, a process environment.
ProtectionDecision check_shell_operands(std::string_view raw, const ProtectionVocabulary& vocabulary,
                                        std::string_view project, std::string_view cwd, bool already_named) {
  ProtectionDecision out;
  permissions::ShellOperandContext context;
  context.cwd = core::canonical_lexical_path(cwd.empty() ? project : cwd);
  context.home = permissions::process_environment().var("HOME");
  bool named = already_named;
  bool dynamic = false;
  bool environment = false;
  for (const auto& operand : permissions::shell_command_operands(raw, context)) {
    if (!environment && names_process_environment(operand)) {
      environment = true;
      out = add(std::move(out), kSensitiveFloor, "shell command reads a process environment");
    }
    if (vocabulary.secret_files.empty() || never_opens_operands(operand.program)) continue;
    if (has(operand.text, "://")) continue;   // a URL, not a file
    if (operand.dynamic) {
      if (!dynamic) out = add(std::move(out), kSensitiveFloor, "shell command names a file through an expansion that may be a configured secret file");
      dynamic = true;
      continue;
    }
    bool hit = false;
    if (operand.glob) {
      hit = glob_names_secret(operand.path, vocabulary, project);
    } else {
      hit = vocabulary.shell_form_matches(normalize_path_lexically(operand.text)) ||
            path_names_secret(operand.path, vocabulary, project);
      // `..` after a link leaves where the spelling says: judge the path the kernel walks too.
      const auto walked =
          operand.joined.empty() ? std::optional(operand.path) : permissions::resolve_like_kernel(operand.joined, context.cwd);
      if (!walked) {
        if (!dynamic) out = add(std::move(out), kSensitiveFloor, "shell command names a file through another process's directory; it may be a configured secret file");
        dynamic = true;
        continue;
      }
      if (!hit && *walked != operand.path) hit = path_names_secret(*walked, vocabulary, project);
    }
    if (hit && !named) {
      named = true;
      out = add(std::move(out), kSensitiveFloor, "shell command reads a configured secret file");
    }
  }
  return out;
}

bool is_under_secret_protections(std::string_view path, std::string_view dir) {
  if (dir == "/") return true;
  return path == dir || (path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/');
}

bool has_glob_meta(std::string_view text) { return text.find_first_of("*?[{") != std::string_view::npos; }

// Where the files a secret entry names can lie: one path (a literal entry), everything below a
// directory (the literal part of a pattern), or anywhere (a pattern whose first component
// already has a wildcard). A relative entry names a path of the project.
struct SecretReach {
  std::string base;
  bool literal = false;
  bool anywhere = false;
};

SecretReach reach_of(const std::string& entry, std::string_view project) {
  const bool absolute = entry.starts_with('/');
  const std::string joined =
      absolute ? entry : core::canonical_lexical_path(std::string(project) + "/" + entry);
  if (!has_glob_meta(entry)) return {joined, true, false};
  std::string prefix;
  std::size_t at = absolute ? 1 : 0;
  while (at <= entry.size()) {
    std::size_t slash = entry.find('/', at);
    if (slash == std::string::npos) slash = entry.size();
    const std::string_view component = std::string_view(entry).substr(at, slash - at);
    if (has_glob_meta(component)) break;
    prefix.append("/").append(component);
    at = slash + 1;
  }
  if (prefix.empty()) return {"/", false, absolute ? false : true};
  if (absolute) return {prefix, false, false};
  return {core::canonical_lexical_path(std::string(project) + prefix), false, false};
}

// Whether reading `root` (its whole tree, or only its own entries) can read a file the entry names.
bool reads_into(std::string_view root, const SecretReach& reach, bool whole_tree) {
  if (reach.anywhere) return true;
  if (is_under_secret_protections(root, reach.base)) return true;
  if (whole_tree) return is_under_secret_protections(reach.base, root);
  if (!reach.literal) return false;
  const std::size_t slash = reach.base.rfind('/');
  const std::string parent = slash == 0 ? "/" : reach.base.substr(0, slash);
  return parent == root;
}

// The directories a root word stands for: its glob's matches on disk, else its own path, each
// also as the file system resolves it.
std::vector<std::string> root_paths(const permissions::ShellOperand& root, std::string_view cwd) {
  std::vector<std::string> out;
  if (root.glob) {
    glob_t matches{};
    if (::glob(root.path.c_str(), GLOB_NOSORT | GLOB_PERIOD, nullptr, &matches) == 0)
      for (std::size_t i = 0; i < matches.gl_pathc; ++i)
        out.push_back(permissions::normalize_absolute(matches.gl_pathv[i]));
    ::globfree(&matches);
  } else {
    out.push_back(root.path);
    if (auto walked = root.joined.empty() ? std::nullopt : permissions::resolve_like_kernel(root.joined, cwd);
        walked && *walked != root.path)
      out.push_back(std::move(*walked));
  }
  const std::size_t lexical = out.size();
  for (std::size_t i = 0; i < lexical; ++i)
    if (auto resolved = resolved_form(out[i])) out.push_back(std::move(*resolved));
  return out;
}

// Entries a tree may hold before the search for its links gives up and the read is asked about
// (the bound of the fence check's walk of the project).
constexpr std::size_t kMaxLinkSearchEntries = 1'000'000;

struct LinksFound {
  std::vector<std::string> targets;  // resolved
  bool too_large = false;
};

// Where the links inside a tree lead (only its own entries' for `whole_tree` false), through
// linked directories too, each walked once: a program that follows links reads their targets,
// and one that does not may still be told to with a flag the analysis missed.
LinksFound links_below(const std::string& root, bool whole_tree) {
  namespace fs = std::filesystem;
  LinksFound out;
  std::set<std::string> walked;
  std::vector<std::string> pending{root};
  std::size_t seen = 0;
  while (!pending.empty() && !out.too_large) {
    std::error_code ec;
    const fs::path dir = fs::weakly_canonical(pending.back(), ec);
    pending.pop_back();
    if (ec || !fs::is_directory(dir, ec) || !walked.insert(dir.string()).second) continue;
    auto look = [&](const fs::directory_entry& entry) {
      if (++seen > kMaxLinkSearchEntries) out.too_large = true;
      std::error_code link_ec;
      if (out.too_large || !entry.is_symlink(link_ec)) return;
      const fs::path target = fs::weakly_canonical(entry.path(), link_ec);
      if (link_ec) return;
      out.targets.push_back(target.string());
      if (whole_tree) pending.push_back(target.string());
    };
    const auto options = fs::directory_options::skip_permission_denied;
    if (whole_tree) {
      for (fs::recursive_directory_iterator it(dir, options, ec), end; !ec && it != end && !out.too_large; it.increment(ec))
        look(*it);
    } else {
      for (fs::directory_iterator it(dir, options, ec), end; !ec && it != end && !out.too_large; it.increment(ec))
        look(*it);
    }
  }
  return out;
}

// A program that reads a directory's tree reads every secret file in it: a root that is, holds or
// lies inside a secret entry reads that secret; a root whose place cannot be told may.
ProtectionDecision check_recursive_reads(std::string_view raw, const ProtectionVocabulary& vocabulary,
                                         std::string_view project, std::string_view cwd, bool already_named) {
  ProtectionDecision out;
  if (vocabulary.secret_files.empty()) return out;
  permissions::ShellOperandContext context;
  context.cwd = core::canonical_lexical_path(cwd.empty() ? project : cwd);
  context.home = permissions::process_environment().var("HOME");
  const std::string project_dir = core::canonical_lexical_path(project);
  std::vector<SecretReach> reaches;
  for (const auto& entry : vocabulary.secret_files) reaches.push_back(reach_of(entry, project_dir));
  auto reads_secret = [&](const std::string& path, bool whole_tree) {
    return std::any_of(reaches.begin(), reaches.end(), [&](const SecretReach& r) { return reads_into(path, r, whole_tree); });
  };
  bool named = already_named;
  bool unknown = false;
  bool unlisted = false;
  bool too_large = false;
  for (const auto& read : permissions::shell_recursive_reads(raw, context)) {
    bool unknown_here = !read.location_known;
    if (read.names_unknown && !never_opens_operands(read.program) && !unlisted) {
      unlisted = true;
      out = add(std::move(out), kSensitiveFloor,
                "shell command reads files named by its input or a list file; they may be a configured secret file");
    }
    for (const auto& root : read.roots) {
      if (root.dynamic) {
        unknown_here = true;
        continue;
      }
      for (const auto& path : root_paths(root, context.cwd)) {
        if (named) break;
        bool hit = reads_secret(path, read.whole_tree);
        if (!hit) {
          const LinksFound links = links_below(path, read.whole_tree);
          hit = std::any_of(links.targets.begin(), links.targets.end(),
                            [&](const std::string& target) { return reads_secret(target, read.whole_tree); });
          if (!hit && links.too_large && !too_large) {
            too_large = true;
            out = add(std::move(out), kSensitiveFloor,
                      "shell command reads a directory tree too large to search for links to a configured secret file");
          }
        }
        if (hit) {
          named = true;
          out = add(std::move(out), kSensitiveFloor, "shell command reads a configured secret file");
        }
      }
    }
    if (unknown_here && !unknown) {
      unknown = true;
      out = add(std::move(out), kSensitiveFloor,
                "shell command reads a directory tree whose place cannot be told; it may hold a configured secret file");
    }
  }
  return out;
}

// `$W`, `${W...}`, `${#W}`, `${!W}` for a secret word W, and any indirect expansion `${!...}`,
// whose target name cannot be told.
ProtectionDecision check_secret_expansions(std::string_view raw, const ProtectionVocabulary& vocabulary) {
  if (vocabulary.secret_words.empty()) return {};
  const std::string c = base::ascii_lowercase(raw);
  auto is_name_char = [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_'; };
  for (std::size_t i = c.find('$'); i != std::string::npos; i = c.find('$', i + 1)) {
    std::size_t j = i + 1;
    const bool braced = j < c.size() && c[j] == '{';
    if (braced) ++j;
    if (braced && j < c.size() && c[j] == '!')
      return ProtectionDecision::with_verdict(kSensitiveFloor, "shell command expands a variable indirectly");
    while (braced && j < c.size() && c[j] == '#') ++j;
    std::size_t end = j;
    while (end < c.size() && is_name_char(c[end])) ++end;
    const std::string_view name = std::string_view(c).substr(j, end - j);
    for (const auto& word : vocabulary.secret_words)
      if (!name.empty() && name == base::ascii_lowercase(word))
        return ProtectionDecision::with_verdict(kSensitiveFloor, "shell command expands a configured secret variable");
  }
  return {};
}

// bash drops each backslash-newline pair outside single quotes (inside double quotes too)
// before it expands anything: `$SECRET_TO\<newline>KEN` is `$SECRET_TOKEN`.
std::string without_line_continuations(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  bool single = false;
  bool dbl = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char ch = raw[i];
    if (single) {
      out += ch;
      if (ch == '\'') single = false;
      continue;
    }
    if (ch == '\\' && i + 1 < raw.size()) {
      if (raw[i + 1] == '\n') {
        ++i;
        continue;
      }
      out += ch;
      out += raw[++i];
      continue;
    }
    if (ch == '\'' && !dbl) single = true;
    if (ch == '"') dbl = !dbl;
    out += ch;
  }
  return out;
}

// The project-relative forms of the secret files that can lie in the project's history: the
// entries inside it, a pattern's matches there now.
std::vector<std::string> secret_paths_in_project(const ProtectionVocabulary& vocabulary, std::string_view project) {
  const std::string root = core::canonical_lexical_path(project);
  std::set<std::string> out;
  auto relative = [&](const std::string& path) -> std::optional<std::string> {
    if (!path.starts_with('/')) return core::canonical_lexical_path(path);
    if (!root.empty() && path.starts_with(root + "/")) return path.substr(root.size() + 1);
    return std::nullopt;
  };
  for (const auto& entry : vocabulary.secret_files) {
    if (!has_glob_meta(entry)) {
      if (auto r = relative(entry); r && !r->starts_with("..")) out.insert(*r);
      continue;
    }
    const std::string pattern = entry.starts_with('/') ? entry : root + "/" + entry;
    glob_t matches{};
    if (::glob(pattern.c_str(), GLOB_NOSORT | GLOB_PERIOD, nullptr, &matches) == 0)
      for (std::size_t i = 0; i < matches.gl_pathc; ++i)
        if (auto r = relative(core::canonical_lexical_path(matches.gl_pathv[i]))) out.insert(*r);
    ::globfree(&matches);
  }
  return {out.begin(), out.end()};
}

// What the word-by-word checks cannot see: program text that names a secret file, and git
// printing one out of the repository's history.
ProtectionDecision check_indirect_reads(std::string_view raw, const ProtectionVocabulary& vocabulary,
                                        std::string_view project, std::string_view cwd) {
  ProtectionDecision out;
  if (vocabulary.secret_files.empty()) return out;
  permissions::ShellOperandContext context;
  context.cwd = core::canonical_lexical_path(cwd.empty() ? project : cwd);
  context.home = permissions::process_environment().var("HOME");
  const std::vector<std::string> entries(vocabulary.secret_files.begin(), vocabulary.secret_files.end());
  if (program_text_mention(raw, context, mention_tokens(entries)))
    out = add(std::move(out), kSensitiveFloor, "shell command runs program text that names a configured secret file");
  const auto reads = git_history_reads(raw, context);
  if (!reads.empty()) {
    const auto paths = secret_paths_in_project(vocabulary, project);
    for (const auto& read : reads) {
      if (!git_history_exposes(read, core::canonical_lexical_path(project), paths)) continue;
      out = add(std::move(out), kSensitiveFloor,
                "git command prints file contents from history, which holds a configured secret file");
      break;
    }
  }
  return out;
}

ProtectionDecision analyse_shell_command(std::string_view typed, const ProtectionVocabulary& vocabulary,
                                         std::string_view project, std::string_view cwd) {
  const std::string unfolded = without_line_continuations(typed);
  const std::string_view raw = unfolded;
  const std::string c = base::ascii_lowercase(raw);
  for (const auto& word : vocabulary.secret_words) {
    const std::string w = base::ascii_lowercase(word);
    const bool echo = has(c, "echo") || has(c, "printf");
    if ((echo && (has(c, "$" + w) || has(c, "${" + w + "}"))) || has(c, "printenv " + w) ||
        has(c, "declare -p " + w) || has(c, "${#" + w + "}") || has(c, "${" + w + ":0:"))
      return ProtectionDecision::with_verdict(kDeny, "shell command directly exposes a configured secret variable");
  }
  const bool reader = (has(c, "python") && has(c, "os.environ")) || (has(c, "node") && has(c, "process.env")) ||
                      (has(c, "ruby") && has(c, "env[")) || (has(c, "perl") && has(c, "%env"));
  if (reader)
    for (const auto& word : vocabulary.secret_words)
      if (has(c, base::ascii_lowercase(word)))
        return ProtectionDecision::with_verdict(kDeny, "shell command runs a polyglot environment secret reader");

  ProtectionDecision out;
  for (const auto& subject : permissions::parse_shell_command_subjects(raw)) {
    // Opaque subjects (a sourced file among them) carry only their text: split it here.
    std::vector<std::string> words;
    for (const auto& w : split_words(subject.command)) words.push_back(unquote(w));
    if (words.empty()) continue;
    std::string_view program = words.front();
    if (auto slash = program.rfind('/'); slash != std::string_view::npos) program.remove_prefix(slash + 1);
    if (program == "env") {
      if (has(raw, "|") && has(c, "grep") && !has(c, "grep -q")) out = add(std::move(out), kSensitiveFloor, "env output is piped into grep");
      continue;
    }
    const bool reads = program == "cat" || program == "less" || program == "more" || program == "head" ||
                       program == "tail" || program == "sed" || program == "awk";
    const bool sources = program == "source" || program == ".";
    if (!reads && !sources) continue;
    for (std::size_t i = 1; i < words.size(); ++i) {
      if (vocabulary.shell_form_matches(normalize_path_lexically(words[i]))) {
        out = add(std::move(out), kSensitiveFloor,
                  reads ? "shell command reads a configured secret file" : "shell command sources a configured secret file");
        break;
      }
    }
  }
  if (has(c, "git") && has(c, "://") && (has(c, "token=") || has(c, "@")))
    out = add(std::move(out), kSensitiveFloor, "git command includes credential-like URL material");
  if (has(c, "curl") &&
      (has(c, "token=") || has(c, "access_token=") || has(c, "-d @.env") || has(c, "--data @.env")))
    out = add(std::move(out), kSensitiveFloor, "curl command includes credential-like query/data material");
  if (has(c, "while read") && has(raw, "<")) {
    const std::vector<std::string> words = split_words(c);
    for (const auto& entry : vocabulary.secret_files) {
      const std::string e = base::ascii_lowercase(entry);
      bool hit = has(c, e);
      for (std::size_t i = 0; !hit && i < words.size(); ++i) hit = glob_matches(e, words[i]);
      if (hit) out = add(std::move(out), kSensitiveFloor, "shell loop reads from a configured secret file");
    }
  }
  for (const auto& word : vocabulary.secret_words) {
    if (has(c, "grep") && has(c, base::ascii_lowercase(word)) && (has(c, ".bashrc") || has(c, ".zshrc") || has(c, ".profile")))
      out = add(std::move(out), kSensitiveFloor, "grep searches configured secret word in shell rc files");
  }
  const bool named = std::find_if(out.messages.begin(), out.messages.end(), [](const std::string& m) {
                       return m.find("a configured secret file") != std::string::npos;
                     }) != out.messages.end();
  out = ProtectionDecision::compose(std::move(out), check_shell_operands(raw, vocabulary, project, cwd, named));
  const bool named_now = std::find_if(out.messages.begin(), out.messages.end(), [](const std::string& m) {
                           return m.find("a configured secret file") != std::string::npos;
                         }) != out.messages.end();
  out = ProtectionDecision::compose(std::move(out), check_recursive_reads(raw, vocabulary, project, cwd, named_now));
  out = ProtectionDecision::compose(std::move(out), check_secret_expansions(raw, vocabulary));
  const bool named_before = std::find_if(out.messages.begin(), out.messages.end(), [](const std::string& m) {
                              return m.find("a configured secret file") != std::string::npos;
                            }) != out.messages.end();
  if (!named_before) out = ProtectionDecision::compose(std::move(out), check_indirect_reads(raw, vocabulary, project, cwd));
  return out;
}

}  // namespace

std::string normalize_path_lexically(std::string_view path) {
  return core::canonical_lexical_path(core::expand_home_prefix(path));
}

ProtectionVocabulary ProtectionVocabulary::from_settings(const std::optional<config::PermissionSettingsConfig>& settings) {
  ProtectionVocabulary v;
  if (!settings) return v;
  for (const auto& word : settings->secret_words)
    if (auto t = std::string(base::trim_ascii(word)); !t.empty()) v.secret_words.insert(std::move(t));
  for (const auto& file : settings->secret_files)
    if (auto n = normalize_path_lexically(file); !n.empty() && n != ".") v.secret_files.insert(std::move(n));
  return v;
}

std::optional<GrepFilter> ProtectionVocabulary::grep_filter(std::string_view project_dir) const {
  if (empty()) return std::nullopt;
  std::set<std::string> paths;
  const std::string project(project_dir);
  for (const auto& entry : secret_files) {
    paths.insert(entry);
    if (entry.starts_with('/')) {
      if (!project.empty() && entry.starts_with(project + "/"))
        paths.insert(core::canonical_lexical_path(entry.substr(project.size() + 1)));
    } else {
      paths.insert(core::canonical_lexical_path(project + "/" + entry));
    }
  }
  return GrepFilter{{paths.begin(), paths.end()}, {secret_words.begin(), secret_words.end()}};
}

bool ProtectionVocabulary::shell_form_matches(std::string_view path) const {
  for (const auto& entry : secret_files)
    if (entry == path || glob_matches(entry, path)) return true;
  return false;
}

bool ProtectionVocabulary::tool_form_matches(std::string_view path, std::string_view project_dir) const {
  for (const auto& form : path_forms(path, project_dir))
    if (shell_form_matches(form)) return true;
  return false;
}

ProtectionDecision ProtectionDecision::with_verdict(std::uint8_t level, std::string message) {
  return ProtectionDecision{{std::move(message)}, std::nullopt, level};
}

ProtectionDecision ProtectionDecision::compose(ProtectionDecision first, ProtectionDecision second) {
  ProtectionDecision out;
  out.messages = std::move(first.messages);
  for (auto& m : second.messages) out.messages.push_back(std::move(m));
  out.grep_filter = first.grep_filter ? std::move(first.grep_filter) : std::move(second.grep_filter);
  out.level = std::max(first.level, second.level);
  return out;
}

ProtectionDecision ProtectionDecision::lifted_by_exact_allow(ProtectionDecision decision,
                                                             const permissions::PermissionEvaluator& evaluator,
                                                             std::string_view tool,
                                                             const std::vector<std::string>& exact_paths,
                                                             const boost::json::value& input) {
  bool exact = !exact_paths.empty() && evaluator.has_exact_path_allow_matching_input(tool, exact_paths, input);
  if (!exact && core::is_shell_tool_name(tool)) {
    const auto commands = permissions::shell_exec_commands(input);
    exact = !commands.empty() && evaluator.has_exact_arg_allow_matching_input(tool, "command", commands, input);
  }
  if (!exact) return decision;
  if (decision.level == kFilterGrep) {
    decision.level = kNone;
    decision.grep_filter.reset();
    decision.messages.emplace_back("grep filtering lifted by exact allow rule");
  } else if (decision.level == kSensitiveFloor) {
    decision.level = kNone;
    decision.messages.emplace_back("medium sensitive-data floor lifted by exact allow rule");
  }
  return decision;
}

ProtectionDecision evaluate_protections(const ProtectionRequest& request) {
  const auto vocabulary = ProtectionVocabulary::from_settings(request.settings);
  if (vocabulary.empty() || request.tool_name == "glob") return {};
  const std::string_view tool = core::canonical_shell_tool_name(request.tool_name);
  ProtectionDecision decision;
  const bool reader = tool == "file_read" || tool == "file_read_hashline";
  if (reader || tool == "scratch_file_read" || tool == "scratch_file_read_hashline") {
    bool hit = false;
    if (auto path = text_member(request.input, "path")) hit = vocabulary.tool_form_matches(*path, request.project_dir);
    for (const auto& target : request.resolved_targets)
      hit = hit || vocabulary.tool_form_matches(target, request.project_dir);
    if (hit) decision = ProtectionDecision::with_verdict(kSensitiveFloor, "file_read targets a configured secret file");
  } else if (tool == "grep") {
    bool hit = !vocabulary.secret_files.empty();
    std::vector<std::string> patterns;
    if (const auto* object = request.input.if_object()) {
      if (const auto* p = object->if_contains("pattern")) {
        if (p->is_string()) patterns.emplace_back(p->as_string());
        if (p->is_array())
          for (const auto& item : p->as_array())
            if (item.is_string()) patterns.emplace_back(item.as_string());
      }
    }
    for (const auto& pattern : patterns)
      for (const auto& word : vocabulary.secret_words) hit = hit || has(pattern, word);
    for (const auto& path : permissions::raw_path_strings(request.input))
      hit = hit || vocabulary.tool_form_matches(path, request.project_dir);
    if (hit) {
      decision = ProtectionDecision::with_verdict(kFilterGrep, "grep output filtered for configured secret words/files");
      decision.grep_filter = vocabulary.grep_filter(request.project_dir);
    }
  } else if (tool == "shell_exec") {
    for (const auto& command : permissions::shell_exec_commands(request.input))
      decision = ProtectionDecision::compose(
          std::move(decision), analyse_shell_command(command, vocabulary, request.project_dir, request.working_directory));
  }
  std::vector<std::string> exact_paths;
  if (reader || tool == "grep")
    if (auto path = text_member(request.input, "path")) exact_paths = path_forms(*path, request.project_dir);
  return ProtectionDecision::lifted_by_exact_allow(std::move(decision), request.evaluator, request.tool_name, exact_paths,
                                                   request.input);
}

}  // namespace ow::daemon::protections
