#include "daemon/permissions/shell_requirements.hpp"

#include <filesystem>
#include <variant>

#include "base/utf8.hpp"
#include "core/path/path_expansion.hpp"
#include "daemon/permissions/shell_words.hpp"

namespace ow::daemon::permissions {
namespace {

using Reason = std::optional<OpaqueShellReason>;

struct Invocation {
  std::string name;  // cd, pushd or popd
  std::vector<const Word*> args;
};
struct NotChdir {};
struct Dynamic {};
using InvocationResult = std::variant<NotChdir, Dynamic, Invocation>;

bool is_chdir_name(std::string_view n) { return n == "cd" || n == "pushd" || n == "popd"; }

InvocationResult chdir_invocation(const SimpleCommand& c) {
  if (!c.name) return NotChdir{};
  // A program word that only bash knows (a parameter, a substitution) may well be cd.
  if (!is_static_word(*c.name)) return Dynamic{};
  std::string name = remove_quotes(*c.name);
  // Brace expansion can spell the program: {cd,/tmp} runs cd.
  auto expanded = expand_word(*c.name);
  if (!expanded || expanded->size() != 1 || (*expanded)[0].text != name) {
    if (!expanded) return Dynamic{};
    for (const auto& w : *expanded)
      if (is_chdir_name(w.text) || w.text == "command" || w.text == "builtin") return Dynamic{};
  }
  std::vector<const Word*> words = suffix_words(c);
  if (is_chdir_name(name)) return Invocation{name, words};
  if (name != "command" && name != "builtin") return NotChdir{};
  std::size_t i = 0;
  for (; i < words.size(); ++i) {
    if (!is_static_word(*words[i])) return Dynamic{};
    std::string w = remove_quotes(*words[i]);
    if (w == "--") {
      ++i;
      break;
    }
    if (name == "command" && w == "-p") continue;
    if (w.starts_with("-")) return NotChdir{};
    break;
  }
  if (i >= words.size()) return NotChdir{};
  if (!is_static_word(*words[i])) return Dynamic{};
  std::string program = remove_quotes(*words[i]);
  if (!is_chdir_name(program)) return NotChdir{};
  return Invocation{program, std::vector<const Word*>(words.begin() + static_cast<long>(i) + 1, words.end())};
}

struct Target {
  std::string path;
  bool relative = false;
  Reason command_reason;
};
using ChdirResult = std::variant<NotChdir, OpaqueShellReason, Target>;

std::string join(std::string_view base, std::string_view rel) {
  return base::utf8_lossy((std::filesystem::path(std::string(base)) / std::string(rel)).native());
}

ChdirResult chdir_target(const SimpleCommand& c, std::string_view cwd) {
  auto inv = chdir_invocation(c);
  if (std::holds_alternative<NotChdir>(inv)) return NotChdir{};
  constexpr auto kDynamic = OpaqueShellReason::DynamicChdirTarget;
  if (std::holds_alternative<Dynamic>(inv)) return kDynamic;
  const auto& i = std::get<Invocation>(inv);
  if (i.name == "popd" || i.args.size() != 1 || !is_static_word(*i.args[0])) return kDynamic;
  std::string target = remove_quotes(*i.args[0]);
  if (i.name == "pushd" && (target.starts_with("+") || target.starts_with("-"))) return kDynamic;
  if (target.empty() || target.starts_with("-") || has_glob_char(target)) return kDynamic;
  if (word_has_tilde_prefix(*i.args[0])) {
    if (target != "~" && !target.starts_with("~/")) return kDynamic;
    target = core::expand_home_prefix(target);
  } else if (target == "~") {
    return kDynamic;
  }
  Target t;
  t.relative = !target.starts_with("/");
  t.path = core::canonical_lexical_path(t.relative ? join(cwd, target) : base::utf8_lossy(target));
  t.command_reason = classify_simple_command(c);
  return t;
}

bool is_directory_change(const SimpleCommand& c) {
  return !std::holds_alternative<NotChdir>(chdir_invocation(c));
}

// The walk both operations share. `visit` sees each simple command with the join that led
// to it; it returns a reason to stop.
template <class Visit>
Reason walk(std::string_view line, Visit&& visit) {
  auto program = parse_program(line);
  if (!program) return OpaqueShellReason::ParseFailed;
  for (const auto& item : program->items) {
    if (item.async) return OpaqueShellReason::AsyncList;
    const AndOr& ao = item.and_or;
    for (std::size_t pi = 0; pi < ao.pipelines.size(); ++pi) {
      const Pipeline& p = ao.pipelines[pi];
      if (p.timed || p.negated) return OpaqueShellReason::TimedOrNegatedPipeline;
      if (p.commands.size() > 1)
        for (const auto& c : p.commands)
          if (c.kind == CommandKind::Simple && is_directory_change(c.simple))
            return OpaqueShellReason::DynamicChdirTarget;
      for (const auto& c : p.commands) {
        if (c.kind == CommandKind::ExtendedTest) {
          // Its redirections open files like any command's.
          if (c.has_redirections) return OpaqueShellReason::CompoundCommand;
          continue;
        }
        if (c.kind != CommandKind::Simple) return OpaqueShellReason::CompoundCommand;
        bool new_list = pi == 0;
        bool after_or = pi > 0 && !ao.and_joins[pi - 1];
        if (auto r = visit(c.simple, new_list, after_or)) return r;
      }
    }
  }
  return std::nullopt;
}

std::string parent_of(const std::string& joined) {
  std::filesystem::path p(joined);
  if (!p.has_parent_path()) return core::canonical_lexical_path(joined);
  return core::canonical_lexical_path(base::utf8_lossy(p.parent_path().native()));
}

}  // namespace

ShellChdirRequirements parse_shell_chdir_requirements(std::string_view line, std::optional<std::string_view> cwd_in) {
  std::string cwd(cwd_in.value_or("."));
  ShellChdirRequirements out;
  bool recorded = false;
  out.stop_reason = walk(line, [&](const SimpleCommand& c, bool, bool) -> Reason {
    auto t = chdir_target(c, cwd);
    if (std::holds_alternative<NotChdir>(t)) return std::nullopt;
    if (auto* r = std::get_if<OpaqueShellReason>(&t)) return *r;
    auto& target = std::get<Target>(t);
    if (recorded && target.relative) return OpaqueShellReason::DynamicChdirTarget;
    out.paths.push_back(target.path);
    if (target.command_reason) return target.command_reason;
    recorded = true;
    return std::nullopt;
  });
  return out;
}

ShellRedirectRequirements parse_shell_redirect_requirements(std::string_view line,
                                                            std::optional<std::string_view> cwd_in) {
  ShellRedirectRequirements out;
  std::string cwd(cwd_in.value_or("."));
  // After a directory change the working directory is only known while every command since
  // ran because the one before succeeded: a cd that failed (or was skipped by ||) leaves it.
  bool changed = false;
  bool certain = true;
  auto build = [&](const Word& word, bool is_write, ShellRedirectRequirement& req) -> Reason {
    if (auto r = classify_redirect_filename(word)) return r;
    std::string requested = remove_quotes(word);
    if (word_has_tilde_prefix(word)) requested = core::expand_home_prefix(requested);
    bool absolute = requested.starts_with("/");
    if (!absolute && !certain) return OpaqueShellReason::DynamicChdirTarget;
    req.requested = requested;
    req.joined_path = absolute ? requested : join(cwd, requested);
    req.path = core::canonical_lexical_path(req.joined_path);
    req.parent_path = parent_of(req.joined_path);
    req.cwd = cwd;
    req.target_span = std::pair{word.start, word.end};
    req.is_write = is_write;
    return std::nullopt;
  };
  auto redirect = [&](const Item& item) -> Reason {
    if (item.kind != ItemKind::Redirection) return std::nullopt;
    const Redirection& r = item.redirection;
    if (r.op == RedirectOp::HereDoc || r.op == RedirectOp::HereString) return std::nullopt;
    if (r.op == RedirectOp::OutErr || r.op == RedirectOp::OutErrAppend) {
      ShellRedirectRequirement req;
      if (auto reason = build(r.target, true, req)) return reason;
      out.requirements.push_back(std::move(req));
      return std::nullopt;
    }
    switch (r.target_kind) {
      case RedirectTarget::Descriptor: return std::nullopt;
      case RedirectTarget::ProcessSubstitution: return OpaqueShellReason::UnsupportedRedirect;
      case RedirectTarget::Duplicate:
        return is_plain_fd_duplicate(r.target) ? std::nullopt : Reason(OpaqueShellReason::UnsupportedRedirect);
      case RedirectTarget::Filename: break;
    }
    if (r.op == RedirectOp::ReadWrite) {
      ShellRedirectRequirement w, rd;
      if (auto reason = build(r.target, true, w)) return reason;
      if (auto reason = build(r.target, false, rd)) return reason;
      out.requirements.push_back(std::move(w));
      out.requirements.push_back(std::move(rd));
      return std::nullopt;
    }
    bool is_write = r.op == RedirectOp::Write || r.op == RedirectOp::Append ||
                    r.op == RedirectOp::Clobber || r.op == RedirectOp::DupOutput;
    ShellRedirectRequirement req;
    if (auto reason = build(r.target, is_write, req)) return reason;
    out.requirements.push_back(std::move(req));
    return std::nullopt;
  };
  bool list_has_or = false;
  out.stop_reason = walk(line, [&](const SimpleCommand& c, bool new_list, bool after_or) -> Reason {
    if (new_list) {
      list_has_or = false;
      if (changed) certain = false;
    }
    if (after_or) {
      list_has_or = true;
      if (changed) certain = false;
    }
    for (const auto& item : c.prefix)
      if (auto r = redirect(item)) return r;
    for (const auto& item : c.suffix)
      if (auto r = redirect(item)) return r;
    auto t = chdir_target(c, cwd);
    if (std::holds_alternative<NotChdir>(t)) return std::nullopt;
    if (auto* r = std::get_if<OpaqueShellReason>(&t)) return *r;
    auto& target = std::get<Target>(t);
    if (target.relative && !certain) return OpaqueShellReason::DynamicChdirTarget;
    cwd = target.path;
    changed = true;
    // A cd that || may have skipped leaves the directory unknown.
    certain = !list_has_or;
    if (target.command_reason) return target.command_reason;
    return std::nullopt;
  });
  return out;
}

}  // namespace ow::daemon::permissions
