#include "base/try.hpp"
#include "config/loader/merge.hpp"

#include <algorithm>

#include "config/loader/substitution.hpp"

namespace ow::config {

namespace {

struct Tracker {
  ProvenanceTable* table = nullptr;   // null: no bookkeeping
  std::span<const SubstitutionWarning> unresolved;   // the overlay's, for negations
  std::vector<SkippedNegation>* skipped = nullptr;

  bool is_unresolved(const std::string& overlay_pointer) const {
    return std::ranges::any_of(unresolved, [&](const SubstitutionWarning& w) { return w.pointer == overlay_pointer; });
  }

  void subtree(const DocumentValue& v, ConfigLayer layer, const std::string& at, const std::string& from) {
    if (!table) return;
    auto more = layer_provenance(v, layer, at, from);
    table->insert(table->end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  void node(ConfigLayer layer, const std::string& at, const std::string& from) {
    if (table) table->push_back({at, layer, from});
  }
};

std::string child(const std::string& pointer, std::string_view key) { return pointer + "/" + escape_pointer_token(key); }
std::string child(const std::string& pointer, std::size_t index) { return pointer + "/" + std::to_string(index); }

// "at {pointer}, line {n}", for an error whose text names the overlay's file.
std::string place_in_overlay(const std::string& pointer, const DocumentValue& v) {
  std::string out = "at " + (pointer.empty() ? std::string("/") : pointer);
  if (v.pos().line != 0) out += ", line " + std::to_string(v.pos().line);
  return out;
}

// Where an overlay value and its pointers sit while merging.
struct Place {
  std::string merged;
  std::string base;
  std::string overlay;
};

std::expected<DocumentValue, Error> merge_arrays_at(DocumentValue base, DocumentValue overlay,
                                                    const std::filesystem::path& path, const Place& at, Tracker& t) {
  std::vector<std::pair<std::string, std::size_t>> removals;   // target, index in the overlay
  std::vector<std::pair<DocumentValue, std::size_t>> additions;   // value, index in the overlay
  for (std::size_t i = 0; i < overlay.items().size(); ++i) {
    DocumentValue& element = overlay.items()[i];
    if (element.is_string()) {
      std::string& s = element.as_string();
      if (s == "!")
        return std::unexpected(Error{error::MergeError{path, "empty negation target (literal \"!\")"}}.at(
            place_in_overlay(child(at.overlay, i), element)));
      if (s.starts_with('!')) {
        if (const std::string at_entry = child(at.overlay, i); t.is_unresolved(at_entry)) {
          if (t.skipped) t.skipped->push_back({at_entry, s.substr(1)});
        } else {
          removals.emplace_back(s.substr(1), i);
        }
        continue;
      }
      if (s.starts_with("\\!")) {
        s.erase(0, 1);
      } else if (s.starts_with("\\\\!")) {
        s.erase(0, 1);
      }
    }
    additions.emplace_back(std::move(element), i);
  }
  std::vector<std::pair<DocumentValue, std::size_t>> kept;   // value, index in the base
  for (std::size_t i = 0; i < base.items().size(); ++i) kept.emplace_back(std::move(base.items()[i]), i);
  for (const auto& [target, index] : removals) {
    auto it = std::find_if(kept.begin(), kept.end(), [&](const auto& e) {
      return e.first.is_string() && e.first.as_string() == target;
    });
    if (it == kept.end())
      return std::unexpected(Error{error::NegationTargetNotFound{target, path}}.at(
          place_in_overlay(child(at.overlay, index), overlay.items()[index])));
    kept.erase(it);
  }
  DocumentValue out = DocumentValue::array();
  out.set_pos(overlay.pos());
  t.node(ConfigLayer::project, at.merged, at.overlay);
  for (auto& [value, index] : kept) {
    t.subtree(value, ConfigLayer::global, child(at.merged, out.items().size()), child(at.base, index));
    out.items().push_back(std::move(value));
  }
  for (auto& [value, index] : additions) {
    t.subtree(value, ConfigLayer::project, child(at.merged, out.items().size()), child(at.overlay, index));
    out.items().push_back(std::move(value));
  }
  return out;
}

std::expected<DocumentValue, Error> merge_at(DocumentValue base, DocumentValue overlay, const std::filesystem::path& path,
                                             const Place& at, Tracker& t, bool top_level) {
  if (base.is_array() && overlay.is_array()) return merge_arrays_at(std::move(base), std::move(overlay), path, at, t);
  if (!base.is_object() || !overlay.is_object()) {
    t.subtree(overlay, ConfigLayer::project, at.merged, at.overlay);
    return overlay;
  }
  // Provenance of the members is settled once the result's order is known.
  struct Origin {
    ConfigLayer layer;
    bool merged;   // both layers: recorded by the recursion
  };
  std::vector<Origin> origins(base.members().size(), Origin{ConfigLayer::global, false});
  ProvenanceTable nested;
  Tracker inner{t.table ? &nested : nullptr, t.unresolved, t.skipped};
  for (auto& m : overlay.members()) {
    auto& members = base.members();
    auto it = std::find_if(members.begin(), members.end(), [&](const DocumentMember& b) { return b.key == m.key; });
    if (m.value.is_null()) {
      if (it != members.end()) {
        origins.erase(origins.begin() + (it - members.begin()));
        members.erase(it);
      }
      continue;
    }
    if (it == members.end()) {
      members.push_back(std::move(m));
      origins.push_back({ConfigLayer::project, false});
      continue;
    }
    const std::size_t index = static_cast<std::size_t>(it - members.begin());
    const Place below{child(at.merged, m.key), child(at.base, m.key), child(at.overlay, m.key)};
    if (top_level && m.key == "models" && it->value.is_object() && m.value.is_object()) {
      // Model entries are replaced whole, never merged field by field.
      DocumentValue models = std::move(it->value);
      std::vector<std::string> from_overlay;
      for (auto& entry : m.value.members()) {
        std::erase(from_overlay, entry.key);
        if (entry.value.is_null()) {
          models.erase(entry.key);
        } else {
          models.set(entry.key, std::move(entry.value));
          from_overlay.push_back(entry.key);
        }
      }
      inner.node(ConfigLayer::project, below.merged, below.overlay);
      for (const auto& entry : models.members()) {
        const bool overlaid = std::ranges::find(from_overlay, entry.key) != from_overlay.end();
        inner.subtree(entry.value, overlaid ? ConfigLayer::project : ConfigLayer::global, child(below.merged, entry.key),
                      child(overlaid ? below.overlay : below.base, entry.key));
      }
      it->value = std::move(models);
      origins[index] = {ConfigLayer::project, true};
      continue;
    }
    auto merged = OW_TRY(merge_at(std::move(it->value), std::move(m.value), path, below, inner, false));
    it->value = std::move(merged);
    origins[index] = {ConfigLayer::project, true};
  }
  if (t.table) {
    t.node(ConfigLayer::project, at.merged, at.overlay);
    for (std::size_t i = 0; i < base.members().size(); ++i) {
      const DocumentMember& m = base.members()[i];
      const std::string merged = child(at.merged, m.key);
      if (origins[i].merged) {
        for (auto& e : nested)
          if (e.pointer == merged || e.pointer.starts_with(merged + "/")) t.table->push_back(e);
      } else if (origins[i].layer == ConfigLayer::global) {
        t.subtree(m.value, ConfigLayer::global, merged, child(at.base, m.key));
      } else {
        t.subtree(m.value, ConfigLayer::project, merged, child(at.overlay, m.key));
      }
    }
  }
  base.set_pos(overlay.pos());
  return base;
}

}  // namespace

ProvenanceTable layer_provenance(const DocumentValue& document, ConfigLayer layer, const std::string& prefix,
                                 const std::string& source_prefix) {
  ProvenanceTable out;
  out.push_back({prefix, layer, source_prefix});
  if (document.is_array()) {
    for (std::size_t i = 0; i < document.items().size(); ++i) {
      auto more = layer_provenance(document.items()[i], layer, child(prefix, i), child(source_prefix, i));
      out.insert(out.end(), more.begin(), more.end());
    }
  } else if (document.is_object()) {
    for (const auto& m : document.members()) {
      auto more = layer_provenance(m.value, layer, child(prefix, m.key), child(source_prefix, m.key));
      out.insert(out.end(), more.begin(), more.end());
    }
  }
  return out;
}

std::vector<SubstitutionWarning> surviving_warnings(const ProvenanceTable& provenance,
                                                    std::span<const SubstitutionWarning> base_warnings,
                                                    std::span<const SubstitutionWarning> overlay_warnings) {
  std::vector<SubstitutionWarning> out;
  auto follow = [&](std::span<const SubstitutionWarning> warnings, ConfigLayer layer) {
    for (const SubstitutionWarning& w : warnings) {
      auto it = std::ranges::find_if(provenance, [&](const ValueOrigin& o) {
        return o.layer == layer && o.source_pointer == w.pointer;
      });
      if (it == provenance.end()) continue;
      out.push_back(w);
      out.back().pointer = it->pointer;
    }
  };
  follow(base_warnings, ConfigLayer::global);
  follow(overlay_warnings, ConfigLayer::project);
  return out;
}

std::expected<MergedDocument, Error> merge_layers(DocumentValue base, DocumentValue overlay,
                                                  const std::filesystem::path& overlay_path,
                                                  std::span<const SubstitutionWarning> overlay_warnings) {
  MergedDocument out;
  Tracker t{&out.provenance, overlay_warnings, &out.skipped_negations};
  auto merged = OW_TRY(merge_at(std::move(base), std::move(overlay), overlay_path, Place{}, t, true));
  out.document = std::move(merged);
  return out;
}

std::expected<DocumentValue, Error> merge_values(DocumentValue base, DocumentValue overlay,
                                                 const std::filesystem::path& overlay_path) {
  Tracker t;
  return merge_at(std::move(base), std::move(overlay), overlay_path, Place{}, t, false);
}

std::expected<DocumentValue, Error> merge_arrays(DocumentValue base, DocumentValue overlay,
                                                 const std::filesystem::path& overlay_path) {
  Tracker t;
  return merge_arrays_at(std::move(base), std::move(overlay), overlay_path, Place{}, t);
}

}  // namespace ow::config

