// The client's chat page (its message list, header and composer) next to plain QPainter
// drawing of the same visible rows.
//
// Ours: a 1280 x 800 toolkit window showing the channel header, the message list of the
// client's own views ("zarnu-messages": chunks of 25 rows near the viewport, the rest as
// spacers, rows reporting their heights) and the composer "zarnu-composer", over a history
// of 10,000 or 100,000 messages with mixed lengths, author groups, day breaks, links and
// pictures already in the picture cache. The reference: a QRasterWindow of the same size
// drawing the same visible rows from text layouts it keeps per message. Both run offscreen
// in this process and take their frames in turns; a frame is the input event plus a
// synchronous paint (for ours: update, view, layout and drawing). Wheel lines go unsmoothed
// (ZARNU_NO_SMOOTH_SCROLL) so that each frame moves both lists by 60 px. Printed per history
// length: median and p95 wall times, their ratios, and the rows the list built per frame.

#include <toolkit/controls.hpp>
#include <toolkit/program.hpp>
#include <toolkit/widgets.hpp>

#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QRasterWindow>
#include <QTextLayout>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/messages.hpp"
#include "app/session.hpp"
#include "links/links.hpp"
#include "ui/messages/chat_window.hpp"
#include "ui/messages/inputs.hpp"
#include "ui/messages/local_time.hpp"
#include "ui/messages/message_list.hpp"
#include "ui/theme/theme.hpp"

namespace {

using namespace toolkit;
using zarnu::app::AppMsg;
namespace app = zarnu::app;
namespace msgs = zarnu::ui::messages;
namespace theme = zarnu::ui::theme;

// Shared by both windows: run_size gives the toolkit window this size and run_scenarios resizes
// the reference to it. A difference would give the two sides different rows and line breaks to
// draw.
constexpr int WIDTH = 1280;
constexpr int HEIGHT = 800;
// measure runs WARMUP + SAMPLES = 132 frames per scenario and keeps the figures of the last 120
// only.
constexpr int SAMPLES = 120;
constexpr int WARMUP = 12;
constexpr app::ChannelId CHANNEL{1};
// The other authors get ids 2 to 13 (2 plus an index into NAMES), so none of them is taken for
// this user.
constexpr app::UserId ME{1};
// The size is used three times: in the attachment's data, for the generated pixels and in the
// reference's row height. The two lists differ in height when these do not agree.
constexpr int PICTURE_W = 240;
constexpr int PICTURE_H = 160;

// The history ------------------------------------------------------------------------

const char* const WORDS[] = {
    "the",    "voice", "channel", "works",    "again",  "after",   "update", "😀",     "stream",
    "looks",  "sharp", "today",   "👍🏽", "who",    "joins",   "later",  "🎉",     "please",
    "check",  "the",   "new",     "build",    "✓",      "latency", "feels",  "lower", "🇩🇪",
    "thanks", "for",   "the",     "fix",      "❤️", "see",     "you",    "at",    "eight"};

const char* const NAMES[] = {"mira", "jonas", "aylin", "Ngozi", "pavel", "li wei",
                             "sofia", "tomás", "kai",  "ana",   "omar",  "brigitte"};

// PlainChat::row cuts the four characters "pic-" off again to get k back, so the prefix and that
// substr(4) have to change together.
std::string picture_id(int k) {
  return "pic-" + std::to_string(k);
}

// Builds n messages, oldest first, from i and a seeded generator alone, so every run draws the
// same text, and with one seed the shorter history equals the start of the longer one. Both
// lengths end on a row with i % 200 == 199 and i % 25 == 24, so the newest row is a long one with
// a picture.
std::vector<app::Message> history(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<app::Message> out(n);
  std::int64_t t = 1'700'000'000'000;
  for (std::size_t i = 0; i < n; ++i) {
    app::Message& m = out[i];
    m.id = app::MessageId{static_cast<std::int64_t>(i) + 1};
    m.channel_id = CHANNEL;
    // Authors mostly come in runs of three, which gives the list rows to group: i = 3, 4 and 5
    // have author 1, "jonas". About one message in seven draws its author at random and breaks a
    // run.
    const int author = static_cast<int>(rng() % 7 == 0 ? rng() % 12 : (i / 3) % 12);
    m.author_id = app::UserId{2 + author};
    // This comes before the name is chosen, since the name follows from the author's id.
    if (i % 97 == 5) m.author_id = ME;
    m.author = m.author_id == ME ? "me" : NAMES[author];
    // Times are in milliseconds and strictly rise, by 5 s to just under 405 s per message, so the
    // list is in order of time as well as of id.
    t += 5'000 + static_cast<std::int64_t>(rng() % 400'000);
    if (i % 150 == 149) t += 86'400'000;  // a quiet day
    m.created_at = t;
    // Mostly short, some long.
    const int words = i % 25 == 24 ? 120 + static_cast<int>(rng() % 80) : 1 + static_cast<int>(rng() % 40);
    std::string text;
    for (int w = 0; w < words; ++w) {
      if (w) text += ' ';
      text += WORDS[rng() % std::size(WORDS)];
    }
    // The link goes last and is set off by a space, so split_links finds it as a piece of its own
    // after the words.
    if (i % 30 == 29) text += " https://example.com/notes/" + std::to_string(i);
    if (i % 61 == 60) m.edited_at = t + 30'000;
    m.content = std::move(text);
    if (i % 200 == 199) {
      zarnu::net::proto::Attachment a;
      // Goes round the four pictures that run_size puts into the cache: i = 199 gives pic-0, 399
      // pic-1, 799 pic-3 and 999 pic-0 again.
      a.id.value = picture_id(static_cast<int>((i / 200) % 4));
      a.name = "shot.png";
      a.mime = "image/png";
      a.size = 40'000;
      a.width = PICTURE_W;
      a.height = PICTURE_H;
      m.attachments.push_back(std::move(a));
    }
  }
  return out;
}

