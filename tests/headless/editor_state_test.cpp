// Tests of the editor's state: the selection's position counts lines as the
// search does.

#include "headless/editor_state.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace json = boost::json;
using namespace ledrix::headless;

TEST(Selection, LinesEndAsInSearch) {
  EditorState editor;
  editor.set_active({"v", "a.md"});
  ASSERT_TRUE(editor.select("needle", "one\r\ntwo\rthree needle"));
  EXPECT_EQ(json::parse(editor.selection_json()).at("from"), json::parse(R"({"line":3,"column":7})"));
}

// The tabs as "path" or "*path" for the active one, in their order.
std::string tab_line(const EditorState& editor) {
  std::string out;
  const json::value tabs = json::parse(editor.tabs_json());
  for (const auto& tab : tabs.as_array()) {
    if (!out.empty()) out += ' ';
    if (tab.at("active").as_bool()) out += '*';
    out += tab.at("relativePath").as_string();
  }
  return out;
}

TEST(Tabs, ClosedAndMovedNotes) {
  struct Case {
    const char* active;  // of the tabs a, b, c
    std::function<void(EditorState&)> change;
    const char* tabs;
  };
  const std::vector<Case> cases = {
      {"b",
       [](EditorState& e) {
         e.closed({"v", "b.md"});
       },
       "a.md *c.md"},  // the next one takes its place
      {"c",
       [](EditorState& e) {
         e.closed({"v", "c.md"});
       },
       "a.md *b.md"},  // the last: the one before it
      {"c",
       [](EditorState& e) {
         e.closed({"v", "a.md"});
       },
       "b.md *c.md"},
      {"b",
       [](EditorState& e) {
         e.closed({"w", "b.md"});
       },
       "a.md *b.md c.md"},  // another vault's note
      {"b",
       [](EditorState& e) {
         e.moved({"v", "b.md"}, {"v", "x/b.md"});
       },
       "a.md *x/b.md c.md"},
      {"b",
       [](EditorState& e) {
         e.moved({"v", "a.md"}, {"v", "c.md"});
       },
       "c.md *b.md"},  // c's old tab closes
      {"a",
       [](EditorState& e) {
         e.moved({"v", "z.md"}, {"v", "y.md"});
       },
       "*a.md b.md c.md"},
  };
  for (const Case& c : cases) {
    EditorState editor;
    for (const char* path : {"a.md", "b.md", "c.md"}) editor.open_tab({"v", path});
    editor.set_active({"v", std::string(c.active) + ".md"});
    c.change(editor);
    EXPECT_EQ(tab_line(editor), c.tabs) << c.tabs;
  }
  EditorState editor;
  editor.set_active({"v", "a.md"});
  editor.closed({"v", "a.md"});
  EXPECT_EQ(editor.active(), std::nullopt);
  EXPECT_EQ(editor.tabs_json(), "[]");
}

}  // namespace
