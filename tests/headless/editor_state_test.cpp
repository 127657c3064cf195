// Tests of the editor's state: the selection's position counts lines as the
// search does.

#include "headless/editor_state.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace {

namespace json = boost::json;
using namespace ledrix::headless;

TEST(Selection, LinesEndAsInSearch) {
  EditorState editor;
  editor.set_active({"v", "a.md"});
  ASSERT_TRUE(editor.select("needle", "one\r\ntwo\rthree needle"));
  EXPECT_EQ(json::parse(editor.selection_json()).at("from"), json::parse(R"({"line":3,"column":7})"));
}

}  // namespace
