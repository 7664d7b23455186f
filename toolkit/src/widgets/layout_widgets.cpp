// Column, row, container, stack, space and rule.

#include "hash.hpp"
#include "painter.hpp"
#include "widget.hpp"

#include <algorithm>
#include <cmath>
#include <deque>

namespace toolkit::core {

namespace {

// The indices of the children that react (Widget::reacts), for walks that pass over the rest.
std::vector<std::uint32_t> reacting(std::span<const WidgetPtr> kids) {
  // The indices come out in rising order, which the binary search in Flex::laid_out relies on.
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < kids.size(); ++i)
    if (kids[i]->reacts()) out.push_back(static_cast<std::uint32_t>(i));
  return out;
}

// False for an empty list, so a stack without layers is passed over.
bool any_reacts(std::span<const WidgetPtr> kids) {
  return std::any_of(kids.begin(), kids.end(), [](const WidgetPtr& w) { return w->reacts(); });
}

// A shrinking box around content that fills grows to fill too.
Length fluid(Length declared, bool child_fills) {
  // A parent shares out room by the declared lengths, so a shrinking box has to report Fill for
  // its filling child to be given any. A fixed length stays fixed.
  return declared.kind == Length::Kind::Shrink && child_fills ? Fill : declared;
}

bool any_fills(std::span<const WidgetPtr> kids, bool horizontal) {
  return std::any_of(kids.begin(), kids.end(), [&](const WidgetPtr& w) {
    return (horizontal ? w->width() : w->height()).is_fill();
  });
}

float align_offset(Align a, float free) {
  // Content as large as its room, or larger, starts at the edge whatever the alignment, so it
  // overflows at the end only.
  if (free <= 0) return 0;
  switch (a) {
    case Align::Start:
      return 0;
    case Align::Center:
      // Rounded down, so centring adds no half units: 15 free gives 7.
      return std::floor(free / 2);
    case Align::End:
      return free;
  }
  return 0;
}

// Along the main axis: `main` is height for a column, width for a row.
struct Axis {
  // True for a column. The helpers below swap width and height by it, which lets Flex use one
  // algorithm for both directions.
  bool vertical;
  float main(Size s) const { return vertical ? s.height : s.width; }
  float main(Point p) const { return vertical ? p.y : p.x; }
  float cross(Size s) const { return vertical ? s.width : s.height; }
  Length main(const Widget& w) const { return vertical ? w.height() : w.width(); }
  Length cross(const Widget& w) const { return vertical ? w.width() : w.height(); }
  Size size(float main, float cross) const {
    return vertical ? Size{cross, main} : Size{main, cross};
  }
  Point point(float main, float cross) const {
    return vertical ? Point{cross, main} : Point{main, cross};
  }
  // For a column, limits(0, 200, 10, 50) gives a minimum of 10 wide by 0 high and a maximum of 50
  // wide by 200 high.
  Limits limits(float main_min, float main_max, float cross_min, float cross_max) const {
    return vertical ? Limits{{cross_min, main_min}, {cross_max, main_max}}
                    : Limits{{main_min, cross_min}, {main_max, cross_max}};
  }
};

// A column or row. The children are fixed at construction, so the hash and the list of reacting
// children are worked out once and stay valid for the widget's life.
class Flex final : public Widget {
 public:
  Flex(bool vertical, FlexProps props, std::vector<WidgetPtr> children)
      : axis_{vertical}, props_(props), children_(std::move(children)) {
    // `vertical` is part of the hash because a row and a column with equal fields and children lay
    // out differently.
    hash_ = Hasher(typeid(Flex))
                .add(vertical)
                .add(props_.width)
                .add(props_.height)
                .add(props_.max_width)
                .add(props_.max_height)
                .add(props_.padding)
                .add(props_.spacing)
                .add(props_.align)
                .add(props_.clip)
                .children(children_)
                .done();
    reacting_ = reacting(children_);
  }