// Makes an opaque gradient whose tint depends on k, as tightly packed RGBA rows: 240 * 160 * 4 =
// 153,600 bytes. PlainChat relies on there being no padding when it gives PICTURE_W * 4 as the
// bytes per line.
zarnu::attachments::Picture picture(int k) {
  zarnu::attachments::Picture p;
  p.width = PICTURE_W;
  p.height = PICTURE_H;
  p.rgba.resize(static_cast<std::size_t>(PICTURE_W) * PICTURE_H * 4);
  for (int y = 0; y < PICTURE_H; ++y)
    for (int x = 0; x < PICTURE_W; ++x) {
      std::uint8_t* px = p.rgba.data() + (static_cast<std::size_t>(y) * PICTURE_W + x) * 4;
      // The cast wraps on purpose of the byte range: x = 239 with k = 3 makes 359, stored as 103.
      px[0] = static_cast<std::uint8_t>(x + 40 * k);
      px[1] = static_cast<std::uint8_t>(y + 60 * k);
      px[2] = static_cast<std::uint8_t>(128 + 30 * k);
      px[3] = 255;
    }
  return p;
}

// The program ------------------------------------------------------------------------

struct Page {
  // The state behind the toolkit window. page_view only reads it, page_update changes it, and
  // rows_built reads it between frames to work out what the list drew.
  app::Session session;
  std::optional<Size> list_bounds;  // the list's viewport, from its scroll reports
};

// Time spent in the program's view function, us (the list itself is built at layout).
double g_view_us = 0;

// Builds the widgets from the state and adds the time taken to g_view_us. It adds rather than
// sets, so that several calls within one frame are summed; measure puts the sum back to zero
// before each frame.
Element<AppMsg> page_view(const Page& p) {
  const auto t0 = std::chrono::steady_clock::now();
  const Element<AppMsg> header =
      container(row(text("#").size(15).color(theme::MUTED), text("general").size(16))
                    .spacing(8)
                    .align_items(Align::Center))
          .padding(Padding(12, 16))
          .width(Fill)
          .style(theme::panel());
  // The input shows the text held in the session. A key reaches the screen by way of
  // ComposerEdited, page_update and the next view, and that whole round is part of a typing frame.
  const Element<AppMsg> composer =
      container(
          text_input<AppMsg>("Message #general", p.session.chat.composer)
              .id("zarnu-composer")
              .size(14)
              .padding(10)
              .style(theme::text_input())
              .on_input([](const std::string& t) { return AppMsg(AppMsg::ComposerEdited{{t}}); }))
          .padding(Padding(10, 16))
          .width(Fill);
  const Element<AppMsg> page =
      column(header, msgs::scroll_area(msgs::list_input(p.session), zarnu::config::Config{}), composer)
          .width(Fill)
          .height(Fill);
  g_view_us +=
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  return page;
}

