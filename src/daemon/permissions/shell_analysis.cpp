#include "daemon/permissions/shell_analysis.hpp"

#include <algorithm>
#include <array>

#include "base/utf8.hpp"
#include "daemon/permissions/shell_words.hpp"

namespace ow::daemon::permissions {
namespace {

struct ReasonText {
  std::string_view name;
  std::string_view description;
};

constexpr std::array<ReasonText, kOpaqueShellReasonCount> kReasons{{
    {"ParseFailed", "shell parser could not parse the command"},
    {"AsyncList", "shell command uses asynchronous background execution"},
    {"EmptyCommand", "shell command did not contain an executable command"},
    {"TimedOrNegatedPipeline", "shell command uses a timed or negated pipeline"},
    {"CompoundCommand", "shell command uses a compound shell construct"},
    {"MissingExecutable", "shell command executable could not be identified"},
    {"ProcessSubstitution", "shell command uses process substitution"},
    {"CommandSubstitution", "shell command uses command substitution"},
    {"BackquotedCommandSubstitution", "shell command uses backquoted command substitution"},
    {"ArithmeticExpansion", "shell command uses arithmetic expansion"},
    {"AssignmentExpansion", "shell assignment contains dynamic expansion"},
    {"RedirectExpansion", "shell redirection contains dynamic expansion"},
    {"HeredocExpansion", "shell heredoc requires expansion"},
    {"DevTcpRedirect", "shell command redirects through /dev/tcp or /dev/udp"},
    {"UnsupportedRedirect", "shell command uses an unsupported redirect target"},
    {"NestedShellBoundary", "shell command delegates to a nested shell boundary"},
    {"FindExecAction", "find command can execute nested commands"},
    {"SourceFile", "shell command sources another file"},
    {"ExecBuiltin", "shell command uses exec"},
    {"TrapAction", "shell command installs deferred trap code"},
    {"InlineCode", "command executes inline code from an argument"},
    {"StdinScript", "command executes a script from standard input"},
    {"HelperCommand", "command delegates execution through a helper command argument"},
    {"SedExecCommand", "sed script can execute shell commands"},
    {"OutputRedirect", "shell command redirects output to a file"},
    {"DynamicChdirTarget", "shell command changes directory through a dynamic target"},
    {"ShellInterpreter", "command invokes a shell interpreter that can execute arbitrary code"},
}};

constexpr std::array<std::string_view, 14> kShellInterpreters{
    "sh", "bash", "dash", "zsh", "ksh", "mksh", "fish", "csh", "tcsh", "elvish", "nu", "powershell",
    "pwsh", "cmd"};

bool is_shell_interpreter(std::string_view base) {
  return std::find(kShellInterpreters.begin(), kShellInterpreters.end(), base) !=
         kShellInterpreters.end();
}

std::string_view last_component(std::string_view s) {
  std::size_t slash = s.rfind('/');
  return slash == std::string_view::npos ? s : s.substr(slash + 1);
}

using Reason = std::optional<OpaqueShellReason>;

Reason pieces_reason(const std::vector<WordPiece>& pieces) {
  for (const auto& p : pieces) {
    switch (p.kind) {
      case PieceKind::CommandSubstitution: return OpaqueShellReason::CommandSubstitution;
      case PieceKind::Backquoted: return OpaqueShellReason::BackquotedCommandSubstitution;
      case PieceKind::Arithmetic: return OpaqueShellReason::ArithmeticExpansion;
      // A parameter expansion can hold code: ${x:=$(id)}, ${a[$(id)]}.
      case PieceKind::DoubleQuoted:
      case PieceKind::GettextDoubleQuoted:
      case PieceKind::Parameter:
        if (auto r = pieces_reason(p.parts)) return r;
        break;
      default: break;
    }
  }
  return std::nullopt;
}

// Prefix assignments that change no program's behaviour beyond its output's look.
bool is_harmless_assignment_name(std::string_view name) {
  static constexpr std::array<std::string_view, 10> kNames{
      "LANG", "LANGUAGE", "TZ", "NO_COLOR", "CLICOLOR", "CLICOLOR_FORCE", "FORCE_COLOR", "COLUMNS",
      "LINES", "TERM"};
  if (name.starts_with("LC_")) return true;
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

bool sets_variables(std::string_view base) {
  static constexpr std::array<std::string_view, 9> kBuiltins{"export",   "declare", "typeset", "local",  "readonly",
                                                             "read",     "mapfile", "readarray", "getopts"};
  return std::find(kBuiltins.begin(), kBuiltins.end(), base) != kBuiltins.end();
}

std::string_view assignment_name(const Word& w) {
  std::string_view t = w.text;
  std::size_t eq = t.find('=');
  std::string_view name = t.substr(0, eq);
  if (name.ends_with('+')) name.remove_suffix(1);
  return name;
}

Reason classify_item(const Item& item, bool in_prefix) {
  switch (item.kind) {
    case ItemKind::Redirection: {
      const Redirection& r = item.redirection;
      switch (r.op) {
        case RedirectOp::HereDoc:
          return r.heredoc_expands ? Reason(OpaqueShellReason::HeredocExpansion) : std::nullopt;
        case RedirectOp::HereString:
          return word_expansion_reason(r.target) ? Reason(OpaqueShellReason::RedirectExpansion)
                                                 : std::nullopt;
        case RedirectOp::OutErr:
        case RedirectOp::OutErrAppend: return classify_redirect_filename(r.target);
        default: break;
      }
      switch (r.target_kind) {
        case RedirectTarget::Filename: return classify_redirect_filename(r.target);
        case RedirectTarget::Descriptor: return std::nullopt;
        case RedirectTarget::ProcessSubstitution: return OpaqueShellReason::UnsupportedRedirect;
        case RedirectTarget::Duplicate:
          return is_plain_fd_duplicate(r.target) ? std::nullopt
                                                 : Reason(OpaqueShellReason::UnsupportedRedirect);
      }
      return std::nullopt;
    }
    case ItemKind::Word: return word_expansion_reason(item.word);
    case ItemKind::Assignment:
      if (word_expansion_reason(item.word)) return OpaqueShellReason::AssignmentExpansion;
      // An environment prefix reconfigures the program it runs (PATH, LD_PRELOAD, GIT_*).
      if (in_prefix && !is_harmless_assignment_name(assignment_name(item.word)))
        return OpaqueShellReason::AssignmentExpansion;
      return std::nullopt;
    case ItemKind::ProcessSubstitution: return OpaqueShellReason::ProcessSubstitution;
  }
  return std::nullopt;
}

// The words of a simple command after brace expansion, the program first.
struct Expanded {
  bool over_limit = false;
  std::vector<ExpandedWord> words;
};

Expanded expand_command(const SimpleCommand& c) {
  Expanded out;
  auto add = [&](const Word& w) {
    auto e = expand_word(w);
    if (!e) {
      out.over_limit = true;
      return;
    }
    out.words.insert(out.words.end(), e->begin(), e->end());
    if (out.words.size() > kMaxBraceWords) out.over_limit = true;
  };
  if (c.name) add(*c.name);
  for (const auto& item : c.suffix)
    if (item.kind == ItemKind::Word || item.kind == ItemKind::Assignment) add(item.word);
  return out;
}

// Skips `command` and `builtin` prefixes: the program judged is the one they run.
std::size_t effective_start(const std::vector<ExpandedWord>& words) {
  std::size_t i = 0;
  while (i < words.size()) {
    std::string_view base = words[i].text;
    if (base != "command" && base != "builtin") return i;
    std::size_t j = i + 1;
    while (j < words.size()) {
      const std::string& a = words[j].text;
      if (a == "--") {
        ++j;
        break;
      }
      if (base == "command" && a == "-p") {
        ++j;
        continue;
      }
      if (a.starts_with("-") && a.size() > 1) return i;  // -v, -V: a lookup, runs nothing
      break;
    }
    if (j >= words.size()) return i;
    i = j;
  }
  return i;
}

bool any_arg_prefix(const std::vector<std::string>& args, std::initializer_list<std::string_view> prefixes) {
  for (const auto& a : args)
    for (auto p : prefixes)
      if (a.starts_with(p)) return true;
  return false;
}

bool names_ssh_command_option(std::string_view t) {
  // "ProxyCommand=x" and the config-file spelling "ProxyCommand x" both name it.
  std::size_t end = t.find_first_of("= \t");
  std::string key(t.substr(0, end));
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return key == "proxycommand" || key == "localcommand" || key == "knownhostscommand";
}

std::string_view strip_quote_chars(std::string_view t) {
  while (!t.empty() && (t.front() == '\'' || t.front() == '"')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '\'' || t.back() == '"')) t.remove_suffix(1);
  return t;
}

bool ssh_runs_command(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-o" && i + 1 < args.size() && names_ssh_command_option(args[i + 1])) return true;
    if (a.starts_with("-o") && names_ssh_command_option(std::string_view(a).substr(2))) return true;
    if (names_ssh_command_option(strip_quote_chars(a))) return true;
  }
  return false;
}

bool sed_piece_executes(std::string_view piece) {
  while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
  while (!piece.empty() && (std::isdigit(static_cast<unsigned char>(piece.front())) || piece.front() == ' ' ||
                            piece.front() == '$' || piece.front() == '+' || piece.front() == ',' ||
                            piece.front() == '~'))
    piece.remove_prefix(1);
  if (piece.starts_with('e')) return true;
  if (piece.size() < 2 || piece[0] != 's') return false;
  char delim = piece[1];
  int closed = 0;
  std::size_t i = 2;
  for (; i < piece.size() && closed < 2; ++i) {
    if (piece[i] == '\\') {
      ++i;
      continue;
    }
    if (piece[i] == delim) ++closed;
  }
  if (closed < 2) return false;
  return piece.substr(i).find('e') != std::string_view::npos;
}

bool sed_script_executes(std::string_view text) {
  text = strip_quote_chars(text);
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ';' || text[i] == '\n') {
      if (sed_piece_executes(text.substr(start, i - start))) return true;
      start = i + 1;
    }
  }
  return false;
}