  std::span<const WidgetPtr> children() const override { return children_; }
  std::uint64_t content_hash() const override { return hash_; }
  bool reacts() const override { return !reacting_.empty(); }
  // Reports Fill when any child fills this way, even across the main axis, so the parent offers
  // the flex the room its child wants.
  Length width() const override { return fluid(props_.width, any_fills(children_, true)); }
  Length height() const override { return fluid(props_.height, any_fills(children_, false)); }

  // Measure, then place. Children that fill across get the cross size at once when it is
  // known before them (the flex fills a bounded room across, or has a fixed size there);
  // otherwise it is the widest other child's, and only they are laid out a second time.
  Node layout(StateNode& state, const Limits& outer, const LayoutCtx& ctx) const override {
    // A fixed size wins over a maximum: width() makes min and max equal, and max_width does not go
    // below min. Fixed 300 with a maximum of 200 stays 300.
    const Limits limits = outer.width(props_.width)
                              .height(props_.height)
                              .max_width(props_.max_width)
                              .max_height(props_.max_height);
    // The effective lengths, not those in the props, so a shrinking flex with a filling child is
    // sized as filling.
    const Length own_w = width(), own_h = height();
    const Limits inner = limits.shrink(props_.padding);
    const float main_max = axis_.main(inner.max);
    const float cross_max = axis_.cross(inner.max);
    const Length own_cross = axis_.vertical ? own_w : own_h;
    const std::size_t n = children_.size();
    // In both cases the cross size is the whole inner maximum: a column fixed at 200 with 10 of
    // padding on each side gives 180.
    const bool cross_known =
        (own_cross.is_fill() && std::isfinite(cross_max)) || own_cross.kind == Length::Kind::Fixed;

    Node node;
    // Sized up front because the filling children are laid out after the others but must land at
    // their own index.
    node.children.resize(n);
    std::vector<float> main_limit(n, 0);
    // Spacing lies between children only: four children at 8 take 24.
    const float spacing_total = n > 1 ? props_.spacing * static_cast<float>(n - 1) : 0;
    float remaining = std::max(0.0f, main_max - spacing_total);
    float cross = cross_known ? cross_max : 0;
    unsigned total_factor = 0;
    // In an unbounded room there is no remainder to share, so filling children are laid out at
    // their own size like the rest.
    const bool bounded = std::isfinite(main_max);
    // Lays out one child in the given main range. Where the cross size is known, a child that
    // fills across gets it as both minimum and maximum; others range from zero up to the cross
    // maximum. The main limit is recorded for the second round.
    auto lay = [&](std::size_t i, float main_min, float main_lim) {
      const Widget& child = *children_[i];
      const bool fills_across = axis_.cross(child).is_fill();
      const float cmin = cross_known && fills_across ? cross : 0;
      const float cmax = cross_known && fills_across ? cross : cross_max;
      main_limit[i] = main_lim;
      node.children[i] =
          layout_child(child, state.children[i], axis_.limits(main_min, main_lim, cmin, cmax), ctx);
      // Children that fill across do not count here, since in an unknown room they might claim all
      // of it and widen the flex.
      if (!cross_known && !fills_across)
        cross = std::max(cross, axis_.cross(node.children[i].size));
    };

    // Children that do not fill along the main axis take what they need first.
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint16_t factor = axis_.main(*children_[i]).fill_factor();
      if (factor > 0 && bounded) {
        total_factor += factor;
        continue;
      }
      // Each child is offered what the earlier ones left, so when room runs short the later
      // children are squeezed first, down to zero.
      lay(i, 0, remaining);
      remaining = std::max(0.0f, remaining - axis_.main(node.children[i].size));
    }
    // The rest of the room goes to the filling children by their portions.
    if (total_factor > 0) {
      const float unit = remaining / static_cast<float>(total_factor);
      float left = remaining;
      std::size_t last = n;
      // Finds the last filling child, which takes what rounding leaves over.
      for (std::size_t i = 0; i < n; ++i)
        if (axis_.main(*children_[i]).fill_factor() > 0) last = i;
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint16_t factor = axis_.main(*children_[i]).fill_factor();
        if (factor == 0) continue;
        // Shares are rounded down and the last child gets the rest, so they add up exactly: 100
        // split among three equal portions gives 33, 33 and 34.
        const float share = i == last ? left : std::floor(unit * factor);
        left -= share;
        // Equal minimum and maximum make the share exact, even for a child whose content is
        // smaller.
        lay(i, share, share);
      }
    }
    if (!cross_known) {
      // Only children that fill across, all of them: the widest of their own sizes.
      bool none_fixed = true;
      for (std::size_t i = 0; i < n; ++i)
        if (!axis_.cross(*children_[i]).is_fill()) none_fixed = false;
      if (none_fixed)
        for (std::size_t i = 0; i < n; ++i)
          cross = std::max(cross, axis_.cross(node.children[i].size));
      // The second round, now that the cross size is settled. In a shrinking column whose widest
      // other child is 120, a child that fills across is laid out again at exactly 120 wide.
      // layout_child returns the stored node if the limits happen to match the first round.
      for (std::size_t i = 0; i < n; ++i) {
        const Widget& child = *children_[i];
        if (!axis_.cross(child).is_fill()) continue;
        const bool fills_main = axis_.main(child).fill_factor() > 0 && bounded;
        // A child that also fills the main axis keeps its exact share; any other may again take
        // from zero up to its recorded limit.
        const float mmin = fills_main ? main_limit[i] : 0;
        node.children[i] = layout_child(child, state.children[i],
                                        axis_.limits(mmin, main_limit[i], cross, cross), ctx);
      }
    }