// The chat handlers' part that the list needs: heights, the scroll position, the composer.
Task<AppMsg> page_update(Page& p, AppMsg m) {
  // Handles three kinds of message and drops all others without effect, so actions of the list
  // beyond measuring and scrolling change nothing here.
  app::Session& s = p.session;
  if (auto* r = m.get_if<AppMsg::RowMeasured>()) {
    // Measured heights replace estimates in the chunk arithmetic, so the spacers and the scroll
    // position settle only after rows have been laid out and reported.
    msgs::record_height(s.chat.row_heights, r->message, r->height);
  } else if (auto* sc = m.get_if<AppMsg::MessagesScrolled>()) {
    const Viewport& v = sc->viewport;
    // How far the content can scroll; zero or less when all of it fits into the viewport.
    const float range = v.content.height - v.bounds.height;
    // Offsets count from the newest end. With content 5000 and bounds 700 the range is 4300, and a
    // relative offset of 0.25 means 1075 px from the bottom. When the relative offset is 0 the
    // absolute one is taken, held within the range; content that fits gives 0.
    const float from_bottom = v.relative_offset.y != 0 || range <= 0
                                  ? std::max(v.relative_offset.y * range, 0.0f)
                                  : std::min(v.absolute_offset.y, std::max(range, 0.0f));
    s.directory.set_bottom_distance(from_bottom);
    // The position runs the other way: 1 is the newest end and 0 the oldest, so 1075 of 4300 px
    // gives 0.75. The test for an empty range avoids a division by zero.
    s.chat.list_position = range <= 0 ? 1.0f : 1.0f - std::clamp(from_bottom / range, 0.0f, 1.0f);
    p.list_bounds = v.bounds;
  } else if (auto* e = m.get_if<AppMsg::ComposerEdited>()) {
    s.chat.composer = e->text;
  }
  return Task<AppMsg>::none();
}

// The rows the list builds for the page as it stands: the same functions the list uses.
std::size_t rows_built(const Page& p) {
  // Needs the store that boot creates for CHANNEL; the pointer is used unchecked.
  const app::ChannelStore* store = p.session.directory.channel_store(CHANNEL);
  const auto& ms = store->messages;
  // Before the first scroll report there are no bounds, and the width and height fall back to the
  // list's own assumptions.
  const auto viewport =
      p.list_bounds ? msgs::viewport_of(p.list_bounds->width, p.list_bounds->height) : std::nullopt;
  const float width = msgs::estimate_width(viewport);
  static msgs::ChunkHeightCache cache;  // the same heights as chunk_heights, faster
  const auto heights = cache.all_chunks(p.session.chat.row_heights, ms, width);
  const float view = viewport ? viewport->height : msgs::ASSUMED_HEIGHT;
  const msgs::WindowState w{
      msgs::offset_from_position(p.session.chat.list_position,
                                 msgs::list_height(heights, msgs::status_text(store).has_value()),
                                 view),
      p.session.directory.stick_to_newest, viewport};
  const auto range = msgs::visible_chunks(heights, w);
  // The range is in chunks with an exclusive end. The last chunk can be partly filled, so its end
  // is cut to the number of messages: with 25 rows a chunk and 60 messages, chunks 1 to 3 give 60
  // - 25 = 35 rows.
  return std::min(range.end * msgs::CHUNK_ROWS, ms.size()) - range.first * msgs::CHUNK_ROWS;
}

// The plain QPainter reference -------------------------------------------------------

