// The window runtime: a raster window on the Qt event loop, tasks on an Asio pool.

#include "click_counter.hpp"
#include "clipboard.hpp"
#include "gl/renderer.hpp"
#include "keys.hpp"
#include "subscriptions.hpp"
#include "text/fonts.hpp"
#include "ui.hpp"
#include "window.hpp"

#include <toolkit/program.hpp>
#include <toolkit/renderer.hpp>

#include <QClipboard>
#include <QCloseEvent>
#include <QCursor>
#include <QDropEvent>
#include <QGuiApplication>
#include <QInputMethod>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QOpenGLWindow>
#include <QPainter>
#include <QRasterWindow>
#include <QStyleHints>
#include <QTimer>
#include <QUrl>
#include <QWheelEvent>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace toolkit::core {

// Runs a Driver's program in one Qt window. Qt events reach ProgramWindow, become toolkit events
// with positions divided by the UI scale, and pass through Runtime::send() to the widgets and then
// the subscription's filters. Messages gather in the driver until process() updates the state,
// rebuilds the view and starts the resulting tasks, lap after lap until nothing is pending.
// Results from the pool come back through QtDelivery as queued calls on the window's thread.
// Painting runs from either window class into Runtime::paint(), and teardown has to silence
// sources and delivery before the window goes.
void ensure_gui_app();

namespace {

constexpr float MIN_SCALE = 0.80f;
constexpr float MAX_SCALE = 1.50f;
constexpr WindowId WINDOW{1};  // one window per runtime

float clamp_scale(float s) {
  return std::isfinite(s) ? std::clamp(s, MIN_SCALE, MAX_SCALE) : 1;
}

// Converts between Qt's UTF-16 and the toolkit's UTF-8 strings. QClipboard belongs to the GUI
// thread, so this must not be called from a pool job.
class QtClipboard final : public Clipboard {
 public:
  std::string read() override { return QGuiApplication::clipboard()->text().toStdString(); }
  void write(const std::string& text) override {
    QGuiApplication::clipboard()->setText(QString::fromStdString(text));
  }
};

MouseButton button_of(Qt::MouseButton b) {
  switch (b) {
    case Qt::LeftButton:
      return MouseButton::Left;
    case Qt::RightButton:
      return MouseButton::Right;
    case Qt::MiddleButton:
      return MouseButton::Middle;
    default:
      // Extra buttons such as back and forward all become Other and can't be told apart
      // afterwards.
      return MouseButton::Other;
  }
}

// Delivers job results and posted work to the UI thread while the runtime lives.
class QtDelivery final : public Delivery, public Poster {
 public:
  explicit QtDelivery(QObject* receiver, std::function<void(MsgPtr)> sink)
      : receiver_(receiver), sink_(std::move(sink)) {}
  void deliver(MsgPtr msg) override {
    // A null message means there is nothing to publish, so the UI thread isn't woken.
    if (!msg) return;
    // Held while posting, so that close() can't return while another thread is still using the
    // receiver. The queued connection only posts, so the sink runs later without this lock and may
    // itself post again.
    std::lock_guard lock(mutex_);
    if (!receiver_) return;
    QMetaObject::invokeMethod(
        receiver_, [this, msg] { sink_(msg); }, Qt::QueuedConnection);
  }
  void post(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    if (!receiver_) return;
    QMetaObject::invokeMethod(receiver_, std::move(fn), Qt::QueuedConnection);
  }
  // After this returns, late results are dropped silently. Calls already queued on the window are
  // discarded by Qt when the window is destroyed.
  void close() {
    std::lock_guard lock(mutex_);
    receiver_ = nullptr;
  }

