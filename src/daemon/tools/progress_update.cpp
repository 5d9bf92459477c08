#include "daemon/tools/progress_update.hpp"

#include <algorithm>

#include <boost/json.hpp>

#include "base/utf8.hpp"
#include "core/tool/tool_definition.hpp"
#include "core/tool/tool_input.hpp"

namespace ow::daemon::tools {
namespace {

constexpr std::string_view kName = "progress_update";
constexpr std::string_view kEmpty = "Progress ledger is empty.";
constexpr std::size_t kHeaderCompleted = 3;

std::optional<std::string> normalize_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = base::trim_unicode_whitespace(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::vector<std::string> normalize_list(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const std::string& item : items) {
    const std::string_view trimmed = base::trim_unicode_whitespace(item);
    if (trimmed.empty() || std::ranges::find(out, trimmed) != out.end()) continue;
    out.emplace_back(trimmed);
  }
  return out;
}

void section(std::string& out, std::string_view title, const std::vector<std::string>& items) {
  if (items.empty()) return;
  out.append(title).append(":\n");
  for (const std::string& item : items) out.append("- ").append(item).append("\n");
}

void line(std::string& out, std::string_view title, const std::optional<std::string>& text) {
  if (!text || base::trim_unicode_whitespace(*text).empty()) return;
  out.append(title).append(": ").append(*text).append("\n");
}

std::string format(const ProgressLedger& ledger, bool header) {
  std::string out;
  line(out, "Objective", ledger.objective);
  line(out, "Phase", ledger.phase);
  if (header && ledger.completed.size() > kHeaderCompleted) {
    const std::vector<std::string> latest(ledger.completed.end() - kHeaderCompleted, ledger.completed.end());
    section(out, "Completed (latest " + std::to_string(kHeaderCompleted) + " of " +
                     std::to_string(ledger.completed.size()) + ")",
            latest);
  } else {
    section(out, "Completed", ledger.completed);
  }
  if (!ledger.findings.empty()) {
    out.append("Findings:\n");
    for (const ProgressFinding& f : ledger.findings) {
      out.append("- ").append(f.subject).append(": ").append(f.summary);
      if (!f.evidence.empty()) {
        out.append(" [");
        for (std::size_t i = 0; i < f.evidence.size(); ++i) out.append(i == 0 ? "" : ", ").append(f.evidence[i]);
        out.append("]");
      }
      out.append("\n");
    }
  }
  section(out, "Remaining", ledger.remaining);
  section(out, "Blockers", ledger.blockers);
  line(out, "Next action", ledger.next_action);
  if (base::trim_unicode_whitespace(out).empty()) return std::string(kEmpty);
  return out;
}

std::optional<std::string> if_nonempty(std::string text) {
  if (base::trim_unicode_whitespace(text) == kEmpty) return std::nullopt;
  return text;
}

constexpr std::string_view kSubagentDescription =
    "Record a brief status snapshot for the parent and for compaction recovery. Keep entries concise: short "
    "objective, phase, one-line completed items, remaining work, and next action. Return your actual findings and "
    "results through `exit_tool`. The parent reads your exit_tool payload, not this ledger.";
constexpr std::string_view kExecDescription =
    "Record a brief status snapshot for the operator watching this exec run: each update is echoed to stderr for "
    "visibility while the run continues. Keep entries concise: short objective, phase, one-line completed items, "
    "remaining work, and next action. Final results belong in `exec_structured_output`, not this ledger.";

constexpr std::string_view kSchema =
    R"({"type":"object","properties":{)"
    R"("objective":{"type":"string","description":"Current task objective. Replaces the previous objective when provided."},)"
    R"("phase":{"type":"string","enum":["planning","investigating","implementing","verifying","reporting","blocked"],)"
    R"("description":"Current work phase. Replaces the previous phase when provided."},)"
    R"("completed":{"type":"array","items":{"type":"string"},"description":"Completed work items to append/merge. Keep each item short and factual."},)"
    R"("findings":{"type":"array","items":{"type":"object","properties":{"subject":{"type":"string"},)"
    R"("summary":{"type":"string"},"evidence":{"type":"array","items":{"type":"string"},)"
    R"("description":"Optional: at most one file path or line reference. Keep findings brief."}},)"
    R"("required":["subject","summary"]},)"
    R"("description":"Optional brief findings, one short sentence per subject. Do not dump detailed evidence here; return your full results through exit_tool."},)"
    R"("remaining":{"type":"array","items":{"type":"string"},"description":"Current remaining work list. Replaces the previous list when provided."},)"
    R"("blockers":{"type":"array","items":{"type":"string"},"description":"Current blockers/errors. Replaces the previous list when provided."},)"
    R"("next_action":{"type":"string","description":"One concrete next action. Replaces the previous next action when provided."}}})";

}  // namespace

SharedProgressLedger shared_progress_ledger() { return std::make_shared<rt::Locked<ProgressLedger>>(); }

namespace {

class LedgerReader final : public jobs::ProgressLedgerReader {
 public:
  explicit LedgerReader(SharedProgressLedger ledger) : ledger_(std::move(ledger)) {}
  jobs::ProgressTexts render_copy() const override {
    const ProgressLedger copy = ledger_->get();
    return {render_progress_ledger_if_nonempty(copy), render_progress_ledger_header_if_nonempty(copy)};
  }

