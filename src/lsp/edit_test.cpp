#include "lsp/edit.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace ow::lsp::edit {
namespace {

namespace json = boost::json;

std::string error_text(const LspError& e) {
  const auto* w = e.as<LspError::InvalidWorkspaceEdit>();
  return w ? w->text : "not an invalid-workspace-edit error: " + e.display();
}

TextEdit te(std::uint32_t sl, std::uint32_t sc, std::uint32_t el, std::uint32_t ec, std::string text = "") {
  return TextEdit{{{sl, sc}, {el, ec}}, std::move(text)};
}

TEST(workspace_edit_parse, refusals_name_the_first_fault) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {"[]", "workspace edit must be an object"},
      {"{}", "workspace edit has no changes"},
      {R"({"changes":{}})", "workspace edit has no changes"},
      {R"({"changes":[]})", "changes must be an object"},
      {R"({"documentChanges":{}})", "documentChanges must be an array"},
      {R"({"documentChanges":[1]})", "documentChanges entries must be objects"},
      {R"({"documentChanges":[{"kind":"move","uri":"file:///a"}]})", "unsupported document change kind \"move\""},
      {R"({"documentChanges":[{"kind":"create"}]})", "document change is missing uri"},
      {R"({"documentChanges":[{"kind":"rename","oldUri":"file:///a"}]})", "document change is missing newUri"},
      {R"({"documentChanges":[{"edits":[]}]})", "text document edit is missing textDocument"},
      {R"({"documentChanges":[{"textDocument":{"uri":"file:///a"}}]})", "text document edit is missing edits"},
      {R"({"changes":{"file:///a":{}}})", "text edits must be an array"},
      {R"({"changes":{"file:///a":[1]}})", "text edit must be an object"},
      {R"({"changes":{"file:///a":[{"newText":""}]}})", "text edit is missing range"},
      {R"({"changes":{"file:///a":[{"range":1}]}})", "range must be an object"},
      {R"({"changes":{"file:///a":[{"range":{"end":{}}}]}})", "range is missing start"},
      {R"({"changes":{"file:///a":[{"range":{"start":{}}}]}})", "range is missing end"},
      {R"({"changes":{"file:///a":[{"range":{"start":{"line":-1,"character":0},"end":{"line":0,"character":0}}}]}})",
       "position is missing valid line"},
      {R"({"changes":{"file:///a":[{"range":{"start":{"line":0,"character":4294967296},"end":{"line":0,"character":0}}}]}})",
       "position is missing valid character"},
      {R"({"changes":{"file:///a":[{"range":{"start":{"line":0,"character":0},"end":{"line":0,"character":0}}}]}})",
       "text edit is missing newText"},
      {R"({"changes":{"file:///a":[{"range":{"start":{"line":0,"character":0},"end":{"line":0,"character":5}},"newText":""},
                                   {"range":{"start":{"line":0,"character":3},"end":{"line":0,"character":8}},"newText":""}]}})",
       "overlapping text edit ranges"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_workspace_edit(json::parse(c.json));
    ASSERT_FALSE(parsed) << c.json;
    EXPECT_EQ(error_text(parsed.error()), c.error) << c.json;
    EXPECT_EQ(parsed.error().display(), std::string("invalid workspace edit: ") + c.error);
  }
}

TEST(workspace_edit_parse, changes_come_before_document_changes_and_options_are_read) {
  auto parsed = parse_workspace_edit(json::parse(R"({
    "documentChanges":[
      {"kind":"create","uri":"file:///n","options":{"overwrite":true,"ignoreIfExists":true}},
      {"textDocument":{"uri":"file:///n","version":3},"edits":[]},
      {"kind":"rename","oldUri":"file:///a","newUri":"file:///b","options":{"ignoreIfExists":"yes"}},
      {"kind":"delete","uri":"file:///c","options":{"recursive":true,"ignoreIfNotExists":true}}],
    "changes":{"file:///z":[{"range":{"start":{"line":0,"character":0},"end":{"line":0,"character":1}},"newText":"q"}]}})"));
  ASSERT_TRUE(parsed) << parsed.error().display();
  const EditSet want{EditChange{"file:///z", {te(0, 0, 0, 1, "q")}}, CreateChange{"file:///n", true, true},
                     EditChange{"file:///n", {}}, RenameChange{"file:///a", "file:///b", false, false},
                     DeleteChange{"file:///c", true, true}};
  EXPECT_EQ(*parsed, want);
  EXPECT_EQ(preview_edit_set(*parsed),
            "0: edit file:///z (1 text edit)\n1: create file:///n\n2: edit file:///n (0 text edits)\n"
            "3: rename file:///a -> file:///b\n4: delete file:///c\n");
  EXPECT_EQ(preview_edit_set({}), "");
}

TEST(workspace_edit_order, map_mode_groups_edits_per_uri_in_byte_order) {
  EditSet set{EditChange{"file:///b", {te(1, 0, 1, 1, "x")}}, CreateChange{"file:///c"},
              EditChange{"file:///a", {te(0, 0, 0, 1, "y")}}, EditChange{"file:///b", {te(0, 0, 0, 1, "z")}}};
  map_mode_order(set);
  const EditSet want{EditChange{"file:///a", {te(0, 0, 0, 1, "y")}},
                     EditChange{"file:///b", {te(1, 0, 1, 1, "x"), te(0, 0, 0, 1, "z")}}};
  EXPECT_EQ(set, want);
}

TEST(workspace_edit_validate, operations_follow_what_exists) {
  const std::string u = "file:///u", a = "file:///a", b = "file:///b";
  struct Case {
    const char* name;
    EditSet set;
    std::set<std::string> existing;
    const char* error;   // nullptr: valid
  };
  const Case cases[] = {
      {"create then edit", {CreateChange{u}, EditChange{u, {}}}, {}, nullptr},
      {"edit then create", {EditChange{u, {}}, CreateChange{u}}, {}, "operation 0 edits URI file:///u before it exists"},
      {"rename then edit new", {RenameChange{a, b}, EditChange{b, {}}}, {a}, nullptr},
      {"rename then edit old", {RenameChange{a, b}, EditChange{a, {}}}, {a}, "operation 1 edits URI file:///a before it exists"},
      {"delete missing tolerated", {DeleteChange{u, false, true}}, {}, nullptr},
      {"delete missing", {DeleteChange{u}}, {}, "operation 0 deletes missing URI file:///u"},
      {"delete then edit", {DeleteChange{u}, EditChange{u, {}}}, {u}, "operation 1 edits URI file:///u before it exists"},
      {"create existing", {CreateChange{u, true, false}}, {u}, "operation 0 creates existing URI file:///u"},
      {"create existing tolerated", {CreateChange{u, false, true}}, {u}, nullptr},
      {"rename missing", {RenameChange{a, b}}, {}, "operation 0 renames missing URI file:///a"},
      {"rename onto existing", {RenameChange{a, b}}, {a, b}, "operation 0 renames onto existing URI file:///b"},
      {"rename onto existing tolerated keeps old", {RenameChange{a, b, false, true}, EditChange{a, {}}}, {a, b}, nullptr},
      {"overlapping edits", {EditChange{u, {te(0, 0, 0, 5), te(0, 3, 0, 8)}}}, {u}, "overlapping text edit ranges"},
  };
  for (const auto& c : cases) {
    auto checked = validate_edit_set(c.set, c.existing);
    if (!c.error) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().display();
    } else {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(error_text(checked.error()), c.error) << c.name;
    }
  }
}

TEST(workspace_edit_apply, positions_and_order) {
  const std::string astral = "\xF0\x9F\x98\x80";   // U+1F600, two UTF-16 units
  struct Case {
    const char* name;
    std::string text;
    std::vector<TextEdit> edits;
    std::string result;   // or the error text
    bool ok;
  };
  const Case cases[] = {
      {"touching edits pass", "abcdefgh", {te(0, 0, 0, 3, "X"), te(0, 3, 0, 8, "Y")}, "XY", true},
      {"overlap fails", "abcdefgh", {te(0, 0, 0, 5, "X"), te(0, 3, 0, 8, "Y")}, "overlapping text edit ranges", false},
      {"two insertions keep order", "x", {te(0, 0, 0, 0, "a"), te(0, 0, 0, 0, "b")}, "abx", true},
      {"insertion before a replacement at one point", "abc", {te(0, 1, 0, 1, "<"), te(0, 1, 0, 2, "B")}, "a<Bc", true},
      {"before the carriage return", "a\r\nb", {te(0, 1, 0, 1, "!")}, "a!\r\nb", true},
      {"between carriage return and line feed", "a\r\nb", {te(0, 2, 0, 2, "!")},
       "edit position is between carriage return and line feed", false},
      {"second line start", "a\r\nb", {te(1, 0, 1, 0, "!")}, "a\r\n!b", true},
      {"inside a surrogate pair", astral + "z", {te(0, 1, 0, 1, "!")}, "edit position is inside a surrogate pair", false},
      {"after the astral character", astral + "z", {te(0, 2, 0, 2, "!")}, astral + "!z", true},
      {"past the line end", "ab\ncd", {te(0, 3, 0, 3, "!")}, "edit position is outside document", false},
      {"past the last line", "ab", {te(1, 0, 1, 0, "!")}, "edit position is outside document", false},
      {"end of text", "ab", {te(0, 2, 0, 2, "!")}, "ab!", true},
      {"end before start", "abcd", {te(0, 3, 0, 1, "!")}, "text edit end precedes start", false},
      {"multi-line replacement", "one\ntwo\nthree\n", {te(0, 1, 2, 2, "-")}, "o-ree\n", true},
  };
  for (const auto& c : cases) {
    auto applied = apply_text_edits(c.text, c.edits);
    if (c.ok) {
      ASSERT_TRUE(applied) << c.name << ": " << applied.error().display();
      EXPECT_EQ(*applied, c.result) << c.name;
    } else {
      ASSERT_FALSE(applied) << c.name;
      EXPECT_EQ(error_text(applied.error()), c.result) << c.name;
    }
  }
}

}  // namespace
}  // namespace ow::lsp::edit
