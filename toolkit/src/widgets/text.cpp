// Text and rich text.

#include "hash.hpp"
#include "painter.hpp"
#include "text/fonts.hpp"
#include "widgets/text_widgets.hpp"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

namespace toolkit::core {

// Turns text props into shaped paragraphs, then measures, draws and hit-tests them, for plain text
// and for spans with their own colours and links. Layout and draw both go through
// TextBase::paragraph, which keeps the state's paragraph while its hash matches, else takes a
// matching one from a per-thread pool, else has ParagraphCache reflow or build one. A state that
// goes away gives its paragraph to that pool. Paragraphs are measured in device pixels, so sizes
// and positions are divided or multiplied by the scale at the edges.
QString family_of(const Font& font) {
  switch (font.family) {
    case Font::Family::Default:
      return {};
    case Font::Family::Icon:
      return text::icon_family();
    case Font::Family::Emoji:
      return text::emoji_family();
    case Font::Family::Named:
      return qstring(font.name);
  }
  return {};
}

QString qstring(const std::string& s) {
  // The length is passed along, so text with an embedded zero byte is not cut short.
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

std::string utf8(const QString& s) {
  return s.toStdString();
}

text::Wrap wrap_of(Wrapping w) {
  switch (w) {
    case Wrapping::None:
      return text::Wrap::None;
    case Wrapping::Word:
      return text::Wrap::Word;
    case Wrapping::WordOrGlyph:
      return text::Wrap::WordOrGlyph;
  }
  return text::Wrap::Word;
}

text::Align align_of(Align a) {
  switch (a) {
    case Align::Start:
      return text::Align::Start;
    case Align::Center:
      return text::Align::Center;
    case Align::End:
      return text::Align::End;
  }
  return text::Align::Start;
}

float text_size(const std::optional<float>& size, const Env& env) {
  return size.value_or(env.default_text_size);
}

float line_height_px(const LineHeight& lh, float size) {
  // A relative height of 1.5 at size 16 gives 24; an absolute one ignores the size.
  return lh.relative ? lh.value * size : lh.value;
}

namespace {

// Any style field that alters the look has to be compared here, or the cache would hand back a
// paragraph with the old one.
bool same_style(const text::Style& a, const text::Style& b) {
  return a.family == b.family && a.weight == b.weight && a.size_px == b.size_px &&
         a.line_height_px == b.line_height_px && a.color == b.color && a.underline == b.underline &&
         a.link == b.link;
}

}  // namespace

bool ParagraphCache::Key::same_but_width(const Key& o) const {
  // Comparing the run counts first makes indexing both lists valid in the loop.
  if (wrap != o.wrap || align != o.align || runs.size() != o.runs.size()) return false;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (runs[i].text != o.runs[i].text || !same_style(runs[i].style, o.runs[i].style)) return false;
  }
  return true;
}

bool ParagraphCache::Key::operator==(const Key& o) const {
  return max_width == o.max_width && same_but_width(o);
}

// True when only the width differs, which spares shaping the text again. Unwrapped text is
// excluded, as its lines do not depend on a width.
bool ParagraphCache::reflows_to(const Key& k) const {
  return paragraph && key && key->max_width != k.max_width && key->wrap != text::Wrap::None &&
         key->same_but_width(k);
}

// The reference points into the cache, so it must not be kept past a later call that rebuilds the
// paragraph.
const text::Paragraph& ParagraphCache::get(Key k) {
  if (reflows_to(k)) {
    // Another width only: the shaped text is broken into lines again.
    key->max_width = k.max_width;
    // The key was given the new width just before: it must describe the paragraph held, or the
    // next comparison would go wrong.
    paragraph->reflow(k.max_width);
    return *paragraph;
  }
  if (!paragraph || !key || !(*key == k)) {
    // Built before the key is stored, because the move below empties `k`.
    paragraph.emplace(k.runs, k.wrap, k.max_width, k.align);
    key = std::move(k);
  }
  return *paragraph;
}

namespace {

// A laid-out paragraph with what it was made for.
struct MadeParagraph {
  ParagraphCache cache;
  std::uint64_t made_for = 0;  // hash of the props, width, scale and colour it was made for
  float scale = 1;             // of the cached paragraph
};

// The paragraphs of text widgets whose states went away lately (a list's rows scrolled out
// of its window) or that a text's state made before its latest (a colour that turns over
// with a speaking flag), by what they were made for: a text that comes back, or comes back
// to a look it had, is not shaped again. Emptied with the application, whose fonts they
// hold.
class ParagraphPool {
 public:
  // The pool goes one over this before put drops the least recent entry.
  static constexpr std::size_t LIMIT = 512;

