#include "cli/completions.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/file_ops.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "cli/command_tree.hpp"

namespace ow::cli::completions {

namespace {

std::string join(const std::vector<std::string>& words, std::string_view separator = " ") {
  std::string out;
  for (const std::string& word : words) {
    if (!out.empty()) out += separator;
    out += word;
  }
  return out;
}

// POSIX single quotes, for bash and zsh.
std::string sh_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// fish and elvish single quotes: fish escapes ' and \ inside them, elvish doubles '.
std::string fish_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}
std::string doubled_quote(std::string_view text) {  // elvish and PowerShell
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// The first line of a help text, which is what a completion menu has room for.
std::string summary(std::string_view help) {
  const std::size_t end = help.find('\n');
  return std::string(help.substr(0, end));
}

void collect(CommandTree& tree, const CLI::App* app, std::vector<CompletionNode>& out) {
  CompletionNode node;
  node.path = CommandTree::path_of(app);
  const auto subs = app->get_subcommands([](const CLI::App*) { return true; });
  for (const CLI::App* sub : subs) {
    if (CommandTree::visible(sub)) node.subcommands.emplace_back(sub->get_name(), sub->get_description());
  }
  for (const CLI::Option* option : app->get_options()) {
    if (!CommandTree::visible(option)) continue;
    const OptionFacts* facts = tree.facts(option);
    std::vector<std::string> values;
    if (facts != nullptr)
      for (const PossibleValue& v : facts->possible_values) values.emplace_back(v.value);
    if (!option->nonpositional()) {
      if (node.positional_values.empty()) node.positional_values = std::move(values);
      continue;
    }
    CompletionOption o;
    for (const std::string& s : option->get_snames()) o.shorts.push_back("-" + s);
    if (!option->get_lnames().empty()) o.long_name = "--" + option->get_lnames().front();
    o.takes_value = option->get_items_expected_max() != 0;  // flags expect no value
    o.values = std::move(values);
    o.help = summary(option->get_description());
    node.options.push_back(std::move(o));
  }
  out.push_back(std::move(node));
  for (const CLI::App* sub : subs) {
    if (CommandTree::visible(sub)) collect(tree, sub, out);
  }
}

// The per-command lists every shell's engine reads.
struct Lists {
  std::vector<std::string> subs, flags, opts;
};
Lists lists_of(const CompletionNode& node) {
  Lists l;
  for (const auto& [name, about] : node.subcommands) l.subs.push_back(name);
  for (const CompletionOption& o : node.options) {
    std::vector<std::string>& into = o.takes_value ? l.opts : l.flags;
    into.insert(into.end(), o.shorts.begin(), o.shorts.end());
    if (!o.long_name.empty()) into.push_back(o.long_name);
  }
  return l;
}
std::vector<std::string> names_of(const CompletionOption& o) {
  std::vector<std::string> names = o.shorts;
  if (!o.long_name.empty()) names.push_back(o.long_name);
  return names;
}

constexpr std::string_view kHeader = "# Completion of `ostrawind` for {shell}, generated from its command tree.\n";

std::string header(std::string_view shell) {
  std::string h(kHeader);
  h.replace(h.find("{shell}"), 7, shell);
  return h;
}

// ---- bash ------------------------------------------------------------------------------------

// Registers nothing: the block's registration is the only one, without `-o default`.
std::string bash_script(const std::vector<CompletionNode>& nodes) {
  std::string s = header("bash");
  s += "_ostrawind_node() {\n  case \"$1\" in\n";
  for (const CompletionNode& node : nodes) {
    const Lists l = lists_of(node);
    s += "    " + sh_quote(node.path) + ") _ow_subs=" + sh_quote(join(l.subs)) + " _ow_flags=" + sh_quote(join(l.flags)) +
         " _ow_opts=" + sh_quote(join(l.opts)) + " _ow_pos=" + sh_quote(join(node.positional_values)) + " ;;\n";
  }
  s += "    *) _ow_subs='' _ow_flags='' _ow_opts='' _ow_pos='' ;;\n  esac\n}\n";
  s += "_ostrawind_values() {\n  case \"$1|$2\" in\n";
  for (const CompletionNode& node : nodes) {
    for (const CompletionOption& o : node.options) {
      if (o.values.empty()) continue;
      for (const std::string& name : names_of(o))
        s += "    " + sh_quote(node.path + "|" + name) + ") _ow_vals=" + sh_quote(join(o.values)) + " ;;\n";
    }
  }
  s += "    *) return 1 ;;\n  esac\n}\n";
  s += R"SH(# The words are split from the line itself: COMP_WORDS also splits at '='.
_ostrawind() {
  local line=${COMP_LINE:0:COMP_POINT} p=ostrawind i=1 w
  local -a words
  read -ra words <<<"$line"
  if [[ -z $line || $line == *[[:space:]] ]]; then words+=(""); fi
  local n=${#words[@]}
  local cur=${words[n-1]} prev=
  if ((n >= 2)); then prev=${words[n-2]}; fi
  local _ow_subs _ow_flags _ow_opts _ow_pos _ow_vals
  COMPREPLY=()
  while ((i < n - 1)); do
    w=${words[i]}
    _ostrawind_node "$p"
    if [[ " $_ow_opts " == *" $w "* ]]; then ((i += 2)); continue; fi
    if [[ $w != -* && " $_ow_subs " == *" $w "* ]]; then p="$p $w"; fi
    ((i += 1))
  done
  _ostrawind_node "$p"
  if [[ -n $prev && " $_ow_opts " == *" $prev "* ]]; then
    if _ostrawind_values "$p" "$prev"; then
      mapfile -t COMPREPLY < <(compgen -W "$_ow_vals" -- "$cur")
    fi
    return 0
  fi
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$_ow_flags $_ow_opts" -- "$cur")
  else
    mapfile -t COMPREPLY < <(compgen -W "$_ow_subs $_ow_pos" -- "$cur")
  fi
}
)SH";
  return s;
}

// ---- zsh -------------------------------------------------------------------------------------

std::string zsh_script(const std::vector<CompletionNode>& nodes) {
  std::string s = "#compdef ostrawind\n" + header("zsh");
  s += "__ostrawind_node() {\n  case \"$1\" in\n";
  for (const CompletionNode& node : nodes) {
    const Lists l = lists_of(node);
    s += "    " + sh_quote(node.path) + ") subs=(" + join(l.subs) + ") flags=(" + join(l.flags) + ") opts=(" +
         join(l.opts) + ") pos=(" + join(node.positional_values) + ") ;;\n";
  }
  s += "    *) subs=() flags=() opts=() pos=() ;;\n  esac\n}\n";
  s += "__ostrawind_values() {\n  case \"$1|$2\" in\n";
  for (const CompletionNode& node : nodes) {
    for (const CompletionOption& o : node.options) {
      if (o.values.empty()) continue;
      for (const std::string& name : names_of(o))
        s += "    " + sh_quote(node.path + "|" + name) + ") vals=(" + join(o.values) + ") ;;\n";
    }
  }
  s += "    *) return 1 ;;\n  esac\n}\n";
  s += R"SH(_ostrawind() {
  local p=ostrawind w cur=${words[CURRENT]} prev=${words[CURRENT-1]}
  local -i i=2
  local -a subs flags opts pos vals
  while (( i < CURRENT )); do
    w=${words[i]}
    __ostrawind_node "$p"
    if (( ${opts[(Ie)$w]} )); then (( i += 2 )); continue; fi
    if [[ $w != -* ]] && (( ${subs[(Ie)$w]} )); then p="$p $w"; fi
    (( i += 1 ))
  done
  __ostrawind_node "$p"
  if (( CURRENT > 2 )) && (( ${opts[(Ie)$prev]} )); then
    if __ostrawind_values "$p" "$prev"; then compadd -a vals; else _files; fi
    return
  fi
  if [[ $cur == -* ]]; then
    compadd -a flags opts
  else
    compadd -a subs pos
  fi
}
compdef _ostrawind ostrawind
)SH";
  return s;
}

