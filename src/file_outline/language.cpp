#include "file_outline/language.hpp"

#include <array>
#include <utility>

extern "C" {
const TSLanguage* tree_sitter_rust(void);
const TSLanguage* tree_sitter_python(void);
const TSLanguage* tree_sitter_typescript(void);
const TSLanguage* tree_sitter_tsx(void);
const TSLanguage* tree_sitter_javascript(void);
const TSLanguage* tree_sitter_go(void);
const TSLanguage* tree_sitter_c(void);
const TSLanguage* tree_sitter_cpp(void);
const TSLanguage* tree_sitter_java(void);
const TSLanguage* tree_sitter_ruby(void);
const TSLanguage* tree_sitter_bash(void);
const TSLanguage* tree_sitter_elixir(void);
const TSLanguage* tree_sitter_c_sharp(void);
const TSLanguage* tree_sitter_scala(void);
const TSLanguage* tree_sitter_swift(void);
const TSLanguage* tree_sitter_php(void);
const TSLanguage* tree_sitter_lua(void);
}

namespace ow::file_outline {
namespace {

using L = OutlineLanguage;

constexpr std::array<std::pair<std::string_view, OutlineLanguage>, 38> kExtensions{{
    {"rs", L::rust},     {"py", L::python},     {"pyi", L::python},    {"pyw", L::python},
    {"ts", L::typescript}, {"mts", L::typescript}, {"cts", L::typescript}, {"tsx", L::tsx},
    {"js", L::javascript}, {"mjs", L::javascript}, {"cjs", L::javascript}, {"jsx", L::jsx},
    {"go", L::go},       {"c", L::c},           {"h", L::c},           {"cpp", L::cpp},
    {"cc", L::cpp},      {"cxx", L::cpp},       {"hpp", L::cpp},       {"hxx", L::cpp},
    {"hh", L::cpp},      {"java", L::java},     {"rb", L::ruby},       {"rake", L::ruby},
    {"gemspec", L::ruby}, {"sh", L::bash},      {"bash", L::bash},     {"zsh", L::bash},
    {"ex", L::elixir},   {"exs", L::elixir},    {"erl", L::erlang},    {"hrl", L::erlang},
    {"cs", L::c_sharp},  {"scala", L::scala},   {"sc", L::scala},      {"swift", L::swift},
    {"php", L::php},     {"lua", L::lua},
}};

constexpr std::string_view kRustQuery = R"(
(function_item name: (identifier) @fn.name) @fn.def
(struct_item name: (type_identifier) @struct.name) @struct.def
(enum_item name: (type_identifier) @enum.name) @enum.def
(impl_item type: (_) @impl.name) @impl.def
(trait_item name: (type_identifier) @trait.name) @trait.def
(mod_item name: (identifier) @mod.name) @mod.def
(const_item name: (identifier) @const.name) @const.def
(static_item name: (identifier) @static.name) @static.def
(type_item name: (type_identifier) @type.name) @type.def
(macro_definition name: (identifier) @macro.name) @macro.def
)";
constexpr KindLabel kRustLabels[] = {
    {"fn", "fn"},         {"struct", "struct"}, {"enum", "enum"},     {"impl", "impl"},
    {"trait", "trait"},   {"mod", "mod"},       {"const", "const"},   {"static", "static"},
    {"type", "type"},     {"macro", "macro"},
};

constexpr std::string_view kPythonQuery = R"(
(function_definition name: (identifier) @fn.name) @fn.def
(class_definition name: (identifier) @class.name) @class.def
(decorated_definition definition: (function_definition name: (identifier) @decorated_fn.name)) @decorated_fn.def
(decorated_definition definition: (class_definition name: (identifier) @decorated_class.name)) @decorated_class.def
)";
constexpr KindLabel kPythonLabels[] = {
    {"fn", "def"}, {"class", "class"}, {"decorated_fn", "def"}, {"decorated_class", "class"},
};

constexpr std::string_view kTypeScriptQuery = R"(
(function_declaration name: (identifier) @fn.name) @fn.def
(class_declaration name: (type_identifier) @class.name) @class.def
(method_definition name: (property_identifier) @method.name) @method.def
(interface_declaration name: (type_identifier) @interface.name) @interface.def
(type_alias_declaration name: (type_identifier) @type.name) @type.def
(enum_declaration name: (identifier) @enum.name) @enum.def
)";
constexpr KindLabel kTypeScriptLabels[] = {
    {"fn", "function"},         {"class", "class"}, {"method", "method"},
    {"interface", "interface"}, {"type", "type"},   {"enum", "enum"},
};

constexpr std::string_view kJavaScriptQuery = R"(
(function_declaration name: (identifier) @fn.name) @fn.def
(class_declaration name: (identifier) @class.name) @class.def
(method_definition name: (property_identifier) @method.name) @method.def
)";
constexpr KindLabel kJavaScriptLabels[] = {{"fn", "function"}, {"class", "class"}, {"method", "method"}};

