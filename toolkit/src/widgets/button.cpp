// Button and image.

#include "hash.hpp"
#include "painter.hpp"
#include "widget.hpp"
#include "widgets/hover.hpp"
#include "widgets/scaled_image.hpp"

#include <QImage>

#include <algorithm>

namespace toolkit::core {

namespace {

// Survives rebuilds through reconcile, so a press and its release can reach different widget
// objects made for the same button.
struct ButtonState final : WidgetState {
  bool pressed = false;
  bool hovered = false;
};

// A box around one content widget that publishes on_press when the left button goes down and up
// again over it. Without on_press it draws as disabled but still passes events to its content.
class ButtonWidget final : public Widget {
 public:
  ButtonWidget(ButtonProps props, WidgetPtr content)
      : props_(std::move(props)), content_{std::move(content)} {
    // on_press is left out: a rebuilt button that differs only in its message keeps its hash and
    // can reuse its stored layout.
    Hasher h(typeid(ButtonWidget));
    h.add(props_.padding).add(props_.width).add(props_.height).add(props_.clip);
    hash_ = h.child(*content_[0]).done();
  }
  std::uint64_t content_hash() const override { return hash_; }

  const std::type_info& tag() const override { return typeid(ButtonState); }
  std::unique_ptr<WidgetState> make_state() const override {
    return std::make_unique<ButtonState>();
  }
  std::span<const WidgetPtr> children() const override { return content_; }
  Length width() const override { return props_.width; }
  Length height() const override { return props_.height; }

  Node layout(StateNode& state, const Limits& outer, const LayoutCtx& ctx) const override {
    const Limits limits = outer.width(props_.width).height(props_.height);
    LayoutCtx inner = ctx;
    // The content is measured with the active look's text colour; draw puts in the colour for the
    // current status.
    inner.text_color = style(*ctx.env).active.text_color;
    Node node;
    // Padding comes off before the content is measured and is added back below: content 60 wide
    // with 10 on each side gives an intrinsic width of 80. A fixed or filling width overrides that
    // in resolve.
    node.children.push_back(layout_child(*content_[0], state.children[0],
                                         limits.shrink(props_.padding).loose(), inner));
    Node& c = node.children[0];
    // The content sits at the top left of the padded area, even when the button is larger than it
    // needs.
    c.offset = {props_.padding.left, props_.padding.top};
    node.size = limits.resolve(
        props_.width, props_.height,
        {c.size.width + props_.padding.horizontal(), c.size.height + props_.padding.vertical()});
    return node;
  }

  void draw(const StateNode& state, LayoutRef layout, Painter& painter,
            const DrawCtx& ctx) const override {
    const ButtonStyle st = style(*ctx.env);
    // The look is chosen at paint time from the cursor and the pressed flag, so a status change
    // needs a repaint but no new layout.
    const ButtonAppearance& look = st.for_status(status(state, layout, ctx.cursor));
    painter.fill(layout.bounds(), look.background, look.border);
    DrawCtx inner = ctx;
    inner.text_color = look.text_color;
    // The background is painted before the clip is set, so the clip limits the content alone. Push
    // and pop test the same flag and stay paired.
    if (props_.clip) painter.push_clip(layout.bounds());
    content_[0]->draw(state.children[0], layout.child(0), painter, inner);
    if (props_.clip) painter.pop_clip();
  }

  Status on_event(StateNode& state, LayoutRef layout, const Event& event,
                  Shell& shell) const override {
    auto& st = state.as<ButtonState>();
    const bool over = shell.cursor && layout.bounds().contains(*shell.cursor);
    // Runs before the content can return early, so the hover flag stays current even when an inner
    // element captures the event. A button without on_press has no hover look to track.
    if (props_.on_press) track_hover(st.hovered, over, shell);
    // The content first: a button may hold other interactive elements.
    if (content_[0]->on_event(state.children[0], layout.child(0), event, shell) == Status::Captured)
      return Status::Captured;
    if (!props_.on_press) return Status::Ignored;
    if (const auto* press = std::get_if<ButtonPressed>(&event)) {
      // The press only arms the button and is captured; nothing is published until the release.
      if (press->button == MouseButton::Left && over) {
        st.pressed = true;
        return Status::Captured;
      }
    } else if (const auto* release = std::get_if<ButtonReleased>(&event)) {
      // The flag is cleared wherever the release happens, but the message goes out only over the
      // button. Pressing, dragging off and releasing publishes nothing, and neither does a release
      // whose press began elsewhere.
      if (release->button == MouseButton::Left && st.pressed) {
        st.pressed = false;
        if (over) {
          shell.publish(props_.on_press);
          return Status::Captured;
        }
      }
    } else if (std::holds_alternative<CursorLeft>(event)) {
      // Once the pointer leaves the window, a later release no longer counts as a click.
      st.pressed = false;
    }
    return Status::Ignored;
  }

  // The whole box counts, with or without on_press, so in a stack a disabled button still hides
  // the pointer from the layers below.
  bool interactive_at(const StateNode&, LayoutRef layout, Point p) const override {
    return layout.bounds().contains(p);
  }

 private:
  ButtonStyle style(const Env& env) const {
    return props_.style ? *props_.style : default_button_style(env.theme);
  }