bool sed_executes(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (sed_script_executes(a)) return true;
    // A script file is out of sight: -f, --file, and -f inside a cluster such as -nf.
    if (a == "--file" || a.starts_with("--file=")) return true;
    if (a.starts_with("-") && !a.starts_with("--") && a.find('f') != std::string::npos) return true;
  }
  return false;
}

// `test -v 'a[$(id)]'` evaluates the subscript as arithmetic, running the substitution.
bool test_v_runs_code(const std::vector<ExpandedWord>& args) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i].text != "-v") continue;
    const ExpandedWord& operand = args[i + 1];
    if (operand.has_parameter) return true;
    std::size_t open = operand.text.find('[');
    if (open != std::string::npos &&
        operand.text.find_first_of("$`", open) != std::string::npos)
      return true;
  }
  return false;
}

Reason classify_program(std::string_view base, const std::vector<ExpandedWord>& expanded_args) {
  std::vector<std::string> args;
  for (const auto& a : expanded_args) args.push_back(a.text);
  using R = OpaqueShellReason;
  if (base == "." || base == "source") return R::SourceFile;
  if (base == "exec") return R::ExecBuiltin;
  if (base == "trap") return R::TrapAction;
  if (base == "find" && any_arg(args, {"-exec", "-execdir", "-ok", "-okdir"})) return R::FindExecAction;
  if (base == "python" || base == "python3" || base == "python2") {
    if (any_arg(args, {"-c"})) return R::InlineCode;
    if (any_arg(args, {"-"})) return R::StdinScript;
  }
  if (base == "perl") {
    if (any_arg(args, {"-e", "-E"})) return R::InlineCode;
    if (any_arg(args, {"-"})) return R::StdinScript;
  }
  if (base == "node") {
    if (any_arg(args, {"-e", "--eval"})) return R::InlineCode;
    if (any_arg(args, {"-"})) return R::StdinScript;
  }
  if (base == "ruby" && any_arg(args, {"-e", "-x"})) return R::InlineCode;
  if ((base == "lua" || base == "Rscript") && any_arg(args, {"-e"})) return R::InlineCode;
  if (base == "expect" && any_arg(args, {"-c"})) return R::InlineCode;
  if ((base == "sed" || base == "gsed") && sed_executes(args)) return R::SedExecCommand;
  if (base == "xargs" || base == "parallel") return R::HelperCommand;
  if (base == "tar" && (any_arg(args, {"-I", "--use-compress-program"}) ||
                        any_arg_prefix(args, {"--use-compress-program=", "--checkpoint-action=exec="})))
    return R::HelperCommand;
  if (base == "rsync" && (any_arg(args, {"-e", "--rsh", "--rsync-path"}) ||
                          any_arg_prefix(args, {"--rsh=", "--rsync-path="})))
    return R::HelperCommand;
  if ((base == "ssh" || base == "rsh") && ssh_runs_command(args)) return R::HelperCommand;
  if ((base == "scp" || base == "sftp") && any_arg(args, {"-S"})) return R::HelperCommand;
  // A variable these set or export reaches every later command through the captured
  // environment (GIT_CONFIG_*, GIT_EXTERNAL_DIFF, RIPGREP_CONFIG_PATH, CDPATH): judged like an
  // environment prefix.
  if (sets_variables(base))
    for (const auto& a : args) {
      if (a.starts_with('-') || a.starts_with('+')) continue;
      std::string_view name = std::string_view(a).substr(0, a.find('='));
      if (name.ends_with('+')) name.remove_suffix(1);
      if (!is_harmless_assignment_name(name)) return R::AssignmentExpansion;
    }
  // printf -v assigns any variable, HOME and PATH included.
  if (base == "printf" && !args.empty() && args[0].starts_with("-v")) return R::AssignmentExpansion;
  if ((base == "test" || base == "[") && test_v_runs_code(expanded_args)) return R::ArithmeticExpansion;
  if (is_shell_interpreter(base)) return R::ShellInterpreter;
  return std::nullopt;
}