QString qs(const std::string& s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// Besides the pictographs this takes the variation selector U+FE0F and the joiner U+200D, so that
// a sequence such as the heart with its selector stays in one font run. The check mark U+2713
// falls in the range too.
bool emoji_point(char32_t c) {
  return c >= 0x1F000 || (c >= 0x2600 && c <= 0x27BF) || c == 0xFE0F || c == 0x200D;
}

// A text layout with emoji in the colour family, as the toolkit's text does.
struct PlainText {
  // Holds finished line breaks and positions, so drawing needs no new layout until set is called
  // again.
  QTextLayout layout;
  QSizeF size;

  // Lays the text out anew and records its size. A width of zero or less means one unwrapped line
  // per paragraph; link positions are (start, length) in UTF-16 units.
  void set(const QString& text, const QFont& font, QColor color, qreal width, const QString& emoji,
           const std::vector<std::pair<int, int>>& links = {}) {
    layout.setText(text);
    layout.setFont(font);
    QTextCharFormat plain;
    plain.setFont(font);
    plain.setForeground(color);
    QTextCharFormat colour = plain;
    QFont ef = font;
    ef.setFamilies({emoji});
    // Without this Qt may fill in glyphs from other fonts for the emoji run.
    ef.setStyleStrategy(QFont::NoFontMerging);
    colour.setFont(ef);
    QList<QTextLayout::FormatRange> formats;
    // Walks whole code points but counts in UTF-16 units, which is what the format ranges use. For
    // "hi 😀" it makes a plain run at 0 of length 3 and an emoji run at 3 of length 2.
    const QList<uint> points = text.toUcs4();
    int at = 0, start = 0;
    bool in_emoji = false;
    for (const uint c : points) {
      const bool e = emoji_point(c);
      // The second condition keeps an empty run from being added when the text starts with an
      // emoji.
      if (e != in_emoji && at > start) {
        formats.append({start, at - start, in_emoji ? colour : plain});
        start = at;
      }
      in_emoji = e;
      at += c > 0xFFFF ? 2 : 1;
    }
    // The loop closes a run only when the kind changes, so the last one is closed here; empty text
    // adds none.
    if (at > start) formats.append({start, at - start, in_emoji ? colour : plain});
    for (const auto& [from, length] : links) {
      QTextCharFormat link = plain;
      link.setForeground(QColor(0x34, 0xD3, 0x99));
      link.setFontUnderline(true);
      formats.append({from, length, link});
    }
    layout.setFormats(formats);
    QTextOption option;
    option.setWrapMode(width > 0 ? QTextOption::WordWrap : QTextOption::NoWrap);
    layout.setTextOption(option);
    // Keeps the shaped glyphs after endLayout, so that repeated draws of a row do not shape its
    // text again.
    layout.setCacheEnabled(true);
    layout.beginLayout();
    qreal y = 0, widest = 0;
    // Lines have a fixed height of 1.3 times the font size, rounded: 14 px text gets 18 px, 11 px
    // text 14 px. Each line is centred in it, so a taller emoji font does not push the following
    // lines down.
    const qreal line_h = std::round(font.pixelSize() * 1.3);
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(width > 0 ? width : 1e6);
      line.setPosition(QPointF(0, y + (line_h - line.height()) / 2));
      widest = std::max(widest, line.naturalTextWidth());
      y += line_h;
    }
    layout.endLayout();
    size = {widest, y};
  }
};

// Draws header, composer and visible rows straight from kept layouts. It borrows the message
// vector, which has to outlive the window and stay unchanged, since a row is laid out once per
// width and then reused.
class PlainChat final : public QRasterWindow {
 public:
  explicit PlainChat(const std::vector<app::Message>* messages) : messages_(messages) {
    sans_ = QFontInfo(QFontDatabase::systemFont(QFontDatabase::GeneralFont)).family();
    emoji_ = QStringLiteral("Noto Color Emoji");
    for (int k = 0; k < 4; ++k) {
      const auto p = picture(k);
      // This image only points at the pixels of p, which go away at the end of the loop body. The
      // conversion to another format makes a copy of its own, in the layout that the raster
      // painter blends fastest.
      const QImage wrapped(p.rgba.data(), PICTURE_W, PICTURE_H, PICTURE_W * 4,
                           QImage::Format_RGBA8888);
      images_.push_back(wrapped.convertToFormat(QImage::Format_ARGB32_Premultiplied));
    }
    header_.set(QStringLiteral("#  general"), font(16), QColor(0xE6, 0xE8, 0xEB), -1, emoji_);
    set_composer("");
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    const auto t = msgs::local_time(msgs::minute_of(now.count()));
    today_ = t ? t->date : msgs::LocalDate{};
  }

  // In pixels; larger values move the rows down and bring older ones into view. The scenarios hold
  // it at 0 or above.
  float offset = 0;  // from the newest end