    float pos = 0;
    for (std::size_t i = 0; i < n; ++i) {
      Node& c = node.children[i];
      // The room beside the child on the cross axis; align_offset turns it into the child's shift.
      const float free = cross - axis_.cross(c.size);
      const Point p = axis_.point(pos, align_offset(props_.align, free));
      c.offset = {p.x + props_.padding.left, p.y + props_.padding.top};
      // Positions follow the sizes the children actually took, not the limits they were offered.
      pos += axis_.main(c.size);
      if (i + 1 < n) pos += props_.spacing;
    }
    const Size content = axis_.size(pos, cross);
    // The content size includes the spacing but not the padding, so the padding is added back
    // before resolving. For a fixed or bounded filling length this intrinsic size is ignored.
    node.size = limits.resolve(
        own_w, own_h,
        {content.width + props_.padding.horizontal(), content.height + props_.padding.vertical()});
    return node;
  }

  // Children lie in order along the main axis: those inside the clip are found by halving.
  void draw(const StateNode& state, LayoutRef layout, Painter& painter,
            const DrawCtx& ctx) const override {
    if (props_.clip) painter.push_clip(layout.bounds());
    const std::size_t n = std::min(children_.size(), layout.node->children.size());
    std::size_t first = 0, end = n;
    // Without a clip rectangle the whole range is drawn.
    if (const std::optional<Rect> clip = painter.clip_rect()) {
      const float origin = axis_.main(layout.origin);
      const float lo = axis_.main(clip->position());
      const float hi = lo + axis_.main(clip->size());
      auto start_of = [&](std::size_t i) {
        const Node& c = layout.node->children[i];
        return origin + axis_.main(c.offset);
      };
      // Returns the first index, counting from `first`, where `before` turns false. It must hold
      // for a leading run and fail after it, which is so because offsets rise along the main axis.
      auto below = [&](std::size_t count, auto before) {
        std::size_t at = first;
        while (count > 0) {
          const std::size_t half = count / 2;
          if (before(at + half)) {
            at += half + 1;
            count -= half + 1;
          } else {
            count = half;
          }
        }
        return at;
      };
      // Skips children that end at or before the clip's start. With ten children 20 high and a
      // clip from 50 to 90, child 2 ends at 60 and is the first kept.
      first = below(n, [&](std::size_t i) {
        return start_of(i) + axis_.main(layout.node->children[i].size) <= lo;
      });
      // Searches on from `first`, which the line above has just set, so the order matters. In the
      // same example child 4 starts at 80 and child 5 at 100, so `end` is 5 and children 2 to 4
      // are drawn.
      end = below(n - first, [&](std::size_t i) { return start_of(i) < hi; });
    }
    for (std::size_t i = first; i < end; ++i) {
      const LayoutRef child = layout.child(i);
      // Still needed, because the search looked at the main axis only and a child may lie outside
      // the clip across it.
      if (painter.visible(child.bounds()))
        children_[i]->draw(state.children[i], child, painter, ctx);
    }
    if (props_.clip) painter.pop_clip();
  }

  // Walks over the children that react only: a long list of spacers costs nothing.
  Status on_event(StateNode& state, LayoutRef layout, const Event& event,
                  Shell& shell) const override {
    // Every reacting child gets the event even after one has captured it; merge combines the
    // results.
    Status status = Status::Ignored;
    for (const std::uint32_t i : laid_out(layout))
      status =
          merge(status, children_[i]->on_event(state.children[i], layout.child(i), event, shell));
    return status;
  }
  bool interactive_at(const StateNode& state, LayoutRef layout, Point p) const override {
    for (const std::uint32_t i : laid_out(layout))
      if (children_[i]->interactive_at(state.children[i], layout.child(i), p)) return true;
    return false;
  }
  void collect(StateNode& state, LayoutRef layout, Operands& out) const override {
    for (const std::uint32_t i : laid_out(layout))
      children_[i]->collect(state.children[i], layout.child(i), out);
  }
  CursorShape cursor(const StateNode& state) const override {
    // Later children take precedence, as in Widget::cursor. Without a layout to bound the walk,
    // children that have no state yet are skipped.
    for (std::size_t k = reacting_.size(); k-- > 0;) {
      const std::uint32_t i = reacting_[k];
      if (i >= state.children.size()) continue;
      const CursorShape c = children_[i]->cursor(state.children[i]);
      if (c != CursorShape::Default) return c;
    }
    return CursorShape::Default;
  }
  void overlays(StateNode& state, LayoutRef layout, const OverlayCtx& ctx,
                OverlayList& out) const override {
    for (const std::uint32_t i : laid_out(layout))
      children_[i]->overlays(state.children[i], layout.child(i), ctx, out);
  }

 private:
  // The reacting children that `layout` has nodes for.
  std::span<const std::uint32_t> laid_out(LayoutRef layout) const {
    const std::size_t n = layout.node->children.size();
    // The indices are sorted, so those below n form a prefix: with {1, 4, 7} and five nodes, the
    // result is {1, 4}.
    const auto end = std::lower_bound(reacting_.begin(), reacting_.end(), n);
    return {reacting_.data(), static_cast<std::size_t>(end - reacting_.begin())};
  }

  Axis axis_;
  FlexProps props_;
  std::vector<WidgetPtr> children_;
  std::vector<std::uint32_t> reacting_;
  std::uint64_t hash_ = 0;
};