constexpr std::string_view kGoQuery = R"(
(function_declaration name: (identifier) @fn.name) @fn.def
(method_declaration name: (field_identifier) @method.name) @method.def
(type_declaration (type_spec name: (type_identifier) @type.name)) @type.def
)";
constexpr KindLabel kGoLabels[] = {{"fn", "func"}, {"method", "func"}, {"type", "type"}};

constexpr std::string_view kCQuery = R"(
(function_definition declarator: (function_declarator declarator: (identifier) @fn.name)) @fn.def
(struct_specifier name: (type_identifier) @struct.name) @struct.def
(enum_specifier name: (type_identifier) @enum.name) @enum.def
)";
constexpr KindLabel kCLabels[] = {{"fn", "fn"}, {"struct", "struct"}, {"enum", "enum"}};

// A namespace's name is a namespace_identifier node in this grammar; an identifier pattern
// would fail the whole query.
constexpr std::string_view kCppQuery = R"(
(function_definition declarator: (function_declarator declarator: (identifier) @fn.name)) @fn.def
(function_definition declarator: (function_declarator declarator: (qualified_identifier) @qualified_fn.name)) @qualified_fn.def
(struct_specifier name: (type_identifier) @struct.name) @struct.def
(class_specifier name: (type_identifier) @class.name) @class.def
(enum_specifier name: (type_identifier) @enum.name) @enum.def
(namespace_definition name: (namespace_identifier) @namespace.name) @namespace.def
)";
constexpr KindLabel kCppLabels[] = {
    {"fn", "fn"},     {"qualified_fn", "fn"}, {"struct", "struct"},
    {"class", "class"}, {"enum", "enum"},     {"namespace", "namespace"},
};

constexpr std::string_view kJavaQuery = R"(
(class_declaration name: (identifier) @class.name) @class.def
(method_declaration name: (identifier) @method.name) @method.def
(interface_declaration name: (identifier) @interface.name) @interface.def
(enum_declaration name: (identifier) @enum.name) @enum.def
(constructor_declaration name: (identifier) @constructor.name) @constructor.def
)";
constexpr KindLabel kJavaLabels[] = {
    {"class", "class"}, {"method", "method"}, {"interface", "interface"},
    {"enum", "enum"},   {"constructor", "constructor"},
};

constexpr std::string_view kRubyQuery = R"(
(method name: (identifier) @method.name) @method.def
(singleton_method name: (identifier) @singleton_method.name) @singleton_method.def
(class name: (constant) @class.name) @class.def
(module name: (constant) @module.name) @module.def
)";
constexpr KindLabel kRubyLabels[] = {
    {"method", "def"}, {"singleton_method", "def self."}, {"class", "class"}, {"module", "module"},
};

constexpr std::string_view kBashQuery = R"(
(function_definition name: (word) @fn.name) @fn.def
)";
constexpr KindLabel kBashLabels[] = {{"fn", "fn"}};

// The name of a definition with parameters is the target of an inner call ("def f(x)"), or of
// the call left of "when" when it has a guard; only a definition without parameters has a
// bare identifier.
constexpr std::string_view kElixirQuery = R"(
(call
  target: (identifier) @_keyword (#match? @_keyword "^(def|defp)$")
  (arguments [
    (identifier) @def.name
    (call target: (identifier) @def.name)
    (binary_operator left: (call target: (identifier) @def.name) operator: "when")
  ])) @def.def
(call
  target: (identifier) @_keyword (#match? @_keyword "^defmodule$")
  (arguments (alias) @defmodule.name)) @defmodule.def
)";
constexpr KindLabel kElixirLabels[] = {{"def", "def"}, {"defmodule", "defmodule"}};

constexpr std::string_view kCSharpQuery = R"(
(class_declaration name: (identifier) @class.name) @class.def
(method_declaration name: (identifier) @method.name) @method.def
(interface_declaration name: (identifier) @interface.name) @interface.def
(enum_declaration name: (identifier) @enum.name) @enum.def
(struct_declaration name: (identifier) @struct.name) @struct.def
(namespace_declaration name: (identifier) @namespace.name) @namespace.def
)";
constexpr KindLabel kCSharpLabels[] = {
    {"class", "class"}, {"method", "method"}, {"interface", "interface"},
    {"enum", "enum"},   {"struct", "struct"}, {"namespace", "namespace"},
};

constexpr std::string_view kScalaQuery = R"(
(function_definition name: (identifier) @fn.name) @fn.def
(class_definition name: (identifier) @class.name) @class.def
(object_definition name: (identifier) @object.name) @object.def
(trait_definition name: (identifier) @trait.name) @trait.def
)";
constexpr KindLabel kScalaLabels[] = {
    {"fn", "def"}, {"class", "class"}, {"object", "object"}, {"trait", "trait"},
};

