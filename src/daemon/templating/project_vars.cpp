#include "daemon/templating/project_vars.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <set>

#include <fmt/format.h>

#include "base/file_ops.hpp"
#include "base/log/log.hpp"
#include "base/record/json_writer.hpp"
#include "base/utf8.hpp"
#include "config/document/readers.hpp"
#include "daemon/project_fs/project_fs.hpp"

namespace ow::daemon::templating {

namespace {

constexpr std::string_view kProjectVarsTarget = "ostrawind_daemon::project_vars";

using config::DocumentKind;
using config::DocumentValue;

bool is_decimal_unsigned(std::string_view text, std::uint64_t* value = nullptr) {
  if (text.empty()) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    if (v > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value) *value = v;
  return true;
}

std::string number_text(const DocumentValue& v) {
  std::string out;
  switch (v.kind()) {
    case DocumentKind::u64: return std::to_string(v.as_u64());
    case DocumentKind::i64: return std::to_string(v.as_i64());
    default: rl::append_f64(out, v.as_f64()); return out;
  }
}

// Repeated keys are kept by the document reader; YAML forbids them, so the file is refused.
std::optional<std::string> find_repeated_key(const DocumentValue& v) {
  if (v.is_object()) {
    std::set<std::string_view> seen;
    for (const auto& member : v.members()) {
      if (!seen.insert(member.key).second) return "duplicate key '" + member.key + "'";
      if (auto inner = find_repeated_key(member.value)) return inner;
    }
  } else if (v.is_array()) {
    for (const DocumentValue& item : v.items()) {
      if (auto inner = find_repeated_key(item)) return inner;
    }
  }
  return std::nullopt;
}

class ProjectVarsValue final : public jinja::Object {
 public:
  ProjectVarsValue(std::string path, std::shared_ptr<const DocumentValue> node, std::shared_ptr<MissingTracker> tracker)
      : path_(std::move(path)), node_(std::move(node)), tracker_(std::move(tracker)) {}

  Kind kind() const override {
    if (!node_) return Kind::plain;
    return node_->is_array() ? Kind::sequence : node_->is_object() ? Kind::map : Kind::plain;
  }

  jinja::Value attr(std::string_view name) const override {
    std::uint64_t index = 0;
    if (node_ && node_->is_array() && is_decimal_unsigned(name, &index)) {
      return item(jinja::Value::integer(index > INT64_MAX ? INT64_MAX : static_cast<std::int64_t>(index)));
    }
    return item(jinja::Value::string(std::string(name)));
  }

  jinja::Value item(const jinja::Value& key) const override {
    std::string key_text;
    if (key.is_string()) {
      key_text = key.as_string();
    } else {
      key_text = jinja::to_string(key).value_or(std::string());
    }
    if (node_ && node_->is_object()) {
      if (const DocumentValue* found = node_->find(key_text)) return child(path_ + "." + key_text, found);
    } else if (node_ && node_->is_array() && key.is_int() && key.as_int() >= 0) {
      auto index = static_cast<std::uint64_t>(key.as_int());
      if (index < node_->items().size()) return child(fmt::format("{}[{}]", path_, index), &node_->items()[index]);
    }
    const bool dotted = !node_ || !is_decimal_unsigned(key_text);
    std::string path = dotted ? path_ + "." + key_text : path_ + "[" + key_text + "]";
    tracker_->report(path);
    return jinja::Value::object(std::make_shared<ProjectVarsValue>(std::move(path), nullptr, tracker_));
  }

  bool truth() const override {
    if (!node_) return false;
    switch (node_->kind()) {
      case DocumentKind::null: return false;
      case DocumentKind::boolean: return node_->as_bool();
      case DocumentKind::u64:
      case DocumentKind::i64: return node_->as_u64() != 0;
      case DocumentKind::f64: return node_->as_f64() != 0.0;
      case DocumentKind::string: return !node_->as_string().empty();
      case DocumentKind::array: return !node_->items().empty();
      case DocumentKind::object: return !node_->members().empty();
    }
    return false;
  }

