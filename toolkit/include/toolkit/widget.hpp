#pragma once
// The widget interface, for the toolkit's own widgets and for custom ones: layout
// limits and nodes, the state tree kept across rebuilds, the shell an event handler
// acts through, and the few drawing and operation helpers a custom widget needs.
// Wrap a widget in an element with `toolkit::custom<Msg>(std::make_shared<W>(...))`.

#include <toolkit/controls.hpp>
#include <toolkit/element.hpp>
#include <toolkit/event.hpp>
#include <toolkit/message.hpp>
#include <toolkit/theme.hpp>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <typeinfo>
#include <vector>

namespace toolkit::core {

class Painter;

struct Limits {
  Size min{0, 0};
  Size max{INFINITE, INFINITE};

  Limits loose() const { return {{0, 0}, max}; }
  Limits width(Length l) const;
  Limits height(Length l) const;
  Limits max_width(float px) const;
  Limits max_height(float px) const;
  Limits shrink(Padding p) const;
  // The size an element of these lengths and this content size takes.
  Size resolve(Length w, Length h, Size intrinsic) const;
  friend bool operator==(const Limits&, const Limits&) = default;
};

struct Node;

// The children of a laid-out node. Copies share one list until one of them changes it, so
// a layout kept from an earlier pass is handed out without copying its tree.
class NodeList {
 public:
  NodeList() = default;
  NodeList(std::initializer_list<Node> nodes);

  std::size_t size() const { return nodes_ ? nodes_->size() : 0; }
  bool empty() const { return size() == 0; }
  const Node& operator[](std::size_t i) const;
  Node& operator[](std::size_t i);
  const Node* begin() const;
  const Node* end() const;
  Node* begin();
  Node* end();
  const Node& front() const { return (*this)[0]; }
  const Node& back() const { return (*this)[size() - 1]; }
  void push_back(Node node);
  void resize(std::size_t n);
  void reserve(std::size_t n);
  void clear() { nodes_.reset(); }

 private:
  std::vector<Node>& own();
  std::shared_ptr<std::vector<Node>> nodes_;
};

struct Node {
  Point offset;  // relative to the parent's origin
  Size size;
  NodeList children;
};

inline NodeList::NodeList(std::initializer_list<Node> nodes)
    : nodes_(std::make_shared<std::vector<Node>>(nodes)) {}
inline const Node& NodeList::operator[](std::size_t i) const {
  return (*nodes_)[i];
}
inline Node& NodeList::operator[](std::size_t i) {
  return own()[i];
}
inline const Node* NodeList::begin() const {
  return nodes_ ? nodes_->data() : nullptr;
}
inline const Node* NodeList::end() const {
  return nodes_ ? nodes_->data() + nodes_->size() : nullptr;
}
inline Node* NodeList::begin() {
  return nodes_ ? own().data() : nullptr;
}
inline Node* NodeList::end() {
  return nodes_ ? own().data() + nodes_->size() : nullptr;
}
inline void NodeList::push_back(Node node) {
  own().push_back(std::move(node));
}
inline void NodeList::resize(std::size_t n) {
  own().resize(n);
}
inline void NodeList::reserve(std::size_t n) {
  own().reserve(n);
}
inline std::vector<Node>& NodeList::own() {
  if (!nodes_) {
    nodes_ = std::make_shared<std::vector<Node>>();
  } else if (nodes_.use_count() > 1) {
    nodes_ = std::make_shared<std::vector<Node>>(*nodes_);
  }
  return *nodes_;
}

// A node placed at its absolute position.
struct LayoutRef {
  const Node* node = nullptr;
  Point origin;

  Rect bounds() const { return {origin.x, origin.y, node->size.width, node->size.height}; }
  LayoutRef child(std::size_t i, Vector shift = {}) const {
    const Node& c = node->children[i];
    return {&c, {origin.x + c.offset.x + shift.x, origin.y + c.offset.y + shift.y}};
  }
};

class WidgetState {
 public:
  virtual ~WidgetState() = default;
};

// The last layout made at a node, with what it was made for.
struct LayoutMemo {
  bool valid = false;
  std::uint64_t pass = 0;
  std::uint64_t generation = 0;
  Limits limits;
  Node node;
};

struct StateNode {
  const std::type_info* tag = nullptr;
  std::unique_ptr<WidgetState> state;
  std::optional<std::string> id;  // the widget's id, for states that follow it
  bool keeps_children = false;    // the widget reconciles its children's states itself
  std::uint64_t hash = 0;         // the widget's content hash when the state was last matched
  LayoutMemo memo;
  std::vector<StateNode> children;