// A padded box with a background around one content widget, which it aligns in the room left over.
class ContainerWidget final : public Widget {
 public:
  ContainerWidget(ContainerProps props, WidgetPtr content)
      : props_(std::move(props)), content_{std::move(content)} {
    // The background and border are left out of the hash: they affect drawing only, so changing
    // them does not force a new layout.
    hash_ = Hasher(typeid(ContainerWidget))
                .add(props_.width)
                .add(props_.height)
                .add(props_.max_width)
                .add(props_.max_height)
                .add(props_.padding)
                .add(props_.align_x)
                .add(props_.align_y)
                .add(props_.clip)
                .child(*content_[0])
                .done();
  }

  std::span<const WidgetPtr> children() const override { return content_; }
  std::uint64_t content_hash() const override { return hash_; }
  // The box handles no input itself, so around plain content the event walks can pass over the
  // whole subtree.
  bool reacts() const override { return content_[0]->reacts(); }
  Length width() const override { return fluid(props_.width, content_[0]->width().is_fill()); }
  Length height() const override { return fluid(props_.height, content_[0]->height().is_fill()); }

  Node layout(StateNode& state, const Limits& outer, const LayoutCtx& ctx) const override {
    const Limits limits = outer.width(props_.width)
                              .height(props_.height)
                              .max_width(props_.max_width)
                              .max_height(props_.max_height);
    LayoutCtx inner_ctx = ctx;
    // The style's text colour replaces the inherited one for the content; draw makes the same
    // replacement, so both see one colour.
    if (props_.style.text_color) inner_ctx.text_color = *props_.style.text_color;
    Node node;
    node.children.push_back(layout_child(*content_[0], state.children[0],
                                         limits.shrink(props_.padding).loose(), inner_ctx));
    Node& c = node.children[0];
    // The box's size must be settled before the free room can be worked out.
    node.size = limits.resolve(
        width(), height(),
        {c.size.width + props_.padding.horizontal(), c.size.height + props_.padding.vertical()});
    // With a box 200 wide, 10 of padding on each side and content 100 wide, 80 is free, and
    // centring puts the content at 10 + 40 = 50.
    const float free_w = node.size.width - props_.padding.horizontal() - c.size.width;
    const float free_h = node.size.height - props_.padding.vertical() - c.size.height;
    c.offset = {props_.padding.left + align_offset(props_.align_x, free_w),
                props_.padding.top + align_offset(props_.align_y, free_h)};
    return node;
  }

