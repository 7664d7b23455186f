// The message list's virtual window: row heights (measured, else estimated), the heights of
// chunks of 25 rows, and the chunks near the viewport that are built. Distances count
// upward from the newest end of the list, where its scrollable is anchored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "app/directory.hpp"
#include "net/proto/records.hpp"

namespace zarnu::ui::messages {

using net::proto::Message;
using net::proto::MessageId;
using RowHeights = std::unordered_map<MessageId, float>;

inline constexpr std::size_t CHUNK_ROWS = 25;
inline constexpr float ROW_GAP = 2;          // between rows and between chunks
inline constexpr float WINDOW_MARGIN = 600;  // built on either side of the viewport
inline constexpr float ASSUMED_HEIGHT = 1600;
inline constexpr float ASSUMED_WIDTH = 640;

struct ViewportSize {
  float height = 0;
  float width = 0;
  bool operator==(const ViewportSize&) const = default;
};

// What the window is computed from.
struct WindowState {
  float offset_from_newest = 0;  // bottom of the viewport above the newest end, px
  bool stick_to_newest = true;   // computed as if the offset were 0
  std::optional<ViewportSize> viewport;
};

// Chunks first (inclusive) to end (exclusive).
struct ChunkRange {
  std::size_t first = 0;
  std::size_t end = 0;
  bool operator==(const ChunkRange&) const = default;
};

// The viewport of a laid-out size: none unless both sides are finite and above 0.
std::optional<ViewportSize> viewport_of(float width, float height);

// The width the estimates use: the viewport's, else 640.
float estimate_width(const std::optional<ViewportSize>& viewport);

// The estimated height of row `i` (below messages.size()) at list width `width`.
float row_estimate(std::span<const Message> messages, std::size_t i, float width);

// The measured height when `heights` holds a usable one for the row, else the estimate.
float row_height(const RowHeights& heights, std::span<const Message> messages, std::size_t i,
                 float width);

// Stores a finite, non-negative height (−0 included); anything else leaves the old entry.
void record_height(RowHeights& heights, MessageId id, float height);

// Number of chunks of `rows` rows.
std::size_t chunk_count(std::size_t rows);

// The heights of chunks [first, end): rows − 1 gaps plus the rows, each at least 0.
std::vector<float> chunk_heights(const RowHeights& heights, std::span<const Message> messages,
                                 std::size_t first, std::size_t end, float width);

// `chunk_heights` of every chunk, kept between draws so that a list of 100,000 rows is not
// measured again at every draw: only the rows a change touched are estimated again, and
// only their chunks summed again. With a store, its revision tells whether the list
// changed and its change record which rows (inserts and edits); a change it cannot name (a
// removal, `touch()`) checks every row. Without one every row's entry is checked: it
// serves only the message at its position with the same id, author, time, edit time, text
// buffer and length and attachment list, and a text kept inside the message itself (short
// strings) is measured again. The measured heights are looked at on every call, each by
// id. Another width estimates every row again. The results are those of `chunk_heights`.
class ChunkHeightCache {
 public:
  // Valid until the next call.
  const std::vector<float>& all_chunks(const RowHeights& heights, const app::ChannelStore& store,
                                       float width);
  const std::vector<float>& all_chunks(const RowHeights& heights, std::span<const Message> messages,
                                       float width);

 private:
  struct Entry {
    MessageId id;
    net::proto::UserId author;
    std::int64_t created = 0;
    std::int64_t day = 0;  // UTC days, floored
    std::int64_t edited = 0;
    const char* text = nullptr;
    const void* attachments = nullptr;
    std::uint32_t size = 0;
    std::uint32_t attachment_count = 0;
    float body = 0;
    bool has_edit = false;
    bool valid = false;
  };
  static Entry entry_of(const Message& m, float width);
  float estimate(std::size_t i) const;
  void set_row(std::size_t i, float height);
  void check_all(std::span<const Message> messages, float width);
  // Applies inserts at the end and edits; false for any other change.
  bool apply(std::span<const app::MessageChange> changes, std::span<const Message> messages);
  void take_heights(const RowHeights& heights);
  const std::vector<float>& sums();

  float width_ = -1;
  std::uint64_t revision_ = 0;  // of the store last seen; 0 none
  bool ascending_ = true;       // entries in ascending id order
  std::vector<Entry> entries_;
  std::vector<float> rows_;
  std::vector<char> measured_;              // per row: its height came from `heights`
  std::vector<std::size_t> measured_rows_;  // those rows
  std::vector<float> chunks_;
  std::vector<std::size_t> dirty_chunks_;  // to sum again; all from `dirty_from_` on
  std::size_t dirty_from_ = 0;
};

// The chunks within WINDOW_MARGIN of the viewport; empty only without chunks.
ChunkRange visible_chunks(std::span<const float> heights, const WindowState& window);

// The offset from the newest end for a relative list position (0 oldest end, 1 newest end)
// over a list `content` tall in a viewport `viewport` tall.
float offset_from_position(float list_position, float content, float viewport);

}  // namespace zarnu::ui::messages