  std::optional<std::size_t> length() const override {
    if (!node_) return 0;
    if (node_->is_array()) return node_->items().size();
    if (node_->is_object()) return node_->members().size();
    return std::nullopt;
  }

  std::optional<std::vector<jinja::Value>> iterate() const override {
    std::vector<jinja::Value> out;
    if (!node_) return out;
    if (node_->is_array()) {
      for (std::size_t i = 0; i < node_->items().size(); ++i) {
        out.push_back(child(fmt::format("{}[{}]", path_, i), &node_->items()[i]));
      }
      return out;
    }
    if (node_->is_object()) {
      for (const auto& member : node_->members()) out.push_back(jinja::Value::string(member.key));
      return out;
    }
    return std::nullopt;
  }

  std::string to_string() const override {
    if (!node_ || node_->is_null()) return {};
    if (node_->is_bool()) return node_->as_bool() ? "true" : "false";
    if (node_->is_number()) return number_text(*node_);
    if (node_->is_string()) return node_->as_string();
    return config::to_json_text(*node_);
  }

 private:
  jinja::Value child(std::string path, const DocumentValue* node) const {
    // Aliasing keeps the whole tree alive while the child points into it.
    std::shared_ptr<const DocumentValue> alias(node_, node);
    return jinja::Value::object(std::make_shared<ProjectVarsValue>(std::move(path), std::move(alias), tracker_));
  }

