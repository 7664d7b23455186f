// The chat page on the toolkit next to the same visible content drawn with plain QPainter.
//
// Ours: a 1280 x 800 window of a toolkit program: a sidebar of 50 channels, the channel's
// messages in the scrollable "zarnu-messages" (anchored at the newest end, every row a size
// sensor keyed by its message id, 25 rows to a chunk, chunks outside 600 px of the viewport
// as spacers; rows kept from draw to draw while their inputs hold, as the client keeps
// them), wrapping text with emoji, a link every 30th message, a picture every 200th,
// and the composer input "zarnu-composer". The reference: a QRasterWindow of the same size
// drawing the same visible rows from text layouts it keeps per message. Both run offscreen
// in this process and take their frames in turns; a frame is the input event plus a
// synchronous paint of what the window asked to repaint (the reference repaints when its
// look changed, as the toolkit does). The first show is a new window of each, timed to the
// end of its first paint. Printed per history length: the median and p95 wall time of each and
// their ratios, and how often rows were laid out per layout pass.

#include <toolkit/controls.hpp>
#include <toolkit/program.hpp>
#include <toolkit/widget.hpp>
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
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace {

using namespace toolkit;

constexpr int WIDTH = 1280;
constexpr int HEIGHT = 800;
constexpr int CHANNELS = 50;
// update() divides by this to find a row's chunk and message_list() slices the messages by it, so
// both must use the same value.
constexpr std::size_t CHUNK_ROWS = 25;
constexpr float MARGIN = 600;
constexpr float SIDEBAR = 240;
constexpr int SAMPLES = 120;
// Untimed frames at the start of each scenario, on top of the samples.
constexpr int WARMUP = 12;

constexpr Color BG = Color::hex(0x0E1013);
constexpr Color PANEL = Color::hex(0x14171C);
constexpr Color RAISED = Color::hex(0x1B1F26);
constexpr Color LINE = Color::hex(0x232830);
constexpr Color TEXT = Color::hex(0xE6E8EB);
constexpr Color MUTED = Color::hex(0x8B93A1);
constexpr Color ACCENT = Color::hex(0x34D399);

// The history ------------------------------------------------------------------------

struct Message {
  // Consecutive within a channel. update() relies on that to turn an id into a chunk by
  // subtraction.
  std::int64_t id = 0;
  int author = 0;
  std::int64_t created_at = 0;     // ms
  std::string before, url, after;  // `url` empty: no link
  int picture = -1;                // index into the pictures, -1 none
};

const char* const WORDS[] = {
    "the",    "voice", "channel", "works",    "again",  "after",   "update", "😀",     "stream",
    "looks",  "sharp", "today",   "👍🏽", "who",    "joins",   "later",  "🎉",     "please",
    "check",  "the",   "new",     "build",    "✓",      "latency", "feels",  "lower", "🇩🇪",
    "thanks", "for",   "the",     "fix",      "❤️", "see",     "you",    "at",    "eight"};

// Builds n messages from a seed. The engine's output is fixed by the standard, so the same seed
// gives the same text, authors and times on every run.
std::vector<Message> history(std::size_t n, std::int64_t first_id, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Message> out(n);
  std::int64_t t = 1'700'000'000'000;
  for (std::size_t i = 0; i < n; ++i) {
    Message& m = out[i];
    m.id = first_id + static_cast<std::int64_t>(i);
    // Authors come in runs of three so that rows can fold into groups; about one message in seven
    // gets a random author, which breaks some of the runs.
    m.author = static_cast<int>(rng() % 7 == 0 ? rng() % 12 : (i / 3) % 12);
    // Between 5 and just under 405 s after the message before: times always rise, and some gaps
    // exceed the five minutes that end a group.
    t += 5'000 + static_cast<std::int64_t>(rng() % 400'000);
    m.created_at = t;
    const int words = 3 + static_cast<int>(rng() % 40);
    std::string text;
    for (int w = 0; w < words; ++w) {
      if (w) text += ' ';
      text += WORDS[rng() % std::size(WORDS)];
    }
    if (i % 30 == 29) {
      // Cuts at the first space from the middle on. The middle is a byte offset, but a space byte
      // does not occur inside a UTF-8 sequence, so no character is split. Without such a space the
      // whole text goes before the link.
      const std::size_t cut = text.find(' ', text.size() / 2);
      m.before = text.substr(0, cut == std::string::npos ? text.size() : cut) + " ";
      m.url = "https://example.com/notes/" + std::to_string(m.id);
      m.after = cut == std::string::npos ? "" : text.substr(cut);
    } else {
      m.before = std::move(text);
    }
    // Message 199 gets picture 0, 399 picture 1, and 999 starts over with 0.
    if (i % 200 == 199) m.picture = static_cast<int>((i / 200) % 4);
  }
  return out;
}

ImageHandle picture(int k) {
  const int w = 240, h = 160;
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = px.data() + (static_cast<std::size_t>(y) * w + x) * 4;
      // The casts wrap at 256, which turns the gradients into bands that differ from picture to
      // picture.
      p[0] = static_cast<std::uint8_t>(x + 40 * k);
      p[1] = static_cast<std::uint8_t>(y + 60 * k);
      p[2] = static_cast<std::uint8_t>(128 + 30 * k);
      p[3] = 255;
    }
  return ImageHandle::rgba(w, h, std::move(px));
}

const std::vector<ImageHandle>& pictures() {
  // Made at the first call and kept for the whole program, so both windows draw from the same
  // pixels.
  static const std::vector<ImageHandle> all = {picture(0), picture(1), picture(2), picture(3)};
  return all;
}

std::string author_name(int a) {
  static const char* const NAMES[] = {"mira",  "jonas", "aylin", "Ngozi", "pavel", "li wei",
                                      "sofia", "tomás", "kai",   "ana",   "omar",  "brigitte"};
  return NAMES[a % 12];
}

std::string clock_text(std::int64_t ms) {
  // The minute of the UTC day: 1,700,000,000,000 ms is minute 28,333,333, which leaves 1,333 of a
  // day's 1,440, or 22:13.
  const std::int64_t minute = (ms / 60'000) % (24 * 60);
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(minute / 60),
                static_cast<int>(minute % 60));
  return buf;
}

std::int64_t day_of(std::int64_t ms) {
  return ms / 86'400'000;
}

// Where rows fold into their author's group, and where a date line goes.
bool day_break(const std::vector<Message>& ms, std::size_t i) {
  // The first message starts a day by definition; testing that first also keeps i - 1 in range.
  return i == 0 || day_of(ms[i].created_at) != day_of(ms[i - 1].created_at);
}
bool grouped(const std::vector<Message>& ms, std::size_t i) {
  // Besides ending a group at midnight, this returns for i = 0, so the lines below may read the
  // message before.
  if (day_break(ms, i)) return false;
  const std::int64_t dt = ms[i].created_at - ms[i - 1].created_at;
  // A row folds when the same author wrote the message before it less than five minutes earlier.
  return ms[i].author == ms[i - 1].author && dt >= 0 && dt < 300'000;
}

