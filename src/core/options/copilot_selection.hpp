// Which Copilot account answers and which upstream model, in which context tier, a selection
// served through the Copilot service asks for.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/record/decl.hpp"

namespace ow::core {

struct CopilotEmptyText {
  friend bool operator==(const CopilotEmptyText&, const CopilotEmptyText&) = default;
};

// Any non-empty text, kept exactly as given.
class CopilotAccountLoginV1 {
 public:
  CopilotAccountLoginV1() = default;   // only as a target of reading
  static std::expected<CopilotAccountLoginV1, CopilotEmptyText> make(std::string text);
  const std::string& as_str() const { return text_; }
  friend bool operator==(const CopilotAccountLoginV1&, const CopilotAccountLoginV1&) = default;

 private:
  explicit CopilotAccountLoginV1(std::string t) : text_(std::move(t)) {}
  std::string text_;
};
OW_RL_DECLARE(CopilotAccountLoginV1);

class CopilotUpstreamModelIdV1 {
 public:
  CopilotUpstreamModelIdV1() = default;
  static std::expected<CopilotUpstreamModelIdV1, CopilotEmptyText> make(std::string text);
  const std::string& as_str() const { return text_; }
  friend bool operator==(const CopilotUpstreamModelIdV1&, const CopilotUpstreamModelIdV1&) = default;

 private:
  explicit CopilotUpstreamModelIdV1(std::string t) : text_(std::move(t)) {}
  std::string text_;
};
OW_RL_DECLARE(CopilotUpstreamModelIdV1);

enum class CopilotContextTier { Default, LongContext };
OW_RL_DECLARE(CopilotContextTier);

struct CopilotSelectionV1;

struct CopilotModelBindingV1 {
  CopilotUpstreamModelIdV1 upstream_model_id;
  CopilotContextTier tier = CopilotContextTier::Default;
  CopilotSelectionV1 with_account(CopilotAccountLoginV1 login) &&;
  friend bool operator==(const CopilotModelBindingV1&, const CopilotModelBindingV1&) = default;
};
OW_RL_DECLARE(CopilotModelBindingV1);

struct CopilotSelectionV1 {
  CopilotAccountLoginV1 account_login;
  CopilotModelBindingV1 binding;
  friend bool operator==(const CopilotSelectionV1&, const CopilotSelectionV1&) = default;
};
OW_RL_DECLARE(CopilotSelectionV1);

}  // namespace ow::core
