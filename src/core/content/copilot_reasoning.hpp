// Copilot reasoning: the readable reasoning text and the opaque evidence the Copilot service
// hands back with it. The evidence is stored verbatim and never interpreted; only its size
// may be shown.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/value.hpp>

#include "base/record/decl.hpp"

namespace ow::core {

// Name of the provider that attributed a piece of evidence; never empty.
class CopilotReasoningProviderIdV1 {
 public:
  CopilotReasoningProviderIdV1() = default;
  // The only way to make a name: nothing for the empty string (whitespace counts as content).
  static std::optional<CopilotReasoningProviderIdV1> make(std::string name);
  std::string_view as_str() const { return name_; }
  friend bool operator==(const CopilotReasoningProviderIdV1&, const CopilotReasoningProviderIdV1&) = default;

 private:
  explicit CopilotReasoningProviderIdV1(std::string name) : name_(std::move(name)) {}
  std::string name_;
};
OW_RL_DECLARE(CopilotReasoningProviderIdV1);

struct CopilotReasoningPayloadV1 {
  struct SessionBound {
    std::string data;
    friend bool operator==(const SessionBound&, const SessionBound&) = default;
  };
  struct ProviderTagged {
    CopilotReasoningProviderIdV1 provider_id;
    rl::Json evidence;
    friend bool operator==(const ProviderTagged&, const ProviderTagged&) = default;
  };
  struct Unattributed {
    rl::Json evidence;
    friend bool operator==(const Unattributed&, const Unattributed&) = default;
  };
  std::variant<SessionBound, ProviderTagged, Unattributed> value;

  // "provider_tagged" when the name is present and not empty, else "unattributed".
  static CopilotReasoningPayloadV1 tagged(std::optional<std::string> provider, rl::Json evidence);
  // Bytes of the opaque content: `data`, or the compact JSON text of `evidence`.
  std::size_t opaque_len() const;
  // Diagnostic form that shows sizes only, e.g. `SessionBound { data_bytes: 6 }`.
  std::string debug_string() const;

  friend bool operator==(const CopilotReasoningPayloadV1&, const CopilotReasoningPayloadV1&) = default;
};
OW_RL_DECLARE(CopilotReasoningPayloadV1);

struct CopilotReasoningV1 {
  std::optional<CopilotReasoningPayloadV1> payload;
  std::string reasoning_text;
  friend bool operator==(const CopilotReasoningV1&, const CopilotReasoningV1&) = default;
};
OW_RL_DECLARE(CopilotReasoningV1);

}  // namespace ow::core
