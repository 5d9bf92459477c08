#include "base/ascii.hpp"
#include "base/text_space.hpp"
#include "core/tool/jobs_tree.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <numeric>

namespace ow::core {
namespace {

constexpr std::size_t kSidebarRows = 5;

bool is_service(const JobSummaryV1& s) { return s.kind.known() == KnownJobKind::Service; }

rl::Timestamp tree_sort_time(const JobSummaryV1& s) {
  if (s.status.is_terminal()) return s.ended_at.value_or(s.updated_at);
  return s.started_at.value_or(s.created_at);
}

// Negative when a comes first.
bool tree_before(const JobSummaryV1& a, const JobSummaryV1& b) {
  const bool a_live = !a.status.is_terminal(), b_live = !b.status.is_terminal();
  if (a_live != b_live) return a_live;
  if (is_service(a) != is_service(b)) return is_service(a);
  const auto ta = tree_sort_time(a), tb = tree_sort_time(b);
  if (ta != tb) return ta > tb;
  return a.handle < b.handle;
}

bool row_matches(const JobSummaryV1& s, const std::string& query) {
  auto has = [&](std::string_view text) { return base::ascii_lowercase(text).find(query) != std::string::npos; };
  return has(s.handle) || has(s.tool_name) || has(kind_label(s.kind)) ||
         (s.subagent_type && has(*s.subagent_type)) || (s.subagent_handle && has(*s.subagent_handle)) ||
         has(status_label(s.status));
}

}  // namespace

std::string kind_label(const JobKind& kind) {
  auto known = kind.known();
  if (!known) return "other";
  switch (*known) {
    case KnownJobKind::Shell: return "shell";
    case KnownJobKind::ToolFlow: return "flow";
    case KnownJobKind::Subagent: return "agent";
    case KnownJobKind::Service: return "service";
  }
  return "other";
}

std::string status_label(const JobStatus& status) {
  static constexpr const char* kLabels[] = {"reserved", "running", "queued", "completed", "failed", "cancelled"};
  if (const auto* unknown = std::get_if<JobStatus::Unknown>(&status.v)) return "unknown(" + unknown->status + ")";
  return kLabels[status.v.index()];
}

std::vector<JobsTreeRowV1> visible_rows(std::span<const JobSummaryV1> summaries, const HandleSet& folded,
                                        bool active_only, std::string_view search) {
  const std::size_t n = summaries.size();
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return tree_before(summaries[a], summaries[b]); });
  std::vector<std::size_t> rank(n);
  for (std::size_t r = 0; r < n; ++r) rank[order[r]] = r;

  std::map<std::string_view, std::size_t> index_of;
  for (std::size_t i = 0; i < n; ++i) index_of.emplace(summaries[i].handle, i);
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> parent(n, kNone);
  for (std::size_t i = 0; i < n; ++i) {
    if (!summaries[i].parent) continue;
    if (auto it = index_of.find(summaries[i].parent->handle()); it != index_of.end()) parent[i] = it->second;
  }

  std::vector<bool> placed(n, false);
  std::vector<std::vector<std::size_t>> children(n);
  std::vector<std::size_t> roots;
  for (std::size_t i : order) {
    if (parent[i] == kNone) {
      roots.push_back(i);
      placed[i] = true;
    }
  }
  for (bool progress = true; progress;) {
    progress = false;
    for (std::size_t i : order) {
      if (placed[i] || !placed[parent[i]]) continue;
      children[parent[i]].push_back(i);
      placed[i] = true;
      progress = true;
    }
  }
  for (std::size_t i : order)
    if (!placed[i]) roots.push_back(i);   // cycles of parents and what hangs below them

  auto by_rank = [&](std::size_t a, std::size_t b) { return rank[a] < rank[b]; };
  std::sort(roots.begin(), roots.end(), by_rank);
  for (auto& c : children) std::sort(c.begin(), c.end(), by_rank);

  std::vector<JobsTreeRowV1> rows;
  rows.reserve(n);
  auto emit = [&](auto& self, std::size_t i, std::uint64_t depth, bool last) -> void {
    rows.push_back(JobsTreeRowV1{summaries[i], depth, !children[i].empty(), last});
    for (std::size_t k = 0; k < children[i].size(); ++k)
      self(self, children[i][k], depth + 1, k + 1 == children[i].size());
  };
  for (std::size_t r : roots) emit(emit, r, 0, false);
  return filter_rows(std::move(rows), folded, active_only, search);
}

