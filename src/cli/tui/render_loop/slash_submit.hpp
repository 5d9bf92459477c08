// Slash lines as the prompt submits them. This is the least form: it knows the command names
// and their aliases, acts on quit and detach, and names every other command as not built yet.
#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace ow::cli::tui {

struct SlashSubmit {
  struct PlainText {
    friend bool operator==(const PlainText&, const PlainText&) = default;
  };
  struct Quit {
    friend bool operator==(const Quit&, const Quit&) = default;
  };
  struct Detach {
    friend bool operator==(const Detach&, const Detach&) = default;
  };
  // A known command whose handler is not in this build; `name` as the table writes it.
  struct Unavailable {
    std::string name;
    friend bool operator==(const Unavailable&, const Unavailable&) = default;
  };
  std::variant<PlainText, Quit, Detach, Unavailable> v;
  friend bool operator==(const SlashSubmit&, const SlashSubmit&) = default;
};

// A line whose first word (after leading white space) is "/" and a known name or alias, in any
// ASCII case, is that command; anything else goes to the agent as text.
SlashSubmit parse_slash_submit(std::string_view text);

}  // namespace ow::cli::tui