 private:
  SharedProgressLedger ledger_;
};

}  // namespace

std::shared_ptr<jobs::ProgressLedgerReader> progress_ledger_reader(SharedProgressLedger ledger) {
  return std::make_shared<LedgerReader>(std::move(ledger));
}

void merge_progress_update(ProgressLedger& ledger, const ProgressUpdateInput& input) {
  if (auto objective = normalize_text(input.objective)) ledger.objective = std::move(objective);
  if (auto phase = normalize_text(input.phase)) ledger.phase = std::move(phase);
  for (std::string& item : normalize_list(input.completed))
    if (std::ranges::find(ledger.completed, item) == ledger.completed.end()) ledger.completed.push_back(std::move(item));
  for (const ProgressFinding& finding : input.findings) {
    auto subject = normalize_text(finding.subject);
    auto summary = normalize_text(finding.summary);
    if (!subject || !summary) continue;
    const bool held = std::ranges::any_of(ledger.findings, [&](const ProgressFinding& f) {
      return f.subject == *subject && f.summary == *summary;
    });
    if (held) continue;
    ledger.findings.push_back(ProgressFinding{std::move(*subject), std::move(*summary), normalize_list(finding.evidence)});
  }
  if (input.remaining) ledger.remaining = normalize_list(*input.remaining);
  if (input.blockers) ledger.blockers = normalize_list(*input.blockers);
  if (auto next = normalize_text(input.next_action)) ledger.next_action = std::move(next);
}

std::string format_progress_ledger(const ProgressLedger& ledger) { return format(ledger, false); }
std::string format_progress_ledger_header(const ProgressLedger& ledger) { return format(ledger, true); }
std::optional<std::string> render_progress_ledger_if_nonempty(const ProgressLedger& ledger) {
  return if_nonempty(format_progress_ledger(ledger));
}
std::optional<std::string> render_progress_ledger_header_if_nonempty(const ProgressLedger& ledger) {
  return if_nonempty(format_progress_ledger_header(ledger));
}

rt::Task<core::ToolDefinition> ProgressUpdateTool::definition() const {
  co_return core::ToolDefinition{std::string(kName), std::string(exec_run_ ? kExecDescription : kSubagentDescription),
                                 boost::json::parse(kSchema), std::nullopt, core::builtin_tool_examples(kName)};
}

rt::Task<core::ToolOutput> ProgressUpdateTool::execute(boost::json::value input, const core::ToolContext& context) const {
  auto parsed = core::parse_tool_input<ProgressUpdateInput>(context.tool_name_prefix, kName, input);
  if (!parsed) co_return std::move(parsed.error());
  // Formatting works on a copy, outside the lock.
  const ProgressLedger copy = ledger_->with([&](ProgressLedger& ledger) {
    merge_progress_update(ledger, *parsed);
    return ledger;
  });
  co_return core::ToolOutput::success("progress ledger updated\n\n" + format_progress_ledger(copy));
}

}  // namespace ow::daemon::tools