  std::string path_;
  std::shared_ptr<const DocumentValue> node_;   // null: missing
  std::shared_ptr<MissingTracker> tracker_;
};

ProjectVars empty_with_warning(std::string_view message, std::initializer_list<base::log::Field> fields) {
  if (base::log::enabled(base::log::Level::warn, kProjectVarsTarget)) base::log::emit(base::log::Level::warn, kProjectVarsTarget, message, fields);
  return empty_project_vars();
}

bool counts_as_missing(const core::ToolError& error) {
  return std::holds_alternative<core::ToolError::FileNotFound>(error.v) ||
         (std::holds_alternative<core::ToolError::FileNotFoundPath>(error.v));
}

}  // namespace

ProjectVars empty_project_vars() {
  static const ProjectVars empty = std::make_shared<const DocumentValue>(DocumentValue::object());
  return empty;
}

std::string ProjectVarsValidationError::display() const {
  switch (kind) {
    case Kind::MaxDepth: return fmt::format("project variables exceed maximum depth of {}", kProjectVarsMaxDepth);
    case Kind::MaxNodes: return fmt::format("project variables exceed maximum node count of {}", kProjectVarsMaxNodes);
    case Kind::StringTooLong:
      return fmt::format("project variables contain a string longer than {} bytes", kProjectVarsMaxStringBytes);
  }
  return {};
}

std::expected<void, ProjectVarsValidationError> validate_project_vars(const DocumentValue& value) {
  std::size_t nodes = 0;
  std::vector<std::pair<const DocumentValue*, std::size_t>> stack{{&value, 0}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (depth > kProjectVarsMaxDepth) return std::unexpected(ProjectVarsValidationError{ProjectVarsValidationError::Kind::MaxDepth});
    if (++nodes > kProjectVarsMaxNodes) return std::unexpected(ProjectVarsValidationError{ProjectVarsValidationError::Kind::MaxNodes});
    if (node->is_string() && node->as_string().size() > kProjectVarsMaxStringBytes) {
      return std::unexpected(ProjectVarsValidationError{ProjectVarsValidationError::Kind::StringTooLong});
    }
    // Pushed in reverse so that the walk visits children in document order.
    if (node->is_object()) {
      for (auto it = node->members().rbegin(); it != node->members().rend(); ++it) stack.emplace_back(&it->value, depth + 1);
    } else if (node->is_array()) {
      for (auto it = node->items().rbegin(); it != node->items().rend(); ++it) stack.emplace_back(&*it, depth + 1);
    }
  }
  return {};
}

ProjectVars load_project_vars(const std::filesystem::path& project_directory, bool follow_symlinks,
                              std::vector<services::SymlinkSkipNotice>& warnings,
                              const services::SymlinkPolicy& symlink_policy) {
  const std::string path_field(kProjectVarsRelativePath);
  const std::filesystem::path path = project_directory / kProjectVarsRelativePath;
  if (auto notice = symlink_policy.check_symlink(path, "project variables file", follow_symlinks)) {
    services::warn_skipped(*notice);
    warnings.push_back(std::move(*notice));
    return empty_project_vars();
  }

  base::UniqueFd fd;
  if (follow_symlinks) {
    int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (raw < 0) {
      if (errno == ENOENT) return empty_project_vars();
      return empty_with_warning("failed to load project variables; using empty project_vars",
                                {{"path", path_field}, {"err", std::error_code(errno, std::generic_category()).message()}});
    }
    fd = base::UniqueFd(raw);
  } else {
    auto opened = project_fs::open_existing_file(project_directory, kProjectVarsRelativePath);
    if (!opened) {
      if (counts_as_missing(opened.error())) return empty_project_vars();
      return empty_with_warning("failed to load project variables; using empty project_vars",
                                {{"path", path_field}, {"err", opened.error().display()}});
    }
    fd = std::move(*opened);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return empty_with_warning("failed to load project variables; using empty project_vars",
                              {{"path", path_field}, {"err", "not a regular file"}});
  }
  auto text = project_fs::read_up_to(fd.get(), kProjectVarsMaxBytes + 1);
  if (!text) {
    return empty_with_warning("failed to load project variables; using empty project_vars",
                              {{"path", path_field}, {"err", text.error().message()}});
  }
  if (text->size() > kProjectVarsMaxBytes) {
    const auto bytes = std::max<std::uint64_t>(text->size(), static_cast<std::uint64_t>(st.st_size));
    return empty_with_warning("project variables file exceeds size limit; using empty project_vars",
                              {{"path", path_field}, {"bytes", bytes}, {"max_bytes", kProjectVarsMaxBytes}});
  }
  if (!base::is_valid_utf8(*text)) {
    return empty_with_warning("failed to load project variables; using empty project_vars",
                              {{"path", path_field}, {"err", "stream did not contain valid UTF-8"}});
  }
  auto parsed = config::parse_yaml(*text);
  std::optional<std::string> parse_error;
  if (!parsed) {
    parse_error = parsed.error().display();
  } else {
    parse_error = find_repeated_key(*parsed);
  }
  if (parse_error) {
    return empty_with_warning("failed to parse project variables; using empty project_vars",
                              {{"path", path_field}, {"err", *parse_error}});
  }
  if (!parsed->is_object()) {
    return empty_with_warning("project variables must be a top-level mapping; using empty project_vars",
                              {{"path", path_field}});
  }
  if (auto valid = validate_project_vars(*parsed); !valid) {
    return empty_with_warning("project variables failed validation; using empty project_vars",
                              {{"path", path_field}, {"err", valid.error().display()}});
  }
  return std::make_shared<const DocumentValue>(std::move(*parsed));
}

void MissingTracker::report(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (reported_.contains(path)) return;
  if (reported_.size() < kMissingPathReportLimit) {
    reported_.insert(path);
    OW_LOG_WARN(kProjectVarsTarget, "template referenced missing project_vars path; rendering empty value", {"path", path});
    return;
  }
  if (suppressed_.fetch_add(1, std::memory_order_relaxed) == 0) {
    OW_LOG_WARN(kProjectVarsTarget, "additional missing project_vars warnings suppressed for this render",
                {"limit", kMissingPathReportLimit});
  }
}

jinja::Value template_value(const ProjectVars& vars) {
  ProjectVars root = vars ? vars : empty_project_vars();
  return jinja::Value::object(
      std::make_shared<ProjectVarsValue>("project_vars", std::move(root), std::make_shared<MissingTracker>()));
}

}  // namespace ow::daemon::templating
