#include "extensions/plugin_sections.hpp"

#include <array>
#include <limits>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/record/json_tree.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "extensions/plugin_package.hpp"

namespace ow::extensions {

namespace {

using DKind = PluginDeclarationsErrorV1::Kind;

constexpr std::array<std::string_view, 8> kCapabilityNames{
    "read_files", "write_files", "network", "shell", "model_access", "session_state", "emit_message", "serve_http"};
constexpr std::string_view kReservedPrefix = "ostrawind.";

std::unexpected<PluginDeclarationsErrorV1> decl_fail(DKind kind, std::string text = {}, std::uint64_t count = 0) {
  return std::unexpected(PluginDeclarationsErrorV1{kind, std::move(text), count, std::nullopt});
}

std::unexpected<PluginDeclarationsErrorV1> schema_fail(std::string_view section, PluginConfigValidationErrorV1 e) {
  return std::unexpected(PluginDeclarationsErrorV1{DKind::InvalidSchema, std::string(section), 0, std::move(e)});
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Reads an unsigned LEB128 number of at most 32 bits, in at most 5 bytes, the unused bits of
// the fifth byte zero.
std::optional<std::uint32_t> read_u32(std::string_view bytes, std::size_t& pos, std::size_t end) {
  std::uint32_t value = 0;
  for (unsigned i = 0; i < 5; ++i) {
    if (pos >= end) return std::nullopt;
    const auto b = static_cast<unsigned char>(bytes[pos++]);
    if (i == 4 && (b & 0xF0) != 0) return std::nullopt;
    value |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return value;
  }
  return std::nullopt;
}

// The preamble of a module (version 1, layer 0) or a component (version 0x0d, layer 1).
enum class Layer { module, component };
std::optional<Layer> read_preamble(std::string_view bytes, std::size_t pos, std::size_t end) {
  if (end - pos < 8 || bytes.substr(pos, 4) != std::string_view("\0asm", 4)) return std::nullopt;
  const std::string_view v = bytes.substr(pos + 4, 4);
  if (v == std::string_view("\x01\x00\x00\x00", 4)) return Layer::module;
  if (v == std::string_view("\x0d\x00\x01\x00", 4)) return Layer::component;
  return std::nullopt;
}

std::optional<boost::json::value> parse_payload(std::string_view payload) {
  if (!base::is_valid_utf8(payload)) return std::nullopt;
  auto tree = rl::parse_json_text(payload);
  if (!tree) return std::nullopt;
  return rl::dom_from_node(tree->root());
}

}  // namespace

std::string_view capability_name(PluginCapabilityV1 capability) {
  return kCapabilityNames[static_cast<std::size_t>(capability)];
}

std::string PluginDeclarationsErrorV1::display() const {
  switch (kind) {
    case DKind::MalformedModule: return "bundle.wasm is not a well-formed wasm module";
    case DKind::TooManyCustomSections:
      return fmt::format("bundle carries more than {} custom sections", kMaxCustomSections);
    case DKind::DuplicateSection: return fmt::format("custom section {} appears more than once", text);
    case DKind::UnknownReservedSection: return "unknown reserved custom section " + quote_text(text);
    case DKind::SectionTooLarge:
      return fmt::format("declaration section {} payload exceeds {} bytes ({} bytes)", text,
                         kDeclarationSectionMaxBytes, count);
    case DKind::DeclarationBudgetExceeded:
      return fmt::format("declaration sections exceed the {}-byte aggregate budget ({} bytes)",
                         kDeclarationTotalMaxBytes, count);
    case DKind::VfsFileTooLarge:
      return fmt::format("vfs file {} exceeds {} bytes ({} bytes)", text, kVfsFileMaxBytes, count);
    case DKind::VfsBudgetExceeded:
      return fmt::format("vfs payloads exceed the {}-byte aggregate budget ({} bytes)", kVfsTotalMaxBytes, count);
    case DKind::TooManyVfsFiles: return fmt::format("bundle carries more than {} vfs files", kVfsMaxFiles);
    case DKind::InvalidVfsSuffix: return "vfs section suffix " + quote_text(text) + " is not a valid virtual path";
    case DKind::InvalidJson: return fmt::format("section {} payload is not valid JSON", text);
    case DKind::InvalidCapabilities: return "capabilities payload is invalid: " + text;
    case DKind::InvalidTool: return fmt::format("tool declaration {} is invalid: {}", count, text);
    case DKind::InvalidLifecycle: return "lifecycle payload is invalid: " + text;
    case DKind::InvalidSchema:
      return fmt::format("schema in {} is invalid: {}", text, schema_error ? schema_error->display() : std::string());
    case DKind::HttpRoutesNotDeclarable: return "HTTP routes must be registered during plugin initialization";
  }
  return {};
}

class DeclarationScan {
 public:
  explicit DeclarationScan(std::string_view module) : module_(module) {}