  // Every call lays out the full line again, which is the reference's main work per key. Empty
  // text shows the placeholder in the muted colour.
  void set_composer(const std::string& t) {
    composer_text_ = t;
    composer_.set(qs(t.empty() ? "Message #general" : t), font(14),
                  t.empty() ? QColor(0x8B, 0x93, 0xA1) : QColor(0xE6, 0xE8, 0xEB), -1, emoji_);
  }
  const std::string& composer() const { return composer_text_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    const qreal w = width(), h = height();
    p.fillRect(QRectF(0, 0, w, h), QColor(0x0E, 0x10, 0x13));
    p.fillRect(QRectF(0, 0, w, 45), QColor(0x14, 0x17, 0x1C));
    header_.layout.draw(&p, QPointF(16, 12));
    const qreal composer_h = 58;
    // In a window 800 high this box spans y = 752 to 790, with its middle at 771.
    const QRectF box(16, h - composer_h + 10, w - 32, 38);
    p.setPen(QColor(0x23, 0x28, 0x30));
    p.setBrush(QColor(0x1B, 0x1F, 0x26));
    p.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    p.save();
    p.setClipRect(box.adjusted(10, 0, -10, 0));
    composer_.layout.draw(&p, QPointF(box.x() + 10, box.y() + 10));
    p.restore();
    // Messages, from the newest up.
    const QRectF view(0, 45, w, h - 45 - composer_h);
    p.save();
    p.setClipRect(view);
    // Leaves 16 px margin, 44 px for the time and a 10 px gap. At 1280 px the body starts at 70
    // and is 1194 wide, so it ends at 1264, 16 px before the edge.
    const qreal body_x = 16 + 44 + 10;
    const qreal body_w = w - 32 - 54;
    // Starts 12 px above the composer area and is pushed below the view by the offset. At 800 px
    // height the view ends at 742, so an offset of 600 puts the newest row's bottom at 1330.
    qreal bottom = view.bottom() - 12 + offset;
    // Goes upwards because a row's place follows from the heights of all newer rows. Rows below
    // the view are therefore measured through row() but not drawn, and the walk ends at the first
    // gap above the view, whatever the history's length. The countdown form also copes with an
    // empty history.
    for (std::size_t i = messages_->size(); i-- > 0;) {
      Row& r = row(i, body_w);
      const qreal top = bottom - r.height;
      if (top < view.bottom()) draw_row(p, i, r, top, body_x);
      bottom = top - 2;
      if (bottom < view.top()) break;
    }
    p.restore();
    // A scrollbar thumb at a fixed place; it does not follow the offset.
    p.fillRect(QRectF(w - 10, view.top() + view.height() * 0.8, 10, 40), QColor(0x23, 0x28, 0x30));
  }

 private:
  struct Row {
    PlainText time, author, body, date, edited;
    msgs::RowFacts facts;
    int picture = -1;
    // -1 marks a row not laid out yet, since it equals no real body width.
    qreal width = -1;
    qreal height = 0;
  };

  QFont font(int px) const {
    QFont f;
    f.setFamilies({sans_});
    f.setPixelSize(px);
    return f;
  }

  // Returns the kept layout of message i, making it on first use or when the width has changed.
  // The reference stays valid while more rows are added, as an unordered_map does not move its
  // elements.
  Row& row(std::size_t i, qreal width) {
    const app::Message& m = (*messages_)[i];
    Row& r = rows_[m.id.value];
    if (r.width == width) return r;
    r.width = width;
    // Grouping, day breaks and times come from the client's own function, so both lists put
    // headers on the same rows.
    r.facts = msgs::row_facts(*messages_, i, ME);
    r.time.set(qs(r.facts.time ? msgs::clock_text(*r.facts.time) : ""), font(11),
               QColor(0x8B, 0x93, 0xA1), -1, emoji_);
    if (!r.facts.grouped)
      r.author.set(qs(m.author), font(13), QColor(0xE6, 0xE8, 0xEB), -1, emoji_);
    if (r.facts.day_break)
      r.date.set(qs(msgs::day_text(r.facts.date, today_)), font(11), QColor(0x8B, 0x93, 0xA1), -1,
                 emoji_);
    QString body;
    std::vector<std::pair<int, int>> links;
    for (const auto& s : zarnu::links::split_links(m.content)) {
      const QString piece = qs(std::string(s.piece));
      // The start is the body's length so far, so it has to be taken before the piece is appended.
      if (s.kind == zarnu::links::SegmentKind::Link)
        links.push_back({static_cast<int>(body.size()), static_cast<int>(piece.size())});
      body += piece;
    }
    r.body.set(body, font(14), QColor(0xE6, 0xE8, 0xEB), width, emoji_, links);
    if (m.edited_at) r.edited.set(QStringLiteral("(edited)"), font(10), QColor(0x80, 0x88, 0x96), -1, emoji_);
    r.picture = m.attachments.empty() ? -1 : std::stoi(m.attachments[0].id.value.substr(4));
    // These sums mirror the steps draw_row takes and have to change with them, or rows overlap. An
    // ungrouped one-line message is 8 + 18 + 1 + 18 = 45 px; a picture adds 173, the edited mark
    // 14 and a day break 36.
    qreal hgt = r.facts.grouped ? 0 : 8 + 18 + 1;
    hgt += r.body.size.height();
    if (r.picture >= 0) hgt += 1 + 4 + PICTURE_H + 6 + 2;
    if (m.edited_at) hgt += 14;
    if (r.facts.day_break) hgt += 2 + 10 + 14 + 10;
    r.height = hgt;
    return r;
  }