// ---- fish ------------------------------------------------------------------------------------

std::string fish_script(const std::vector<CompletionNode>& nodes) {
  std::string s = header("fish");
  s += "function __ostrawind_node_subs\n    switch $argv[1]\n";
  for (const CompletionNode& node : nodes) {
    const Lists l = lists_of(node);
    if (!l.subs.empty()) s += "        case " + fish_quote(node.path) + "\n            printf '%s\\n' " + join(l.subs) + "\n";
  }
  s += "    end\nend\n";
  s += "function __ostrawind_node_opts\n    switch $argv[1]\n";
  for (const CompletionNode& node : nodes) {
    const Lists l = lists_of(node);
    if (!l.opts.empty()) s += "        case " + fish_quote(node.path) + "\n            printf '%s\\n' -- " + join(l.opts) + "\n";
  }
  s += "    end\nend\n";
  s += R"SH(# The command the tokens before the cursor name: "ostrawind", "ostrawind auth mcp".
function __ostrawind_path
    set -l tokens (commandline -opc)
    set -l p ostrawind
    set -l i 2
    while test $i -le (count $tokens)
        set -l w $tokens[$i]
        if contains -- $w (__ostrawind_node_opts $p)
            set i (math $i + 2)
            continue
        end
        if not string match -q -- '-*' $w; and contains -- $w (__ostrawind_node_subs $p)
            set p "$p $w"
        end
        set i (math $i + 1)
    end
    echo $p
end
function __ostrawind_at
    test (__ostrawind_path) = "$argv[1]"
end
)SH";
  for (const CompletionNode& node : nodes) {
    const std::string at = " -n \"__ostrawind_at '" + node.path + "'\"";  // paths are plain words
    for (const auto& [name, about] : node.subcommands)
      s += "complete -c ostrawind" + at + " -f -a " + fish_quote(name) + " -d " + fish_quote(summary(about)) + "\n";
    if (!node.positional_values.empty())
      s += "complete -c ostrawind" + at + " -f -a " + fish_quote(join(node.positional_values)) + "\n";
    for (const CompletionOption& o : node.options) {
      std::string line = "complete -c ostrawind" + at;
      for (const std::string& short_name : o.shorts) line += " -s " + short_name.substr(1);
      if (!o.long_name.empty()) line += " -l " + o.long_name.substr(2);
      if (o.takes_value) line += " -r";
      // An option without an enumeration takes file names, fish's default for a value.
      if (!o.values.empty()) line += " -f -a " + fish_quote(join(o.values));
      if (!o.help.empty()) line += " -d " + fish_quote(o.help);
      s += line + "\n";
    }
  }
  return s;
}

