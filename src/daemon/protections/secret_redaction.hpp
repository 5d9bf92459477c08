// The backstop behind the secret and fence checks: whatever a tool gives back is scanned for the
// text of the session's secret files and fenced files and for the values of its secret words
// before it is recorded or sent to a model, and each match is replaced by a fixed mark. The
// checks before a call judge what a command names; this catches what they cannot see (a path
// built inside program text, a copy made by an earlier step, a variable read by a script).
// Neither the redactor nor its sources are ever logged: they hold the secrets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/permissions_settings.hpp"
#include "core/tool/agentblock.hpp"
#include "core/tool/tool_output.hpp"

namespace ow::core {
struct Message;
struct PermissionMonitor;
}  // namespace ow::core

namespace ow::daemon::protections {

inline constexpr std::string_view kSecretWithheld = "[secret withheld]";
// A file's line is withheld when it has at least this many bytes once trimmed: shorter lines
// ("}", "[default]" aside) are too common to tell a leak from ordinary text.
inline constexpr std::size_t kMinSecretLineBytes = 8;

struct SecretTexts {
  std::vector<std::string> file_contents;  // whole files: their lines are withheld
  std::vector<std::string> values;         // withheld wherever they appear, at any length
};

class SecretRedactor {
 public:
  explicit SecretRedactor(const SecretTexts& texts);
  bool empty() const { return needles_.empty() && short_values_.empty(); }
  // Replaces, in place, every line of a file (also in its JSON-escaped form), every value, a
  // line's start that ends a line of the text and a line's end that starts one (a line split
  // across two reads); returns how many spans were withheld.
  std::size_t redact(std::string& text) const;

 private:
  struct Needle {
    std::string text;
    bool line = false;  // a file's line: its start and end count too
  };
  bool may_hold(std::uint64_t head) const;

  std::vector<Needle> needles_;  // kMinSecretLineBytes or more, longest first
  std::vector<std::string> short_values_;
  unsigned filter_bits_ = 16;
  std::vector<std::uint64_t> filter_;  // heads and tails of the needles, hashed
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> by_head_;  // first eight bytes
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> by_tail_;  // last eight bytes, lines only
};

// Withholds in every text the model or a client can see: the content (text, text blocks, an
// image's fallback) and the live display. Returns how many spans were withheld.
std::size_t redact_tool_output(core::ToolOutput& output, const SecretRedactor& redactor);

// The texts of a message that carry what a process printed and reach the model other than as a
// tool result: a notification's summary, its detail's strings and a service's line; a shared
// local command's output; a reminder's body; a sub-agent's completion; a compaction's summary
// and the files it carries over. Tool results are left alone: `redact_tool_output` screened
// them, live display and all, when their call completed. Returns how many spans were withheld.
std::size_t redact_message(core::Message& message, const SecretRedactor& redactor);
// Whether `redact_message` looks at the message at all: an append of nothing else need not build
// the redactor.
bool carries_process_output(const core::Message& message);

// Whether the monitor guards secret files and words: every mode but the two bypass modes.
bool monitor_protects_secrets(const core::PermissionMonitor& monitor);

struct RedactionRequest {
  std::string project_dir;
  std::optional<config::PermissionSettingsConfig> settings;
  // The monitor guards secret files and words (a bypass mode does not); fences always hold.
  bool protect_secrets = true;
  std::shared_ptr<const core::AgentBlockChecker> fence;
};

// What the secret files (globs and folders expanded) and the fenced files of the project hold,
// and the values of the secret words (each word, and the value of the variable it names).
// Reads the disk: run it on the blocking pool.
SecretTexts gather_secret_texts(const RedactionRequest& request);

// The project's files that `.agentblock` rules fence, relative to it, sorted; the search is kept
// a few seconds and while the rule files are unchanged. Blocking.
std::vector<std::string> fenced_project_files(std::string_view project_dir, const core::AgentBlockChecker& fence);

// The redactor for a session, built from `gather_secret_texts` and kept while the files it read
// are unchanged; the project is searched again for new fenced and secret files every few
// seconds. Null when there is nothing to withhold. Blocking.
std::shared_ptr<const SecretRedactor> session_secret_redactor(const RedactionRequest& request);

}  // namespace ow::daemon::protections