  void draw_row(QPainter& p, std::size_t i, Row& r, qreal top, qreal body_x) {
    qreal y = top;
    if (r.facts.day_break) {
      // The middle of the 14 px date line that starts 10 px down. At 1280 px the rules run from 16
      // to 590 and from 690 to 1264, leaving 100 px for the date.
      const qreal line_y = y + 10 + 7;
      const qreal mid = width() / 2;
      p.fillRect(QRectF(16, line_y, mid - 16 - 50, 1), QColor(0x23, 0x28, 0x30));
      p.fillRect(QRectF(mid + 50, line_y, width() - 16 - mid - 50, 1), QColor(0x23, 0x28, 0x30));
      r.date.layout.draw(&p, QPointF(mid - r.date.size.width() / 2, y + 10));
      y += 36;
    }
    if (!r.facts.grouped) y += 8;
    r.time.layout.draw(&p, QPointF(16, y));
    if (!r.facts.grouped) {
      p.save();
      // Only the round avatar needs smoothing; the save and restore around it keep the setting
      // from slowing the rest.
      p.setRenderHint(QPainter::Antialiasing, true);
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(0x3B, 0x5B, 0xA9));
      p.drawRoundedRect(QRectF(body_x, y, 18, 18), 9, 9);
      p.restore();
      r.author.layout.draw(&p, QPointF(body_x + 24, y + 1));
      y += 19;
    }
    r.body.layout.draw(&p, QPointF(body_x, y));
    y += r.body.size.height();
    if (r.picture >= 0) {
      // The 5 px are the 1 + 4 above the picture in the row's height.
      p.drawImage(QPointF(body_x, y + 5), images_[static_cast<std::size_t>(r.picture)]);
      y += 1 + 4 + PICTURE_H + 6 + 2;
    }
    if ((*messages_)[i].edited_at) r.edited.layout.draw(&p, QPointF(body_x, y + 1));
  }

  const std::vector<app::Message>* messages_;
  QString sans_, emoji_;
  std::vector<QImage> images_;
  PlainText header_;
  PlainText composer_;
  std::string composer_text_;
  msgs::LocalDate today_;
  // Keyed by message id and kept for the window's life, so scrolling back over a row costs only
  // its drawing.
  std::unordered_map<std::int64_t, Row> rows_;
};

// Measuring --------------------------------------------------------------------------

using Clock = std::chrono::steady_clock;

struct Stats {
  double median = 0, p95 = 0;
};

// Sorts its own copy and interpolates between neighbours: with 120 values the median lies at
// position 59.5, halfway between the 60th and 61st. Needs at least one value, as size() - 1 wraps
// on an empty vector.
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) {
    const double pos = q * static_cast<double>(v.size() - 1);
    const auto lo = static_cast<std::size_t>(std::floor(pos));
    const auto hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
  };
  return {at(0.5), at(0.95)};
}

