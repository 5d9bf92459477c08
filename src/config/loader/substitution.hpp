// Placeholders in configuration strings: $$, $NAME, ${NAME}, ${NAME:-default} and, when the
// user's own configuration allows it, $(command). Keys are never substituted. Commands run
// through /bin/sh in a process group of their own, each distinct one once, all in parallel,
// and are killed with their group after the time-out.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/document/document_value.hpp"
#include "config/error.hpp"
#include "config/loader/environment.hpp"

namespace ow::config {

inline constexpr std::string_view kSubstituteEnvVarsSource = "<ostrawind-config::substitute_env_vars>";
inline constexpr std::string_view kSubstituteGatedSource = "<ostrawind-config::substitute_gated>";
inline constexpr std::chrono::milliseconds kCommandTimeout{5000};

struct SubstitutionSegment {
  enum class Kind : std::uint8_t { literal, variable, command_call, variable_with_default };
  Kind kind = Kind::literal;
  std::string text;                                   // literal text, variable name or command
  std::vector<SubstitutionSegment> default_segments;  // variable_with_default: literals and commands
  bool braced = false;                                // variable: written as ${NAME}
  friend bool operator==(const SubstitutionSegment&, const SubstitutionSegment&) = default;
};

// Lenient mode only: an unset variable left in place as ${NAME}.
struct SubstitutionWarning {
  std::string variable;
  std::string path;      // the source file or label
  std::string pointer;   // JSON Pointer of the string value in the document
  friend bool operator==(const SubstitutionWarning&, const SubstitutionWarning&) = default;
};

// What a tolerant load left out because of an unresolved reference, and why.
struct QuarantineWarning {
  std::string path;       // the layer file
  std::string variable;
  std::string pointer;
  std::string message;    // the consequence
  std::optional<std::string> subject;   // the provider, server, search provider or model concerned
  // "note: ${VAR} referenced in {path} at {pointer} — {consequence}"
  std::string note_line() const;
  friend bool operator==(const QuarantineWarning&, const QuarantineWarning&) = default;
};

struct SubstitutedDocument {
  DocumentValue tree;
  std::vector<SubstitutionWarning> warnings;
};

std::expected<std::vector<SubstitutionSegment>, Error> parse_substitution_template(std::string_view text,
                                                                                   std::string_view source);

// A variable named in `kept_when_unset` that is not set stays as written instead of failing
// or warning.
std::expected<SubstitutedDocument, Error> substitute_document(const DocumentValue& tree, std::string_view source,
                                                              bool commands_allowed, bool lenient,
                                                              const LoadEffects& effects = LoadEffects::production(),
                                                              std::span<const std::string_view> kept_when_unset = {});
std::expected<std::string, Error> substitute_env_vars(std::string_view text,
                                                      const LoadEffects& effects = LoadEffects::production());
// Commands run only when allowed; callers allow them only for texts of the global layer.
std::expected<std::vector<std::string>, Error> substitute_gated(const std::vector<std::string>& texts,
                                                                bool commands_allowed,
                                                                const LoadEffects& effects = LoadEffects::production());

// "~1" becomes "/" first, then "~0" becomes "~".
std::string unescape_pointer_token(std::string_view token);
// The pointer token of an object key ("~" as "~0", "/" as "~1").
std::string escape_pointer_token(std::string_view key);

// The command's standard output with trailing line feeds removed, or why it failed.
using CommandResult = std::expected<std::string, std::string>;
CommandResult run_command_with_timeout(std::string_view command, std::chrono::milliseconds timeout,
                                       CommandTiming& timing);
// One thread per command; returns when every command has ended.
std::map<std::string, CommandResult> run_substitution_commands(const std::vector<std::string>& commands,
                                                               std::chrono::milliseconds timeout,
                                                               CommandTiming& timing);

}  // namespace ow::config