// The toolkit program ----------------------------------------------------------------

struct RowMeasured {
  std::int64_t id;
  float height;
};
struct Scrolled {
  Viewport viewport;
};
struct ComposerEdited {
  std::string text;
};
struct ChannelPicked {
  int channel;
};
struct LinkOpened {
  std::string url;
};
using Msg = std::variant<RowMeasured, Scrolled, ComposerEdited, ChannelPicked, LinkOpened>;
using El = Element<Msg>;

// A row built at an earlier draw, kept while its inputs stay the same.
struct KeptRow {
  // The inputs kept_row() compares. The message itself does not change, so these two are what
  // could make a stored row wrong.
  bool folded = false, day_break = false;
  El element;
  // The draw that last used the row; message_list() lets go of rows with an older number.
  std::uint64_t drawn = 0;
};

struct Channel {
  std::vector<Message> messages;
  // The rows of the last draws, as the client's list keeps them: a scroll or a keystroke
  // builds only the rows that came into the window. Rows with a picture are built at
  // every draw.
  std::unordered_map<std::int64_t, KeptRow> rows;
  std::uint64_t draw = 0;
  // The measured heights by message id. They take the place of the estimates in row_height() and
  // stay when the width changes, until the rows report again.
  std::unordered_map<std::int64_t, float> heights;
  std::vector<float> chunk_heights;  // kept up to date as rows report
  float chunks_width = -1;           // the list width they were estimated for
};

struct Chat {
  // Owned by run_size(). Heights and kept rows live there, so they outlast a Chat, and drawing may
  // change them although the view gets a const Chat.
  std::vector<Channel>* channels = nullptr;
  int channel = 0;
  float offset_from_newest = 0;
  // At the newest end: visible_chunks() then takes the offset as 0, whatever offset_from_newest
  // holds.
  bool stick = true;
  // Empty until the first scroll report. Until then list_width() and visible_chunks() use fixed
  // sizes.
  std::optional<Size> viewport;
  std::string composer;
};

// Called after each paint of the page (the first-show runs end with it).
std::function<void()> g_drawn;

// Counters the layout wrapper keeps.
struct LayoutCount {
  std::uint64_t passes = 0;
  std::uint64_t row_layouts = 0;
  std::uint64_t row_slots = 0;  // rows built, summed over passes
  std::uint64_t most_in_a_pass = 0;
  std::size_t rows_built = 0;
  std::unordered_map<std::int64_t, std::uint64_t> this_pass;

  // Counts from now on; the rows built stay.
  void restart() {
    // message_list() sets rows_built when the view runs. A scenario that repaints without a new
    // view still needs the number for its row slots, so it survives the reset.
    const std::size_t rows = rows_built;
    *this = {};
    rows_built = rows;
  }
  // Folds the finished pass into the maximum. Passes::layout calls it when the next pass starts,
  // and measure() once more for the last pass.
  void end_pass() {
    for (const auto& [id, n] : this_pass) most_in_a_pass = std::max(most_in_a_pass, n);
    this_pass.clear();
  }
};
LayoutCount g_count;
// Time spent in the program's view function (its own code, not the toolkit's), us.
double g_view_us = 0;

// A guess at a row's height before it has been measured, so that the spacers and the scroll range
// come out about right.
float estimate(const Channel& c, std::size_t i, float width) {
  const auto& ms = c.messages;
  // 86 is the list's side padding (2 x 16), the time column (44) and the gap after it (10). The
  // floor of 80 keeps a very narrow window from dividing by nothing.
  const float avail = std::max(width - 86, 80.0f);
  float h = day_break(ms, i) ? 63.3f : grouped(ms, i) ? 0.0f : 27.0f;
  // Counts bytes, so emoji weigh more than a letter. At a width of 640, 554 px remain, or 79 bytes
  // a line at 7 px each; 200 bytes make 3 lines and 54.6 px, plus 27 if the row shows its author.
  const std::size_t chars = ms[i].before.size() + ms[i].url.size() + ms[i].after.size();
  const float per_line = std::max(std::floor(avail / 7), 1.0f);
  h += 18.2f * std::max(1.0f, std::ceil(static_cast<float>(chars) / per_line));
  if (ms[i].picture >= 0) h += 6 + 160 + 7;
  return h;
}

float row_height(const Channel& c, std::size_t i, float width) {
  const auto it = c.heights.find(c.messages[i].id);
  return it != c.heights.end() ? it->second : estimate(c, i, width);
}

void compute_chunk(Channel& c, std::size_t k, float width) {
  const std::size_t first = k * CHUNK_ROWS;
  const std::size_t end = std::min(first + CHUNK_ROWS, c.messages.size());
  // The 2 px gaps between rows, matching the spacing of a chunk's column in message_list(): 25
  // rows have 24 gaps, 48 px. The chunk must hold at least one row, or the unsigned subtraction
  // would wrap.
  float h = 2.0f * static_cast<float>(end - first - 1);
  for (std::size_t i = first; i < end; ++i) h += std::max(0.0f, row_height(c, i, width));
  c.chunk_heights[k] = h;
}

void compute_chunks(Channel& c, float width) {
  // At an unchanged width there is nothing to redo, since update() keeps each chunk current as its
  // rows report.
  if (c.chunks_width == width) return;
  c.chunks_width = width;
  // Rounds up, so a last chunk with fewer rows gets its entry too.
  c.chunk_heights.assign((c.messages.size() + CHUNK_ROWS - 1) / CHUNK_ROWS, 0);
  for (std::size_t k = 0; k < c.chunk_heights.size(); ++k) compute_chunk(c, k, width);
}

