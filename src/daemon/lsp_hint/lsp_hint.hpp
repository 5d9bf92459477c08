// The language-server hint: after a successful read, each server the catalog offers for the file
// is decided once per session. A server that can start is latched silently; a missing one is
// latched and, unless a working server exists for the file or another missing one already spoke
// for this read, named to the model in a "Language server missing" reminder.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/event/daemon_event.hpp"
#include "core/message/message.hpp"
#include "core/state/state_delta.hpp"
#include "lsp/catalog.hpp"

namespace ow::daemon::lsp_hint {

inline constexpr std::string_view kLatchPrefix = "builtin.lsp.card.";
// Names longer than this are latched under their hash, so that no key passes 255 bytes.
inline constexpr std::size_t kLongestUnhashedName = 238;

// "builtin.lsp.card." and the server name; past 238 bytes, the name's 64-bit FNV-1a hash as 16
// lower-case hex digits instead.
std::string latch_key(std::string_view server_name);
// The session scratch write of "checked" under that key.
core::StateDelta latch_delta(std::string_view server_name);

struct LspHintDecision {
  // Latched already, or decided earlier in this turn.
  struct Skip {
    friend bool operator==(const Skip&, const Skip&) = default;
  };
  // The applicability test rejects the server for this file.
  struct NotApplicable {
    std::string server;
    friend bool operator==(const NotApplicable&, const NotApplicable&) = default;
  };
  // Applicable, and its launch command resolves.
  struct Available {
    std::string server;
    friend bool operator==(const Available&, const Available&) = default;
  };
  // Applicable, but neither its command nor an alias resolves.
  struct Missing {
    std::string server;
    std::string command;
    std::vector<std::string> aliases;
    std::string file_kind;   // ".rs", or the file's path when it has no extension
    bool suppressed = false;
    friend bool operator==(const Missing&, const Missing&) = default;
  };
  std::variant<Skip, NotApplicable, Available, Missing> v;
  friend bool operator==(const LspHintDecision&, const LspHintDecision&) = default;
};

struct LspHintQuery {
  std::filesystem::path file;
  std::optional<std::string> extension;   // lower-cased by the caller
  const lsp::ServerOverrides* overrides = nullptr;
  // Whether the server's latch is in the scratch pad.
  std::function<bool(std::string_view server)> latched;
  // The servers decided earlier in this turn.
  const std::set<std::string, std::less<>>* decided = nullptr;
  std::function<bool(const lsp::CatalogSelection&)> applicable;
  lsp::CommandResolver resolves;
};

// One decision per candidate of the catalog for the file, in catalog order. At most one Missing
// decision is left unsuppressed, and none when an applicable server resolves.
std::vector<LspHintDecision> lsp_hint_decisions(const LspHintQuery& query);

// The servers a decision latches: Available and Missing.
const std::string* latched_server(const LspHintDecision& decision);

struct DeferredEntry {
  std::vector<core::StateDelta> deltas;   // exactly the latch
  std::optional<core::Message> reminder;
  std::optional<core::DaemonEvent> event;
  friend bool operator==(const DeferredEntry&, const DeferredEntry&) = default;
};

// Nothing for Skip and NotApplicable; the latch for Available; the latch and, unless suppressed,
// the reminder with its system_reminder event for Missing.
std::optional<DeferredEntry> deferred_entry(const LspHintDecision& decision);

// The "lsp-server-missing" reminder, stamped now.
core::Message build_lsp_server_missing_message(std::string_view server, std::string_view command,
                                               const std::vector<std::string>& aliases, std::string_view file_kind);

// "." and the extension when there is one, else the path as given.
std::string file_kind(const std::filesystem::path& file, const std::optional<std::string>& extension);

}  // namespace ow::daemon::lsp_hint