  std::expected<PluginDeclarationsV1, PluginDeclarationsErrorV1> run() {
    // Frames of the module and of the nested modules and components being walked.
    struct Frame {
      std::size_t end;
      Layer layer;
    };
    const auto top = read_preamble(module_, 0, module_.size());
    if (!top) return decl_fail(DKind::MalformedModule);
    std::vector<Frame> frames{{module_.size(), *top}};
    std::size_t pos = 8;
    while (!frames.empty()) {
      if (pos == frames.back().end) {
        frames.pop_back();
        continue;
      }
      const Frame frame = frames.back();
      const auto id = static_cast<unsigned char>(module_[pos++]);
      const auto size = read_u32(module_, pos, frame.end);
      if (!size || *size > frame.end - pos) return decl_fail(DKind::MalformedModule);
      const std::size_t start = pos;
      const std::size_t end = pos + *size;
      if (id == 0) {
        std::size_t p = start;
        const auto name_len = read_u32(module_, p, end);
        if (!name_len || *name_len > end - p) return decl_fail(DKind::MalformedModule);
        const std::string_view name = module_.substr(p, *name_len);
        if (!base::is_valid_utf8(name)) return decl_fail(DKind::MalformedModule);
        const std::string_view payload = module_.substr(p + *name_len, end - (p + *name_len));
        OW_TRY(custom_section(name, payload));
        pos = end;
      } else if (frame.layer == Layer::component && (id == 1 || id == 4)) {
        // A nested core module (1) or component (4): its sections are walked in place.
        const auto layer = read_preamble(module_, start, end);
        if (!layer || *layer != (id == 1 ? Layer::module : Layer::component)) return decl_fail(DKind::MalformedModule);
        frames.push_back({end, *layer});
        pos = start + 8;
      } else {
        pos = end;
      }
    }
    return std::move(out_);
  }

 private:
  std::expected<void, PluginDeclarationsErrorV1> custom_section(std::string_view name, std::string_view payload) {
    if (++custom_sections_ > kMaxCustomSections) return decl_fail(DKind::TooManyCustomSections);
    if (!name.starts_with(kReservedPrefix)) return {};
    constexpr std::array<std::string_view, 4> kDeclarations{kCapabilitiesSection, kToolsSection,
                                                            kConfigSchemaSection, kLifecycleSection};
    const auto* which = std::find(kDeclarations.begin(), kDeclarations.end(), name);
    if (which != kDeclarations.end()) {
      const auto slot = static_cast<std::size_t>(which - kDeclarations.begin());
      if (taken_[slot]) return decl_fail(DKind::DuplicateSection, std::string(name));
      if (payload.size() > kDeclarationSectionMaxBytes)
        return decl_fail(DKind::SectionTooLarge, std::string(name), payload.size());
      declaration_total_ = saturating_add(declaration_total_, payload.size());
      if (declaration_total_ > kDeclarationTotalMaxBytes)
        return decl_fail(DKind::DeclarationBudgetExceeded, {}, declaration_total_);
      auto value = parse_payload(payload);
      if (!value) return decl_fail(DKind::InvalidJson, std::string(name));
      std::expected<void, PluginDeclarationsErrorV1> done;
      switch (slot) {
        case 0: done = capabilities(*value); break;
        case 1: done = tools(*value); break;
        case 2: done = config_schema(std::move(*value)); break;
        default: done = lifecycle(*value); break;
      }
      if (!done) return done;
      taken_[slot] = true;
      return {};
    }
    if (name == kHttpSection) return decl_fail(DKind::HttpRoutesNotDeclarable);
    if (name == kVfsFileSection || (name.starts_with(kVfsFileSection) && name[kVfsFileSection.size()] == ':')) {
      const std::string_view suffix = name.substr(std::min(name.size(), kVfsFileSection.size() + 1));
      auto path = core::PluginVirtualPathV1::make(suffix);
      if (!path)
        return decl_fail(DKind::InvalidVfsSuffix, std::string(cut_at_char_boundary(suffix, kSectionNameInErrorMaxBytes)));
      if (payload.size() > kVfsFileMaxBytes) return decl_fail(DKind::VfsFileTooLarge, path->as_str(), payload.size());
      vfs_total_ = saturating_add(vfs_total_, payload.size());
      if (vfs_total_ > kVfsTotalMaxBytes) return decl_fail(DKind::VfsBudgetExceeded, {}, vfs_total_);
      if (out_.vfs_records_.size() >= kVfsMaxFiles) return decl_fail(DKind::TooManyVfsFiles);
      out_.vfs_records_.push_back({std::move(*path), std::make_shared<const std::string>(payload)});
      return {};
    }
    return decl_fail(DKind::UnknownReservedSection, std::string(cut_at_char_boundary(name, kSectionNameInErrorMaxBytes)));
  }