// Picks the chunks to build as a half-open range [first, end). It counts from the newest end, as
// the list is anchored there and the scroll offset is measured from there.
std::pair<std::size_t, std::size_t> visible_chunks(const Chat& s, const Channel& c) {
  const auto& h = c.chunk_heights;
  const std::size_t n = h.size();
  if (n == 0) return {0, 0};
  // A generous height for the draws before the first scroll report, so the window is filled at
  // once.
  const float v = s.viewport ? std::max(s.viewport->height, 0.0f) : 1600;
  // Finds the chunks between y - MARGIN and y + v + MARGIN. `sum` is the distance from the newest
  // end to the far edge of chunk j: the first chunk to reach the near limit fixes the end, and
  // each further one moves `first` back. With chunks of 1,000 px, y = 3,000 and v = 700, the
  // limits are 2,400 and 4,300 and the result is [n - 5, n - 2).
  auto pass = [&](float y0) -> std::optional<std::pair<std::size_t, std::size_t>> {
    const float y = std::max(y0, 0.0f);
    float sum = 0;
    std::optional<std::size_t> first, end;
    for (std::size_t j = n; j-- > 0;) {
      sum += h[j];
      if (sum >= y - MARGIN) {
        first = j;
        if (!end) end = j + 1;
      }
      sum += 2;
      if (sum > y + v + MARGIN) break;
    }
    // Happens when the offset lies beyond the whole list, for instance after measured heights came
    // out smaller than the estimates.
    if (!first) return std::nullopt;
    return std::pair{*first, *end};
  };
  if (auto r = pass(s.stick ? 0 : s.offset_from_newest)) return *r;
  // Past the oldest message: tries again with the view resting against the oldest end, and as a
  // last resort builds the oldest chunk.
  float total = 0;
  for (float x : h) total += x + 2;
  return pass(total - v).value_or(std::pair{std::size_t{0}, std::size_t{1}});
}

// Counts the layouts of the row it wraps; laid out as the row is, its layouts are kept too.
class Counted final : public Wrapper {
 public:
  Counted(core::WidgetPtr row, std::int64_t id) : Wrapper(std::move(row)), id_(id) {}
  std::uint64_t content_hash() const override { return wrapped_hash(); }
  Node layout(StateNode& state, const Limits& limits, const core::LayoutCtx& ctx) const override {
    // Counts when the row is really laid out. A layout the toolkit reuses does not come through
    // here, which is how the row's reuse becomes visible.
    ++g_count.row_layouts;
    ++g_count.this_pass[id_];
    return Wrapper::layout(state, limits, ctx);
  }

 private:
  std::int64_t id_;
};

// Counts the layout passes: the whole page is laid out through it in every pass.
class Passes final : public Wrapper {
 public:
  using Wrapper::Wrapper;
  Node layout(StateNode& state, const Limits& limits, const core::LayoutCtx& ctx) const override {
    // Closes the pass before, so that this_pass holds the layouts of a single pass.
    g_count.end_pass();
    ++g_count.passes;
    // The divisor of the layouts per row. With 75 rows built and 3 of them laid out, a pass adds
    // 75 slots and 3 layouts, a ratio of 0.04.
    g_count.row_slots += g_count.rows_built;
    return Wrapper::layout(state, limits, ctx);
  }
  void draw(const StateNode& state, LayoutRef layout, core::Painter& painter,
            const core::DrawCtx& ctx) const override {
    // The page is painted first and g_drawn called after it, so the time first_show() takes
    // includes the whole page.
    Wrapper::draw(state, layout, painter, ctx);
    if (g_drawn) g_drawn();
  }
};

El date_line(std::int64_t ms) {
  const std::string label = "Day " + std::to_string(day_of(ms) % 1000);
  return row(horizontal_rule(1).color(LINE), text(label).size(11).color(MUTED),
             horizontal_rule(1).color(LINE))
      .spacing(10)
      .padding(Padding(10, 0))
      .align_items(Align::Center);
}

// Plain text unless there is a link; only then is the message split into spans, with the middle
// one sending LinkOpened.
El message_text(const Message& m) {
  if (m.url.empty()) return text(m.before).size(14);
  std::vector<Span<Msg>> spans{span<Msg>(m.before),
                               span<Msg>(m.url).color(ACCENT).underline().link(LinkOpened{m.url}),
                               span<Msg>(m.after)};
  return rich_text<Msg>(std::move(spans)).size(14);
}

// Builds one row: an optional date line, the time, and a column of author, text and picture. The
// row is wrapped to count its layouts and to report its height to update().
El message_row(const std::vector<Message>& ms, std::size_t i) {
  const Message& m = ms[i];
  const bool folded = grouped(ms, i);
  std::vector<El> body;
  if (!folded) {
    const El avatar = container(space().width(Fixed(18)).height(Fixed(18)))
                          .style({{}, Color::hex(0x3B82F6), {0, TRANSPARENT, 9}});
    body.push_back(row(avatar, text(author_name(m.author)).size(13).color(TEXT))
                       .spacing(6)
                       .align_items(Align::Center));
  }
  body.push_back(message_text(m));
  if (m.picture >= 0) {
    body.push_back(container(image(pictures()[static_cast<std::size_t>(m.picture)])
                                 .width(Fixed(240))
                                 .height(Fixed(160)))
                       .padding(Padding(4, 0, 2, 0)));
  }
  const El line = row(text(clock_text(m.created_at))
                          .size(11)
                          .color(folded ? Color::hex(0x808896) : MUTED)
                          .width(Fixed(44)),
                      column<Msg>(std::move(body)).spacing(1).width(Fill))
                      .spacing(10)
                      .padding(Padding(folded ? 0 : 8, 0, 0, 0));
  const El content = day_break(ms, i) ? El(column(date_line(m.created_at), line).spacing(2)) : line;
  // Copied out because the handlers below are called long after this function returned.
  const std::int64_t id = m.id;
  // The sensor reports the height when the row first shows and whenever it changes. Those reports
  // replace the estimate, correct the chunk's height and so the spacers once the chunk is no
  // longer built.
  return size_sensor(custom<Msg>(std::make_shared<Counted>(content.widget(), id)))
      .key(std::to_string(id))
      .on_show([id](Size s) {
        return Msg(RowMeasured{id, s.height});
      })
      .on_resize([id](Size s) {
        return Msg(RowMeasured{id, s.height});
      });
}

// Returns the stored element of a row if it still fits, and otherwise builds and stores it. `used`
// counts every row asked for, pictures included.
El kept_row(Channel& c, std::size_t i, std::size_t& used) {
  const Message& m = c.messages[i];
  ++used;
  // Never put into c.rows, so nothing has to be looked up or let go for these.
  if (m.picture >= 0) return message_row(c.messages, i);
  const bool folded = grouped(c.messages, i), breaks = day_break(c.messages, i);
  auto it = c.rows.find(m.id);
  if (it != c.rows.end() && it->second.folded == folded && it->second.day_break == breaks) {
    // Marks the row as used in this draw, which keeps it when old rows are let go.
    it->second.drawn = c.draw;
    return it->second.element;
  }
  El e = message_row(c.messages, i);
  // Replaces a stored row whose folding or date line no longer fits, as well as adding a new one.
  c.rows.insert_or_assign(m.id, KeptRow{folded, breaks, e, c.draw});
  return e;
}