  void draw(const StateNode& state, LayoutRef layout, Painter& painter,
            const DrawCtx& ctx) const override {
    // Painted before the clip and the content, so the content lies on top of the background.
    painter.fill(layout.bounds(), props_.style.background, props_.style.border);
    DrawCtx inner = ctx;
    if (props_.style.text_color) inner.text_color = *props_.style.text_color;
    if (props_.clip) painter.push_clip(layout.bounds());
    // The default walk draws the content with the replaced text colour and skips it when it is not
    // visible.
    Widget::draw(state, layout, painter, inner);
    if (props_.clip) painter.pop_clip();
  }

 private:
  ContainerProps props_;
  WidgetPtr content_[1];
  std::uint64_t hash_ = 0;
};

// Lays its children over one another, the first at the bottom. Drawing goes upwards and events go
// downwards.
class StackWidget final : public Widget {
 public:
  StackWidget(StackProps props, std::vector<WidgetPtr> layers)
      : props_(props), layers_(std::move(layers)) {
    hash_ =
        Hasher(typeid(StackWidget)).add(props_.width).add(props_.height).children(layers_).done();
  }

  std::span<const WidgetPtr> children() const override { return layers_; }
  std::uint64_t content_hash() const override { return hash_; }
  bool reacts() const override { return any_reacts(layers_); }
  Length width() const override { return fluid(props_.width, any_fills(layers_, true)); }
  Length height() const override { return fluid(props_.height, any_fills(layers_, false)); }

  Node layout(StateNode& state, const Limits& outer, const LayoutCtx& ctx) const override {
    const Limits limits = outer.width(props_.width).height(props_.height);
    Node node;
    node.children.resize(layers_.size());
    Size content;
    // The first round only measures: the largest width and the largest height, possibly from
    // different layers, make the content size.
    for (std::size_t i = 0; i < layers_.size(); ++i) {
      node.children[i] = layout_child(*layers_[i], state.children[i], limits.loose(), ctx);
      content.width = std::max(content.width, node.children[i].size.width);
      content.height = std::max(content.height, node.children[i].size.height);
    }
    node.size = limits.resolve(width(), height(), content);
    const Limits inner{{0, 0}, node.size};
    // The second round holds the layers to the size the stack settled on. In a room of unbounded
    // height, a layer 40 high beside an empty filling one makes the stack 40 high, and now the
    // filling layer gets a maximum of 40 to fill. Offsets stay as they are, so layers start at the
    // top left.
    for (std::size_t i = 0; i < layers_.size(); ++i) {
      node.children[i] = layout_child(*layers_[i], state.children[i], inner, ctx);
    }
    return node;
  }