  // Null when there is no application; callers then work without a pool. Each thread has its own,
  // so no locking is needed.
  static ParagraphPool* get() {
    const QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) return nullptr;
    ParagraphPool*& pool = slot();
    if (pool == nullptr) pool = new ParagraphPool;  // never destroyed: emptied with the app
    if (pool->app_ != app) {
      pool->clear();
      pool->app_ = app;
      // Registered once per application: the routine's clear resets app_, so a later application
      // is seen as new and registers again.
      qAddPostRoutine(&ParagraphPool::clear_current);
    }
    return pool;
  }

  void put(MadeParagraph made) {
    // Read before `made` is moved into the list.
    const std::uint64_t key = made.made_for;
    // An older entry with the same key is dropped, so that each list node has exactly one index
    // entry and eviction cannot remove a newer one's.
    if (auto it = index_.find(key); it != index_.end()) {
      order_.erase(it->second);
      index_.erase(it);
    }
    order_.push_front(std::move(made));
    index_[key] = order_.begin();
    if (order_.size() > LIMIT) {
      // The key is read from the last node, so the index entry has to go before the node does.
      index_.erase(order_.back().made_for);
      order_.pop_back();
    }
  }

  // Removes the entry and hands it over, so one paragraph is never used by two states at once.
  std::optional<MadeParagraph> take(std::uint64_t made_for) {
    const auto it = index_.find(made_for);
    if (it == index_.end()) return std::nullopt;
    std::optional<MadeParagraph> out(std::move(*it->second));
    order_.erase(it->second);
    index_.erase(it);
    return out;
  }

 private:
  void clear() {
    index_.clear();
    order_.clear();
    app_ = nullptr;
  }
  static ParagraphPool*& slot() {
    thread_local ParagraphPool* pool = nullptr;
    return pool;
  }
  static void clear_current() {
    if (ParagraphPool* pool = slot()) pool->clear();
  }

  const QCoreApplication* app_ = nullptr;
  std::list<MadeParagraph> order_;  // most recent first
  // std::list iterators stay valid while other nodes come and go, which is what lets the index
  // store them.
  std::unordered_map<std::uint64_t, std::list<MadeParagraph>::iterator> index_;
};

// MadeParagraph is a base, so the paragraph, its hash and its scale can be moved out or swapped in
// as one piece.
struct TextState final : WidgetState, MadeParagraph {
  int pressed_link = -1;  // rich text: the link a press went down on

  ~TextState() override {
    if (!cache.paragraph) return;
    // Only the MadeParagraph part is moved. Without an application there is no pool, and the
    // paragraph is simply destroyed.
    if (ParagraphPool* pool = ParagraphPool::get()) pool->put(std::move(*this));
  }
};

// Text and rich text differ only in their runs and links.
class TextBase : public Widget {
 public:
  explicit TextBase(TextProps base) : base_(std::move(base)) {}

  const std::type_info& tag() const override { return typeid(TextState); }
  std::uint64_t content_hash() const override { return hash_; }
  std::unique_ptr<WidgetState> make_state() const override { return std::make_unique<TextState>(); }
  Length width() const override { return base_.width; }
  Length height() const override { return base_.height; }

  Node layout(StateNode& state, const Limits& outer, const LayoutCtx& ctx) const override {
    const Limits limits = outer.width(base_.width).height(base_.height);
    const float s = ctx.env->scale;
    const text::Paragraph& p =
        paragraph(state.as<TextState>(), device_max_width(limits.max.width, s), s,
                  base_.color.value_or(ctx.text_color), *ctx.env);
    Node node;
    const QSizeF size = p.size();
    // Rounded up in device pixels before scaling back, so the box is not narrower than the text:
    // 100.2 at scale 2 gives 101 / 2 = 50.5.
    node.size = limits.resolve(base_.width, base_.height,
                               {static_cast<float>(std::ceil(size.width()) / s),
                                static_cast<float>(std::ceil(size.height()) / s)});
    return node;
  }

  void draw(const StateNode& state, LayoutRef layout, Painter& painter,
            const DrawCtx& ctx) const override {
    // Drawing may have to replace the paragraph, since a colour change leaves the content hash
    // alone and so need not bring a new layout.
    auto& st = const_cast<TextState&>(state.as<TextState>());
    const Rect b = layout.bounds();
    // Asks for the width that layout broke the lines at, not the box's, so the lines drawn are the
    // lines measured.
    const text::Paragraph& p = paragraph(st, cached_max_width(st), painter.scale(),
                                         base_.color.value_or(ctx.text_color), *ctx.env);
    painter.draw_paragraph(p, origin_of(p, b, painter.scale()));
  }