// Builds the list as at most two spacers around the chunks in view. However long the history, the
// number of elements depends on the viewport and the margin; the cost of summing the chunk heights
// still grows with it.
El message_list(const Chat& s) {
  Channel& c = (*s.channels)[static_cast<std::size_t>(s.channel)];
  const auto [first, end] = visible_chunks(s, c);
  std::vector<El> chunks;
  // `used` sets how many rows may be kept: with 75 in use, up to 2 x 75 + 64 = 214 stay before the
  // unused ones are let go.
  std::size_t built = 0, used = 0;
  // One spacer for each run of unbuilt chunks, as the client's list does: their heights
  // and the gaps between them.
  auto spacer = [&](std::size_t a, std::size_t b) {
    // An empty run adds nothing. A spacer of height 0 would still bring one more 2 px gap from the
    // column.
    if (a >= b) return;
    // Only the gaps inside the run; the column adds the one beside the spacer. Three chunks of
    // 1,000 px make 3,004, so the content keeps its height whether chunks are built or not.
    float h = 2.0f * static_cast<float>(b - a - 1);
    for (std::size_t k = a; k < b; ++k) h += c.chunk_heights[k];
    chunks.push_back(space().height(Fixed(h)));
  };
  spacer(0, first);
  for (std::size_t k = first; k < std::min(end, c.chunk_heights.size()); ++k) {
    std::vector<El> rows;
    const std::size_t a = k * CHUNK_ROWS, b = std::min(a + CHUNK_ROWS, c.messages.size());
    for (std::size_t i = a; i < b; ++i) rows.push_back(kept_row(c, i, used));
    built += b - a;
    chunks.push_back(column<Msg>(std::move(rows)).spacing(2).width(Fill));
  }
  spacer(std::max(first, std::min(end, c.chunk_heights.size())), c.chunk_heights.size());
  // Rows this draw did not use are let go once they outnumber the used ones.
  if (c.rows.size() > 2 * used + 64)
    std::erase_if(c.rows, [&](const auto& kv) { return kv.second.drawn != c.draw; });
  // Raised after the sweep: rows used in this draw carry the current number, and that is how the
  // sweep tells them from the rest.
  ++c.draw;
  // Read by Passes::layout for each pass until the next view.
  g_count.rows_built = built;
  return column<Msg>(std::move(chunks)).spacing(2).padding(Padding(12, 16)).width(Fill);
}

El channel_button(int i, int current) {
  const bool on = i == current;
  // Asked for the look by status. Hovering is applied last, so it wins over the background of the
  // current channel.
  ButtonStyle style = ButtonStyle::from([on](ButtonStatus st) {
    ButtonAppearance a;
    a.text_color = on ? TEXT : MUTED;
    if (on) a.background = RAISED;
    if (st == ButtonStatus::Hovered) a.background = LINE;
    a.border.radius = 4;
    return a;
  });
  return button<Msg>(text("# channel-" + std::to_string(i)).size(14))
      .on_press(ChannelPicked{i})
      .padding(Padding(5, 10))
      .width(Fill)
      .style(style);
}

El page(const Chat& s);

// Times page() and adds it up: if the view runs more than once in a frame, the frame is charged
// for all of it. measure() sets the sum to zero before each frame.
El view(const Chat& s) {
  const auto t0 = std::chrono::steady_clock::now();
  El e = page(s);
  g_view_us +=
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  return e;
}

El page(const Chat& s) {
  std::vector<El> channels;
  for (int i = 0; i < CHANNELS; ++i) channels.push_back(channel_button(i, s.channel));
  const El sidebar = container(scrollable(column<Msg>(std::move(channels)).spacing(0).padding(8))
                                   .height(Fill)
                                   .width(Fill))
                         .width(Fixed(SIDEBAR))
                         .height(Fill)
                         .style({{}, PANEL, {}});
  const El header = container(row(text("#").size(15).color(MUTED),
                                  text("channel-" + std::to_string(s.channel)).size(16))
                                  .spacing(8))
                        .padding(Padding(12, 16))
                        .width(Fill)
                        .style({{}, PANEL, {}});
  // Scroll reports come back to update() as Scrolled, and the next view picks its chunks from
  // them.
  const El messages = scrollable(message_list(s))
                          .id("zarnu-messages")
                          .anchor_bottom()
                          .width(Fill)
                          .height(Fill)
                          .scrollbar({10, 10, 0})
                          .on_scroll([](const Viewport& v) { return Msg(Scrolled{v}); });
  const El composer =
      container(text_input<Msg>("Message #channel-" + std::to_string(s.channel), s.composer)
                    .id("zarnu-composer")
                    .size(14)
                    .padding(10)
                    .on_input([](const std::string& t) { return Msg(ComposerEdited{t}); }))
          .padding(Padding(10, 16))
          .width(Fill);
  const El chat = column(header, messages, composer).width(Fill).height(Fill);
  const El page = row(sidebar, chat).width(Fill).height(Fill);
  // Wrapped at the root, so each layout pass and each paint of the page goes through Passes.
  return custom<Msg>(std::make_shared<Passes>(page.widget()));
}

float list_width(const Chat& s) {
  // The fallback equals the width run_size() computes the chunks for, so measurements arriving
  // before the first scroll report are mixed with estimates for the same width.
  return s.viewport ? s.viewport->width : 640;
}

// Takes in the messages of the page and starts no tasks. A LinkOpened is accepted and changes
// nothing.
Task<Msg> update(Chat& s, Msg m) {
  if (auto* r = std::get_if<RowMeasured>(&m)) {
    Channel& c = (*s.channels)[static_cast<std::size_t>(s.channel)];
    // One NaN or infinite height would spoil its chunk's sum and with it every offset
    // visible_chunks() derives.
    if (!std::isfinite(r->height) || r->height < 0) return Task<Msg>::none();
    c.heights[r->id] = r->height;
    const std::int64_t first = c.messages.front().id;
    // Ids count up from the first message: with a first id of 1, id 60 gives 59 / 25, chunk 2.
    const std::size_t k = static_cast<std::size_t>(r->id - first) / CHUNK_ROWS;
    // Also drops a late report from the other channel: its id is either far past the last chunk or
    // below the first id, where the cast turns the negative difference into a huge number.
    if (k < c.chunk_heights.size()) compute_chunk(c, k, list_width(s));
  } else if (auto* sc = std::get_if<Scrolled>(&m)) {
    const Viewport& v = sc->viewport;
    const float span = std::max(0.0f, v.content.height - v.bounds.height);
    // The offset is measured from the newest end, as the list is anchored there. Clamping drops
    // overscroll and keeps 0 for content shorter than the view.
    const float off = std::clamp(v.absolute_offset.y, 0.0f, span);
    // Within 12 px of the end counts as being at the end.
    s.stick = off <= 12;
    s.offset_from_newest = off;
    // An empty viewport is ignored and the last good one stays in use; a width of 0 would turn
    // every estimate into many lines.
    if (v.bounds.height > 0 && v.bounds.width > 0) {
      s.viewport = v.bounds;
      // Returns at once unless the width changed, so an ordinary scroll does not go through the
      // history.
      compute_chunks((*s.channels)[static_cast<std::size_t>(s.channel)], list_width(s));
    }
  } else if (auto* e = std::get_if<ComposerEdited>(&m)) {
    s.composer = e->text;
  } else if (auto* p = std::get_if<ChannelPicked>(&m)) {
    // The sidebar has 50 buttons but there are two histories, so even buttons open the first and
    // odd ones the second.
    s.channel = p->channel % 2;
    s.stick = true;
    s.offset_from_newest = 0;
    // This channel's chunks may still be worked out for an older width, as only the open channel
    // follows a resize.
    compute_chunks((*s.channels)[static_cast<std::size_t>(s.channel)], list_width(s));
  }
  return Task<Msg>::none();
}

