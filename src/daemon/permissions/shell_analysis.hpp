// A shell command line as permission rules see it: one subject per simple command, each with
// its program, leading tokens, positional words and flags, or opaque with the reason the
// analysis could not see through it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/permissions/shell_syntax.hpp"

namespace boost::json {
class object;
}

namespace ow::daemon::permissions {

// One byte on the wire; the order is fixed.
enum class OpaqueShellReason : std::uint8_t {
  ParseFailed = 0,
  AsyncList,
  EmptyCommand,
  TimedOrNegatedPipeline,
  CompoundCommand,
  MissingExecutable,
  ProcessSubstitution,
  CommandSubstitution,
  BackquotedCommandSubstitution,
  ArithmeticExpansion,
  AssignmentExpansion,
  RedirectExpansion,
  HeredocExpansion,
  DevTcpRedirect,
  UnsupportedRedirect,
  NestedShellBoundary,
  FindExecAction,
  SourceFile,
  ExecBuiltin,
  TrapAction,
  InlineCode,
  StdinScript,
  HelperCommand,
  SedExecCommand,
  OutputRedirect,
  DynamicChdirTarget,
  ShellInterpreter,
};

inline constexpr std::size_t kOpaqueShellReasonCount = 27;

std::string_view description(OpaqueShellReason reason);
std::string_view debug_name(OpaqueShellReason reason);

struct ShellCommandSubject {
  std::string command;
  std::optional<std::string> executable;
  std::vector<std::string> command_tokens;
  std::vector<std::string> subcommand;
  std::set<std::string> flags_present;  // std::string orders bytes ascending
  std::optional<OpaqueShellReason> opaque_reason;

  static ShellCommandSubject opaque(std::string text, OpaqueShellReason reason);
  // The rule input of shell tools; an opaque subject gives `command` alone.
  boost::json::object to_evaluator_input() const;
  friend bool operator==(const ShellCommandSubject&, const ShellCommandSubject&) = default;
};

// Never empty.
std::vector<ShellCommandSubject> parse_shell_command_subjects(std::string_view line);

// The argument vector bash builds for a simple command before globbing and parameter
// expansion: brace expansion and quote removal, the program first. nullopt past the limit.
std::optional<std::vector<std::string>> expanded_command_words(const SimpleCommand& command);

std::optional<OpaqueShellReason> classify_simple_command(const SimpleCommand& command);
// Whether an argument equals one of `values`, whole and byte for byte (`-execdir` is not
// `-exec`, `-EXEC` is neither).
bool any_arg(const std::vector<std::string>& args, std::initializer_list<std::string_view> values);
std::optional<OpaqueShellReason> word_expansion_reason(const Word& word);
std::optional<OpaqueShellReason> classify_redirect_filename(const Word& word);

}  // namespace ow::daemon::permissions
