// Text from input methods, sent as Qt's input-method events: the text being composed shows
// at the caret and is not typed; the committed text is typed once; the window knows where
// the caret is.

#include "controls_test_util.hpp"
#include "keys.hpp"
#include "ui.hpp"

#include <QImage>
#include <QInputMethodEvent>
#include <QPainter>

namespace toolkit::core {
// Feeds input-method events to a Ui that holds one text field and compares messages, text, picture
// and caret with what is expected. Events go through Field::send, and the sink copies what the
// widgets publish into said. Nothing reaches the field's value until settle applies those messages
// and rebuilds the tree, so a test settles before it reads the text. The picture and the caret are
// read after a draw.
void ensure_gui_app();
}

namespace toolkit::testing {
namespace {

// The commit string stays empty, so this only sets the composed text; an empty preedit ends the
// composition.
InputMethod composing(const char* preedit) {
  return core::input_method_of(QInputMethodEvent(QString::fromUtf8(preedit), {}));
}

InputMethod committing(const char* commit) {
  QInputMethodEvent e;
  e.setCommitString(QString::fromUtf8(commit));
  return core::input_method_of(e);
}

// A window holding one controlled text field, drawn into a picture.
struct Field {
  std::string value;
  EditorContent content;
  bool editor = false;
  std::vector<Said> said;

  struct Sink final : core::Publisher {
    std::vector<Said>* out;
    explicit Sink(std::vector<Said>* o) : out(o) {}
    // The message arrives without its type. The cast holds because every widget in view() is built
    // for Said; the copy is what settle reads later.
    void publish(const void* m) override { out->push_back(*static_cast<const Said*>(m)); }
  } sink{&said};
  struct NoClipboard final : core::Clipboard {
    std::string read() override { return {}; }
    void write(const std::string&) override {}
  } clipboard;
  core::Ui ui{core::Env{zarnu_theme(), 1, 16}};
  QImage picture{300, 100, QImage::Format_ARGB32_Premultiplied};

  // The sink keeps the address of this object's said, so a Field has to stay where it was built.
  explicit Field(bool is_editor) : editor(is_editor) {
    core::ensure_gui_app();
    ui.resize({300, 100});
    rebuild();
  }
  SEl view() const {
    if (editor)
      return text_editor<Said>(content).height(Fixed(60)).on_action(
          [](const EditorAction& a) { return Said{.what = "action", .action = a}; });
    return text_input<Said>("", value).on_input(
        [](const std::string& s) { return Said{.what = "input", .text = s}; });
  }
  void rebuild() { ui.set_root(view().widget()); }
  void send(const Event& e) { ui.dispatch(e, sink, clipboard); }
  // Applies what was published, as `update` would; what was published.
  std::vector<Said> settle() {
    // An input message carries the whole new text and replaces value, while an editor action is
    // performed on content. The rebuild is needed because view() hands value to a new widget.
    for (const Said& s : said) {
      if (s.what == "input") value = s.text;
      if (s.what == "action") content.perform(s.action);
    }
    rebuild();
    return std::exchange(said, {});
  }
  std::string text() const { return editor ? content.text() : value; }
  void draw() {
    // Starting from plain black each time means that two pictures differ only in what the ui drew.
    picture.fill(Qt::black);
    QPainter p(&picture);
    ui.draw(p);
  }
  void click(Point p) {
    send(CursorMoved{p});
    send(ButtonPressed{MouseButton::Left, p});
    send(ButtonReleased{MouseButton::Left, p});
  }
};

TEST(InputMethod, ComposedTextEndsUpInTheFieldOnce) {
  for (bool editor : {false, true}) {
    SCOPED_TRACE(editor ? "editor" : "text input");
    Field f(editor);
    f.send(committing("x"));
    EXPECT_TRUE(f.settle().empty()) << "no field has the focus";
    f.click({10, 10});
    // Drops whatever the click published, so that the later counts begin at zero.
    f.settle();

    f.draw();
    const QImage before = f.picture.copy();
    f.send(composing("e"));
    // Settling also rebuilds the tree, so the picture below differs only if the composed text
    // outlives a rebuild.
    EXPECT_TRUE(f.settle().empty()) << "composing types nothing";
    f.draw();
    EXPECT_NE(f.picture, before) << "the text being composed shows";

    f.send(committing("\xC3\xA9"));
    EXPECT_EQ(f.settle().size(), 1u);
    EXPECT_EQ(f.text(), "\xC3\xA9");
    // Two steps of composing, one commit and an empty event to finish: only the committed
    // character may be added, giving two characters in all.
    f.send(composing("ni"));
    f.send(composing("nih"));
    f.send(committing("\xE4\xBD\xA0"));
    f.send(composing(""));
    f.settle();
    EXPECT_EQ(f.text(), "\xC3\xA9\xE4\xBD\xA0");
  }
}

TEST(InputMethod, TheWindowKnowsWhereTheCaretIs) {
  Field f(false);
  f.draw();
  EXPECT_FALSE(f.ui.text_caret()) << "no field has the focus";
  f.click({10, 10});
  f.draw();
  const auto empty = f.ui.text_caret();
  ASSERT_TRUE(empty);
  EXPECT_GT(empty->height, 10);
  // Composing moves the caret to the right on the same line, although the field's value is still
  // empty.
  f.send(composing("wide text"));
  f.draw();
  const auto composed = f.ui.text_caret();
  ASSERT_TRUE(composed);
  EXPECT_GT(composed->x, empty->x + 30) << "after the text being composed";
  EXPECT_EQ(composed->y, empty->y);
  f.send(KeyPressed{.key = Key::Escape});
  f.draw();
  EXPECT_FALSE(f.ui.text_caret()) << "the field let go of the focus";
}

}  // namespace
}  // namespace toolkit::testing