// ---- elvish ----------------------------------------------------------------------------------

std::string elvish_list(const std::vector<std::string>& words) {
  std::string out = "[";
  for (const std::string& w : words) out += (out.size() > 1 ? " " : "") + doubled_quote(w);
  return out + "]";
}

std::string elvish_script(const std::vector<CompletionNode>& nodes) {
  std::string s = header("elvish") + "use str\n";
  std::string subs = "var __ostrawind_subs = [\n", flags = "var __ostrawind_flags = [\n",
              opts = "var __ostrawind_opts = [\n", pos = "var __ostrawind_pos = [\n", vals = "var __ostrawind_vals = [\n";
  for (const CompletionNode& node : nodes) {
    const Lists l = lists_of(node);
    const std::string key = "  &" + doubled_quote(node.path) + "=";
    subs += key + elvish_list(l.subs) + "\n";
    flags += key + elvish_list(l.flags) + "\n";
    opts += key + elvish_list(l.opts) + "\n";
    pos += key + elvish_list(node.positional_values) + "\n";
    for (const CompletionOption& o : node.options) {
      if (o.values.empty()) continue;
      for (const std::string& name : names_of(o))
        vals += "  &" + doubled_quote(node.path + "|" + name) + "=" + elvish_list(o.values) + "\n";
    }
  }
  s += subs + "]\n" + flags + "]\n" + opts + "]\n" + pos + "]\n" + vals + "]\n";
  s += R"SH(set edit:completion:arg-completer[ostrawind] = {|@words|
  var p = ostrawind
  var n = (count $words)
  var i = 1
  while (< $i (- $n 1)) {
    var w = $words[$i]
    if (has-value $__ostrawind_opts[$p] $w) {
      set i = (+ $i 2)
      continue
    }
    if (and (not (str:has-prefix $w -)) (has-value $__ostrawind_subs[$p] $w)) {
      set p = $p' '$w
    }
    set i = (+ $i 1)
  }
  var cur = $words[-1]
  if (and (> $n 2) (has-value $__ostrawind_opts[$p] $words[-2])) {
    var key = $p'|'$words[-2]
    if (has-key $__ostrawind_vals $key) {
      all $__ostrawind_vals[$key]
    } else {
      edit:complete-filename $cur
    }
    return
  }
  if (str:has-prefix $cur -) {
    all $__ostrawind_flags[$p]
    all $__ostrawind_opts[$p]
  } else {
    all $__ostrawind_subs[$p]
    all $__ostrawind_pos[$p]
  }
}
)SH";
  return s;
}