  template <class T>
  T& as() {
    return static_cast<T&>(*state);
  }
  template <class T>
  const T& as() const {
    return static_cast<const T&>(*state);
  }
};

// What layout and drawing need of the window: theme, scale, default text size.
struct Env {
  Theme theme;
  float scale = 1;  // device pixels per logical pixel
  float default_text_size = 16;
};

class LayoutPass;

struct LayoutCtx {
  const Env* env;
  Color text_color;            // inherited text colour, a hint for text caches
  LayoutPass* pass = nullptr;  // the window's pass: states kept by id, layouts kept
};

struct DrawCtx {
  const Env* env;
  Color text_color;
  std::optional<Point> cursor;  // none: the pointer is elsewhere or covered
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual std::string read() = 0;
  virtual void write(const std::string& text) = 0;
};

// What an event handler may do besides changing its state.
struct Shell {
  Publisher* publisher;
  Clipboard* clipboard;
  const Env* env;
  std::optional<Point> cursor;
  Modifiers modifiers;
  std::int64_t now_ns = 0;  // when the event happened, on the monotonic clock
  // The widget's look changed: paint again. After a pointer move or a frame the window
  // paints only then, so a widget that draws differently under the pointer sets it when
  // the pointer comes or goes.
  bool redraw = false;
  bool next_frame = false;  // paint again at the next frame, with a RedrawRequested
  bool relayout = false;    // lay the tree out again before the next use
  bool captured = false;    // the event is used up (as if on_event returned Captured)

  void publish(const MsgPtr& msg) {
    if (msg) msg->publish(*publisher);
  }
  void request_redraw() { next_frame = true; }
  void request_relayout() { relayout = true; }
  void capture() { captured = true; }
};

class TextInputState;
class ScrollState;

// Widgets reachable by operations, collected in tree order.
struct Operands {
  struct Input {
    TextInputState* state;
    const std::string* id;
    int length;  // of the current value, in UTF-16 units
  };
  struct Scroll {
    ScrollState* state;
    const std::string* id;
    Rect bounds;
    Size content;
  };
  std::vector<Input> inputs;
  std::vector<Scroll> scrolls;
};

struct OverlayCtx {
  const Env* env;
  Size window;
};

// A box drawn above the whole tree and offered every event before the tree; the tree
// sees no pointer where an overlay lies. Made afresh from the tree for each use.
class Overlay {
 public:
  virtual ~Overlay() = default;
  virtual void draw(Painter& painter, const DrawCtx& ctx) const = 0;
  virtual Status on_event(const Event&, Shell&) { return Status::Ignored; }
  virtual bool contains(Point p) const = 0;
};
using OverlayList = std::vector<std::unique_ptr<Overlay>>;

class Widget {
 public:
  virtual ~Widget() = default;

  // State kept across rebuilds: reused while the tag (and the id, when there is one) match.
  virtual const std::type_info& tag() const { return typeid(void); }
  virtual std::unique_ptr<WidgetState> make_state() const { return nullptr; }
  virtual const std::string* id() const { return nullptr; }
  virtual std::span<const WidgetPtr> children() const { return {}; }
  // A hash of everything that decides this widget's layout and the shape of its state
  // (type, id, props that size it, its children's hashes); 0 when unknown. While it stays
  // the same, layouts made for the same limits are reused across passes and the states
  // below are kept as they are at a rebuild. A widget whose layout reads its state, or
  // anything else the hash does not cover, returns 0.
  virtual std::uint64_t content_hash() const { return 0; }
  // Whether anything in this widget's tree takes events, operations or overlays; walks
  // pass over trees that take none. A widget that only draws may return false.
  virtual bool reacts() const { return true; }

  virtual Length width() const { return Shrink; }
  virtual Length height() const { return Shrink; }