struct Analysis {
  Reason reason;
  std::vector<ExpandedWord> words;  // from the effective program on
};

Analysis analyse(const SimpleCommand& c) {
  Analysis out;
  if (!c.name) {
    out.reason = OpaqueShellReason::MissingExecutable;
    return out;
  }
  if ((out.reason = word_expansion_reason(*c.name))) return out;
  for (const auto& item : c.prefix)
    if ((out.reason = classify_item(item, true))) return out;
  for (const auto& item : c.suffix)
    if ((out.reason = classify_item(item, false))) return out;
  Expanded e = expand_command(c);
  if (e.over_limit) {
    out.reason = OpaqueShellReason::ParseFailed;
    return out;
  }
  std::size_t start = effective_start(e.words);
  out.words.assign(e.words.begin() + static_cast<long>(start), e.words.end());
  // A program word bash would still glob or expand is not known before it runs.
  if (out.words.empty() || out.words[0].has_glob || out.words[0].has_parameter) {
    out.reason = OpaqueShellReason::MissingExecutable;
    return out;
  }
  std::vector<ExpandedWord> args(out.words.begin() + 1, out.words.end());
  out.reason = classify_program(last_component(out.words[0].text), args);
  return out;
}

bool is_flag_word(std::string_view a) { return a.size() > 1 && a[0] == '-'; }