// ---- PowerShell ------------------------------------------------------------------------------

std::string ps_list(const std::vector<std::string>& words) {
  std::string out = "@(";
  for (const std::string& w : words) out += (out.size() > 2 ? ", " : "") + doubled_quote(w);
  return out + ")";
}

std::string powershell_script(const std::vector<CompletionNode>& nodes) {
  std::string s = header("PowerShell");
  s += "Register-ArgumentCompleter -Native -CommandName 'ostrawind' -ScriptBlock {\n";
  s += "    param($wordToComplete, $commandAst, $cursorPosition)\n    $nodes = @{\n";
  for (const CompletionNode& node : nodes) {
    const Lists l = lists_of(node);
    s += "        " + doubled_quote(node.path) + " = @{ subs = " + ps_list(l.subs) + "; flags = " + ps_list(l.flags) +
         "; opts = " + ps_list(l.opts) + "; pos = " + ps_list(node.positional_values) + " }\n";
  }
  s += "    }\n    $values = @{\n";
  for (const CompletionNode& node : nodes) {
    for (const CompletionOption& o : node.options) {
      if (o.values.empty()) continue;
      for (const std::string& name : names_of(o))
        s += "        " + doubled_quote(node.path + "|" + name) + " = " + ps_list(o.values) + "\n";
    }
  }
  s += R"SH(    }
    $elements = @($commandAst.CommandElements | ForEach-Object { $_.ToString() })
    if ($wordToComplete -eq '') { $typed = $elements } else { $typed = @($elements | Select-Object -First ($elements.Count - 1)) }
    $p = 'ostrawind'
    $i = 1
    while ($i -lt $typed.Count) {
        $w = $typed[$i]
        if ($nodes[$p].opts -contains $w) { $i += 2; continue }
        if (-not $w.StartsWith('-') -and $nodes[$p].subs -contains $w) { $p = "$p $w" }
        $i += 1
    }
    $prev = if ($typed.Count -ge 2) { $typed[$typed.Count - 1] } else { '' }
    $candidates = @()
    if ($nodes[$p].opts -contains $prev) {
        $key = "$p|$prev"
        if ($values.ContainsKey($key)) { $candidates = $values[$key] }
    } elseif ($wordToComplete.StartsWith('-')) {
        $candidates = $nodes[$p].flags + $nodes[$p].opts
    } else {
        $candidates = $nodes[$p].subs + $nodes[$p].pos
    }
    $candidates | Where-Object { $_ -like "$wordToComplete*" } | ForEach-Object {
        [System.Management.Automation.CompletionResult]::new($_, $_, [System.Management.Automation.CompletionResultType]::ParameterValue, $_)
    }
}
)SH";
  return s;
}

