/*
 * Carries out window operations on a `QWindow`, sets its icon and turns native scan codes into key
 * codes. `apply_window_op` handles most operations at once, and its queries answer through the
 * publisher. Dragging and presenting may have to wait for a later event, so they leave a small
 * event filter on the window that removes and deletes itself when its work is done. Those filters
 * are children of the window and are found again by object name, which keeps them from piling up.
 */
#include "window.hpp"

#include <QCursor>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QMouseEvent>
#include <QPixmap>
#include <QStyleHints>
#include <QWindow>

#include <cmath>
#include <utility>

namespace toolkit::core {

namespace {

Qt::Edges edges_of(ResizeEdge e) {
  switch (e) {
    case ResizeEdge::North:
      return Qt::TopEdge;
    case ResizeEdge::South:
      return Qt::BottomEdge;
    case ResizeEdge::East:
      return Qt::RightEdge;
    case ResizeEdge::West:
      return Qt::LeftEdge;
    case ResizeEdge::NorthEast:
      return Qt::TopEdge | Qt::RightEdge;
    case ResizeEdge::NorthWest:
      return Qt::TopEdge | Qt::LeftEdge;
    case ResizeEdge::SouthEast:
      return Qt::BottomEdge | Qt::RightEdge;
    case ResizeEdge::SouthWest:
      return Qt::BottomEdge | Qt::LeftEdge;
  }
  // Reached when the value is none of the listed edges.
  return Qt::BottomEdge;
}

// Rounds halves away from zero, so 2.5 gives 3 and -2.5 gives -3. Infinity and NaN become 0, since
// `lround` has no usable result for them.
int px(float v) {
  return std::isfinite(v) ? static_cast<int>(std::lround(v)) : 0;
}

// On X11 the direct request is tried first, and Qt's own request is the fallback when it reports
// failure. Other platforms go straight to Qt.
void activate(QWindow& w) {
  if (QGuiApplication::platformName() == QLatin1String("xcb") &&
      x11_activate(static_cast<unsigned long>(w.winId())))
    return;
  w.requestActivate();
}

// Activates the window at its next expose, once: a window mapped again is managed by the
// window manager only from then on.
class ActivateOnExpose final : public QObject {
 public:
  static constexpr const char* NAME = "toolkit-activate-on-expose";

  // The window is the parent, so a window destroyed before its next expose takes the filter with
  // it.
  explicit ActivateOnExpose(QWindow& w) : QObject(&w), window_(w) {
    setObjectName(QLatin1String(NAME));
    w.installEventFilter(this);
  }

  bool eventFilter(QObject*, QEvent* e) override {
    // An expose event is also sent when a window stops being exposed, hence the `isExposed` test.
    // `deleteLater` acts only once the event loop runs again, so `done_` guards against a second
    // activation until then.
    if (e->type() == QEvent::Expose && window_.isExposed() && !done_) {
      done_ = true;
      window_.removeEventFilter(this);
      activate(window_);
      deleteLater();
    }
    return false;
  }

 private:
  QWindow& window_;
  bool done_ = false;
};

// The window manager's move, started once the pointer, still pressed, leaves the drag
// distance of where it was pressed. Until then the pointer stays with the window: a press
// released where it was (the first click of a double click) is a click, and the second one
// reaches the window instead of the window manager's move.
class MoveOnDrag final : public QObject {
 public:
  static constexpr const char* NAME = "toolkit-move-on-drag";

  // The origin is in global coordinates, matching the `globalPosition` it is compared with. It is
  // read on construction, so this has to be made while the pointer is still where the press
  // happened.
  explicit MoveOnDrag(QWindow& w) : QObject(&w), window_(w), origin_(QCursor::pos()) {
    setObjectName(QLatin1String(NAME));
    window_.installEventFilter(this);
  }

  static void arm(QWindow& w) {
    // A drag still armed from an earlier press is ended first, so one press leaves one filter with
    // a fresh origin.
    if (auto* old = w.findChild<MoveOnDrag*>(QLatin1String(NAME), Qt::FindDirectChildrenOnly))
      old->finish();
    new MoveOnDrag(w);
  }

  bool eventFilter(QObject*, QEvent* e) override {
    if (done_) return false;
    if (e->type() == QEvent::MouseButtonRelease) {
      finish();
    } else if (e->type() == QEvent::MouseMove) {
      const auto* m = static_cast<QMouseEvent*>(e);
      // A move without the left button held means the release did not come through here; the drag
      // is dropped so that plain pointer movement cannot start it.
      if (!m->buttons().testFlag(Qt::LeftButton)) {
        finish();
      } else if ((m->globalPosition().toPoint() - origin_).manhattanLength() >=
                 QGuiApplication::styleHints()->startDragDistance()) {
        // Disarmed before the system move starts, so events arriving from then on cannot start it
        // twice. The distance is the sum of both axes: from (100, 100) to (106, 104) is 10.
        finish();
        // The window follows from here on: the drag distance is where the move begins.
        if (!window_.startSystemMove()) qInfo("window drag: not supported by this desktop");
      }
    }
    return false;
  }