// The plain QPainter reference -------------------------------------------------------

QString qs(const std::string& s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

bool emoji_point(char32_t c) {
  // The variation selector (FE0F) and the joiner (200D) count as emoji, so that a sequence of
  // several code points stays in one run and is shaped as one glyph.
  return c >= 0x1F000 || (c >= 0x2600 && c <= 0x27BF) || c == 0xFE0F || c == 0x200D;
}

// A text layout with emoji in the colour family, as the toolkit's text does.
struct PlainText {
  QTextLayout layout;
  QSizeF size;

  // Lays the text out afresh. A width of 0 or less means a single line without wrapping. `links`
  // are (start, length) pairs in UTF-16 units, the unit of QString positions.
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
    // Keeps Qt from filling in glyphs from other fonts, so these runs are drawn with the emoji
    // family alone.
    ef.setStyleStrategy(QFont::NoFontMerging);
    colour.setFont(ef);
    QList<QTextLayout::FormatRange> formats;
    const QList<uint> points = text.toUcs4();
    // `at` and `start` count UTF-16 units while the loop goes by code points, hence the step of 2
    // above 0xFFFF. A text of three letters, one emoji and three letters gives the runs (0, 3),
    // (3, 2) and (5, 3).
    int at = 0, start = 0;
    bool in_emoji = false;
    for (const uint c : points) {
      const bool e = emoji_point(c);
      // A text that begins with an emoji has at == start here, so no empty run is added.
      if (e != in_emoji && at > start) {
        formats.append({start, at - start, in_emoji ? colour : plain});
        start = at;
      }
      in_emoji = e;
      at += c > 0xFFFF ? 2 : 1;
    }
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
    // Lets Qt keep the shaped text between draws, so repainting a row does not shape it again.
    layout.setCacheEnabled(true);
    layout.beginLayout();
    qreal y = 0, widest = 0;
    // A fixed line height, 18 px for a 14 px font. Each line is centred in it, so the taller emoji
    // font does not push lines apart.
    const qreal line_h = std::round(font.pixelSize() * 1.3);
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(width > 0 ? width : 1e6);
      line.setPosition(QPointF(0, y + (line_h - line.height()) / 2));
      widest = std::max(widest, line.naturalTextWidth());
      y += line_h;
    }
    layout.endLayout();
    // The width of the widest line as set and the number of lines times the line height; row()
    // builds on this height.
    size = {widest, y};
  }
};

class PlainChat final : public QRasterWindow {
 public:
  // Prepares what does not depend on the scroll position: the pictures, the sidebar's names, the
  // header and the empty composer. Message rows are laid out when a paint first needs them.
  explicit PlainChat(std::vector<Channel>* channels) : channels_(channels) {
    sans_ = QFontInfo(QFontDatabase::systemFont(QFontDatabase::GeneralFont)).family();
    emoji_ = QStringLiteral("Noto Color Emoji");
    for (const ImageHandle& h : pictures()) {
      // Only a view of the handle's pixels. The conversion below makes a copy of its own, in the
      // format the raster painter draws without converting again.
      const QImage wrapped(h.data(), h.width(), h.height(), h.width() * 4, QImage::Format_RGBA8888);
      images_.push_back(wrapped.convertToFormat(QImage::Format_ARGB32_Premultiplied));
    }
    for (int i = 0; i < CHANNELS; ++i)
      names_[i].set(qs("# channel-" + std::to_string(i)), font(14), QColor(0x8B, 0x93, 0xA1), -1,
                    emoji_);
    header_.set(QStringLiteral("#  channel-0"), font(16), QColor(0xE6, 0xE8, 0xEB), -1, emoji_);
    set_composer("");
  }

  float offset = 0;  // from the newest end
  int hovered = -1;  // the channel under the pointer
  int channel = 0;

  void set_composer(const std::string& t) {
    composer_text_ = t;
    composer_.set(qs(t.empty() ? "Message #channel-0" : t), font(14),
                  t.empty() ? QColor(0x8B, 0x93, 0xA1) : QColor(0xE6, 0xE8, 0xEB), -1, emoji_);
  }
  const std::string& composer() const { return composer_text_; }
  // The look changes only when another channel is under the pointer.
  bool hover(int c) { return std::exchange(hovered, c) != c; }
  std::optional<std::chrono::steady_clock::time_point> painted;  // end of the last paint
  // Folds the channel number as update() does and goes back to the newest end.
  void pick(int c) {
    channel = c % 2;
    offset = 0;
    rows_.clear();  // a newly opened channel lays its rows out afresh
  }
  // The channel under a point of the sidebar, -1 none.
  int channel_at(QPointF p) const {
    // Buttons start 8 px from the top and left and are 28 px high: y = 70 gives (70 - 8) / 28,
    // channel 2.
    if (p.x() < 8 || p.x() >= SIDEBAR - 8 || p.y() < 8) return -1;
    const int i = static_cast<int>((p.y() - 8) / 28);
    return i < CHANNELS ? i : -1;
  }