// Delivers whatever the platform queued and the paints a window asked for, untimed.
void settle() {
  // Several passes, since handling one event can queue others.
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// sendEvent returns only after the window has handled the event, so a caller's clock covers the
// drawing. Forced, the whole window is exposed; otherwise the window gets the event with which Qt
// has it draw what is pending.
void paint(QWindow* w, bool force) {
  if (force) {
    QPaintEvent e(QRect(0, 0, w->width(), w->height()));
    QCoreApplication::sendEvent(w, &e);
  } else {
    QEvent e(QEvent::UpdateRequest);
    QCoreApplication::sendEvent(w, &e);
  }
}

void wheel(QWindow* w, QPointF at, int notches) {
  // 120 units of angle are one notch of a usual wheel; positive notches scroll up, towards older
  // messages.
  QWheelEvent e(at, w->mapToGlobal(at), QPoint(), QPoint(0, 120 * notches), Qt::NoButton,
                Qt::NoModifier, Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(w, &e);
}

void key(QWindow* w, int k, const QString& text) {
  QKeyEvent press(QEvent::KeyPress, k, Qt::NoModifier, text);
  QCoreApplication::sendEvent(w, &press);
  QKeyEvent release(QEvent::KeyRelease, k, Qt::NoModifier, text);
  QCoreApplication::sendEvent(w, &release);
}

void click(QWindow* w, QPointF at) {
  // The move comes first so that the window knows where the pointer is before the button goes
  // down.
  QMouseEvent move(QEvent::MouseMove, at, w->mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                   Qt::NoModifier);
  QCoreApplication::sendEvent(w, &move);
  QMouseEvent press(QEvent::MouseButtonPress, at, w->mapToGlobal(at), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(w, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), Qt::LeftButton,
                      Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(w, &release);
}

struct Result {
  std::string scenario;
  Stats ours, plain;
  double view_us = 0;
  std::size_t rows_min = 0, rows_max = 0;
};

// Runs one scenario: frame k hands the same input to both sides, each followed by its own paint.
// The callbacks get k so that both can derive the same direction or letter from it.
Result measure(const std::string& name, QWindow* mine, PlainChat* ref, const Page* page,
               const std::function<void(int)>& ours, const std::function<void(int)>& plain) {
  Result r;
  r.scenario = name;
  // The largest value, so that the first counted frame sets the minimum.
  r.rows_min = SIZE_MAX;
  std::vector<double> a, b, views;
  for (int k = 0; k < WARMUP + SAMPLES; ++k) {
    // Clears leftover events before the clocks start, so neither side pays for the frame before.
    settle();
    auto time_ours = [&] {
      g_view_us = 0;
      const auto t0 = Clock::now();
      ours(k);
      paint(mine, false);
      const auto t1 = Clock::now();
      if (k >= WARMUP) {
        a.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        // This time lies within the frame's total just stored; it is a share of it, not an
        // addition.
        views.push_back(g_view_us);
        // Counted after the clock has stopped, so the bookkeeping does not weigh on the result.
        const std::size_t rows = rows_built(*page);
        r.rows_min = std::min(r.rows_min, rows);
        r.rows_max = std::max(r.rows_max, rows);
      }
    };
    auto time_plain = [&] {
      const auto t0 = Clock::now();
      plain(k);
      // Marks the full window as needing a paint; the update request that follows would otherwise
      // find nothing to draw.
      ref->update();
      paint(ref, false);
      const auto t1 = Clock::now();
      if (k >= WARMUP) b.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    };
    // Which side goes first changes with each frame, so that effects of the order, such as warm
    // caches, fall on both alike.
    if (k % 2) {
      time_ours();
      time_plain();
    } else {
      time_plain();
      time_ours();
    }
  }
  r.ours = stats(a);
  r.plain = stats(b);
  r.view_us = stats(views).median;
  return r;
}

const Page* g_page = nullptr;  // the program's state, read between frames

// Runs inside the toolkit's event loop, once its window exists. The scenarios build on each other:
// each starts at the scroll position the one before left behind.
std::vector<Result> run_scenarios(PlainChat* ref) {
  QWindow* mine = nullptr;
  // The title is the only link to the toolkit window and has to match the one set in run_size.
  for (QWindow* w : QGuiApplication::topLevelWindows())
    if (w != ref && w->title() == QLatin1String("zarnu chat page bench")) mine = w;
  if (!mine || !g_page) {
    std::fprintf(stderr, "the toolkit window is missing\n");
    return {};
  }
  ref->resize(WIDTH, HEIGHT);
  ref->show();
  for (int i = 0; i < 20; ++i) {  // rows report their sizes; the spacers settle
    settle();
    paint(mine, true);
  }
  std::vector<Result> out;
  const QPointF list(640, 400);
  // Up 10 notches and back down, 60 px each.
  auto notch = [](int k) { return (k / 10) % 2 ? -1 : 1; };
  // The 132 frames are six rounds of 10 up and 10 down, then 10 up and 2 down, so the reference
  // ends 8 * 60 = 480 px up rather than at the newest end.
  out.push_back(measure(
      "wheel", mine, ref, g_page, [&](int k) { wheel(mine, list, notch(k)); },
      [&](int k) { ref->offset = std::max(0.0f, ref->offset + 60.0f * notch(k)); }));
  // Far up the history, then typing there.
  for (int i = 0; i < 60; ++i) {
    // Each notch is settled and painted before the next, so the rows passed on the way get built
    // and can report their heights. The reference arrives at 480 + 3600 = 4080 px.
    wheel(mine, list, 1);
    settle();
    paint(mine, true);
    ref->offset += 60;
  }
  out.push_back(measure(
      "wheel, 3600 px up", mine, ref, g_page, [&](int k) { wheel(mine, list, notch(k)); },
      [&](int k) { ref->offset = std::max(0.0f, ref->offset + 60.0f * notch(k)); }));
  // 29 px is half the 58 px composer area, so the click lands in the middle of the input.
  click(mine, QPointF(640, HEIGHT - 29));  // the composer takes the keys
  settle();
  out.push_back(measure(
      "typing", mine, ref, g_page,
      [&](int k) {
        // Letters go from a to z and start over, and the text grows by one letter a frame on both
        // sides, warm-up included.
        const QString c(QChar(u'a' + k % 26));
        key(mine, Qt::Key_A + k % 26, c);
      },
      [&](int k) { ref->set_composer(ref->composer() + static_cast<char>('a' + k % 26)); }));
  return out;
}

void print(std::size_t n, const std::vector<Result>& results) {
  std::printf("\n%zu messages, %d x %d, %d frames each (after %d warm-up), wall time in us\n", n,
              WIDTH, HEIGHT, SAMPLES, WARMUP);
  std::printf("%-20s %10s %10s %10s %10s %8s %8s %8s %12s\n", "frame", "ours p50", "ours p95",
              "plain p50", "plain p95", "x p50", "x p95", "view p50", "rows built");
  for (const Result& r : results) {
    std::printf("%-20s %10.0f %10.0f %10.0f %10.0f %8.2f %8.2f %8.0f %5zu..%-5zu\n",
                r.scenario.c_str(), r.ours.median, r.ours.p95, r.plain.median, r.plain.p95,
                r.ours.median / r.plain.median, r.ours.p95 / r.plain.p95, r.view_us, r.rows_min,
                r.rows_max);
  }
  std::printf(
      "(x: ours over plain, goal <= 1.5; view p50: the page's view function without the list,\n"
      " which is built at layout; rows built: fewest..most rows of the list built in a frame)\n");
  std::fflush(stdout);
}

// The list's arithmetic over the whole history, each draw: all chunk heights, at once and
// through the cache the list keeps between draws.
void time_chunk_heights(const std::vector<app::Message>& messages) {
  // Left empty, so no row has a measured height and the arithmetic works from estimates
  // throughout.
  const msgs::RowHeights heights;
  auto time = [](const std::function<void()>& f) {
    // The mean over 20 calls, as a single one may be too short to time well.
    const auto t0 = Clock::now();
    for (int i = 0; i < 20; ++i) f();
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / 20;
  };
  const double direct = time([&] {
    (void)msgs::chunk_heights(heights, messages, 0, msgs::chunk_count(messages.size()), 1280);
  });
  // The first call fills the cache outside the clock; what is timed is a later draw with nothing
  // changed.
  msgs::ChunkHeightCache cache;
  (void)cache.all_chunks(heights, messages, 1280);
  const double cached = time([&] { (void)cache.all_chunks(heights, messages, 1280); });
  std::printf("chunk heights of %zu rows: %.0f us, %.0f us through the cache\n", messages.size(),
              direct, cached);
}

// Measures one history length from start to end. The timer's callback and boot refer to locals of
// this function, which stay alive because run returns only after the callback has ended the event
// loop.
void run_size(std::size_t n) {
  const std::vector<app::Message> messages = history(n, 11);
  time_chunk_heights(messages);
  PlainChat ref(&messages);
  // Queued before run but fired by its event loop, which is when the toolkit window is there to be
  // found.
  QTimer::singleShot(0, [&] {
    const auto results = run_scenarios(&ref);
    print(n, results);
    ref.hide();
    QCoreApplication::exit(0);
  });

  Program<Page, AppMsg> p;
  p.boot = [&] {
    Page page{app::Session::start(zarnu::config::Config{}, "https://chat.example",
                                  platform::Secret("token"), app::User{ME, "me"}),
              std::nullopt};
    app::Session& s = page.session;
    s.directory.current_channel = CHANNEL;
    app::ChannelStore& store = s.directory.stores[CHANNEL];
    // A copy, so the client's list and the reference show equal messages without sharing them.
    store.messages = messages;
    store.loaded = true;
    store.has_more = true;
    s.directory.message_edits = true;
    // Filled under the ids that history hands out, so the list has its pictures at hand from the
    // first frame.
    for (int k = 0; k < 4; ++k) s.pictures.image_cache.insert(picture_id(k), picture(k));
    return std::pair{std::move(page), Task<AppMsg>::focus("zarnu-composer")};
  };
  p.update = [](Page& page, AppMsg m) {
    // Set on every update and view, so that the measuring code, which runs outside the program,
    // follows the state it currently uses.
    g_page = &page;
    return page_update(page, std::move(m));
  };
  p.view = [](const Page& page) {
    g_page = &page;
    return page_view(page);
  };
  p.theme = [](const Page&) { return theme::theme(); };
  WindowSettings settings;
  settings.title = "zarnu chat page bench";
  settings.size = {WIDTH, HEIGHT};
  run(p, settings);
}

}  // namespace

int main(int argc, char** argv) {
  // Has to come before the QGuiApplication, which picks its platform when constructed. A platform
  // set from outside is kept.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Each wheel line moves the list at once, as it moves the reference.
  setenv("ZARNU_NO_SMOOTH_SCROLL", "1", 1);
  QGuiApplication app(argc, argv);
  // Both lengths share the one application object; windows, state and kept layouts are made anew
  // for each.
  for (const std::size_t n : {std::size_t{10'000}, std::size_t{100'000}}) run_size(n);
  return 0;
}