// This grammar has no struct_declaration or enum_declaration: structs and enums are
// class_declaration nodes whose declaration_kind field holds the keyword.
constexpr std::string_view kSwiftQuery = R"(
(function_declaration name: (simple_identifier) @fn.name) @fn.def
(class_declaration declaration_kind: ["class" "actor"] name: (type_identifier) @class.name) @class.def
(class_declaration declaration_kind: "struct" name: (type_identifier) @struct.name) @struct.def
(protocol_declaration name: (type_identifier) @protocol.name) @protocol.def
(class_declaration declaration_kind: "enum" name: (type_identifier) @enum.name) @enum.def
)";
constexpr KindLabel kSwiftLabels[] = {
    {"fn", "func"}, {"class", "class"}, {"struct", "struct"}, {"protocol", "protocol"}, {"enum", "enum"},
};

constexpr std::string_view kPhpQuery = R"(
(function_definition name: (name) @fn.name) @fn.def
(class_declaration name: (name) @class.name) @class.def
(method_declaration name: (name) @method.name) @method.def
(interface_declaration name: (name) @interface.name) @interface.def
)";
constexpr KindLabel kPhpLabels[] = {
    {"fn", "function"}, {"class", "class"}, {"method", "method"}, {"interface", "interface"},
};

constexpr std::string_view kLuaQuery = R"(
(function_declaration name: (identifier) @fn.name) @fn.def
(function_declaration name: (dot_index_expression) @method_fn.name) @method_fn.def
)";
constexpr KindLabel kLuaLabels[] = {{"fn", "function"}, {"method_fn", "function"}};

}  // namespace

std::optional<OutlineLanguage> detect_language(std::string_view path) {
  const auto dot = path.rfind('.');
  const auto extension = dot == std::string_view::npos ? path : path.substr(dot + 1);
  for (const auto& [text, language] : kExtensions) {
    if (text == extension) return language;
  }
  return std::nullopt;
}

const LanguageQuery& language_query(OutlineLanguage language) {
  // Built on first use: the grammar pointers come from functions.
  static const auto table = [] {
    std::array<LanguageQuery, 19> t{};
    t[std::to_underlying(L::rust)] = {tree_sitter_rust(), kRustQuery, kRustLabels};
    t[std::to_underlying(L::python)] = {tree_sitter_python(), kPythonQuery, kPythonLabels};
    t[std::to_underlying(L::typescript)] = {tree_sitter_typescript(), kTypeScriptQuery, kTypeScriptLabels};
    t[std::to_underlying(L::tsx)] = {tree_sitter_tsx(), kTypeScriptQuery, kTypeScriptLabels};
    t[std::to_underlying(L::javascript)] = {tree_sitter_javascript(), kJavaScriptQuery, kJavaScriptLabels};
    t[std::to_underlying(L::jsx)] = {tree_sitter_javascript(), kJavaScriptQuery, kJavaScriptLabels};
    t[std::to_underlying(L::go)] = {tree_sitter_go(), kGoQuery, kGoLabels};
    t[std::to_underlying(L::c)] = {tree_sitter_c(), kCQuery, kCLabels};
    t[std::to_underlying(L::cpp)] = {tree_sitter_cpp(), kCppQuery, kCppLabels};
    t[std::to_underlying(L::java)] = {tree_sitter_java(), kJavaQuery, kJavaLabels};
    t[std::to_underlying(L::ruby)] = {tree_sitter_ruby(), kRubyQuery, kRubyLabels};
    t[std::to_underlying(L::bash)] = {tree_sitter_bash(), kBashQuery, kBashLabels};
    t[std::to_underlying(L::elixir)] = {tree_sitter_elixir(), kElixirQuery, kElixirLabels};
    // No Erlang grammar source is published as a package, so Erlang files get no outline.
    t[std::to_underlying(L::erlang)] = {};
    t[std::to_underlying(L::c_sharp)] = {tree_sitter_c_sharp(), kCSharpQuery, kCSharpLabels};
    t[std::to_underlying(L::scala)] = {tree_sitter_scala(), kScalaQuery, kScalaLabels};
    t[std::to_underlying(L::swift)] = {tree_sitter_swift(), kSwiftQuery, kSwiftLabels};
    t[std::to_underlying(L::php)] = {tree_sitter_php(), kPhpQuery, kPhpLabels};
    t[std::to_underlying(L::lua)] = {tree_sitter_lua(), kLuaQuery, kLuaLabels};
    return t;
  }();
  return table[std::to_underlying(language)];
}

std::string_view kind_label(const LanguageQuery& language, std::string_view prefix) {
  for (const auto& kind : language.labels) {
    if (kind.prefix == prefix) return kind.label;
  }
  return "?";
}

}  // namespace ow::file_outline