// ---- the blocks ------------------------------------------------------------------------------

constexpr std::string_view kBlockHeader =
    "# --- ostrawind --model completion (appended by ostrawind completions) ---\n"
    "# Completes --model values from `ostrawind print models` (the effective\n"
    "# runtime model catalog, including reasoning effort-suffix and thinking-suffix references).\n"
    "# Never offers files: zero candidates on lookup failure is correct.\n";

constexpr std::string_view kBashBlock = R"SH(__ostrawind_model_candidates() {
  local line=${COMP_LINE:0:COMP_POINT}
  local -a words forward=()
  read -ra words <<<"$line"
  if [[ -z $line || $line == *[[:space:]] ]]; then words+=(""); fi
  local n=${#words[@]} i
  for ((i = 1; i < n - 1; i++)); do
    if [[ ${words[i]} == --config-dir ]]; then
      forward+=("${words[i]}")
      if ((i + 1 < n - 1)); then forward+=("${words[i+1]}"); fi
      ((i += 1))
    elif [[ ${words[i]} == --config-dir=* ]]; then
      forward+=("${words[i]}")
    fi
  done
  command ostrawind "${forward[@]}" print models 2>/dev/null
}
_ostrawind_with_models() {
  local line=${COMP_LINE:0:COMP_POINT}
  local -a words
  read -ra words <<<"$line"
  if [[ -z $line || $line == *[[:space:]] ]]; then words+=(""); fi
  local n=${#words[@]}
  local cur=${words[n-1]} prev=
  if ((n >= 2)); then prev=${words[n-2]}; fi
  if [[ $prev == --model || $cur == --model=* ]]; then
    local prefix=$cur lead=
    if [[ $cur == --model=* ]]; then
      prefix=${cur#--model=}
      # Where '=' breaks words, bash replaces only the text after it.
      if [[ $COMP_WORDBREAKS != *=* ]]; then lead=--model=; fi
    fi
    local candidate
    COMPREPLY=()
    while IFS= read -r candidate; do
      if [[ -n $candidate && $candidate == "$prefix"* ]]; then COMPREPLY+=("$lead$candidate"); fi
    done < <(__ostrawind_model_candidates)
    return 0
  fi
  _ostrawind "$@"
  if ((${#COMPREPLY[@]} == 0)); then compopt -o default; fi
}
complete -o nosort -o bashdefault -F _ostrawind_with_models ostrawind
)SH";

constexpr std::string_view kZshBlock = R"SH(__ostrawind_model_candidates() {
  local -a forward
  local -i i=2
  while (( i < CURRENT )); do
    if [[ ${words[i]} == --config-dir ]]; then
      forward+=(${words[i]})
      (( i + 1 < CURRENT )) && forward+=(${words[i+1]})
      (( i += 2 ))
      continue
    fi
    [[ ${words[i]} == --config-dir=* ]] && forward+=(${words[i]})
    (( i += 1 ))
  done
  command ostrawind "${forward[@]}" print models 2>/dev/null
}
_ostrawind_with_models() {
  local -a candidates
  if [[ ${words[CURRENT-1]} == --model ]]; then
    candidates=(${(f)"$(__ostrawind_model_candidates)"})
    # Listed as printed, in the catalog's order; inserted quoted.
    (( ${#candidates} )) && compadd -V ostrawind-models -d candidates -a candidates
    return 0
  fi
  if [[ ${words[CURRENT]} == --model=* ]]; then
    local prefix=${words[CURRENT]#--model=}
    candidates=(${(f)"$(__ostrawind_model_candidates)"})
    candidates=(${(M)candidates:#${prefix}*})
    (( ${#candidates} )) && compadd -V ostrawind-models -d candidates -P '--model=' -a candidates
    return 0
  fi
  _ostrawind "$@"
}
compdef _ostrawind_with_models ostrawind
# Autoloaded from fpath as `_ostrawind`, this file's body is the first completion call.
if [[ ${funcstack[1]} == _ostrawind ]]; then _ostrawind_with_models "$@"; fi
)SH";

constexpr std::string_view kFishBlock = R"SH(function __ostrawind_model_candidates
    set -l tokens (commandline -opc)
    set -l forward
    set -l i 2
    while test $i -le (count $tokens)
        set -l w $tokens[$i]
        if test "$w" = --config-dir
            set -a forward $w
            set i (math $i + 1)
            if test $i -le (count $tokens)
                set -a forward $tokens[$i]
            end
        else if string match -q -- '--config-dir=*' $w
            set -a forward $w
        end
        set i (math $i + 1)
    end
    command ostrawind $forward print models 2>/dev/null | string match -v ''
end
)SH";

constexpr std::string_view kElvishBlock = R"SH(use str
fn __ostrawind_model_candidates {|@words|
  var forward = []
  var n = (- (count $words) 1)
  var i = 1
  while (< $i $n) {
    var w = $words[$i]
    if (eq $w --config-dir) {
      set forward = [$@forward $w]
      if (< (+ $i 1) $n) {
        set forward = [$@forward $words[(+ $i 1)]]
      }
      set i = (+ $i 2)
      continue
    }
    if (str:has-prefix $w --config-dir=) {
      set forward = [$@forward $w]
    }
    set i = (+ $i 1)
  }
  try {
    e:ostrawind $@forward print models 2>/dev/null | from-lines | each {|line| if (!=s $line '') { put $line } }
  } catch {
  }
}
var __ostrawind_generated_completer = $edit:completion:arg-completer[ostrawind]
set edit:completion:arg-completer[ostrawind] = {|@words|
  var n = (count $words)
  if (>= $n 2) {
    var last = $words[-1]
    if (eq $words[-2] --model) {
      for c [(__ostrawind_model_candidates $@words)] {
        if (str:has-prefix $c $last) {
          edit:complex-candidate $c
        }
      }
      return
    }
    if (str:has-prefix $last --model=) {
      var prefix = $last[8..]
      # The candidate replaces the whole word, so it carries the option back.
      for c [(__ostrawind_model_candidates $@words)] {
        if (str:has-prefix $c $prefix) {
          edit:complex-candidate --model=$c &display=$c
        }
      }
      return
    }
  }
  $__ostrawind_generated_completer $@words
}
)SH";

constexpr std::string_view kPowerShellBlock = R"SH(function __ostrawindModelCandidates($elements) {
    $forward = @()
    for ($i = 1; $i -lt $elements.Count; $i++) {
        if ($elements[$i] -eq '--config-dir') {
            $forward += $elements[$i]
            if ($i + 1 -lt $elements.Count) { $forward += $elements[$i + 1] }
            $i++
        } elseif ($elements[$i] -like '--config-dir=*') {
            $forward += $elements[$i]
        }
    }
    try {
        & ostrawind @forward print models 2>$null | Where-Object { $_ -ne '' }
    } catch {
    }
}
Register-ArgumentCompleter -Native -CommandName 'ostrawind' -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)
    $elements = @($commandAst.CommandElements | ForEach-Object { $_.ToString() })
    if ($wordToComplete -eq '') {
        $typed = $elements
    } else {
        $typed = @($elements | Select-Object -First ($elements.Count - 1))
    }
    $prev = if ($typed.Count -ge 1) { $typed[$typed.Count - 1] } else { '' }
    if ($prev -eq '--model' -or $wordToComplete -like '--model=*') {
        $prefix = $wordToComplete
        $lead = ''
        if ($wordToComplete -like '--model=*') { $prefix = $wordToComplete.Substring(8); $lead = '--model=' }
        __ostrawindModelCandidates $typed | Where-Object { $_ -like "$prefix*" } | ForEach-Object {
            [System.Management.Automation.CompletionResult]::new("$lead$_", $_, [System.Management.Automation.CompletionResultType]::ParameterValue, $_)
        }
        return
    }
    & $__ostrawind_generated_completer $wordToComplete $commandAst $cursorPosition
}
)SH";

constexpr std::string_view kPowerShellMarker =
    "Register-ArgumentCompleter -Native -CommandName 'ostrawind' -ScriptBlock {";

// fish: the `--model` rules call the lookup and take no file names.
std::expected<std::string, std::string> edit_fish(const std::string& script) {
  std::string out;
  bool hooked = false;
  std::size_t at = 0;
  while (at < script.size()) {
    std::size_t end = script.find('\n', at);
    if (end == std::string::npos) end = script.size();
    std::string line = script.substr(at, end - at);
    at = end + 1;
    std::vector<std::string> words;
    for (std::size_t w = line.find_first_not_of(" \t"); w != std::string::npos; w = line.find_first_not_of(" \t", w)) {
      const std::size_t stop = line.find_first_of(" \t", w);
      words.push_back(line.substr(w, stop - w));
      w = stop;
    }
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
      if (words[i] == "-l" && words[i + 1] == "model") {
        line += " -f -a '(__ostrawind_model_candidates)'";
        hooked = true;
        break;
      }
    }
    out += line + "\n";
  }
  if (!hooked)
    return std::unexpected(std::string("internal error: generated fish script contained no --model rule to hook; the "
                                       "completion generator's output no longer has the expected form"));
  return out;
}

}  // namespace

std::vector<CompletionNode> completion_nodes(CommandTree& tree) {
  tree.populate_all();
  std::vector<CompletionNode> nodes;
  collect(tree, &tree.root(), nodes);
  return nodes;
}

std::string generated_script(CompletionShell shell, const std::vector<CompletionNode>& nodes) {
  switch (shell) {
    case CompletionShell::bash:
      return bash_script(nodes);
    case CompletionShell::zsh:
      return zsh_script(nodes);
    case CompletionShell::fish:
      return fish_script(nodes);
    case CompletionShell::elvish:
      return elvish_script(nodes);
    case CompletionShell::powershell:
      return powershell_script(nodes);
  }
  return {};
}

std::expected<std::string, std::string> completion_script(CompletionShell shell, std::string generated) {
  if (!base::is_valid_utf8(generated)) return std::unexpected(std::string("internal error: completion script must be UTF-8"));
  std::string_view block;
  switch (shell) {
    case CompletionShell::bash:
      block = kBashBlock;
      break;
    case CompletionShell::zsh:
      block = kZshBlock;
      break;
    case CompletionShell::elvish:
      block = kElvishBlock;
      break;
    case CompletionShell::fish: {
      auto edited = OW_TRY(edit_fish(generated));
      generated = std::move(edited);
      block = kFishBlock;
      break;
    }
    case CompletionShell::powershell: {
      const std::size_t marker = generated.find(kPowerShellMarker);
      if (marker == std::string::npos)
        return std::unexpected(std::string("internal error: generated PowerShell script lacks the "
                                           "Register-ArgumentCompleter marker; the completion generator's output no "
                                           "longer has the expected form"));
      // The generated completer becomes a script block the appended registration falls back to.
      generated.replace(marker, kPowerShellMarker.size(), "$__ostrawind_generated_completer = {");
      block = kPowerShellBlock;
      break;
    }
  }
  return generated + "\n" + std::string(kBlockHeader) + std::string(block);
}

CommandOutcome run_completions(const CompletionsArgs& args) {
  CommandTree tree;
  auto script = completion_script(args.shell, generated_script(args.shell, completion_nodes(tree)));
  if (!script) return report(script.error());
  if (!write_all(STDOUT_FILENO, *script))
    return report("failed to write completion script: " + base::FileError{"", {}, errno}.os_message());
  return {};
}

}  // namespace ow::cli::completions
