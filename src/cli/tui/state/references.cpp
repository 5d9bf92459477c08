#include "cli/tui/state/references.hpp"

#include "core/tool/ref_converter.hpp"
#include "tui_kit/unicode/graphemes.hpp"
#include "tui_kit/unicode/utf8_steps.hpp"

namespace ow::cli::tui {

ReferenceSpan reference_span(std::size_t row, std::string_view line, std::size_t start_byte, std::size_t end_byte) {
  const auto start = ow::tui::count_chars(line.substr(0, start_byte));
  const auto length = ow::tui::count_chars(line.substr(start_byte, end_byte - start_byte));
  return {row, start, start + length, false};
}

std::vector<ReferenceSpan> prompt_reference_spans(const std::vector<std::string>& lines, const NameSet& files,
                                                  const NameSet& skills, const NameSet& subagents,
                                                  const NameSet& models, const std::vector<std::string>& model_groups) {
  auto catalogs = core::ReferenceCatalogs(files, skills, subagents, models, {}).with_model_groups(model_groups);
  std::vector<ReferenceSpan> out;
  for (std::size_t row = 0; row < lines.size(); ++row) {
    const std::string_view line = lines[row];
    std::size_t p = 0;
    const auto step = [&] { p += ow::tui::decode_char(line, p).length; };
    while (p < line.size()) {
      if (!core::reference_boundary(line, p)) {
        step();
        continue;
      }
      const auto rest = line.substr(p);
      if (auto prefix = core::typed_reference_prefix(rest)) {
        std::size_t end = p + prefix->prefix.size();
        while (end < line.size()) {
          const auto c = ow::tui::decode_char(line, end);
          if (!core::is_typed_reference_name_char_for_kind(prefix->kind, c.code_point)) break;
          end += c.length;
        }
        const std::size_t name_begin = p + prefix->prefix.size();
        if (end > name_begin) {
          const std::string name(line.substr(name_begin, end - name_begin));
          bool resolved = false;
          if (prefix->kind == "skill") resolved = catalogs.skills().contains(name);
          else if (prefix->kind == "subagent") resolved = catalogs.subagents().contains(name);
          else if (prefix->kind == "model")
            resolved = catalogs.models().contains(std::string(core::strip_model_reasoning_suffix(name)));
          else if (prefix->kind == "model_group") resolved = catalogs.model_groups().contains(name);
          auto span = reference_span(row, line, p, end);
          span.resolved = resolved;
          out.push_back(span);
          p = end;
          continue;
        }
      }
      if (auto file = core::parse_file_reference(rest); file && file->consumed > 0) {
        auto span = reference_span(row, line, p, p + file->consumed);
        span.resolved = catalogs.resolves_file(file->path);
        out.push_back(span);
        p += file->consumed;
        continue;
      }
      step();
    }
  }
  return out;
}

}  // namespace ow::cli::tui
