// `inherits`: a model starts from its parent's effective settings and overrides them with its
// own authored fields. Resolution is memoised per key; cycles fail every member.
#include <map>

#include "config/loader/effective/expansion_state.hpp"

namespace ow::config::expansion {

namespace {

enum class Mark : std::uint8_t { visiting, resolved, failed };

class Resolver {
 public:
  explicit Resolver(State& s) : s_(s) {}

  void run() {
    std::vector<std::string> keys;
    for (const auto& [key, m] : s_.models) keys.push_back(key);
    for (const auto& key : keys) resolve(key);
    for (const auto& [key, mark] : marks_) {
      if (mark != Mark::failed) continue;
      s_.models.erase(key);
      s_.classes.erase(key);
      s_.cache_warming.erase(key);
    }
  }

 private:
  bool fail(const std::string& key, std::string message) {
    s_.error("models." + key + ".inherits", std::move(message));
    stack_.pop_back();
    marks_[key] = Mark::failed;
    return false;
  }

  void report_cycle(const std::string& at) {
    auto first = std::find(stack_.begin(), stack_.end(), at);
    std::string chain;
    for (auto it = first; it != stack_.end(); ++it) chain += (chain.empty() ? "" : " -> ") + *it;
    const std::string message = "inheritance cycle detected: " + chain + " -> " + at;
    for (auto it = first; it != stack_.end(); ++it) {
      s_.error("models." + *it + ".inherits", message);
      marks_[*it] = Mark::failed;
    }
  }

  bool resolve(const std::string& key) {
    if (auto it = marks_.find(key); it != marks_.end()) {
      if (it->second == Mark::resolved) return true;
      if (it->second == Mark::visiting) report_cycle(key);
      return false;
    }
    auto model = s_.models.find(key);
    if (model == s_.models.end()) {
      marks_[key] = Mark::failed;
      return false;
    }
    if (!model->second.inherits) {
      marks_[key] = Mark::resolved;
      return true;
    }
    const std::string parent = *model->second.inherits;
    marks_[key] = Mark::visiting;
    stack_.push_back(key);

    auto cls = s_.classes.find(key);
    if (cls != s_.classes.end() && cls->second.dynamic)
      return fail(key, "dynamic models cannot participate in named model inheritance");
    if (s_.catalog_aliases.contains(parent))
      return fail(key, "inheritance target " + parent + " must be an exact effective model key, not a catalog alias");
    if (parent == key) {
      report_cycle(key);
      stack_.pop_back();
      return false;
    }
    if (s_.removed_models.contains(parent)) return fail(key, "inherited parent " + parent + " is disabled");
    if (!s_.models.contains(parent)) return fail(key, "inherited parent " + parent + " is unknown or unavailable");
    if (auto pc = s_.classes.find(parent); pc != s_.classes.end() && pc->second.dynamic)
      return fail(key, "dynamic model " + parent + " cannot be an inheritance parent");
    if (!resolve(parent)) {
      // A cycle through this key has already failed it; report the parent all the same.
      if (marks_[key] == Mark::failed) {
        s_.error("models." + key + ".inherits", "inherited parent " + parent + " is invalid or unavailable");
        stack_.pop_back();
        return false;
      }
      return fail(key, "inherited parent " + parent + " is invalid or unavailable");
    }
    auto parent_model = s_.models.find(parent);
    if (parent_model == s_.models.end()) return fail(key, "inherited parent " + parent + " is unavailable");
    auto authored = s_.authored.models.find(key);
    if (authored == s_.authored.models.end()) return fail(key, "inherited model has no authored parent edge");
    const AuthoredModelOverride& e = authored->second;
    if (e.provider || e.provider_name)
      return fail(key, "inheriting models cannot override provider identity or provider_name");
    auto parent_class = s_.classes.find(parent);
    if (parent_class == s_.classes.end()) return fail(key, "inherited parent has no class metadata");

    ModelConfig merged = parent_model->second;
    merged.name = key;
    merged.inherits = parent;
    if (e.variant) merged.variant = *e.variant;
    if (e.max_tokens) merged.max_tokens = e.max_tokens;
    if (e.max_output_tokens_per_turn) merged.max_output_tokens_per_turn = e.max_output_tokens_per_turn;
    if (!e.stop_sequences.empty()) merged.stop_sequences = e.stop_sequences;
    if (e.reasoning) merged.reasoning = e.reasoning->merge_onto(merged.reasoning, key, s_.diagnostics);
    if (e.edit_format) merged.edit_format = e.edit_format;
    if (e.context_window) merged.context_window = e.context_window;
    if (e.compaction_threshold) merged.compaction_threshold = e.compaction_threshold;
    if (e.compaction_strategy) merged.compaction_strategy = *e.compaction_strategy;
    if (e.tool_loading) merged.tool_loading = *e.tool_loading;
    if (e.supports_vision) merged.supports_vision = *e.supports_vision;
    if (e.max_tool_batch_size) merged.max_tool_batch_size = *e.max_tool_batch_size;
    merged.request_option_defaults.merge(e.request_option_defaults);
    s_.models.find(key)->second = std::move(merged);

    if (e.cache_warming_interval_secs && *e.cache_warming_interval_secs <= 86400) {
      const std::uint32_t secs = *e.cache_warming_interval_secs;
      s_.cache_warming.insert_or_assign(key, secs == 0 ? CacheWarmingInterval::disabled() : CacheWarmingInterval::every(secs));
    } else if (auto pw = s_.cache_warming.find(parent); pw != s_.cache_warming.end()) {
      s_.cache_warming.insert_or_assign(key, pw->second);
    } else {
      s_.cache_warming.insert_or_assign(key, CacheWarmingInterval::disabled());
    }

    const EffectiveModelClass previous = cls != s_.classes.end() ? cls->second : EffectiveModelClass{};
    EffectiveModelClass next;
    next.class_ = e.class_.value_or(parent_class->second.class_);
    next.dynamic = false;
    next.built_in = previous.built_in;
    if (previous.built_in) next.eligible = previous.eligible;
    s_.classes.insert_or_assign(key, std::move(next));

    marks_[key] = Mark::resolved;
    stack_.pop_back();
    return true;
  }

  State& s_;
  std::map<std::string, Mark> marks_;
  std::vector<std::string> stack_;
};

}  // namespace

void resolve_inheritance(State& s) { Resolver(s).run(); }

}  // namespace ow::config::expansion