  // Pressed shows only while the pointer is over the button: dragging off returns it to Active,
  // and dragging back shows Pressed again as long as the flag is set.
  ButtonStatus status(const StateNode& state, LayoutRef layout, std::optional<Point> cursor) const {
    if (!props_.on_press) return ButtonStatus::Disabled;
    const bool over = cursor && layout.bounds().contains(*cursor);
    if (!over) return ButtonStatus::Active;
    return state.as<ButtonState>().pressed ? ButtonStatus::Pressed : ButtonStatus::Hovered;
  }

  ButtonProps props_;
  WidgetPtr content_[1];
  std::uint64_t hash_ = 0;
};

}  // namespace

// Keeps one converted picture for the last handle and size. Drawing the same image at the same
// size returns it directly; a change of either converts from the source pixels again, so scaling
// losses do not add up. The reference is valid until the next call.
const QImage& ScaledImage::get(const ImageHandle& handle, QSize size) {
  // A null picture is not taken as a hit, so a failed conversion is tried again on the next call.
  if (handle.key() == source_.key() && picture_.size() == size && !picture_.isNull())
    return picture_;
  source_ = handle;
  // Wraps the shared pixels without copying, for the conversion.
  const QImage pixels(handle.data(), handle.width(), handle.height(), handle.width() * 4,
                      QImage::Format_RGBA8888);
  // Converting makes a separate picture, so the result does not depend on the wrapper over the
  // handle's pixels. Scaling follows only when the size differs.
  picture_ = pixels.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  if (picture_.size() != size)
    picture_ = picture_.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  return picture_;
}

namespace {

// The scaled picture lives in the state, so a rebuilt tree does not convert it again.
struct ImageState final : WidgetState {
  ScaledImage picture;
};

class ImageWidget final : public Widget {
 public:
  explicit ImageWidget(ImageProps props) : props_(std::move(props)) {
    // Covers the image's dimensions but not its pixels: new pixels of the same size leave the
    // layout valid, and draw notices them by the handle's key.
    hash_ = Hasher(typeid(ImageWidget))
                .add(props_.handle.width())
                .add(props_.handle.height())
                .add(props_.width)
                .add(props_.height)
                .add(static_cast<int>(props_.fit))
                .done();
  }
  std::uint64_t content_hash() const override { return hash_; }
  bool reacts() const override { return false; }
  const std::type_info& tag() const override { return typeid(ImageState); }
  std::unique_ptr<WidgetState> make_state() const override {
    return std::make_unique<ImageState>();
  }

  Length width() const override { return props_.width; }
  Length height() const override { return props_.height; }

  Node layout(StateNode&, const Limits& outer, const LayoutCtx&) const override {
    const Limits limits = outer.width(props_.width).height(props_.height);
    const Size natural{static_cast<float>(props_.handle.width()),
                       static_cast<float>(props_.handle.height())};
    Size intrinsic = natural;
    // A shrinking image keeps its shape inside the room it has.
    if (natural.width > 0 && natural.height > 0 && props_.fit == ContentFit::Contain) {
      // The 1 in the minimum means an image is never enlarged here: 400 by 200 in a room of 100 by
      // 100 gives k = 0.25 and a size of 100 by 25, while 50 by 50 stays as it is.
      const float k =
          std::min({1.0f, limits.max.width / natural.width, limits.max.height / natural.height});
      intrinsic = {natural.width * k, natural.height * k};
    }
    Node node;
    node.size = limits.resolve(props_.width, props_.height, intrinsic);
    return node;
  }

  void draw(const StateNode& state, LayoutRef layout, Painter& painter,
            const DrawCtx&) const override {
    if (!props_.handle.valid()) return;
    const Rect b = layout.bounds();
    Rect target = b;
    const float w = static_cast<float>(props_.handle.width());
    const float h = static_cast<float>(props_.handle.height());
    if (props_.fit == ContentFit::Contain) {
      // Unlike in layout, k may exceed 1, so the picture grows to fit a larger box. A 100 by 50
      // image in a box of 300 by 300 gets k = 3 and a target of 300 by 150, centred with 75 above
      // and below.
      const float k = std::min(b.width / w, b.height / h);
      target = {b.x + (b.width - w * k) / 2, b.y + (b.height - h * k) / 2, w * k, h * k};
    } else if (props_.fit == ContentFit::None) {
      // Natural size, centred; a larger image gets a negative margin and is cut by the clip below.
      // Other fits stretch over the whole box.
      target = {b.x + (b.width - w) / 2, b.y + (b.height - h) / 2, w, h};
    }
    // The picture is scaled to the device pixels it will cover, so the cache follows the painter's
    // scale as well as the logical size. An empty box ends here, before any conversion.
    const QRect box = painter.device_rect(target);
    if (box.isEmpty()) return;
    auto& st = const_cast<ImageState&>(state.as<ImageState>());
    painter.push_clip(b);
    painter.draw_image(st.picture.get(props_.handle, box.size()), target);
    painter.pop_clip();
  }

 private:
  ImageProps props_;
  std::uint64_t hash_ = 0;
};

}  // namespace

WidgetPtr make_button(ButtonProps props, WidgetPtr content) {
  return std::make_shared<ButtonWidget>(std::move(props), std::move(content));
}
WidgetPtr make_image(ImageProps props) {
  return std::make_shared<ImageWidget>(std::move(props));
}

}  // namespace toolkit::core