 private:
  std::mutex mutex_;
  QObject* receiver_;
  std::function<void(MsgPtr)> sink_;
};

class QtTimer final : public Running {
 public:
  // `parent` deletes the timer at the latest, should no event loop run after its stop.
  QtTimer(QObject* parent, std::chrono::nanoseconds period, std::function<void()> tick)
      : timer_(new QTimer(parent)) {
    timer_->setTimerType(Qt::PreciseTimer);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(period).count();
    // The cast above truncates: 16.7 ms becomes 16, and 500 µs becomes 0. The lower bound lifts
    // that to 1, since a QTimer with interval 0 fires on every pass of the event loop; the upper
    // bound keeps the value within an int.
    timer_->setInterval(static_cast<int>(std::clamp<long long>(ms, 1, INT32_MAX)));
    QObject::connect(timer_, &QTimer::timeout, std::move(tick));
    timer_->start();
  }
  // Later: the timer may be the one whose tick led here.
  ~QtTimer() override {
    timer_->stop();
    QObject::disconnect(timer_, nullptr, nullptr, nullptr);
    timer_->deleteLater();
  }

 private:
  QTimer* timer_;
};

Qt::CursorShape qt_cursor(CursorShape c) {
  switch (c) {
    case CursorShape::Default:
      return Qt::ArrowCursor;
    case CursorShape::Pointer:
      return Qt::PointingHandCursor;
    case CursorShape::ResizeVertical:
      return Qt::SizeVerCursor;
    case CursorShape::ResizeHorizontal:
      return Qt::SizeHorCursor;
    case CursorShape::ResizeNeSw:
      // Qt names diagonals by slash: BDiag is "/", from north-east to south-west, and FDiag is
      // "\".
      return Qt::SizeBDiagCursor;
    case CursorShape::ResizeNwSe:
      return Qt::SizeFDiagCursor;
  }
  // Reached only by a value outside the enumerators; leaving out a default lets the compiler warn
  // when a new shape isn't handled.
  return Qt::ArrowCursor;
}

class Runtime;

// The window of either renderer, `Base` being QRasterWindow or QOpenGLWindow; they differ
// only in how they paint (RasterWindow, GlWindow).
template <class Base>
class ProgramWindow : public Base {
 public:
  explicit ProgramWindow(Runtime& rt) : rt_(rt) {}