  virtual Node layout(StateNode& state, const Limits& limits, const LayoutCtx& ctx) const = 0;
  virtual void draw(const StateNode& state, LayoutRef layout, Painter& painter,
                    const DrawCtx& ctx) const;
  virtual Status on_event(StateNode& state, LayoutRef layout, const Event& event,
                          Shell& shell) const;
  // Whether something here takes pointer input at `p` (stack layers below then do not).
  virtual bool interactive_at(const StateNode& state, LayoutRef layout, Point p) const;
  virtual void collect(StateNode& state, LayoutRef layout, Operands& out) const;
  // The pointer shape asked for where the pointer is (as the last event left the states).
  virtual CursorShape cursor(const StateNode& state) const;
  virtual void overlays(StateNode& state, LayoutRef layout, const OverlayCtx& ctx,
                        OverlayList& out) const;
  // Whether the widget makes its children during layout and reconciles their states
  // itself; `children()` is then empty and the state's children are left alone.
  virtual bool builds_children() const { return false; }
};

// A widget around one child: it takes the child's lengths and layout (at its own origin),
// and drawing, events, operations, the pointer shape and overlays go to the child; a
// wrapper overrides only what it changes.
class Wrapper : public Widget {
 public:
  explicit Wrapper(WidgetPtr child) : child_{std::move(child)} {}

  std::span<const WidgetPtr> children() const override { return child_; }
  Length width() const override { return child_[0]->width(); }
  Length height() const override { return child_[0]->height(); }
  Node layout(StateNode& state, const Limits& limits, const LayoutCtx& ctx) const override;

 protected:
  const Widget& child() const { return *child_[0]; }
  // For content_hash() of a wrapper whose layout is its child's: the child's hash under the
  // wrapper's type; 0 while the child's is unknown.
  std::uint64_t wrapped_hash() const;

 private:
  WidgetPtr child_[1];
};

// Lays out a child: through the window's pass, a layout made earlier for the same limits
// is reused (within the pass always, across passes while the child's content hash holds).
// Each widget is then laid out a bounded number of times per pass whatever the depth.
Node layout_child(const Widget& child, StateNode& state, const Limits& limits,
                  const LayoutCtx& ctx);

// Reuses or makes the state for `widget` and its children. A state made for an id follows
// the widget with that id (and type) wherever it moved in the tree.
void reconcile(StateNode& state, const Widget& widget);
// The same for a widget that builds its children during layout: the states of ids taken
// out of the window's tree at its last rebuild are found too.
void reconcile(StateNode& state, const Widget& widget, const LayoutCtx& ctx);

// Drawing for custom widgets, in logical pixels: a box with an optional fill and a
// border inside its edge, and nested clips.
void fill(Painter& painter, const Rect& r, std::optional<Color> background,
          const Border& border = {});
void push_clip(Painter& painter, const Rect& r);
void pop_clip(Painter& painter);
float device_scale(const Painter& painter);

// The scroll offset of the first scrollable in `widget`'s tree (distance moved from the
// content's top-left), or none when there is no scrollable.
std::optional<Vector> scroll_offset(const Widget& widget, StateNode& state, LayoutRef layout);

// Hands `child` an event with a shell of its own. Its messages are held back and passed
// on by `forward`, after whatever the caller publishes first; its requests (redraw,
// next frame, relayout) are passed on to the parent shell.
class ChildShell {
 public:
  explicit ChildShell(Shell& parent, std::optional<Point> cursor);
  ~ChildShell();
  ChildShell(const ChildShell&) = delete;
  ChildShell& operator=(const ChildShell&) = delete;

  Shell& shell() { return shell_; }
  Status send(const Widget& child, StateNode& state, LayoutRef layout, const Event& event);
  // Publishes the held messages to the parent and passes on the requests.
  void forward();

 private:
  class Buffer;
  Shell& parent_;
  std::unique_ptr<Buffer> buffer_;
  Shell shell_;
  bool forwarded_ = false;
};

}  // namespace toolkit::core

namespace toolkit {

using core::LayoutRef;
using core::Limits;
using core::Node;
using core::Shell;
using core::StateNode;
using core::Widget;
using core::WidgetState;
using core::Wrapper;

template <class Msg>
Element<Msg> custom(std::shared_ptr<const Widget> widget) {
  return Element<Msg>(std::move(widget));
}

}  // namespace toolkit