 private:
  void finish() {
    // Makes repeated calls harmless: the first one does the work and later ones return.
    if (std::exchange(done_, true)) return;
    // Deletion is deferred, so the name is cleared now to keep `arm` from finding this finished
    // object.
    setObjectName(QString());
    window_.removeEventFilter(this);
    deleteLater();
  }

  QWindow& window_;
  QPoint origin_;
  bool done_ = false;
};

void present(QWindow& w) {
  // Read before `setVisible(true)` below, which would make it true in every case.
  const bool was_visible = w.isVisible();
  // Clears the minimised and full-screen states and leaves a maximised window maximised.
  w.setWindowStates(w.windowStates() & ~(Qt::WindowMinimized | Qt::WindowFullScreen));
  w.setVisible(true);
  w.raise();
  // A mapped window, minimised or not, is activated now; one not exposed yet (hidden until
  // now, or still minimised) once it is.
  if (was_visible) activate(w);
  // The search by name keeps repeated calls from stacking up filters while one is still waiting
  // for its expose.
  if (!w.isExposed() && w.findChild<QObject*>(QLatin1String(ActivateOnExpose::NAME),
                                              Qt::FindDirectChildrenOnly) == nullptr)
    new ActivateOnExpose(w);
}

}  // namespace

void apply_window_op(QWindow& w, const WindowOp& op, Publisher& publisher) {
  using K = WindowOp::Kind;
  switch (op.kind) {
    case K::Drag:
      // This only arms the drag; the system move begins once the pointer has travelled far enough.
      MoveOnDrag::arm(w);
      break;
    case K::DragResize:
      if (!w.startSystemResize(edges_of(op.edge)))
        qInfo("window drag-resize: not supported by this desktop");
      break;
    case K::Minimize:
      if (op.flag) {
        w.setWindowStates(w.windowStates() | Qt::WindowMinimized);
      } else {
        w.setWindowStates(w.windowStates() & ~Qt::WindowMinimized);
      }
      break;
    case K::ToggleMaximize:
      // Flips the maximised bit alone, so other states such as full screen stay as they are.
      w.setWindowStates(w.windowStates() ^ Qt::WindowMaximized);
      break;
    case K::QueryMaximized:
      if (op.on_bool)
        op.on_bool->publish(publisher, w.windowStates().testFlag(Qt::WindowMaximized));
      break;
    case K::SetMode:
      switch (op.mode) {
        case WindowMode::Hidden:
          w.hide();
          break;
        case WindowMode::Fullscreen:
          // The state is set before the window is shown, so a hidden window appears in full screen
          // directly.
          w.setWindowStates(w.windowStates() | Qt::WindowFullScreen);
          w.setVisible(true);
          break;
        case WindowMode::Windowed:
          // Only the full-screen bit is removed, so a window that was also maximised returns to
          // that.
          w.setWindowStates(w.windowStates() & ~Qt::WindowFullScreen);
          w.setVisible(true);
          break;
      }
      break;
    case K::SetDecorations: {
      // Visibility is noted before the flag changes, so a window that was hidden stays hidden.
      // `op.flag` true means decorated, hence the negation for the frameless hint.
      const bool visible = w.isVisible();
      w.setFlag(Qt::FramelessWindowHint, !op.flag);
      if (visible) w.setVisible(true);  // a flag change may unmap the window
      break;
    }
    case K::Focus:
      w.requestActivate();
      break;
    case K::Present:
      present(w);
      break;
    case K::RequestAttention:
      // In Qt, a duration of 0 keeps the alert until the window becomes active.
      w.alert(0);
      break;
    case K::MinSize:
      w.setMinimumSize(QSize(px(op.size.width), px(op.size.height)));
      break;
    case K::Move:
      w.setPosition(px(op.position.x), px(op.position.y));
      break;
    case K::Resize:
      w.resize(px(op.size.width), px(op.size.height));
      break;
    case K::SystemMenu:
      // The platform is tested first, so the X11 call is not made with a window id from another
      // system.
      if (QGuiApplication::platformName() != QLatin1String("xcb") ||
          !x11_show_window_menu(static_cast<unsigned long>(w.winId()))) {
        qInfo("window system menu: none on this desktop");
      }
      break;
    case K::QueryScale:
      if (op.on_float) {
        op.on_float->publish(publisher, static_cast<float>(w.devicePixelRatio()));
      }
      break;
    case K::QueryLatest:
      break;  // answered by the runtime, which knows the ids
  }
}

void set_window_icon(QWindow& w, const RgbaImage& icon) {
  // The image needs exactly four bytes per pixel, 4096 for 32 by 32. `QImage` below reads the
  // buffer without knowing its length, so a mismatch must stop here. Widening before the
  // multiplication keeps large sizes from overflowing `int`.
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.pixels.size() !=
          static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4) {
    qWarning("window icon: %d x %d pixels in %zu bytes; skipped", icon.width, icon.height,
             icon.pixels.size());
    return;
  }
  const QImage image(icon.pixels.data(), icon.width, icon.height, icon.width * 4,
                     QImage::Format_RGBA8888);
  w.setIcon(QIcon(QPixmap::fromImage(image)));  // fromImage copies the pixels
}

