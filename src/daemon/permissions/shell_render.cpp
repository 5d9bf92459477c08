#include <string>

#include "daemon/permissions/shell_syntax.hpp"

namespace ow::daemon::permissions {
namespace {

std::string render_item(const Item& item) {
  if (item.kind != ItemKind::Redirection) return item.word.text;
  const Redirection& r = item.redirection;
  return r.fd + r.op_text + r.target.text;
}

void append(std::string& out, const std::string& piece) {
  if (!out.empty()) out.push_back(' ');
  out += piece;
}

}  // namespace

std::vector<const Word*> suffix_words(const SimpleCommand& command) {
  std::vector<const Word*> words;
  for (const Item& item : command.suffix)
    if (item.kind == ItemKind::Word) words.push_back(&item.word);
  return words;
}

std::string render(const SimpleCommand& command) {
  std::string out;
  for (const auto& item : command.prefix) append(out, render_item(item));
  if (command.name) append(out, command.name->text);
  for (const auto& item : command.suffix) append(out, render_item(item));
  return out;
}

std::string render(const Command& command) {
  return command.kind == CommandKind::Simple ? render(command.simple) : command.text;
}

std::string render(const Pipeline& pipeline) {
  std::string out;
  if (pipeline.timed) out = "time";
  if (pipeline.negated) append(out, "!");
  for (std::size_t i = 0; i < pipeline.commands.size(); ++i) {
    if (i > 0) append(out, pipeline.joins[i - 1]);
    append(out, render(pipeline.commands[i]));
  }
  return out;
}

std::string render(const AndOr& and_or) {
  std::string out;
  for (std::size_t i = 0; i < and_or.pipelines.size(); ++i) {
    if (i > 0) append(out, and_or.and_joins[i - 1] ? "&&" : "||");
    append(out, render(and_or.pipelines[i]));
  }
  return out;
}

}  // namespace ow::daemon::permissions