 protected:
  // Paints the whole window every time. Rows come from the layouts row() keeps, so a repaint at
  // the same width mostly draws and lays out only rows not met before.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    const qreal w = width(), h = height();
    p.fillRect(QRectF(0, 0, w, h), QColor(0x0E, 0x10, 0x13));
    // Sidebar.
    p.fillRect(QRectF(0, 0, SIDEBAR, h), QColor(0x14, 0x17, 0x1C));
    for (int i = 0; i < CHANNELS; ++i) {
      const qreal y = 8 + i * 28;
      if (y > h) break;
      if (i == channel || i == hovered)
        p.fillRect(QRectF(8, y, SIDEBAR - 16, 28),
                   i == hovered ? QColor(0x23, 0x28, 0x30) : QColor(0x1B, 0x1F, 0x26));
      names_[i].layout.draw(&p, QPointF(18, y + 5));
    }
    // Header.
    const qreal x0 = SIDEBAR;
    const qreal cw = w - SIDEBAR;
    p.fillRect(QRectF(x0, 0, cw, 45), QColor(0x14, 0x17, 0x1C));
    header_.layout.draw(&p, QPointF(x0 + 16, 12));
    // Composer.
    const qreal composer_h = 58;
    const QRectF box(x0 + 16, h - composer_h + 10, cw - 32, 38);
    p.setPen(QColor(0x23, 0x28, 0x30));
    p.setBrush(QColor(0x1B, 0x1F, 0x26));
    p.drawRect(box.adjusted(0.5, 0.5, -0.5, -0.5));
    p.save();
    p.setClipRect(box.adjusted(10, 0, -10, 0));
    composer_.layout.draw(&p, QPointF(box.x() + 10, box.y() + 10));
    p.restore();
    // Messages, from the newest up.
    const QRectF view(x0, 45, cw, h - 45 - composer_h);
    p.save();
    p.setClipRect(view);
    const Channel& c = (*channels_)[static_cast<std::size_t>(channel)];
    const qreal body_x = x0 + 16 + 44 + 10;
    const qreal body_w = cw - 32 - 54;
    // Starts 12 px above the lower edge, like the list's padding. A positive offset pushes the
    // newest rows below the view.
    qreal bottom = view.bottom() - 12 + offset;
    for (std::size_t i = c.messages.size(); i-- > 0;) {
      // Rows below the view are needed too, for their height. The walk always begins at the newest
      // message and ends with the first row that passes the upper edge.
      Row& r = row(c, i, body_w);
      const qreal top = bottom - r.height;
      if (top < view.bottom()) draw_row(p, c.messages, i, r, top, x0 + 16, body_x);
      bottom = top - 2;
      if (bottom < view.top()) break;
    }
    p.restore();
    // The scroll bar.
    p.fillRect(QRectF(w - 10, view.top() + view.height() * 0.8, 10, 40), QColor(0x23, 0x28, 0x30));
    painted = std::chrono::steady_clock::now();
  }

 private:
  struct Row {
    PlainText time, author, body, date;
    qreal width = -1;
    qreal height = 0;
  };

  QFont font(int px) const {
    QFont f;
    f.setFamilies({sans_});
    f.setPixelSize(px);
    return f;
  }

  Row& row(const Channel& c, std::size_t i, qreal width) {
    const Message& m = c.messages[i];
    // A new entry has width -1, so it fails the test below and is laid out now. Entries stay until
    // pick() clears them, and at another width a row is laid out again when next met.
    Row& r = rows_[m.id];
    if (r.width == width) return r;
    r.width = width;
    const bool folded = grouped(c.messages, i);
    const bool day = day_break(c.messages, i);
    r.time.set(qs(clock_text(m.created_at)), font(11), QColor(0x8B, 0x93, 0xA1), -1, emoji_);
    if (!folded)
      r.author.set(qs(author_name(m.author)), font(13), QColor(0xE6, 0xE8, 0xEB), -1, emoji_);
    if (day)
      r.date.set(qs("Day " + std::to_string(day_of(m.created_at) % 1000)), font(11),
                 QColor(0x8B, 0x93, 0xA1), -1, emoji_);
    const QString before = qs(m.before), url = qs(m.url);
    std::vector<std::pair<int, int>> links;
    // Measured on the converted strings, since the sizes of the UTF-8 originals would be off after
    // an emoji.
    if (!m.url.empty())
      links.push_back({static_cast<int>(before.size()), static_cast<int>(url.size())});
    r.body.set(before + url + qs(m.after), font(14), QColor(0xE6, 0xE8, 0xEB), width, emoji_,
               links);
    qreal hgt = folded ? 0 : 8 + 18 + 1;
    hgt += r.body.size.height();
    if (m.picture >= 0) hgt += 1 + 4 + 160 + 2;
    if (day) hgt += 2 + 10 + 14 + 10;
    r.height = hgt;
    return r;
  }

  void draw_row(QPainter& p, const std::vector<Message>& ms, std::size_t i, Row& r, qreal top,
                qreal x, qreal body_x) {
    const Message& m = ms[i];
    qreal y = top;
    if (day_break(ms, i)) {
      // The rule runs through the middle of the 14 px date text, below its 10 px of padding, with
      // a gap of 80 px for the label.
      const qreal line_y = y + 10 + 7;
      const qreal mid = x + (width() - SIDEBAR - 32) / 2;
      p.fillRect(QRectF(x, line_y, mid - x - 40, 1), QColor(0x23, 0x28, 0x30));
      p.fillRect(QRectF(mid + 40, line_y, width() - 16 - mid - 40, 1), QColor(0x23, 0x28, 0x30));
      r.date.layout.draw(&p, QPointF(mid - 20, y + 10));
      // The 36 px that row() added for a date line.
      y += 36;
    }
    const bool folded = grouped(ms, i);
    // 8 here and 19 after the author line make the 27 px of row(). The time stands level with the
    // author, or with the text in a folded row.
    if (!folded) y += 8;
    r.time.layout.draw(&p, QPointF(x, y));
    if (!folded) {
      p.save();
      p.setRenderHint(QPainter::Antialiasing, true);
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(0x3B, 0x82, 0xF6));
      p.drawRoundedRect(QRectF(body_x, y, 18, 18), 9, 9);
      p.restore();
      r.author.layout.draw(&p, QPointF(body_x + 24, y + 1));
      y += 19;
    }
    r.body.layout.draw(&p, QPointF(body_x, y));
    y += r.body.size.height();
    if (m.picture >= 0)
      p.drawImage(QPointF(body_x, y + 5), images_[static_cast<std::size_t>(m.picture)]);
  }

  std::vector<Channel>* channels_;
  QString sans_, emoji_;
  std::vector<QImage> images_;
  PlainText names_[CHANNELS];
  PlainText header_;
  PlainText composer_;
  std::string composer_text_;
  std::unordered_map<std::int64_t, Row> rows_;
};

// Measuring --------------------------------------------------------------------------

using Clock = std::chrono::steady_clock;

struct Stats {
  double median = 0, p95 = 0;
};

// Takes a copy to sort. There must be at least one sample: with none, size() - 1 would wrap.
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) {
    // Interpolates between neighbours: with 120 samples the p95 sits at 0.95 x 119 = 113.05, so it
    // is v[113] plus 5 % of the step to v[114].
    const double pos = q * static_cast<double>(v.size() - 1);
    const auto lo = static_cast<std::size_t>(std::floor(pos));
    const auto hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
  };
  return {at(0.5), at(0.95)};
}