 protected:
  virtual std::vector<text::StyledRun> runs(float scale, Color color, const Env& env) const = 0;

  // `max_width` in device pixels; < 0 unbounded.
  const text::Paragraph& paragraph(TextState& st, qreal max_width, float scale, Color color,
                                   const Env& env) const {
    // Everything that shapes or colours the paragraph must go in, because a match is reused
    // without comparing runs. The default text size counts since runs without a size of their own
    // use it.
    const std::uint64_t made_for = Hasher(typeid(TextState))
                                       .add(look_)
                                       .add(static_cast<float>(max_width))
                                       .add(scale)
                                       .add(color)
                                       .add(env.default_text_size)
                                       .done();
    if (st.made_for == made_for && st.cache.paragraph) return *st.cache.paragraph;
    ParagraphPool* pool = ParagraphPool::get();
    // A text that turns red, blue and red again gets its first paragraph back here, and the blue
    // one is pooled. The take comes before the put, which might otherwise evict the very entry
    // wanted.
    if (pool != nullptr)
      if (auto kept = pool->take(made_for)) {
        if (st.cache.paragraph) pool->put(take_made(st));
        static_cast<MadeParagraph&>(st) = std::move(*kept);
        return *st.cache.paragraph;
      }
    ParagraphCache::Key key;
    key.runs = runs(scale, color, env);
    key.wrap = wrap_of(base_.wrapping);
    key.max_width = max_width;
    key.align = align_of(base_.align_x);
    // The paragraph a new one replaces is kept; one broken into lines again stays.
    if (pool != nullptr && st.cache.paragraph && !st.cache.reflows_to(key))
      pool->put(take_made(st));
    // Set after take_made, which zeroes it. A reflowed paragraph also takes on its new hash here,
    // and its old width is not kept.
    st.made_for = made_for;
    st.scale = scale;
    return st.cache.get(std::move(key));
  }

  static MadeParagraph take_made(TextState& st) {
    MadeParagraph made = std::move(static_cast<MadeParagraph&>(st));
    // A moved-from optional still holds a value, so without these resets the state would seem to
    // have a usable paragraph.
    st.cache.key.reset();
    st.cache.paragraph.reset();
    st.made_for = 0;
    return made;
  }

  // Rounded down so that lines do not exceed the box: 100.3 at scale 1.5 gives 150. An infinite
  // width becomes -1, like unwrapped text.
  qreal device_max_width(float max_width, float scale) const {
    return base_.wrapping == Wrapping::None || !std::isfinite(max_width)
               ? -1
               : std::floor(max_width * scale);
  }
  static qreal cached_max_width(const TextState& st) {
    return st.cache.key ? st.cache.key->max_width : -1;
  }

  // Used for both drawing and link hits, so the two agree. In a box of 100, text 60 wide starts at
  // 20 when centred and at 40 at the end; text wider than the box overhangs it.
  Point origin_of(const text::Paragraph& p, const Rect& b, float s) const {
    const float w = static_cast<float>(p.size().width()) / s;
    const float h = static_cast<float>(p.size().height()) / s;
    auto offset = [](Align a, float free) {
      return a == Align::Center ? free / 2 : a == Align::End ? free : 0.0f;
    };
    return {b.x + offset(base_.align_x, b.width - w), b.y + offset(base_.align_y, b.height - h)};
  }

  text::Style style_of(const std::optional<float>& size, const Font& font, Color color, float scale,
                       const Env& env) const {
    text::Style style;
    style.family = family_of(font);
    style.weight = font.bold ? text::Weight::Bold : text::Weight::Regular;
    const float px = text_size(size, env);
    style.size_px = px * scale;
    // Lines advance by whole device pixels, while the font size stays fractional: size 15 with a
    // relative height of 1.3 at scale 1.25 gives 24.375, rounded to 24.
    style.line_height_px = std::round(line_height_px(base_.line_height, px) * scale);
    style.color = to_qcolor(color);
    return style;
  }

  // Colours size nothing: they stay out of the content hash, so that a text that only
  // changes colour keeps its layout; the paragraph follows them at the next draw.
  Hasher base_hash(const std::type_info& type) const {
    Hasher h(type);
    h.add(base_.content)
        .add(base_.size)
        .add(base_.line_height)
        .add(base_.font)
        .add(static_cast<int>(base_.wrapping))
        .add(base_.width)
        .add(base_.height)
        .add(base_.align_x)
        .add(base_.align_y);
    return h;
  }