bool stops_tokens(std::string_view a) {
  if (is_flag_word(a)) return true;
  if (a.starts_with("/") || a.starts_with("./") || a.starts_with("../") || a.starts_with("~/")) return true;
  if (a.find("://") != std::string_view::npos || a.find_first_of("*?[") != std::string_view::npos) return true;
  if (a == "--") return true;
  return !a.empty() && std::all_of(a.begin(), a.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// A word bash turns into words only when it runs: a parameter expansion (which "$@", "$*" and
// IFS splitting can make into any flags, `${X:--fprint}` too), or a glob that can match a name
// beginning with "-" (a leading glob such as `*` or `[-]*`, or one behind a leading dash such as
// `-f*`). A glob behind a literal prefix ("./*", "src/*", "x*") cannot.
bool flags_unknown(const ExpandedWord& w) {
  if (w.has_parameter) return true;
  if (!w.has_glob) return false;
  return w.starts_with_glob || w.text.empty() || w.text.front() == '-' || w.text.front() == '*' ||
         w.text.front() == '?' || w.text.front() == '[';
}

// The flags of such a word are not known: its entry never starts with "-", so no flag
// exclusion can hold for the command (see FlagsExcludes).
std::string unknown_flag_marker(const std::string& text) {
  return text.starts_with('-') ? "?" + text : text;
}

ShellCommandSubject subject_of(const SimpleCommand& c) {
  std::string text = render(c);
  Analysis a = analyse(c);
  if (a.reason) return ShellCommandSubject::opaque(std::move(text), *a.reason);
  std::string_view base = last_component(a.words[0].text);
  if (base == "eval") return ShellCommandSubject::opaque(std::move(text), OpaqueShellReason::NestedShellBoundary);
  if (base == "env")
    for (std::size_t i = 1; i < a.words.size(); ++i)
      if (is_shell_interpreter(last_component(a.words[i].text)))
        return ShellCommandSubject::opaque(std::move(text), OpaqueShellReason::NestedShellBoundary);
  ShellCommandSubject s;
  s.command = std::move(text);
  s.executable = a.words[0].text;
  s.command_tokens.push_back(a.words[0].text);
  bool tokens_open = true;
  for (std::size_t i = 1; i < a.words.size(); ++i) {
    const ExpandedWord& w = a.words[i];
    if (tokens_open && stops_tokens(w.text)) tokens_open = false;
    if (tokens_open) s.command_tokens.push_back(w.text);
    if (is_flag_word(w.text)) {
      if (w.text != "--") s.flags_present.insert(w.text);
    } else {
      s.subcommand.push_back(w.text);
    }
    if (flags_unknown(w)) s.flags_present.insert(unknown_flag_marker(w.text));
  }
  return s;
}

}  // namespace

bool any_arg(const std::vector<std::string>& args, std::initializer_list<std::string_view> values) {
  for (const auto& a : args)
    for (auto v : values)
      if (a == v) return true;
  return false;
}

std::string_view description(OpaqueShellReason reason) {
  return kReasons[static_cast<std::size_t>(reason)].description;
}

std::string_view debug_name(OpaqueShellReason reason) {
  return kReasons[static_cast<std::size_t>(reason)].name;
}

ShellCommandSubject ShellCommandSubject::opaque(std::string text, OpaqueShellReason reason) {
  ShellCommandSubject s;
  s.command = std::move(text);
  s.opaque_reason = reason;
  return s;
}

std::optional<OpaqueShellReason> word_expansion_reason(const Word& word) {
  return pieces_reason(word.pieces);
}

std::optional<OpaqueShellReason> classify_redirect_filename(const Word& word) {
  if (auto r = word_expansion_reason(word)) return r;
  std::string text = remove_quotes(word);
  if (text.starts_with("/dev/tcp/") || text.starts_with("/dev/udp/")) return OpaqueShellReason::DevTcpRedirect;
  if (!is_static_word(word) || text.empty() || has_glob_char(text)) return OpaqueShellReason::OutputRedirect;
  if (word_has_tilde_prefix(word) && text != "~" && !text.starts_with("~/"))
    return OpaqueShellReason::OutputRedirect;
  // Invalid UTF-8 would be judged as a replaced text while bash opens the raw bytes.
  if (!base::is_valid_utf8(text)) return OpaqueShellReason::OutputRedirect;
  return std::nullopt;
}

std::optional<std::vector<std::string>> expanded_command_words(const SimpleCommand& command) {
  Expanded e = expand_command(command);
  if (e.over_limit) return std::nullopt;
  std::vector<std::string> out;
  for (auto& w : e.words) out.push_back(std::move(w.text));
  return out;
}

std::optional<OpaqueShellReason> classify_simple_command(const SimpleCommand& command) {
  return analyse(command).reason;
}

std::vector<ShellCommandSubject> parse_shell_command_subjects(std::string_view line) {
  auto program = parse_program(line);
  if (!program) return {ShellCommandSubject::opaque(std::string(line), OpaqueShellReason::ParseFailed)};
  std::vector<ShellCommandSubject> out;
  for (const auto& item : program->items) {
    if (item.async) {
      out.push_back(ShellCommandSubject::opaque(render(item.and_or), OpaqueShellReason::AsyncList));
      continue;
    }
    for (const auto& p : item.and_or.pipelines) {
      if (p.timed || p.negated) {
        out.push_back(ShellCommandSubject::opaque(render(p), OpaqueShellReason::TimedOrNegatedPipeline));
        continue;
      }
      for (const auto& c : p.commands) {
        if (c.kind == CommandKind::Simple) out.push_back(subject_of(c.simple));
        else out.push_back(ShellCommandSubject::opaque(render(c), OpaqueShellReason::CompoundCommand));
      }
    }
  }
  if (out.empty()) out.push_back(ShellCommandSubject::opaque(std::string(line), OpaqueShellReason::EmptyCommand));
  return out;
}

}  // namespace ow::daemon::permissions
