// A text input through typing, selection, secure mode, clipboard and focus operations.

#include "toolkit_test_util.hpp"

#include <toolkit/task.hpp>

namespace toolkit::testing {
namespace {

// A controlled input: the test plays the program and feeds edits back into the view.
struct Form {
  std::string value;
  bool secure = false;
  bool read_only = false;

  El view() const {
    auto input =
        text_input<Msg>("Message", value).id("box").secure(secure).size(14).on_submit(Submitted{});
    if (!read_only) input.on_input([](const std::string& s) { return Msg(Edited{s}); });
    return column<Msg>({El(input), El(text_input<Msg>("other", "").id("other"))}).spacing(4);
  }

  // Applies the published edits, as `update` would, and rebuilds.
  std::vector<Msg> settle(Simulator<Msg>& sim) {
    auto msgs = sim.take_messages();
    for (const Msg& m : msgs)
      if (const auto* e = std::get_if<Edited>(&m)) value = e->text;
    sim.rebuild(view());
    return msgs;
  }
};

struct TextInput : ::testing::Test {
  Form form;
  Simulator<Msg> sim{form.view(), {300, 100}, 1, zarnu_theme()};

  void type(const std::string& s) {
    for (char c : s) {
      sim.type(std::string(1, c));
      form.settle(sim);
    }
  }
  void key(Key k, Modifiers m = {}) {
    sim.key(k, m);
    form.settle(sim);
  }
  void command(const std::string& c, Modifiers m = {.control = true}) {
    sim.command(c, m);
    form.settle(sim);
  }
  void focus() { sim.click({5, 5}); }
};

TEST_F(TextInput, TypingNeedsFocusAndEditsAtTheCaret) {
  sim.type("x");
  EXPECT_TRUE(sim.take_messages().empty());  // not focused yet
  focus();
  type("hello");
  EXPECT_EQ(form.value, "hello");
  key(Key::Left);
  key(Key::Left);
  type("XY");
  EXPECT_EQ(form.value, "helXYlo");
  key(Key::Backspace);
  key(Key::Home);
  key(Key::Delete);
  EXPECT_EQ(form.value, "elXlo");
  key(Key::End);
  type("!");
  EXPECT_EQ(form.value, "elXlo!");
}

TEST_F(TextInput, SelectionReplaceAndWordMoves) {
  focus();
  type("one two three");
  const Modifiers ctrl{.control = true};
  key(Key::Left, ctrl);                              // before "three"
  key(Key::Left, {.shift = true, .control = true});  // select "two "
  type("2 ");
  EXPECT_EQ(form.value, "one 2 three");
  command("a");
  type("z");
  EXPECT_EQ(form.value, "z");
  // Shift+Home selects back to the start; Backspace removes it.
  type("abc");
  key(Key::Home, {.shift = true});
  key(Key::Backspace);
  EXPECT_EQ(form.value, "");
}

TEST_F(TextInput, CopyCutAndPaste) {
  focus();
  type("copy me");
  key(Key::Left, {.shift = true});
  key(Key::Left, {.shift = true});
  command("c");
  EXPECT_EQ(sim.clipboard(), "me");
  command("x");
  EXPECT_EQ(form.value, "copy ");
  sim.clipboard() = "pasted\nline";
  command("v");
  EXPECT_EQ(form.value, "copy pasted line");  // a single line: breaks become spaces
}

TEST_F(TextInput, SecureModeShowsBulletsAndKeepsTheClipboardClean) {
  form.secure = true;
  sim.rebuild(form.view());
  focus();
  type("hunter2");
  EXPECT_EQ(form.value, "hunter2");
  command("a");
  sim.clipboard() = "untouched";
  command("c");
  command("x");
  EXPECT_EQ(sim.clipboard(), "untouched");
  EXPECT_EQ(form.value, "hunter2");
  // Pasting into a password field works.
  sim.clipboard() = "new";
  command("v");
  EXPECT_EQ(form.value, "new");

  // Nothing of the text is drawn: only bullets, the same for any value of that length.
  auto render_value = [&](const std::string& v) {
    form.value = v;
    sim.rebuild(form.view());
    sim.key(Key::End);
    return sim.render();
  };
  const RgbaImage a = render_value("abc");
  const RgbaImage b = render_value("xyz");
  const RgbaImage longer = render_value("abcd");
  EXPECT_EQ(a.pixels, b.pixels);
  EXPECT_NE(a.pixels, longer.pixels);
}

TEST_F(TextInput, EnterSubmitsEscapeIsCapturedTabIsNot) {
  focus();
  type("hi");
  sim.key(Key::Enter);
  auto msgs = form.settle(sim);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Submitted>(msgs[0]));
  EXPECT_EQ(sim.key(Key::Tab), Status::Ignored);
  EXPECT_EQ(sim.key(Key::Up), Status::Ignored);
  EXPECT_EQ(sim.key(Key::Escape), Status::Captured);
  // Escape let go of the focus: typing goes nowhere and Escape is no longer captured.
  sim.type("x");
  EXPECT_TRUE(sim.take_messages().empty());
  EXPECT_EQ(sim.key(Key::Escape), Status::Ignored);
}

TEST_F(TextInput, ReadOnlyInputSelectsAndCopiesButDoesNotEdit) {
  form.value = "fixed";
  form.read_only = true;
  sim.rebuild(form.view());
  focus();
  sim.type("x");
  sim.key(Key::Backspace);
  sim.command("a");
  sim.command("c");
  EXPECT_TRUE(sim.take_messages().empty());
  EXPECT_EQ(sim.clipboard(), "fixed");
}

TEST_F(TextInput, OperationsFocusMoveToEndAndCycle) {
  form.value = "abc";
  sim.rebuild(form.view());
  sim.apply(Task<Msg>::batch({Task<Msg>::focus("box"), Task<Msg>::move_cursor_to_end("box")}));
  type("d");
  EXPECT_EQ(form.value, "abcd");
  sim.apply(Task<Msg>::select_all("box"));
  type("e");
  EXPECT_EQ(form.value, "e");

  // Focus next moves to the second input; typing then edits nothing of ours.
  sim.apply(Task<Msg>::focus_next());
  sim.type("q");
  EXPECT_TRUE(sim.take_messages().empty());
  // And wraps around back to the first.
  sim.apply(Task<Msg>::focus_next());
  type("f");
  EXPECT_EQ(form.value, "ef");
  sim.apply(Task<Msg>::focus_previous());
  sim.apply(Task<Msg>::focus_previous());
  type("g");
  EXPECT_EQ(form.value, "efg");
}

TEST_F(TextInput, StateFollowsTheIdWhenTheInputMoves) {
  focus();
  type("ab");
  // The input moves down the tree behind a new element: it keeps focus and caret.
  sim.rebuild(column<Msg>({El(text("banner")), form.view()}));
  sim.type("c");
  auto msgs = sim.take_messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(std::get<Edited>(msgs[0]).text, "abc");
}

TEST_F(TextInput, CaretMovesOverWholeGraphemes) {
  focus();
  sim.type("a");
  form.settle(sim);
  sim.type("\xF0\x9F\x91\x8D");  // thumbs up: two UTF-16 units
  form.settle(sim);
  key(Key::Left);
  type("b");
  EXPECT_EQ(form.value, "ab\xF0\x9F\x91\x8D");
  key(Key::End);
  key(Key::Backspace);
  EXPECT_EQ(form.value, "ab");
}

}  // namespace
}  // namespace toolkit::testing

namespace toolkit::testing {
namespace {

TEST_F(TextInput, MouseDragSelects) {
  focus();
  type("aaaa bbbb");
  // Drag from the far left to the far right of the text selects it all.
  sim.press({1, 10});
  sim.move_to({290, 10});
  sim.release({290, 10});
  command("c");
  EXPECT_EQ(sim.clipboard(), "aaaa bbbb");
  // Shift+click extends from the caret.
  sim.click({1, 10});
  sim.event(ModifiersChanged{{.shift = true}});
  sim.press({290, 10});
  sim.release({290, 10});
  sim.event(ModifiersChanged{});
  type("x");
  EXPECT_EQ(form.value, "x");
}

}  // namespace
}  // namespace toolkit::testing
