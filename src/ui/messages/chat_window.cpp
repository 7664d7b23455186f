/*
 * Works out which chunks of a message list lie near the visible part, from row heights that are
 * measured where known and estimated elsewhere. Rows are summed in chunks of CHUNK_ROWS, oldest
 * first, and visible_chunks walks those sums from the newest end. ChunkHeightCache keeps entries,
 * row heights and sums between calls, so a small change redoes only the chunks it touches;
 * chunk_heights works without a cache. The cache needs a fixed order: entries first, then measured
 * heights, then sums.
 */
#include "ui/messages/chat_window.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "attachments/attachments.hpp"
#include "emoji/emoji.hpp"

namespace zarnu::ui::messages {

namespace {

constexpr float TIME_AND_PADDING = 86;  // 16 + 16 padding, 44 time column, 10 spacing
constexpr float MIN_TEXT_WIDTH = 80;
constexpr float GLYPH_WIDTH = 7;
constexpr float DAY_HEAD = 63.3f;    // group header, date line and its spacing
constexpr float GROUP_HEAD = 27.0f;  // 8 px top padding, 18 px header, 1 px spacing
constexpr float TEXT_LINE = 18.2f;   // 14 px × 1.3
constexpr float JUMBO_LINE = 36.4f;  // 28 px × 1.3
constexpr float VOICE_BOX = 40.2f;
constexpr float ATTACHMENT_GAP = 6;
constexpr float ATTACHMENT_FRAME = 7;  // 4 + 2 padding and 1 spacing
constexpr float EDITED_LINE = 14;
constexpr std::int64_t DAY_MS = 86'400'000;
// Five minutes; a gap of exactly this length already starts a new group.
constexpr std::int64_t GROUP_MS = 300'000;

// Rounds down where plain division rounds toward zero, so times before 0 get their own day: -1 ms
// is day -1, not day 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Lines of 14 px text: every "\n"-separated piece at least one line.
std::size_t text_lines(std::string_view text, std::size_t per_line) {
  std::size_t lines = 0;
  std::size_t chars = 0;
  for (const char c : text) {
    if (c == '\n') {
      // Rounds up: 25 characters at 10 a line take 3 lines. per_line must not be 0.
      lines += std::max<std::size_t>((chars + per_line - 1) / per_line, 1);
      chars = 0;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++chars;
    }
  }
  // The last piece has no "\n" after it, so empty text still gives one line and "a\n" gives two.
  lines += std::max<std::size_t>((chars + per_line - 1) / per_line, 1);
  return lines;
}

bool is_voice(const net::proto::Attachment& a) {
  return a.mime.size() >= 6 && a.mime.starts_with("audio/");
}

// Voice boxes stack, pictures fill lines and wrap. With avail 500, pictures 240 px wide go two to
// a line (240 + 6 + 240 = 486) and the third starts a new one.
float attachments_height(const std::vector<net::proto::Attachment>& list, float avail) {
  float voice = 0;
  bool first_voice = true;
  float line_w = 0, line_h = 0, done = 0;
  for (const auto& a : list) {
    if (is_voice(a)) {
      voice += first_voice ? VOICE_BOX : VOICE_BOX + ATTACHMENT_GAP;
      first_voice = false;
      continue;
    }
    const auto [w, h] = attachments::fit_preview(a.width, a.height);
    if (line_w > 0 && line_w + ATTACHMENT_GAP + w > avail) {
      done += line_h + ATTACHMENT_GAP;
      line_w = 0;
      line_h = 0;
    }
    line_h = std::max(line_h, h);
    line_w += w + (line_w > 0 ? ATTACHMENT_GAP : 0);
  }
  return voice + ATTACHMENT_GAP + (done + line_h) + ATTACHMENT_FRAME;
}

// The date line or group header above row `i`.
float head_estimate(std::span<const Message> messages, std::size_t i) {
  const Message& m = messages[i];
  // The day is checked first: DAY_HEAD already includes the group header, so a new day takes it
  // whoever the author is.
  if (i == 0 || floor_div(m.created_at, DAY_MS) != floor_div(messages[i - 1].created_at, DAY_MS))
    return DAY_HEAD;
  const Message& p = messages[i - 1];
  if (m.created_at < p.created_at || m.author_id != p.author_id ||
      m.created_at - p.created_at >= GROUP_MS)
    return GROUP_HEAD;
  return 0;
}

// Text, attachments and the edited mark: what depends on the message alone.
float body_estimate(const Message& m, float width) {
  // At least 80 px, so a very narrow window still gives 11 characters a line.
  const float avail = std::max(width - TIME_AND_PADDING, MIN_TEXT_WIDTH);
  float h = 0;
  if (!m.content.empty() || m.attachments.empty()) {
    if (emoji::is_jumbo(m.content)) {
      h += JUMBO_LINE;
    } else {
      const auto per_line =
          static_cast<std::size_t>(std::max(std::floor(avail / GLYPH_WIDTH), 1.0f));
      h += TEXT_LINE * static_cast<float>(text_lines(m.content, per_line));
    }
  }
  if (!m.attachments.empty()) h += attachments_height(m.attachments, avail);
  if (m.edited_at) h += EDITED_LINE;
  return h;
}

// A measured height that counts: finite and not negative.
const float* usable(const RowHeights& heights, MessageId id) {
  auto it = heights.find(id);
  if (it == heights.end() || !std::isfinite(it->second) || it->second < 0) return nullptr;
  return &it->second;
}

// Chunk `k`'s height from the row heights, in the order `chunk_heights` adds them.
float chunk_sum(std::span<const float> rows, std::size_t k) {
  const std::size_t a = k * CHUNK_ROWS;
  const std::size_t b = std::min(a + CHUNK_ROWS, rows.size());
  // Gaps lie between rows, so n rows have n - 1. Chunk k must have rows, or b - a - 1 wraps
  // around.
  float h = ROW_GAP * static_cast<float>(b - a - 1);
  for (std::size_t i = a; i < b; ++i) h += std::max(0.0f, rows[i]);
  return h;
}

std::vector<float> sum_chunks(std::span<const float> rows, std::size_t first, std::size_t end) {
  std::vector<float> out;
  out.reserve(end - first);
  for (std::size_t k = first; k < end; ++k) out.push_back(chunk_sum(rows, k));
  return out;
}

}  // namespace

std::optional<ViewportSize> viewport_of(float width, float height) {
  if (!std::isfinite(width) || !std::isfinite(height) || width <= 0 || height <= 0)
    return std::nullopt;
  return ViewportSize{height, width};
}

float estimate_width(const std::optional<ViewportSize>& viewport) {
  return viewport ? viewport->width : ASSUMED_WIDTH;
}

float row_estimate(std::span<const Message> messages, std::size_t i, float width) {
  return head_estimate(messages, i) + body_estimate(messages[i], width);
}

// Records what an estimate depends on. The text and attachment pointers are kept for comparison,
// not to be followed. Sizes are capped to 32 bits, and an entry whose sizes do not fit is marked
// not valid, so check_all builds it anew.
ChunkHeightCache::Entry ChunkHeightCache::entry_of(const Message& m, float width) {
  return {m.id,
          m.author_id,
          m.created_at,
          floor_div(m.created_at, DAY_MS),
          m.edited_at.value_or(0),
          m.content.data(),
          m.attachments.data(),
          static_cast<std::uint32_t>(std::min<std::size_t>(m.content.size(), UINT32_MAX)),
          static_cast<std::uint32_t>(std::min<std::size_t>(m.attachments.size(), UINT32_MAX)),
          body_estimate(m, width),
          m.edited_at.has_value(),
          m.content.size() <= UINT32_MAX && m.attachments.size() <= UINT32_MAX};
}

// The head, as head_estimate gives it, from the entries, and the body.
float ChunkHeightCache::estimate(std::size_t i) const {
  const Entry& e = entries_[i];
  float head = DAY_HEAD;
  if (i > 0 && entries_[i - 1].day == e.day) {
    const Entry& p = entries_[i - 1];
    head = e.created < p.created || e.author != p.author || e.created - p.created >= GROUP_MS
               ? GROUP_HEAD
               : 0;
  }
  return head + e.body;
}

// An equal height leaves the chunk alone, and a chunk from dirty_from_ on is summed anyway, so
// neither is listed. A chunk listed twice only has its sum repeated.
void ChunkHeightCache::set_row(std::size_t i, float height) {
  if (rows_[i] == height) return;
  rows_[i] = height;
  if (i / CHUNK_ROWS < dirty_from_) dirty_chunks_.push_back(i / CHUNK_ROWS);
}

// The full pass: compares every message with its entry, rebuilds the entries that differ, then
// sets all rows to estimates and forgets which were measured. take_heights must follow to put the
// measured heights back.
void ChunkHeightCache::check_all(std::span<const Message> messages, float width) {
  if (width != width_) {
    width_ = width;
    entries_.clear();
  }
  entries_.resize(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Message& m = messages[i];
    Entry& e = entries_[i];
    const auto* object = reinterpret_cast<const char*>(&m);
    // A short string can keep its characters inside the string object, hence inside the message.
    // Its pointer then stays the same when the text changes, so such a message is estimated again
    // in every full pass.
    const bool outside = m.content.data() < object || m.content.data() >= object + sizeof m;
    const bool same = e.valid && outside && e.id == m.id && e.author == m.author_id &&
                      e.created == m.created_at && e.has_edit == m.edited_at.has_value() &&
                      e.edited == m.edited_at.value_or(0) && e.text == m.content.data() &&
                      e.size == m.content.size() && e.attachments == m.attachments.data() &&
                      e.attachment_count == m.attachments.size();
    if (!same) e = entry_of(m, width);
  }
  rows_.resize(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) rows_[i] = estimate(i);
  measured_.assign(messages.size(), 0);
  measured_rows_.clear();
  ascending_ = true;
  for (std::size_t i = 1; i < entries_.size() && ascending_; ++i)
    ascending_ = entries_[i - 1].id < entries_[i].id;
  dirty_chunks_.clear();
  dirty_from_ = 0;
}

bool ChunkHeightCache::apply(std::span<const app::MessageChange> changes,
                             std::span<const Message> messages) {
  using Kind = app::MessageChange::Kind;
  // A dry run before anything is touched: insertions must append, other changes must name an
  // existing row, and the final count must match. From 120 rows, an insertion at 120 passes and
  // one at 50 fails, which sends the caller to check_all.
  std::size_t rows = entries_.size();
  for (const app::MessageChange& c : changes) {
    if (c.kind == Kind::Inserted ? c.index != rows : c.index >= rows) return false;
    if (c.kind == Kind::Inserted) ++rows;
  }
  if (rows != messages.size()) return false;
  const std::size_t before = entries_.size();
  entries_.resize(rows);
  rows_.resize(rows, 0.0f);
  measured_.resize(rows, 0);
  // The last old chunk may have been part full, so sums restart there: with chunks of 50 rows,
  // growing from 120 rows would restart at chunk 120 / 50 = 2.
  if (rows > before) dirty_from_ = std::min(dirty_from_, before / CHUNK_ROWS);
  for (std::size_t i = before; i < rows; ++i) {
    entries_[i] = entry_of(messages[i], width_);
    if (i > 0) ascending_ = ascending_ && entries_[i - 1].id < entries_[i].id;
  }
  for (std::size_t i = before; i < rows; ++i) rows_[i] = estimate(i);
  for (const app::MessageChange& c : changes) {
    if (c.kind != Kind::Edited) continue;
    entries_[c.index] = entry_of(messages[c.index], width_);
    // The row after reads this one for its head.
    for (const std::size_t i : {c.index, c.index + 1})
      if (i < rows && !measured_[i]) set_row(i, estimate(i));
  }
  return true;
}

// Moves the rows to a new set of measurements. The old flags are cleared first but the old heights
// stay in rows_, so a row measured the same as before compares equal in set_row and its chunk is
// not summed again. Only rows that lost their measurement return to the estimate, at the end.
void ChunkHeightCache::take_heights(const RowHeights& heights) {
  std::vector<std::size_t> was = std::move(measured_rows_);
  measured_rows_.clear();
  for (const std::size_t i : was) measured_[i] = 0;
  auto take = [&](std::size_t i, float h) {
    if (measured_[i]) return;
    measured_[i] = 1;
    measured_rows_.push_back(i);
    set_row(i, h);
  };
  // Found by id in the list, which is kept in ascending id order.
  if (ascending_ && heights.size() < entries_.size()) {
    // The loop runs over the measurements when they are fewer than the rows; ids not in the list
    // and unusable heights are passed over.
    for (const auto& [id, h] : heights) {
      auto it = std::ranges::lower_bound(entries_, id, {}, &Entry::id);
      if (it == entries_.end() || it->id != id || !std::isfinite(h) || h < 0) continue;
      take(static_cast<std::size_t>(it - entries_.begin()), h);
    }
  } else {
    for (std::size_t i = 0; i < entries_.size(); ++i)
      if (const float* h = usable(heights, entries_[i].id)) take(i, *h);
  }
  // Rows measured before and not now: estimated again.
  for (const std::size_t i : was)
    if (!measured_[i]) set_row(i, estimate(i));
}

// Each listed chunk is summed afresh from rows_, not adjusted by a difference, so rounding errors
// do not build up. SIZE_MAX in dirty_from_ then means that no tail is pending.
const std::vector<float>& ChunkHeightCache::sums() {
  const std::size_t count = chunk_count(rows_.size());
  chunks_.resize(count);
  auto sum = [&](std::size_t k) { chunks_[k] = chunk_sum(rows_, k); };
  for (const std::size_t k : dirty_chunks_)
    if (k < count) sum(k);
  for (std::size_t k = dirty_from_; k < count; ++k) sum(k);
  dirty_chunks_.clear();
  dirty_from_ = SIZE_MAX;
  return chunks_;
}

const std::vector<float>& ChunkHeightCache::all_chunks(const RowHeights& heights,
                                                       const app::ChannelStore& store,
                                                       float width) {
  const std::span<const Message> messages(store.messages);
  // apply works with width_ and from a known revision, so a new width or revision_ 0 takes the
  // full pass, as does a change list that is missing or does not fit.
  if (width != width_ || revision_ == 0) {
    check_all(messages, width);
  } else if (store.revision() != revision_) {
    const auto changes = store.changes_since(revision_);
    if (!changes || !apply(*changes, messages)) check_all(messages, width);
  }
  revision_ = store.revision();
  take_heights(heights);
  return sums();
}

const std::vector<float>& ChunkHeightCache::all_chunks(const RowHeights& heights,
                                                       std::span<const Message> messages,
                                                       float width) {
  check_all(messages, width);
  // A bare span has no revision; 0 makes the next call with a store check every message.
  revision_ = 0;
  take_heights(heights);
  return sums();
}

float row_height(const RowHeights& heights, std::span<const Message> messages, std::size_t i,
                 float width) {
  if (const float* h = usable(heights, messages[i].id)) return *h;
  return row_estimate(messages, i, width);
}

void record_height(RowHeights& heights, MessageId id, float height) {
  if (!std::isfinite(height) || height < 0) return;
  heights[id] = height;
}

std::size_t chunk_count(std::size_t rows) {
  return (rows + CHUNK_ROWS - 1) / CHUNK_ROWS;
}

std::vector<float> chunk_heights(const RowHeights& heights, std::span<const Message> messages,
                                 std::size_t first, std::size_t end, float width) {
  std::vector<float> out;
  end = std::min(end, chunk_count(messages.size()));
  if (first >= end) return out;
  const std::size_t a = first * CHUNK_ROWS;
  const std::size_t b = std::min(end * CHUNK_ROWS, messages.size());
  std::vector<float> rows(b - a);
  // A row's head depends on the message before it, so the full list is passed even when the range
  // starts later; only rows is indexed from a.
  for (std::size_t i = a; i < b; ++i) rows[i - a] = row_height(heights, messages, i, width);
  return sum_chunks(rows, 0, end - first);
}

ChunkRange visible_chunks(std::span<const float> heights, const WindowState& window) {
  const std::size_t count = heights.size();
  if (count == 0) return {};
  const float view = window.viewport ? std::max(window.viewport->height, 0.0f) : ASSUMED_HEIGHT;
  auto pass = [&](float from_newest) -> std::optional<ChunkRange> {
    const float y = std::max(from_newest, 0.0f);
    float sum = 0;
    std::optional<ChunkRange> taken;
    // sum is the distance from the newest end to the top of chunk j. Leaving out margin and gaps,
    // heights {100, 100, 100} with offset 150 and view 100 skip chunk 2 (100 < 150) and take
    // chunks 1 and 0, giving {0, 2}, the end not included.
    for (std::size_t j = count; j-- > 0;) {
      sum += heights[j];
      if (sum >= y - WINDOW_MARGIN) {
        if (!taken) taken = ChunkRange{j, j + 1};
        taken->first = j;
      }
      sum += ROW_GAP;
      if (sum > y + view + WINDOW_MARGIN) break;
    }
    return taken;
  };
  if (auto r = pass(window.stick_to_newest ? 0.0f : window.offset_from_newest)) return *r;
  // Beyond the oldest row: the oldest end.
  float total = 0;
  for (const float h : heights) total += h + ROW_GAP;
  return pass(total - view).value_or(ChunkRange{0, 1});
}

// Position 1 is the newest end: 0.8 in 2000 px of content with a 500 px viewport gives 0.2 × 1500
// = 300. Content shorter than the viewport, or a position that is not finite, gives 0.
float offset_from_position(float list_position, float content, float viewport) {
  if (!std::isfinite(list_position)) return 0;
  const float range = std::max(content - viewport, 0.0f);
  return std::max((1.0f - std::clamp(list_position, 0.0f, 1.0f)) * range, 0.0f);
}

}  // namespace zarnu::ui::messages