// Maps key positions, not the characters of the user's layout. X11 style scan codes are evdev
// codes plus 8, so 9 becomes 1, Escape. Smaller values are rejected first because the unsigned
// subtraction would wrap around.
Code code_of_scan(quint32 scan) {
  if (scan < 8) return Code::Unidentified;
  // evdev codes (linux/input-event-codes.h).
  switch (scan - 8) {
    case 1:
      return Code::Escape;
    case 14:
      return Code::Backspace;
    case 15:
      return Code::Tab;
    case 28:
      return Code::Enter;
    case 57:
      return Code::Space;
    case 11:
      return Code::Digit0;
    case 12:
      return Code::Minus;
    case 13:
      return Code::Equal;
    case 26:
      return Code::BracketLeft;
    case 27:
      return Code::BracketRight;
    case 43:
      return Code::Backslash;
    case 39:
      return Code::Semicolon;
    case 40:
      return Code::Quote;
    case 41:
      return Code::Backquote;
    case 51:
      return Code::Comma;
    case 52:
      return Code::Period;
    case 53:
      return Code::Slash;
    case 42:
      return Code::ShiftLeft;
    case 54:
      return Code::ShiftRight;
    case 29:
      return Code::ControlLeft;
    case 97:
      return Code::ControlRight;
    case 56:
      return Code::AltLeft;
    case 100:
      return Code::AltRight;
    case 125:
      return Code::MetaLeft;
    case 126:
      return Code::MetaRight;
    case 87:
      return Code::F11;
    case 88:
      return Code::F12;
    case 105:
      return Code::ArrowLeft;
    case 106:
      return Code::ArrowRight;
    case 103:
      return Code::ArrowUp;
    case 108:
      return Code::ArrowDown;
    case 102:
      return Code::Home;
    case 107:
      return Code::End;
    case 104:
      return Code::PageUp;
    case 109:
      return Code::PageDown;
    case 110:
      return Code::Insert;
    case 111:
      return Code::Delete;
    case 78:
      return Code::NumpadAdd;
    case 74:
      return Code::NumpadSubtract;
    case 82:
      return Code::Numpad0;
    default:
      break;
  }
  const quint32 c = scan - 8;
  // Relies on `Digit1` to `Digit9` being consecutive in `Code`: scan 12 gives 4 and so `Digit3`.
  // Zero comes after nine on the keyboard and is handled in the switch.
  if (c >= 2 && c <= 10) return static_cast<Code>(static_cast<int>(Code::Digit1) + (c - 2));
  // `F1` to `F10` must be consecutive too. `F11` and `F12` lie apart, at 87 and 88, and are
  // handled in the switch.
  if (c >= 59 && c <= 68) return static_cast<Code>(static_cast<int>(Code::F1) + (c - 59));
  // Letter rows: QWERTYUIOP, ASDFGHJKL, ZXCVBNM.
  static constexpr Code ROW1[] = {Code::KeyQ, Code::KeyW, Code::KeyE, Code::KeyR, Code::KeyT,
                                  Code::KeyY, Code::KeyU, Code::KeyI, Code::KeyO, Code::KeyP};
  static constexpr Code ROW2[] = {Code::KeyA, Code::KeyS, Code::KeyD, Code::KeyF, Code::KeyG,
                                  Code::KeyH, Code::KeyJ, Code::KeyK, Code::KeyL};
  static constexpr Code ROW3[] = {Code::KeyZ, Code::KeyX, Code::KeyC, Code::KeyV,
                                  Code::KeyB, Code::KeyN, Code::KeyM};
  // Each range must match its table's length: 10, 9 and 7 keys. Scan 38 gives 30, the first entry
  // of the second row, `KeyA`.
  if (c >= 16 && c <= 25) return ROW1[c - 16];
  if (c >= 30 && c <= 38) return ROW2[c - 30];
  if (c >= 44 && c <= 50) return ROW3[c - 44];
  return Code::Unidentified;
}

}  // namespace toolkit::core