 protected:
  bool event(QEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  // The second press of a double click came as a press already; see ClickCounter.
  void mouseDoubleClickEvent(QMouseEvent*) override {}
  void wheelEvent(QWheelEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void keyReleaseEvent(QKeyEvent* e) override;
  void resizeEvent(QResizeEvent*) override;
  void closeEvent(QCloseEvent* e) override;
  void focusInEvent(QFocusEvent*) override;
  void focusOutEvent(QFocusEvent*) override;
  void moveEvent(QMoveEvent*) override;

 protected:
  Runtime& rt_;

 private:
  void key_event(QKeyEvent* e, bool press);

  // Read once, when the window is built, so a QGuiApplication must exist by then.
  ClickCounter clicks_{
      QGuiApplication::styleHints()->mouseDoubleClickInterval(),
      static_cast<float>(QGuiApplication::styleHints()->mouseDoubleClickDistance())};
};

class RasterWindow final : public ProgramWindow<QRasterWindow> {
 public:
  using ProgramWindow::ProgramWindow;

 protected:
  void paintEvent(QPaintEvent*) override;
};

// The OpenGL renderer: QPainter on the GL paint device, raw GL for custom primitives.
class GlWindow final : public ProgramWindow<QOpenGLWindow> {
 public:
  // The format has to be set before the native window is created, which show() does later.
  explicit GlWindow(Runtime& rt) : ProgramWindow(rt) { setFormat(gl::surface_format()); }
  ~GlWindow() override;

 protected:
  void initializeGL() override;
  void paintGL() override;

 private:
  std::unique_ptr<gl::Renderer> renderer_;
};

// The window of the renderer ZARNU_RENDERER asks for, the raster one when OpenGL cannot be had.
QPaintDeviceWindow* make_window(Runtime& rt);

class Runtime final : public SourceHost {
 public:
  // The window gets a reference to a Runtime that is still being built, so window constructors may
  // only store it. A setting of 0 worker threads still yields one, or posted jobs would never run.
  Runtime(Driver& driver, const WindowSettings& settings)
      : driver_(driver),
        settings_(settings),
        ui_(Env{Theme{}, 1, settings.default_text_size}),
        pool_(std::max(1u, settings.worker_threads)),
        own_window_(make_window(*this)),
        window_(*own_window_) {
    // This sink runs on the UI thread, once per delivered message, and processes it at once.
    delivery_ = std::make_shared<QtDelivery>(&window_, [this](MsgPtr msg) {
      msg->publish(driver_);
      process({});
    });
  }

  // The order matters. Stopping sources needs the live window, which parents their timers, and may
  // still hand threads to retire(). Closing delivery then keeps late results off the window.
  // stop() abandons jobs not yet started, join() waits for the running ones, and clearing the
  // retired threads asks each to stop and joins it.
  ~Runtime() {
    sources_.clear();
    delivery_->close();
    pool_.stop();
    pool_.join();
    retired_.clear();
  }

  Instant now() override { return std::chrono::steady_clock::now(); }
  std::unique_ptr<Running> start_timer(std::chrono::nanoseconds period,
                                       std::function<void()> tick) override {
    return std::make_unique<QtTimer>(&window_, period, std::move(tick));
  }
  std::shared_ptr<Poster> poster() override { return delivery_; }
  // Works on the driver and the view directly, so it belongs on the UI thread; other threads come
  // in through poster().
  void publish(const MsgPtr& msg) override {
    msg->publish(driver_);
    process({});
  }
  // The destructor of a jthread joins, so a source that is stopped during a rebuild can park its
  // thread here instead of blocking the UI until it ends.
  void retire(std::jthread thread) override { retired_.push_back(std::move(thread)); }

  int exec() {
    window_.setTitle(QString::fromStdString(settings_.title));
    window_.resize(static_cast<int>(settings_.size.width), static_cast<int>(settings_.size.height));
    if (settings_.min_size) {
      window_.setMinimumSize(QSize(static_cast<int>(settings_.min_size->width),
                                   static_cast<int>(settings_.min_size->height)));
    }
    if (!settings_.decorations) window_.setFlag(Qt::FramelessWindowHint, true);
    if (settings_.icon) set_window_icon(window_, *settings_.icon);
    // Boots before the window is shown: the first process() builds the view, so the first paint
    // has something to draw.
    auto first = driver_.boot();
    booted_ = true;
    process(std::move(first));
    // An exit among the first tasks ends the run before a window ever appears.
    if (quit_) return 0;
    window_.show();
    window_.requestActivate();
    send(WindowOpened{logical_size()});
    if (quit_) return 0;
    return QGuiApplication::exec();
  }

  float ui_scale() const { return ui_scale_; }

  // The window's size in toolkit units: at a UI scale of 1.25, a window 1000 wide is 800 wide to
  // the widgets.
  Size logical_size() const {
    return {static_cast<float>(window_.width()) / ui_scale_,
            static_cast<float>(window_.height()) / ui_scale_};
  }
  Point logical(QPointF p) const {
    return {static_cast<float>(p.x()) / ui_scale_, static_cast<float>(p.y()) / ui_scale_};
  }

  // Routes one event through the widgets, then the subscription.
  void send(const Event& event) {
    if (!booted_) return;
    const Status status = ui_.dispatch(event, driver_, clipboard_);
    // Dispatch may have moved the pointer onto another widget; the Qt cursor is touched only when
    // the shape differs from the last one set.
    if (const CursorShape c = ui_.cursor_shape(); c != cursor_) {
      cursor_ = c;
      window_.setCursor(QCursor(qt_cursor(c)));
    }
    // Filters also learn whether a widget handled the event. Their messages are only published
    // here and processed after the loop, because rebuild() replaces filters_.
    for (const auto& filter : filters_) {
      if (MsgPtr msg = filter->filter(event, status, WINDOW)) msg->publish(driver_);
    }
    if (const auto* close = std::get_if<WindowCloseRequested>(&event);
        close && settings_.exit_on_close_request) {
      // The exit is queued, so messages about the close request are still processed below before
      // the loop ends.
      quit();
    }
    process({});
    if (ui_.take_redraw()) window_.update();
  }

  // Valid only inside the window's paint callback, where a QPainter may open on it. Everything
  // that can change the tree comes before the painter: layout, the redraw event, the messages it
  // caused, and layout again.
  void paint() {
    if (!booted_) return;
    ui_.resize(logical_size());
    ui_.ensure_layout();
    (void)ui_.take_frame_request();  // this frame serves requests made before it
    const Status status = ui_.dispatch(RedrawRequested{Ui::monotonic_ns()}, driver_, clipboard_);
    (void)status;
    if (driver_.pending()) process({});
    ui_.ensure_layout();
    // Widgets that animate ask for the next frame from the RedrawRequested they got.
    if (ui_.take_frame_request()) {
      // Queued so that the next frame is requested after this paint has returned, not from within
      // it.
      QMetaObject::invokeMethod(
          &window_, [this] { window_.update(); }, Qt::QueuedConnection);
    }
    QPainter painter(&window_);
    const qreal dpr = window_.devicePixelRatio();
    // Undoes Qt's own pixel ratio so that drawing is in device pixels. The widgets' scale already
    // includes that ratio: with a UI scale of 1.25 and a ratio of 2, env.scale is 2.5 and 100
    // units cover 250 pixels.
    painter.scale(1 / dpr, 1 / dpr);
    ui_.draw(painter);
    // The input method asks again where the caret is, and whether there is one.
    if (ui_.text_caret() != caret_) {
      caret_ = ui_.text_caret();
      QMetaObject::invokeMethod(
          &window_,
          [] { QGuiApplication::inputMethod()->update(Qt::ImEnabled | Qt::ImCursorRectangle); },
          Qt::QueuedConnection);
    }
  }

  // What an input method asks of the window: whether a text field takes its text, and
  // where the caret is (for its candidate window).
  void answer(QInputMethodQueryEvent& q) const {
    const std::optional<Rect> caret = ui_.text_caret();
    if (q.queries() & Qt::ImEnabled) q.setValue(Qt::ImEnabled, caret.has_value());
    if (caret && (q.queries() & (Qt::ImCursorRectangle | Qt::ImAnchorRectangle))) {
      // The reverse of logical(): a caret at x = 80 under a scale of 1.25 is at 100 in window
      // coordinates. Without a caret the rectangle queries are left unanswered.
      const QRectF r(caret->x * ui_scale_, caret->y * ui_scale_, caret->width * ui_scale_,
                     caret->height * ui_scale_);
      if (q.queries() & Qt::ImCursorRectangle) q.setValue(Qt::ImCursorRectangle, r);
      if (q.queries() & Qt::ImAnchorRectangle) q.setValue(Qt::ImAnchorRectangle, r);
    }
    if (q.queries() & Qt::ImHints) q.setValue(Qt::ImHints, static_cast<int>(Qt::ImhNone));
    q.accept();
  }

  void resized() {
    // Sizes seen before boot aren't lost: rebuild() reads the window's size itself.
    if (!booted_) return;
    ui_.resize(logical_size());
    send(WindowResized{logical_size()});
  }

 private:
  void quit() {
    if (quit_) return;
    quit_ = true;
    // Not quit(): that asks every window to close first, and ours refuses.
    QMetaObject::invokeMethod(
        &window_, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
  }

  // Brings everything derived from the state up to date. The scale comes before the view and the
  // resize, since it changes how many units the window holds.
  void rebuild() {
    Env env = ui_.env();
    if (auto theme = driver_.theme()) env.theme = *theme;
    ui_scale_ = clamp_scale(driver_.scale());
    env.scale = static_cast<float>(ui_scale_ * window_.devicePixelRatio());
    ui_.set_env(std::move(env));
    ui_.set_root(driver_.view());
    ui_.resize(logical_size());
    const std::string title = driver_.title();
    // An empty title leaves the window's current one in place.
    if (!title.empty()) window_.setTitle(QString::fromStdString(title));
    Listening listening = driver_.subscription();
    filters_ = std::move(listening.filters);
    // Sources whose key is listed again keep running untouched; the rest stop before new ones
    // start.
    sources_.update(listening.sources);
  }

  // Runs on the UI thread. An ExitItem doesn't cut the list short: the items after it still run,
  // as the exit itself is queued.
  void run_items(std::vector<TaskItem> items) {
    for (auto& item : items) {
      if (std::holds_alternative<ExitItem>(item)) {
        quit();
      } else if (auto* job = std::get_if<std::shared_ptr<BlockingJob>>(&item)) {
        // The job and the delivery are captured by shared ownership because the item is gone by
        // the time a worker runs it.
        boost::asio::post(pool_,
                          [job = *job, delivery = delivery_] { delivery->deliver(job->run()); });
      } else if (auto* async = std::get_if<std::shared_ptr<AsyncJob>>(&item)) {
        (*async)->start(pool_, delivery_);
      } else if (auto* op = std::get_if<Operation>(&item)) {
        ui_.operate(*op, driver_);
      } else if (auto* wop = std::get_if<WindowOp>(&item)) {
        // Answers through a message with the only window there is; operations on any other id are
        // ignored.
        if (wop->kind == WindowOp::Kind::QueryLatest) {
          if (wop->on_id) wop->on_id->publish(driver_, std::optional<WindowId>(WINDOW));
        } else if (wop->id == WINDOW) {
          apply_window_op(window_, *wop, driver_);
        }
      } else if (auto* cop = std::get_if<ClipboardOp>(&item)) {
        if (cop->kind == ClipboardOp::Kind::WriteText) {
          clipboard_.write(cop->text);
        } else if (cop->sink) {
          boost::asio::post(
              pool_, [work = grab_clipboard(cop->kind), sink = cop->sink, delivery = delivery_] {
                delivery->deliver(sink->make(work()));
              });
        }
      }
    }
  }

  // Updates for every queued message, then a new view unless none of them changed it, then
  // the tasks; until quiet. The window is repainted when it was rebuilt or a widget asks.
  void process(std::vector<TaskItem> first) {
    // A nested call, say from an event sent while a task changes the window, must not rebuild the
    // tree under the outer one. Its items are set aside, its messages stay pending, and the outer
    // loop picks up both.
    if (processing_) {
      for (auto& item : first) deferred_.push_back(std::move(item));
      return;
    }
    processing_ = true;
    // Until the first build the loop runs even with no work, so a program whose boot yields no
    // tasks still gets a view.
    bool more_work = !first.empty() || driver_.pending() || !built_;
    bool rebuilt = false;
    std::vector<TaskItem> items = std::move(first);
    while (more_work) {
      auto more = driver_.update_pending();
      for (auto& item : more) items.push_back(std::move(item));
      // Rebuilding before the tasks run lets widget operations act on the new view, so an update
      // can show a field and focus it in one step.
      if (driver_.take_changed() || !built_) {
        rebuild();
        built_ = true;
        rebuilt = true;
      }
      // The list is emptied as it is handed over. Items that arrive meanwhile make another lap, as
      // do messages the tasks published.
      run_items(std::exchange(items, {}));
      for (auto& item : deferred_) items.push_back(std::move(item));
      deferred_.clear();
      more_work = driver_.pending() || !items.empty();
    }
    processing_ = false;
    if (rebuilt || ui_.take_redraw()) window_.update();
  }

  Driver& driver_;
  WindowSettings settings_;
  Ui ui_;
  QtClipboard clipboard_;
  boost::asio::thread_pool pool_;
  // Declared after the pool and before delivery_ and sources_, so it outlives both of those.
  std::unique_ptr<QPaintDeviceWindow> own_window_;  // of the chosen renderer
  QPaintDeviceWindow& window_;
  std::shared_ptr<QtDelivery> delivery_;
  std::vector<std::shared_ptr<const EventFilter>> filters_;
  // Filled by nested process() calls and drained by the outer one at the end of each lap.
  std::vector<TaskItem> deferred_;
  std::vector<std::jthread> retired_;
  SourceSet sources_{*this};
  Modifiers modifiers_;
  CursorShape cursor_ = CursorShape::Default;
  std::optional<Rect> caret_;  // the text caret the input method was told of
  float ui_scale_ = 1;
  bool booted_ = false;  // no events reach the program before its state exists
  bool quit_ = false;
  bool processing_ = false;
  bool built_ = false;

  template <class>
  friend class ProgramWindow;
};

void RasterWindow::paintEvent(QPaintEvent*) {
  rt_.paint();
}

// Qt calls this with the context current, the earliest point at which GL objects can be made.
void GlWindow::initializeGL() {
  // The default framebuffer stores values as written: a linear target.
  renderer_ = std::make_unique<gl::Renderer>(*context(), gpu::Target{.srgb = false});
}

void GlWindow::paintGL() {
  const gpu::Gl& gl = renderer_->gl();
  gl.ClearColor(0, 0, 0, 1);
  gl.Clear(GL_COLOR_BUFFER_BIT);
  gl::FrameScope frame(*renderer_);
  rt_.paint();
}

GlWindow::~GlWindow() {
  // A window that was never shown has no renderer, and so nothing to release.
  if (!renderer_) return;
  makeCurrent();  // the pipelines release their GL objects
  // Released here and not as a member, which would happen after doneCurrent().
  renderer_.reset();
  doneCurrent();
}

// The caller owns the result. Lack of OpenGL is found before a window is made, so falling back
// costs nothing, and the warning appears once per process.
QPaintDeviceWindow* make_window(Runtime& rt) {
  if (requested_renderer() == Renderer::Gpu) {
    if (gl::context_available()) return new GlWindow(rt);
    static bool warned = false;
    if (!std::exchange(warned, true))
      qWarning("OpenGL renderer unavailable; using the CPU renderer");
  }
  return new RasterWindow(rt);
}

template <class Base>
bool ProgramWindow<Base>::event(QEvent* e) {
  switch (e->type()) {
    case QEvent::Leave:
      // Breaks instead of returning, so Qt's own handling of the leave still follows.
      rt_.send(CursorLeft{});
      break;
    case QEvent::InputMethod: {
      auto* im = static_cast<QInputMethodEvent*>(e);
      rt_.send(input_method_of(*im));
      im->accept();
      return true;
    }
    case QEvent::InputMethodQuery:
      rt_.answer(*static_cast<QInputMethodQueryEvent*>(e));
      return true;
    case QEvent::DragEnter: {
      // Files only, and as a copy: they are read where they are, and after a move the
      // source deletes them.
      auto* d = static_cast<QDragEnterEvent*>(e);
      const auto files = local_files(d->mimeData());
      if (files.empty() || !d->possibleActions().testFlag(Qt::CopyAction)) return Base::event(e);
      d->setDropAction(Qt::CopyAction);
      d->accept();
      for (const auto& f : files) rt_.send(FileHovered{f});
      return true;
    }
    case QEvent::DragMove:
      return true;  // Qt carries the enter's answer over to every move
    case QEvent::DragLeave:
      rt_.send(FilesHoveredLeft{});
      return true;
    case QEvent::Drop: {
      auto* d = static_cast<QDropEvent*>(e);
      const auto files = local_files(d->mimeData());
      if (files.empty() || !d->possibleActions().testFlag(Qt::CopyAction)) return Base::event(e);
      d->setDropAction(Qt::CopyAction);
      d->accept();
      for (const auto& f : files) rt_.send(FileDropped{f});
      return true;
    }
    default:
      break;
  }
  return Base::event(e);
}

template <class Base>
void ProgramWindow<Base>::mouseMoveEvent(QMouseEvent* e) {
  rt_.send(CursorMoved{rt_.logical(e->position())});
}

template <class Base>
void ProgramWindow<Base>::mousePressEvent(QMouseEvent* e) {
  // Taken once, before any event is sent: the move may trigger a rebuild with another scale, yet
  // the press keeps the same point. Sending the move first lets widgets update their hover even if
  // no motion preceded the press.
  const Point p = rt_.logical(e->position());
  rt_.send(CursorMoved{p});
  const MouseButton button = button_of(e->button());
  rt_.send(ButtonPressed{button, p,
                         clicks_.press(button, p, static_cast<std::int64_t>(e->timestamp()))});
}

template <class Base>
void ProgramWindow<Base>::mouseReleaseEvent(QMouseEvent* e) {
  rt_.send(ButtonReleased{button_of(e->button()), rt_.logical(e->position())});
}

template <class Base>
void ProgramWindow<Base>::wheelEvent(QWheelEvent* e) {
  WheelScrolled w;
  w.position = rt_.logical(e->position());
  // Touchpads report pixels, which are converted to toolkit units. Otherwise the angle counts,
  // where a usual wheel notch is 120: one notch gives 1.0, and a finer wheel's 60 gives 0.5.
  if (!e->pixelDelta().isNull()) {
    w.lines = false;
    w.delta = {static_cast<float>(e->pixelDelta().x()) / rt_.ui_scale(),
               static_cast<float>(e->pixelDelta().y()) / rt_.ui_scale()};
  } else {
    w.delta = {static_cast<float>(e->angleDelta().x()) / 120.0f,
               static_cast<float>(e->angleDelta().y()) / 120.0f};
  }
  rt_.send(w);
}

template <class Base>
void ProgramWindow<Base>::keyPressEvent(QKeyEvent* e) {
  key_event(e, true);
}

template <class Base>
void ProgramWindow<Base>::keyReleaseEvent(QKeyEvent* e) {
  key_event(e, false);
}

template <class Base>
void ProgramWindow<Base>::key_event(QKeyEvent* e, bool press) {
  const Modifiers mods = modifiers_of(e->modifiers());
  // Sent ahead of the key itself, so that widgets already know the modifiers when the key arrives.
  if (mods != rt_.modifiers_) {
    rt_.modifiers_ = mods;
    rt_.send(ModifiersChanged{mods});
  }
  if (press) {
    rt_.send(key_pressed_of(*e));
  } else {
    rt_.send(key_released_of(*e));
  }
}

template <class Base>
void ProgramWindow<Base>::resizeEvent(QResizeEvent*) {
  rt_.resized();
}

template <class Base>
void ProgramWindow<Base>::closeEvent(QCloseEvent* e) {
  // Qt must not close the window by itself; the program or exit_on_close_request decides.
  e->ignore();
  rt_.send(WindowCloseRequested{});
}

template <class Base>
void ProgramWindow<Base>::focusInEvent(QFocusEvent*) {
  rt_.send(WindowFocused{});
}
template <class Base>
void ProgramWindow<Base>::focusOutEvent(QFocusEvent*) {
  rt_.send(WindowUnfocused{});
}
template <class Base>
void ProgramWindow<Base>::moveEvent(QMoveEvent*) {
  rt_.send(WindowMoved{{static_cast<float>(this->x()), static_cast<float>(this->y())}});
}

}  // namespace

std::expected<int, RunError> run_driver(Driver& driver, const WindowSettings& settings) {
  // Qt would end the process when its platform finds no display.
  if (QGuiApplication::instance() == nullptr && !display_available())
    return std::unexpected(RunError{RunError::Kind::NoDisplay, "no display"});
  // Fonts and the window both need the application object, so it comes first.
  ensure_gui_app();
  text::ensure_fonts();
  Runtime runtime(driver, settings);
  return runtime.exec();
}

}  // namespace toolkit::core
