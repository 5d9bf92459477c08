// The syntax tree of the small shell grammar the permission analysis understands, and the
// parser that builds it. The parser is deliberately strict: whatever it does not know is a
// parse failure (or an opaque compound command), never a guess.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ow::daemon::permissions {

enum class PieceKind : std::uint8_t {
  Plain,
  SingleQuoted,
  AnsiC,
  DoubleQuoted,
  GettextDoubleQuoted,
  Tilde,
  Parameter,
  CommandSubstitution,
  Backquoted,
  Escape,
  Arithmetic,
};

// One piece of a word. `text` is the source text of the piece; double-quoted sequences and
// parameter expansions keep the pieces found inside them in `parts`.
struct WordPiece {
  PieceKind kind = PieceKind::Plain;
  std::string text;
  std::vector<WordPiece> parts;
};

struct Word {
  std::string text;  // as written
  std::uint32_t start = 0;  // byte offsets into the command line
  std::uint32_t end = 0;
  std::vector<WordPiece> pieces;
};

enum class RedirectOp : std::uint8_t {
  Read,          // <
  Write,         // >
  Append,        // >>
  ReadWrite,     // <>
  Clobber,       // >|
  DupInput,      // <&
  DupOutput,     // >&
  HereDoc,       // << and <<-
  HereString,    // <<<
  OutErr,        // &>
  OutErrAppend,  // &>>
};

enum class RedirectTarget : std::uint8_t { Filename, Descriptor, ProcessSubstitution, Duplicate };

struct Redirection {
  std::string fd;  // the descriptor number as written, empty when absent
  RedirectOp op = RedirectOp::Write;
  std::string op_text;
  RedirectTarget target_kind = RedirectTarget::Filename;
  Word target;  // the file word, the delimiter of a here-document or the process substitution
  bool heredoc_expands = false;
  // Filled when the parser reaches the newline after the operator.
  std::shared_ptr<std::string> heredoc_body;
};

enum class ItemKind : std::uint8_t { Redirection, Word, Assignment, ProcessSubstitution };

struct Item {
  ItemKind kind = ItemKind::Word;
  Word word;  // the word, assignment word or process substitution
  Redirection redirection;
};

struct SimpleCommand {
  std::vector<Item> prefix;
  std::optional<Word> name;
  std::vector<Item> suffix;
};

enum class CommandKind : std::uint8_t { Simple, Compound, FunctionDefinition, ExtendedTest };

struct Command {
  CommandKind kind = CommandKind::Simple;
  SimpleCommand simple;
  std::string text;  // the source text of a command that is not simple
  bool has_redirections = false;  // redirections after a compound command or an extended test
};

struct Pipeline {
  bool timed = false;
  bool negated = false;
  std::vector<Command> commands;
  std::vector<std::string> joins;  // "|" or "|&", one fewer than commands
};

struct AndOr {
  std::vector<Pipeline> pipelines;
  std::vector<bool> and_joins;  // true for "&&", false for "||", one fewer than pipelines
};

struct ListItem {
  AndOr and_or;
  bool async = false;
};

struct Program {
  std::vector<ListItem> items;
};

// Parses a whole command line; nullopt when the line is outside the grammar or not valid
// shell. The line is read as the middle of a script: a trailing backslash or a here-document
// that runs to the end would swallow what the runner appends, so both fail.
std::optional<Program> parse_program(std::string_view line);

// The plain words after the command name, in source order and as written (quotes kept):
// redirections, assignment words and process substitutions are skipped, and the name and the
// prefix are never among them.
std::vector<const Word*> suffix_words(const SimpleCommand& command);

// The deterministic renderings used as subject texts.
std::string render(const SimpleCommand& command);
std::string render(const Command& command);
std::string render(const Pipeline& pipeline);
std::string render(const AndOr& and_or);

}  // namespace ow::daemon::permissions