  // Each layer sees the pointer only where no layer above it takes pointer input.
  void draw(const StateNode& state, LayoutRef layout, Painter& painter,
            const DrawCtx& ctx) const override {
    for (std::size_t i = 0; i < layers_.size(); ++i) {
      DrawCtx layer_ctx = ctx;
      // Without this a button under an open layer would show its hover look through it.
      if (ctx.cursor && covered(state, layout, i, *ctx.cursor)) layer_ctx.cursor.reset();
      layers_[i]->draw(state.children[i], layout.child(i), painter, layer_ctx);
    }
  }

  Status on_event(StateNode& state, LayoutRef layout, const Event& event,
                  Shell& shell) const override {
    Status status = Status::Ignored;
    const std::optional<Point> cursor = shell.cursor;
    // From the top layer down, so a capture above is known before the layers beneath are asked.
    for (std::size_t k = layers_.size(); k-- > 0;) {
      // Set again for each layer, since the one before may have had its cursor taken away.
      shell.cursor = cursor;
      // Lower layers still get the event, just without a pointer. A pressed button under a cover
      // thus sees the release and clears its flag, but does not publish.
      if (cursor && (status == Status::Captured || covered(state, layout, k, *cursor)))
        shell.cursor.reset();
      status =
          merge(status, layers_[k]->on_event(state.children[k], layout.child(k), event, shell));
    }
    // The shell belongs to the caller, whose later siblings need the real pointer.
    shell.cursor = cursor;
    return status;
  }

 private:
  // Asks only the layers above `layer`, so the top one is never covered. The answer depends on the
  // point, so a layer can be covered in one place and open in another.
  bool covered(const StateNode& state, LayoutRef layout, std::size_t layer, Point p) const {
    for (std::size_t k = layer + 1; k < layers_.size(); ++k) {
      if (layers_[k]->interactive_at(state.children[k], layout.child(k), p)) return true;
    }
    return false;
  }

  StackProps props_;
  std::vector<WidgetPtr> layers_;
  std::uint64_t hash_ = 0;
};

// Empty room. It holds nothing that changes after construction, so one object can stand in many
// places of a tree, which SpaceTable makes use of.
class SpaceWidget final : public Widget {
 public:
  SpaceWidget(Length w, Length h)
      : w_(w), h_(h), hash_(Hasher(typeid(SpaceWidget)).add(w).add(h).done()) {}
  std::uint64_t content_hash() const override { return hash_; }
  bool reacts() const override { return false; }
  Length width() const override { return w_; }
  Length height() const override { return h_; }
  Node layout(StateNode&, const Limits& limits, const LayoutCtx&) const override {
    Node node;
    // The intrinsic size is zero, so a shrinking space takes the minimum, and a filling one does
    // too in an unbounded room.
    node.size = limits.width(w_).height(h_).resolve(w_, h_, {0, 0});
    return node;
  }

 private:
  Length w_, h_;
  std::uint64_t hash_;
};

// A line that fills one axis and has the given thickness on the other.
class RuleWidget final : public Widget {
 public:
  explicit RuleWidget(RuleProps props)
      : props_(props),
        hash_(Hasher(typeid(RuleWidget)).add(props.horizontal).add(props.thickness).done()) {}
  std::uint64_t content_hash() const override { return hash_; }
  bool reacts() const override { return false; }
  Length width() const override { return props_.horizontal ? Fill : Fixed(props_.thickness); }
  Length height() const override { return props_.horizontal ? Fixed(props_.thickness) : Fill; }
  Node layout(StateNode&, const Limits& limits, const LayoutCtx&) const override {
    Node node;
    // A horizontal rule of thickness 1 in a room of 300 by 200 becomes 300 by 1. In an unbounded
    // width the zero intrinsic size leaves it only the minimum.
    node.size = limits.width(width()).height(height()).resolve(width(), height(), {0, 0});
    return node;
  }
  void draw(const StateNode&, LayoutRef layout, Painter& painter,
            const DrawCtx& ctx) const override {
    // The default colour is read from the theme at each paint, so a theme change shows without
    // rebuilding the rule. The colour does not affect layout and is not in the hash.
    painter.fill(layout.bounds(), props_.color.value_or(ctx.env->theme.extended().background.weak));
  }

