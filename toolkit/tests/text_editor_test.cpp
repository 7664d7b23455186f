// The text editor through keys, pointer and clipboard, with the program applying actions.

#include "controls_test_util.hpp"

namespace toolkit::testing {
namespace {

TEST(EditorContent, PerformsActionsAndKeepsOffsetsOnCharacters) {
  EditorContent c("héllo");  // é takes bytes 1 and 2
  c.perform(EditorAction::move_to(2));
  EXPECT_EQ(c.cursor(), 1u) << "inside é: back to its start";
  c.perform(EditorAction::select(99, 3));
  EXPECT_EQ(c.anchor(), 6u);
  EXPECT_EQ(c.cursor(), 3u);
  EXPECT_EQ(c.selection(), "llo");
  c.perform(EditorAction::replace(6, 3, "p!"));  // reversed range
  EXPECT_EQ(c.text(), "hép!");
  EXPECT_EQ(c.cursor(), 5u);
  EXPECT_FALSE(c.has_selection());
  c.perform(EditorAction::replace(0, 0, "\n"));
  EXPECT_EQ(c.text(), "\nhép!");
  EXPECT_EQ(c.cursor(), 1u);
}

// The program side: applies every action and rebuilds.
struct Editor : ::testing::Test {
  EditorContent content;
  bool read_only = false;
  std::vector<EditorAction> seen;
  Simulator<Said> sim{view(), {300, 200}, 1, zarnu_theme()};

  SEl view() const {
    auto e =
        text_editor<Said>(content).placeholder("Details").size(14).padding(8).height(Fixed(96));
    if (!read_only)
      e.on_action([](const EditorAction& a) { return Said{.what = "edit", .action = a}; });
    return column<Said>({SEl(e), blank(10, 50)});
  }
  void settle() {
    for (const Said& s : sim.take_messages()) {
      seen.push_back(s.action);
      content.perform(s.action);
    }
    sim.rebuild(view());
  }
  // One character at a time, applied before the next.
  void type(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
      std::size_t n = 1;
      while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
      if (text[i] == '\n') {
        sim.key(Key::Enter);
      } else {
        sim.type(text.substr(i, n));
      }
      settle();
      i += n;
    }
  }
  void key(Key k, Modifiers m = {}) {
    sim.key(k, m);
    settle();
  }
  void command(const std::string& c) {
    sim.command(c);
    settle();
  }
  void focus() {
    sim.click({290, 90});
    settle();
  }
};

TEST_F(Editor, TypingNeedsFocusAndEditsAtTheCaret) {
  sim.type("x");
  EXPECT_TRUE(sim.take_messages().empty());
  focus();
  type("one\ntwo");
  EXPECT_EQ(content.text(), "one\ntwo");
  key(Key::Backspace);
  key(Key::Left);
  key(Key::Delete);
  EXPECT_EQ(content.text(), "one\nt");
  type("é!");
  EXPECT_EQ(content.text(), "one\nté!");
  key(Key::Left);
  key(Key::Left);
  key(Key::Backspace);  // the t before é
  EXPECT_EQ(content.text(), "one\né!");
  EXPECT_EQ(content.cursor(), 4u);
}

TEST_F(Editor, CaretMovesByLinesAndLineEnds) {
  focus();
  type("first\nsecond\nthird");
  const struct {
    Key key;
    Modifiers mods;
    std::size_t cursor;
  } steps[] = {
      {Key::Home, {}, 13},  // start of "third"
      {Key::Up, {}, 6},     // start of "second"
      {Key::End, {}, 12},   // its end, before the line break
      {Key::Up, {}, 5},     // "first" is shorter: its end
      {Key::Down, {}, 12},  // back to the column it came from
      {Key::Home, {.control = true}, 0},
      {Key::Up, {}, 0},  // nothing above: the start
      {Key::Right, {.control = true}, 5},
      {Key::End, {.control = true}, 18},
      {Key::Down, {}, 18},
  };
  for (const auto& s : steps) {
    key(s.key, s.mods);
    EXPECT_EQ(content.cursor(), s.cursor) << static_cast<int>(s.key);
    EXPECT_FALSE(content.has_selection());
  }
}

TEST_F(Editor, SelectionReplaceAndClipboard) {
  focus();
  type("alpha beta");
  key(Key::Left, {.shift = true, .control = true});  // select "beta"
  EXPECT_EQ(content.selection(), "beta");
  command("c");
  EXPECT_EQ(sim.clipboard(), "beta");
  type("B");
  EXPECT_EQ(content.text(), "alpha B");
  command("a");
  command("x");
  EXPECT_EQ(content.text(), "");
  EXPECT_EQ(sim.clipboard(), "alpha B");
  sim.clipboard() = "one\r\ntwo";
  command("v");
  EXPECT_EQ(content.text(), "one\ntwo");
}

TEST_F(Editor, PointerPlacesSelectsAndScrolls) {
  focus();
  type("word and more");
  sim.click({10, 17});  // left of the first character
  settle();
  EXPECT_EQ(content.cursor(), 0u);
  // A drag selects from the press to the pointer.
  sim.press({10, 17});
  sim.move_to({290, 17});
  sim.release({290, 17});
  settle();
  EXPECT_EQ(content.selection(), "word and more");
  sim.double_click({12, 17});
  settle();
  EXPECT_EQ(content.selection(), "word");

  // Ten lines in a 96 px box: the caret at the end is kept in view; the wheel scrolls.
  key(Key::End, {.control = true});
  type("\n2\n3\n4\n5\n6\n7\n8\n9\n10");
  const auto before = sim.render();
  EXPECT_EQ(sim.wheel({100, 40}, {0, 1}), Status::Captured);
  EXPECT_NE(sim.render().pixels, before.pixels);
  EXPECT_EQ(sim.wheel({100, 150}, {0, 1}), Status::Ignored) << "outside the editor";
}

TEST_F(Editor, ReadOnlyPublishesNothingAndLeavesOnAPressOutside) {
  read_only = true;
  content = EditorContent("fixed");
  sim.rebuild(view());
  sim.click({20, 17});
  sim.type("x");
  sim.key(Key::Left);
  EXPECT_TRUE(sim.take_messages().empty());

  read_only = false;
  sim.rebuild(view());
  focus();
  sim.click({10, 120});  // below the editor: focus leaves
  sim.take_messages();
  sim.type("x");
  EXPECT_TRUE(sim.take_messages().empty());
}

}  // namespace
}  // namespace toolkit::testing