// Delivers whatever the platform queued and the paints a window asked for, untimed.
void settle() {
  // Several rounds, because handling one event can queue another.
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// A synchronous paint of what the window asked to repaint, or a forced one.
void paint(QWindow* w, bool force) {
  // Both branches send the event directly instead of posting it, so the painting is over when this
  // returns and falls inside the caller's timing. Forced, the whole window is painted whether or
  // not anything changed.
  if (force) {
    QPaintEvent e(QRect(0, 0, w->width(), w->height()));
    QCoreApplication::sendEvent(w, &e);
  } else {
    QEvent e(QEvent::UpdateRequest);
    QCoreApplication::sendEvent(w, &e);
  }
}

void wheel(QWindow* w, QPointF at, int notches) {
  // 120 is one notch in Qt's angle units; positive turns away from the user, towards older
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

void move(QWindow* w, QPointF at) {
  QMouseEvent e(QEvent::MouseMove, at, w->mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                Qt::NoModifier);
  QCoreApplication::sendEvent(w, &e);
}

void click(QWindow* w, QPointF at) {
  // The pointer goes there first, so the window knows what is under it when the press arrives.
  move(w, at);
  QMouseEvent press(QEvent::MouseButtonPress, at, w->mapToGlobal(at), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(w, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), Qt::LeftButton,
                      Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(w, &release);
}

// The frames to take: those whose name holds the program's argument (all without one).
std::string g_only;

struct Result {
  bool taken = false;
  std::string scenario;
  Stats ours, plain;
  double view_us = 0;  // median time in the view function per frame of ours
  double layouts_per_row = 0;
  std::uint64_t most_in_a_pass = 0;
  std::uint64_t passes = 0;
  int paints = 0;
};

// One scenario: `ours(k)` and `plain(k)` do the k-th input; each is followed by the paint
// its window asks for: ours when the toolkit asked, the reference's when `plain` says its
// look changed.
Result measure(const std::string& name, QWindow* mine, PlainChat* ref,
               const std::function<void(int)>& ours, const std::function<bool(int)>& plain,
               bool force_paint = false) {
  Result r;
  r.scenario = name;
  // An empty g_only is found in any name, so every scenario runs. A skipped one does not send its
  // inputs either, so those after it start from a different page.
  if (name.find(g_only) == std::string::npos) return r;
  r.taken = true;
  std::vector<double> a, b, views;
  g_count.restart();
  for (int k = 0; k < WARMUP + SAMPLES; ++k) {
    // Clears the work left over from the last frame before the clock starts, so it is charged to
    // neither side.
    settle();
    // The second reset drops what the warm-up counted.
    if (k == WARMUP) g_count.restart();
    auto time_ours = [&] {
      g_view_us = 0;
      const auto t0 = Clock::now();
      ours(k);
      paint(mine, force_paint);
      const auto t1 = Clock::now();
      if (k >= WARMUP) {
        a.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        views.push_back(g_view_us);
      }
    };
    auto time_plain = [&] {
      const auto t0 = Clock::now();
      // Marks the reference for repainting. Without it the paint below finds nothing to do, as
      // with a real window whose look did not change.
      if (plain(k)) ref->update();
      paint(ref, false);
      const auto t1 = Clock::now();
      if (k >= WARMUP) b.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    };
    // The order changes every frame, so neither side always runs with the caches the other left
    // behind.
    if (k % 2) {
      time_ours();
      time_plain();
    } else {
      time_plain();
      time_ours();
    }
  }
  // No further pass will close the last one, so it is folded into the maximum here.
  g_count.end_pass();
  r.ours = stats(a);
  r.plain = stats(b);
  r.view_us = stats(views).median;
  r.passes = g_count.passes;
  r.most_in_a_pass = g_count.most_in_a_pass;
  // Without a layout pass in the samples there are no slots, and 0 is reported in place of a
  // division by zero.
  r.layouts_per_row = g_count.row_slots ? static_cast<double>(g_count.row_layouts) /
                                              static_cast<double>(g_count.row_slots)
                                        : 0;
  return r;
}

// Runs the scenarios in a fixed order on the same two windows. Each starts from the scroll
// position, composer text and size the one before left behind.
std::vector<Result> run_scenarios(PlainChat* ref) {
  QWindow* mine = nullptr;
  // The toolkit's window is not handed out, so it is found by the title run_size() gave it; the
  // two strings must stay the same.
  for (QWindow* w : QGuiApplication::topLevelWindows())
    if (w != ref && w->title() == QLatin1String("zarnu bench")) mine = w;
  if (!mine) {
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
  const QPointF list(760, 400);

  // Both lay the newly opened channel's rows out afresh.
  out.push_back(measure(
      "channel switch", mine, ref,
      [&](int k) { click(mine, QPointF(120, 8 + 14 + 28 * ((k + 1) % 2))); },
      [&](int k) {
        // Both windows start on channel 0, so frame 0 opens channel 1 and each frame is a real
        // change. The last of the 132 frames, k = 131, brings both back to channel 0.
        ref->pick((k + 1) % 2);
        return true;
      }));
  for (int i = 0; i < 20; ++i) {
    settle();
    paint(mine, true);
  }
  // Up 10 notches and back down: the same rows come back.
  auto notch = [](int k) { return (k / 10) % 2 ? -1 : 1; };
  out.push_back(measure(
      "wheel", mine, ref, [&](int k) { wheel(mine, list, notch(k)); },
      [&](int k) {
        // 60 px a notch, stopping at the newest end. With the warm-up there are 132 frames, the
        // last two of them downwards, so the reference ends 8 notches or 480 px up.
        ref->offset = std::max(0.0f, ref->offset + 60.0f * notch(k));
        return true;
      }));
  click(mine, QPointF(760, HEIGHT - 29));  // the composer takes the keys
  settle();
  out.push_back(measure(
      "typing", mine, ref,
      [&](int k) {
        const QString c(QChar(u'a' + k % 26));
        key(mine, Qt::Key_A + k % 26, c);
      },
      [&](int k) {
        // The text grows by a letter a frame, so the composer's layout gets longer as the scenario
        // goes on, on both sides alike.
        ref->set_composer(ref->composer() + static_cast<char>('a' + k % 26));
        return true;
      }));
  // These points lie outside the sidebar: channel_at() returns -1, the hover stays the same and
  // the reference does not repaint. This measures what a pointer move costs when nothing changes.
  out.push_back(measure(
      "pointer move", mine, ref, [&](int k) { move(mine, QPointF(700 + k % 40, 300 + k % 7)); },
      [&](int k) { return ref->hover(ref->channel_at(QPointF(700 + k % 40, 300))); }));
  // Alternates between buttons 2 and 3, so every frame changes the hovered button on both sides.
  // Neither is the open channel, whose own background would otherwise come into play.
  out.push_back(measure(
      "pointer move (hover changes)", mine, ref,
      [&](int k) { move(mine, QPointF(120, 8 + 14 + 28 * (2 + k % 2))); },
      [&](int k) { return ref->hover(ref->channel_at(QPointF(120, 8 + 14 + 28 * (2 + k % 2)))); }));
  out.push_back(measure(
      "resize", mine, ref,
      [&](int k) {
        // Even frames shrink the window and odd ones restore it, so every frame needs a new layout
        // width and the scenario ends at full size. Events are processed within the timing, so
        // that the resize has been delivered before the paint.
        mine->resize(k % 2 ? WIDTH : WIDTH - 100, k % 2 ? HEIGHT : HEIGHT - 40);
        QCoreApplication::processEvents();
      },
      [&](int k) {
        ref->resize(k % 2 ? WIDTH : WIDTH - 100, k % 2 ? HEIGHT : HEIGHT - 40);
        QCoreApplication::processEvents();
        return true;
      }));
  return out;
}

void print(std::size_t n, const std::vector<Result>& results) {
  std::printf("\n%zu messages, %d x %d, %d frames each (after %d warm-up), wall time in us\n", n,
              WIDTH, HEIGHT, SAMPLES, WARMUP);
  std::printf("%-30s %10s %10s %10s %10s %8s %8s %8s %12s %8s\n", "frame", "ours p50", "ours p95",
              "plain p50", "plain p95", "x p50", "x p95", "view p50", "layouts/row", "max/pass");
  for (const Result& r : results) {
    // A scenario that was filtered out has zero figures, and its ratios would divide by zero.
    if (!r.taken) continue;
    std::printf("%-30s %10.0f %10.0f %10.0f %10.0f %8.2f %8.2f %8.0f %12.3f %8llu\n",
                r.scenario.c_str(), r.ours.median, r.ours.p95, r.plain.median, r.plain.p95,
                r.ours.median / r.plain.median, r.ours.p95 / r.plain.p95, r.view_us,
                r.layouts_per_row, static_cast<unsigned long long>(r.most_in_a_pass));
  }
  std::printf(
      "(view p50: of ours, the time in the program's own view function; layouts/row: row\n"
      " layouts per built row per layout pass; max/pass: most layouts of one row in a pass)\n");
  // Goal: a wheel step and a keystroke within 1.2x the plain window's median.
  constexpr double GOAL = 1.2;
  for (const Result& r : results) {
    // Matches the names given in run_scenarios(); a renamed scenario would lose its goal line
    // without notice.
    if (!r.taken || (r.scenario != "wheel" && r.scenario != "typing")) continue;
    const double x = r.ours.median / r.plain.median;
    std::printf("goal %s <= %.1fx plain p50: %.2fx, %s\n", r.scenario.c_str(), GOAL, x,
                x <= GOAL ? "met" : "MISSED");
  }
  // Brings the results of one history length out before the next, longer one starts.
  std::fflush(stdout);
}

// A window's first show: ours a new program window (boot, view, the layout of the rows it
// shows, the paint), the reference a new window laying out the rows it shows; each timed
// from its making to the end of its first paint, in turns.
Result first_show(std::vector<Channel>& channels, const Program<Chat, Msg>& p,
                  const WindowSettings& settings) {
  // Fewer than SAMPLES, as every sample makes a whole new window.
  constexpr int SHOWS = 20;
  constexpr int WARM = 2;
  Result r;
  r.scenario = "first show";
  if (r.scenario.find(g_only) == std::string::npos) return r;
  r.taken = true;
  auto us = [](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); };
  std::vector<double> a, b;
  for (int k = 0; k < WARM + SHOWS; ++k) {
    auto ours = [&] {
      std::optional<Clock::time_point> t1;
      g_drawn = [&] {
        // Only the first paint sets the time; later ones before the loop ends must not move it.
        if (t1) return;
        t1 = Clock::now();
        // Queued instead of called, so the paint in progress finishes before the loop is told to
        // end. That makes run() below return.
        QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
      };
      const auto t0 = Clock::now();
      run(p, settings);
      // The callback refers to t1, a local of this lambda, and must be gone before the lambda
      // returns.
      g_drawn = nullptr;
      if (k >= WARM && t1) a.push_back(us(*t1 - t0));
    };
    auto plain = [&] {
      const auto t0 = Clock::now();
      // A new object for each show, so no row layouts are carried over. Its constructor falls
      // inside the timing, sidebar names and picture conversion included.
      PlainChat fresh(&channels);
      fresh.resize(WIDTH, HEIGHT);
      fresh.show();
      fresh.update();
      while (!fresh.painted) QCoreApplication::processEvents(QEventLoop::AllEvents);
      if (k >= WARM) b.push_back(us(*fresh.painted - t0));
    };
    if (k % 2) {
      ours();
      plain();
    } else {
      plain();
      ours();
    }
  }
  r.ours = stats(a);
  r.plain = stats(b);
  return r;
}

// Measures one history length: two channels, the first-show runs, then one long program run in
// which the scenarios drive both windows.
void run_size(std::size_t n) {
  std::vector<Channel> channels(2);
  channels[0].messages = history(n, 1, 11);
  // The id ranges must not overlap. The reference's rows and the late reports in update() are told
  // apart by id alone.
  channels[1].messages = history(n, 10'000'000, 12);
  for (Channel& c : channels) compute_chunks(c, 640);

  Program<Chat, Msg> p;
  p.boot = [&] {
    // A fresh Chat for each run(), while the channels it points to stay the same. Both they and
    // this function's frame must outlast the program.
    Chat s;
    s.channels = &channels;
    return std::pair{std::move(s), Task<Msg>::focus("zarnu-composer")};
  };
  p.update = update;
  p.view = view;
  p.theme = [](const Chat&) {
    return Theme("Zarnu",
                 Palette{BG, TEXT, ACCENT, ACCENT, Color::hex(0xFFC14E), Color::hex(0xF87171)});
  };
  WindowSettings settings;
  settings.title = "zarnu bench";
  settings.size = {WIDTH, HEIGHT};

  const Result shown = first_show(channels, p, settings);
  for (Channel& c : channels) {  // the frames below start from unmeasured rows as before
    c.heights.clear();
    compute_chunks(c, 640);
  }
  PlainChat ref(&channels);
  // Fires once run() below has its event loop going, so the toolkit's window exists by the time
  // run_scenarios() looks for it. The scenarios then run nested in that loop, and the exit at the
  // end makes run() return.
  QTimer::singleShot(0, [&] {
    std::vector<Result> results{shown};
    for (Result& r : run_scenarios(&ref)) results.push_back(std::move(r));
    print(n, results);
    ref.hide();
    QCoreApplication::exit(0);
  });
  run(p, settings);
}

}  // namespace

int main(int argc, char** argv) {
  // The platform is chosen when the application object is made, so this has to come before it. A
  // value set from outside is kept.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  // One argument narrows the scenarios: "pointer" takes both pointer-move ones, as any part of a
  // name matches.
  if (argc > 1) g_only = argv[1];
  for (const std::size_t n : {std::size_t{10'000}, std::size_t{100'000}}) run_size(n);
  return 0;
}