 private:
  RuleProps props_;
  std::uint64_t hash_;
};

}  // namespace

WidgetPtr make_column(FlexProps props, std::vector<WidgetPtr> children) {
  return std::make_shared<Flex>(true, props, std::move(children));
}
WidgetPtr make_row(FlexProps props, std::vector<WidgetPtr> children) {
  return std::make_shared<Flex>(false, props, std::move(children));
}
WidgetPtr make_container(ContainerProps props, WidgetPtr content) {
  return std::make_shared<ContainerWidget>(std::move(props), std::move(content));
}
WidgetPtr make_stack(StackProps props, std::vector<WidgetPtr> layers) {
  return std::make_shared<StackWidget>(props, std::move(layers));
}
namespace {

// The spaces made on one thread, shared: a long list's spacers come back in every view with
// mostly the same sizes. They live in blocks under one count, so handing one out touches
// a count that stays in the cache; a full table starts afresh in a new block.
class SpaceTable {
 public:
  WidgetPtr get(Length width, Length height) {
    const std::uint64_t key = Hasher(typeid(SpaceWidget)).add(width).add(height).done();
    Slot* free = nullptr;
    // Stops at the first empty slot: slots are not emptied one by one, so an entry for this key
    // could not lie beyond it.
    for (std::size_t probe = 0; probe < PROBES && !free; ++probe) {
      // The mask wraps a run that starts near the end of the table back to its beginning.
      Slot& slot = slots_[(key + probe) & (SLOTS - 1)];
      if (slot.space == nullptr) {
        free = &slot;
      } else if (slot.key == key && slot.width == width && slot.height == height) {
        // The pointer refers to the space but shares the block's count, so holding one space keeps
        // its whole block alive.
        return {block_, slot.space};
      }
    }
    // Starting over at 8192 spaces keeps the table at most half full, so probe runs stay short,
    // and limits the size of a block.
    if (made_ >= SLOTS / 2) {
      restart();
      // The table is empty now, so the key's first slot is free, whatever the probing found
      // before.
      free = &slots_[key & (SLOTS - 1)];
    }
    // A crowded run of slots: the first gives way.
    if (!free) free = &slots_[key & (SLOTS - 1)];
    *free = {key, width, height, make(width, height)};
    return {block_, free->space};
  }

 private:
  // The power of two lets the mask in get() replace a division.
  static constexpr std::size_t SLOTS = 16384;  // a power of two
  static constexpr std::size_t PROBES = 4;
  using Block = std::deque<SpaceWidget>;  // stable addresses as it grows

  // `space` points into the current block without owning it, so slots must be cleared whenever the
  // table lets go of that block.
  struct Slot {
    std::uint64_t key = 0;
    Length width, height;
    const SpaceWidget* space = nullptr;
  };

  const SpaceWidget* make(Length width, Length height) {
    if (!block_) block_ = std::make_shared<Block>();
    // Counts spaces made, not slots in use: a space whose slot was overwritten still takes room in
    // the block.
    ++made_;
    return &block_->emplace_back(width, height);
  }
  // Spaces handed out keep their block alive.
  void restart() {
    // Drops only the table's own hold; the block goes at once if no widget pointer still shares
    // it. The slots are cleared along with it so none points into the old block.
    block_.reset();
    slots_.assign(SLOTS, Slot{});
    made_ = 0;
  }

  std::shared_ptr<Block> block_;
  std::vector<Slot> slots_ = std::vector<Slot>(SLOTS);
  std::size_t made_ = 0;  // into the block
};

}  // namespace

WidgetPtr make_space(Length width, Length height) {
  // Each thread has its own table, so lookups need no lock.
  thread_local SpaceTable table;
  return table.get(width, height);
}
WidgetPtr make_rule(RuleProps props) {
  return std::make_shared<RuleWidget>(props);
}

}  // namespace toolkit::core