  TextProps base_;
  std::uint64_t hash_ = 0;
  std::uint64_t look_ = 0;  // the content hash with the colours of runs of their own
};

class TextWidget final : public TextBase {
 public:
  explicit TextWidget(TextProps props) : TextBase(std::move(props)) {
    // Plain text has no runs with colours of their own, so both hashes are equal; paragraph() adds
    // the base colour itself.
    hash_ = look_ = base_hash(typeid(TextWidget)).done();
  }
  bool reacts() const override { return false; }

 protected:
  std::vector<text::StyledRun> runs(float scale, Color color, const Env& env) const override {
    return {{qstring(base_.content), style_of(base_.size, base_.font, color, scale, env)}};
  }
};

class RichTextWidget final : public TextBase {
 public:
  explicit RichTextWidget(RichTextProps props)
      : TextBase(std::move(props.base)), spans_(std::move(props.spans)) {
    Hasher h = base_hash(typeid(RichTextWidget));
    for (const SpanProps& s : spans_) {
      // Kept in span order, because the link numbers given out in runs() index this list.
      if (s.link) links_.push_back(s.link);
      // Only the presence of a link is hashed: a run carries the link's number, not its message.
      h.add(s.text).add(s.underline).add(s.size).add(s.font).add(s.link != nullptr);
    }
    hash_ = h.done();
    Hasher look(typeid(RichTextWidget));
    look.add(hash_);
    for (const SpanProps& s : spans_) look.add(s.color);
    look_ = look.done();
  }

  bool reacts() const override { return !links_.empty(); }

  Status on_event(StateNode& state, LayoutRef layout, const Event& event,
                  Shell& shell) const override {
    auto& st = state.as<TextState>();
    if (links_.empty()) return Status::Ignored;
    if (const auto* press = std::get_if<ButtonPressed>(&event);
        press && press->button == MouseButton::Left) {
      // A press off every link stores -1, which also drops an earlier press that saw no release.
      st.pressed_link = link_under(st, layout, shell.cursor);
      return st.pressed_link >= 0 ? Status::Captured : Status::Ignored;
    }
    if (const auto* release = std::get_if<ButtonReleased>(&event);
        release && release->button == MouseButton::Left && st.pressed_link >= 0) {
      const int link = link_under(st, layout, shell.cursor);
      // Cleared whether or not the release hits, so a press counts for one release. The link is
      // followed only if both fall on the same one.
      const int was = std::exchange(st.pressed_link, -1);
      if (link == was) {
        shell.publish(links_[static_cast<std::size_t>(link)]);
        return Status::Captured;
      }
    }
    return Status::Ignored;
  }

  bool interactive_at(const StateNode& state, LayoutRef layout, Point p) const override {
    return link_under(const_cast<TextState&>(state.as<TextState>()), layout, p) >= 0;
  }

 protected:
  std::vector<text::StyledRun> runs(float scale, Color color, const Env& env) const override {
    std::vector<text::StyledRun> out;
    int link = 0;
    for (const SpanProps& s : spans_) {
      text::StyledRun run{qstring(s.text),
                          style_of(s.size ? s.size : base_.size, s.font.value_or(base_.font),
                                   s.color.value_or(color), scale, env)};
      run.style.underline = s.underline;
      // Numbers the linked spans only: linked, plain, linked gives 0, -1, 1.
      run.style.link = s.link ? link++ : -1;
      out.push_back(std::move(run));
    }
    return out;
  }

 private:
  int link_under(TextState& st, LayoutRef layout, std::optional<Point> cursor) const {
    // Before the first layout there is no paragraph, and nothing can be hit.
    if (!cursor || !st.cache.paragraph || !layout.bounds().contains(*cursor)) return -1;
    const float s = st.scale;
    const text::Paragraph& p = *st.cache.paragraph;
    const Point o = origin_of(p, layout.bounds(), s);
    // Goes from logical to paragraph coordinates with the scale the paragraph was made at: 10 to
    // the right of the origin at scale 2 is 20.
    return p.link_at(QPointF((cursor->x - o.x) * s, (cursor->y - o.y) * s));
  }

  std::vector<SpanProps> spans_;
  std::vector<MsgPtr> links_;
};

}  // namespace

WidgetPtr make_text(TextProps props) {
  return std::make_shared<TextWidget>(std::move(props));
}
WidgetPtr make_rich_text(RichTextProps props) {
  return std::make_shared<RichTextWidget>(std::move(props));
}

}  // namespace toolkit::core