std::vector<JobsTreeRowV1> filter_rows(std::vector<JobsTreeRowV1> rows, const HandleSet& folded, bool active_only,
                                       std::string_view search) {
  const std::string query = base::ascii_lowercase(base::trim_ascii(search));
  std::vector<JobsTreeRowV1> kept;
  if (query.empty()) {
    // A sentinel, not std::optional: gcc 12 at -O1 (the ThreadSanitizer tree) reports the
    // optional as maybe-uninitialized.
    constexpr std::uint64_t kNotFolding = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t fold_depth = kNotFolding;
    for (auto& row : rows) {
      if (active_only && row.summary.status.is_terminal()) continue;
      if (fold_depth != kNotFolding) {
        if (row.depth > fold_depth) continue;
        fold_depth = kNotFolding;
      }
      if (row.has_children && folded.contains(row.summary.handle)) fold_depth = row.depth;
      kept.push_back(std::move(row));
    }
    return kept;
  }
  std::vector<bool> keep(rows.size(), false);
  std::vector<bool> flags;   // per depth: something at or below it (after it in tree order) matched
  for (std::size_t k = rows.size(); k-- > 0;) {
    const auto& row = rows[k];
    const std::size_t d = row.depth;
    bool below = false;
    for (std::size_t j = d + 1; j < flags.size(); ++j) below = below || flags[j];
    if (flags.size() > d + 1) flags.resize(d + 1);
    bool own = false;
    if (!(active_only && row.summary.status.is_terminal())) {
      own = row_matches(row.summary, query);
      keep[k] = own || below;
    }
    if (flags.size() <= d) flags.resize(d + 1, false);
    flags[d] = flags[d] || below || own;
  }
  for (std::size_t k = 0; k < rows.size(); ++k)
    if (keep[k]) kept.push_back(std::move(rows[k]));
  return kept;
}

std::strong_ordering compare_active_sidebar(const JobSummaryV1& a, const JobSummaryV1& b) {
  if (is_service(a) != is_service(b)) return is_service(a) ? std::strong_ordering::less : std::strong_ordering::greater;
  auto sort_time = [](const JobSummaryV1& s) {
    if (std::holds_alternative<JobStatus::Running>(s.status.v)) return s.started_at.value_or(s.created_at);
    return s.created_at;
  };
  const auto ta = sort_time(a), tb = sort_time(b);
  if (ta != tb) return tb <=> ta;   // latest first
  return a.handle.compare(b.handle) <=> 0;
}

void JobsSummaryAccumulator::push(const JobSummaryV1& summary) {
  const auto& v = summary.status.v;
  if (std::holds_alternative<JobStatus::Completed>(v)) {
    ++completed;
    return;
  }
  if (std::holds_alternative<JobStatus::Failed>(v)) {
    ++failed;
    return;
  }
  if (std::holds_alternative<JobStatus::Cancelled>(v)) {
    ++cancelled;
    return;
  }
  ++active;
  if (!is_service(summary)) has_non_service = true;
  if (summary.parent) return;
  for (const auto& r : rows)
    if (r.handle == summary.handle) return;
  ++active_top_level;
  rows.push_back(summary);
  std::stable_sort(rows.begin(), rows.end(),
                   [](const JobSummaryV1& a, const JobSummaryV1& b) { return compare_active_sidebar(a, b) < 0; });
  if (rows.size() > kSidebarRows) rows.resize(kSidebarRows);
}

}  // namespace ow::core