  std::expected<void, PluginDeclarationsErrorV1> capabilities(const boost::json::value& value) {
    const auto* array = value.if_array();
    if (array == nullptr) return decl_fail(DKind::InvalidCapabilities, "payload must be a JSON array of capability strings");
    for (const auto& element : *array) {
      if (!element.is_string()) return decl_fail(DKind::InvalidCapabilities, "payload must contain only strings");
      const std::string_view text = element.get_string();
      const auto* found = std::find(kCapabilityNames.begin(), kCapabilityNames.end(), text);
      if (found == kCapabilityNames.end()) return decl_fail(DKind::InvalidCapabilities, "unknown capability string");
      const auto capability = static_cast<PluginCapabilityV1>(found - kCapabilityNames.begin());
      if (std::find(out_.capabilities_.begin(), out_.capabilities_.end(), capability) != out_.capabilities_.end())
        return decl_fail(DKind::InvalidCapabilities, "duplicate capability");
      out_.capabilities_.push_back(capability);
    }
    return {};
  }

  std::expected<void, PluginDeclarationsErrorV1> tools(const boost::json::value& value) {
    const auto* array = value.if_array();
    if (array == nullptr) return decl_fail(DKind::InvalidTool, "payload must be a JSON array of tool declarations", 0);
    for (std::size_t i = 0; i < array->size(); ++i) {
      const auto tool = [&](std::string_view reason) { return decl_fail(DKind::InvalidTool, std::string(reason), i); };
      const auto* object = (*array)[i].if_object();
      if (object == nullptr) return tool("declaration must be a JSON object");
      if (object->size() != 3) return tool("declaration must contain exactly name, description, and input_schema");
      const auto* name = object->if_contains("name");
      if (name == nullptr || !name->is_string()) return tool("name must be a string");
      auto tool_name = core::PluginToolNameV1::make(name->get_string());
      if (!tool_name) return tool("name violates the plugin tool-name grammar");
      const auto* description = object->if_contains("description");
      if (description == nullptr || !description->is_string()) return tool("description must be a string");
      if (description->get_string().size() > kToolDescriptionMaxBytes)
        return tool("description exceeds the 1024-byte limit");
      const auto* schema = object->if_contains("input_schema");
      if (schema == nullptr) return tool("input_schema is required");
      if (auto compiled = compile_plugin_schema_v1(*schema); !compiled)
        return schema_fail(kToolsSection, std::move(compiled).error());
      for (const PluginToolDeclarationV1& earlier : out_.tools_)
        if (earlier.name == *tool_name) return tool("duplicate tool name");
      out_.tools_.push_back({std::move(*tool_name), std::string(description->get_string()), *schema});
    }
    return {};
  }

  std::expected<void, PluginDeclarationsErrorV1> config_schema(boost::json::value value) {
    if (auto compiled = compile_plugin_schema_v1(value); !compiled)
      return schema_fail(kConfigSchemaSection, std::move(compiled).error());
    out_.config_schema_ = std::move(value);
    return {};
  }

  std::expected<void, PluginDeclarationsErrorV1> lifecycle(const boost::json::value& value) {
    const auto* object = value.if_object();
    if (object == nullptr) return decl_fail(DKind::InvalidLifecycle, "payload must be a JSON object");
    for (const auto& member : *object)
      if (member.key() != "persist_across_clear") return decl_fail(DKind::InvalidLifecycle, "only persist_across_clear is allowed");
    if (const auto* persist = object->if_contains("persist_across_clear")) {
      if (!persist->is_bool()) return decl_fail(DKind::InvalidLifecycle, "persist_across_clear must be a boolean");
      out_.persist_across_clear = persist->get_bool();
    }
    return {};
  }

  std::string_view module_;
  PluginDeclarationsV1 out_;
  std::size_t custom_sections_ = 0;
  std::array<bool, 4> taken_{};
  std::uint64_t declaration_total_ = 0;
  std::uint64_t vfs_total_ = 0;
};

std::expected<PluginDeclarationsV1, PluginDeclarationsErrorV1> scan_plugin_declarations_v1(std::string_view module) {
  return DeclarationScan(module).run();
}

}  // namespace ow::extensions
