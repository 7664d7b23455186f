// Row estimates, chunk heights and the window of built chunks.

#include "ui/messages/chat_window.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace zarnu::ui::messages {
namespace {

using net::proto::Attachment;
using net::proto::UserId;

constexpr std::int64_t T0 = 1'700'000'000'000;  // 2023-11-14 22:13:20 UTC

// Author, time and content are what the callers vary. The edit mark and attachments keep their
// defaults, so a test that needs one sets it on the returned message.
Message msg(std::int64_t id, std::int64_t author, std::int64_t at, std::string content) {
  Message m;
  m.id = MessageId{id};
  m.author_id = UserId{author};
  m.created_at = at;
  m.content = std::move(content);
  return m;
}

Attachment picture(std::uint32_t w, std::uint32_t h) {
  Attachment a;
  a.id.value = "p";
  a.mime = "image/png";
  a.width = w;
  a.height = h;
  return a;
}

// The mime type alone tells the estimate that this is a voice box. Width and height stay unset,
// which matters when a case passes a type that is not taken as voice: it is then laid out as a 1 x
// 1 picture.
Attachment voice(std::string mime = "audio/ogg") {
  Attachment a;
  a.id.value = "v";
  a.mime = std::move(mime);
  return a;
}

// Row 1's estimate after `first` as row 0.
float second_row(const Message& first, const Message& row, float width) {
  // The row under test sits at index 1 because row 0 gets a date line whatever it holds, and that
  // would hide the effect of author and time.
  const std::vector<Message> list{first, row};
  return row_estimate(list, 1, width);
}

TEST(RowEstimate, HeadsByDayAuthorAndTime) {
  const Message first = msg(1, 7, T0, "x");
  struct Case {
    const char* name;
    Message row;
    float head;
  };
  // Whole days since the epoch plus one, turned back into milliseconds: 1,700,000,000,000 /
  // 86,400,000 gives 19,675, so the result is 1,700,006,400,000, midnight 1 h 46 min 40 s after
  // T0.
  const std::int64_t next_utc_day = (T0 / 86'400'000 + 1) * 86'400'000;
  // A head of 0 means the row joins the group above, 27 is a new author line and 63.3 a date line
  // with it. The group ends at exactly 300,000 ms, and a message dated before its predecessor
  // starts a new one even by a single millisecond.
  const Case cases[] = {
      {"same author 4:59 later", msg(2, 7, T0 + 299'999, "x"), 0},
      {"same author 5:00 later", msg(2, 7, T0 + 300'000, "x"), 27},
      {"another author", msg(2, 8, T0 + 1'000, "x"), 27},
      {"dated before the previous", msg(2, 7, T0 - 1, "x"), 27},
      {"the next UTC day", msg(2, 7, next_utc_day, "x"), 63.3f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FLOAT_EQ(second_row(first, c.row, 766), c.head + 18.2f);
  }
  // The first row always has a date line; days are floored below the epoch too.
  const std::vector<Message> one{first};
  EXPECT_FLOAT_EQ(row_estimate(one, 0, 766), 63.3f + 18.2f);
  // Times 0 and -1 lie on different UTC days. Division that truncates toward zero would put both
  // on day 0 and lose the date line.
  EXPECT_FLOAT_EQ(second_row(msg(1, 7, 0, "x"), msg(2, 7, -1, "x"), 766), 63.3f + 18.2f);
}

TEST(RowEstimate, TextLines) {
  // Width 766: 680 px of text, 97 characters a line; width 640 when unknown: 79.
  const Message first = msg(1, 7, T0, "x");
  // Each é takes two bytes in UTF-8, so this is 97 characters in 194 bytes. An estimate that
  // counted bytes would give two lines instead of one.
  std::string e97;
  for (int i = 0; i < 97; ++i) e97 += "é";
  struct Case {
    std::string content;
    float width;
    float lines;
  };
  // Each piece between newlines counts for at least one line, and a longer piece is divided by the
  // characters that fit, rounding up: 98 characters at 97 a line make 2. The text width is the
  // list's width less 86 px, but not below 80 px, so even a width of 10 gives a usable line
  // length.
  const Case cases[] = {
      {"a\nb\n", 766, 3},  // the empty last piece counts
      {std::string(97, 'a'), 766, 1},
      {std::string(98, 'a'), 766, 2},
      {e97, 766, 1},  // characters, not bytes
      {e97 + "é", 766, 2},
      {"", 766, 1},  // an empty message still has its text line
      {"\n\n", 766, 3},
      {std::string(80, 'a'), estimate_width(std::nullopt), 2},
      {std::string(12, 'a'), 10, 2},  // 80 px at least: 11 characters a line
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    // Same author and 1 ms apart, so the head is 0 and the whole estimate is text lines.
    EXPECT_FLOAT_EQ(second_row(first, msg(2, 7, T0 + 1, c.content), c.width), 18.2f * c.lines);
  }
  // Three characters would fit on one line, but a message of emoji alone is drawn larger and is
  // estimated at 2 x 18.2.
  EXPECT_FLOAT_EQ(second_row(first, msg(2, 7, T0 + 1, "👍 👍"), 766), 36.4f);  // jumbo
}

TEST(RowEstimate, AttachmentsAndEdits) {
  const Message first = msg(1, 7, T0, "x");
  // The row stays grouped with `first`, so no head enters the expected sums. With empty content
  // the text line drops out as well once there is an attachment.
  auto with = [&](std::string content, std::vector<Attachment> list) {
    Message m = msg(2, 7, T0 + 1, std::move(content));
    m.attachments = std::move(list);
    return m;
  };
  struct Case {
    const char* name;
    Message row;
    float width;
    float expected;
  };
  // Picture lines have 6 px above each of them and 7 px once at the end. At width 400 the text
  // width is 314, so two 200 px pictures and their gap (406) do not share a line. At 766 the two
  // 100 px ones do, and the line is as high as the taller one, 60. A second voice box adds 46.2,
  // its own 40.2 plus a gap of 6.
  const Case cases[] = {
      // 480 wide, more than the 314 px of text width, yet a line takes its first picture.
      {"one wide picture", with("", {picture(4000, 1000)}), 400, 6 + 120 + 7},
      {"text and a picture", with("hi", {picture(100, 50)}), 766, 18.2f + 6 + 50 + 7},
      {"pictures wrap at the text width", with("", {picture(200, 100), picture(200, 90),
                                                    picture(200, 80)}),
       400, 6 + (100 + 6 + 90 + 6 + 80) + 7},
      {"two pictures on one line", with("", {picture(100, 40), picture(100, 60)}), 766,
       6 + 60 + 7},
      {"a 0 x 0 picture is 1 x 1", with("", {picture(0, 0)}), 766, 6 + 1 + 7},
      {"two voice messages", with("", {voice(), voice()}), 766, 40.2f + 46.2f + 6 + 7},
      {"\"audio/\" alone is a voice message", with("", {voice("audio/")}), 766, 40.2f + 6 + 7},
      {"\"audio\" is a picture", with("", {voice("audio")}), 766, 6 + 1 + 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FLOAT_EQ(second_row(first, c.row, c.width), c.expected);
  }
  Message edited = msg(2, 7, T0 + 1, "x");
  edited.edited_at = T0 + 5;
  // The edit mark is a line of its own, 14 px below the text.
  EXPECT_FLOAT_EQ(second_row(first, edited, 766), 18.2f + 14);
}

TEST(RowHeights, MeasuredHeightsWinAndOnlyUsableOnesAreKept) {
  const std::vector<Message> list{msg(1, 7, T0, "x"), msg(2, 7, T0 + 1, "x")};
  RowHeights heights;
  record_height(heights, MessageId{2}, 50);
  EXPECT_FLOAT_EQ(row_height(heights, list, 1, 766), 50);
  EXPECT_FLOAT_EQ(row_height(heights, list, 0, 766), 63.3f + 18.2f);

  // An unusable height is dropped without touching the stored one, so the 50 recorded before has
  // to survive all three.
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::infinity(), -1.0f}) {
    record_height(heights, MessageId{2}, bad);
    EXPECT_FLOAT_EQ(heights.at(MessageId{2}), 50);
  }
  // Negative zero compares equal to zero and so passes as a height, unlike -1.
  record_height(heights, MessageId{2}, -0.0f);
  EXPECT_EQ(heights.at(MessageId{2}), 0);
  record_height(heights, MessageId{2}, 0);
  // A measured 0 is a real height. Treating it as "not measured" would bring back the estimate of
  // 18.2.
  EXPECT_FLOAT_EQ(row_height(heights, list, 1, 766), 0);

  // A value that got in another way is not used.
  heights[MessageId{2}] = std::numeric_limits<float>::quiet_NaN();
  // The reader checks the value too, so a NaN written straight into the map falls back to the
  // estimate instead of spreading into the chunk sums.
  EXPECT_FLOAT_EQ(row_height(heights, list, 1, 766), 18.2f);
}

TEST(ChunkHeights, RowsAndGapsPerChunk) {
  std::vector<Message> list;
  // One row more than a chunk holds, so the second chunk has a single row.
  for (int i = 0; i < 26; ++i) list.push_back(msg(i + 1, 7, T0 + i, "x"));
  RowHeights heights;
  for (int i = 0; i < 26; ++i) record_height(heights, MessageId{i + 1}, 10);
  EXPECT_EQ(chunk_count(0), 0u);
  EXPECT_EQ(chunk_count(25), 1u);
  EXPECT_EQ(chunk_count(26), 2u);
  const auto all = chunk_heights(heights, list, 0, 2, 766);
  ASSERT_EQ(all.size(), 2u);
  // 25 rows of 10 px and the 24 gaps of 2 px between them make 298. The gap between chunks is not
  // part of either chunk.
  EXPECT_FLOAT_EQ(all[0], 25 * 10 + 24 * 2);
  EXPECT_FLOAT_EQ(all[1], 10);  // one row, no gap
  // The end of the range is cut to the 2 chunks that exist, so asking for 1 to 5 yields just the
  // second one.
  EXPECT_EQ(chunk_heights(heights, list, 1, 5, 766), std::vector<float>{10});
  EXPECT_TRUE(chunk_heights(heights, {}, 0, 1, 766).empty());
}

TEST(ChunkHeightCache, EqualsChunkHeightsThroughChanges) {
  std::vector<Message> list;
  // Neighbouring rows differ in author, so each one has a head. Steps of 200 s put row 32 exactly
  // on the next UTC midnight (32 x 200 s = 6,400 s), which gives the second chunk a date line.
  // Long, short and attachment rows are mixed in between.
  for (int i = 0; i < 60; ++i) {
    Message m = msg(i + 1, 2 + i % 3, T0 + i * 200'000,
                    i % 4 ? std::string(40 + i * 7, 'a') + "\n" + std::string(i, 'b') : "short");
    if (i % 9 == 0) m.attachments = {picture(300 + i, 200), voice()};
    list.push_back(std::move(m));
  }
  RowHeights heights;
  ChunkHeightCache cache;
  // The comparison is exact, not approximate: the cache has to add up the same floats in the same
  // order as chunk_heights does.
  auto same = [&](float width) {
    EXPECT_EQ(cache.all_chunks(heights, list, width),
              chunk_heights(heights, list, 0, chunk_count(list.size()), width));
  };
  same(766);
  same(766);
  // Edits: a long text of the same length rewritten in its buffer, a short one in place.
  list[10].content.assign(list[10].content.size(), '\n');
  // The text of row 10 keeps its 121 characters but turns from a few lines into 122, so a cache
  // that compared lengths or buffer addresses alone would miss the edit.
  list[10].edited_at = T0 + 1;
  list[12].content = "a\nb";
  same(766);
  // Older messages in front, a message gone, a newer one.
  list.insert(list.begin(), msg(0, 9, T0 - 10'000, std::string(500, 'z')));
  // The insert moved each row down by one and this removal moves the rows behind it back up. The
  // first two chunks change their contents, while the third keeps its rows and then gains the new
  // message.
  list.erase(list.begin() + 30);
  list.push_back(msg(100, 2, T0 + 90'000'000, "later"));
  same(766);
  // Measured heights, usable or not, of these rows and of others.
  heights[list[5].id] = 33;
  heights[list[6].id] = std::numeric_limits<float>::quiet_NaN();
  heights[list[7].id] = -4;
  // No row has this id. An entry for a message outside the list must not alter any chunk.
  heights[MessageId{5'000}] = 12;
  same(766);
  same(400);
  for (int i = 0; i < 200; ++i) heights[MessageId{10'000 + i}] = 1;  // more than the rows
  same(400);
  // With no rows left the result is empty, although the cache and the height map still hold
  // entries.
  list.clear();
  same(400);
}

// Through a store the cache trusts its change record: every step must still equal the
// heights computed from nothing.
TEST(ChunkHeightCache, FollowsAStoreThroughItsChanges) {
  app::ChannelStore store;
  for (int i = 0; i < 70; ++i)
    store.insert(msg(i + 1, 2 + i % 3, T0 + i * 200'000,
                     i % 4 ? std::string(40 + i * 7, 'a') : "short " + std::to_string(i)));
  RowHeights heights;
  ChunkHeightCache cache;
  float width = 766;
  // The steps run in order on one store, one height map and one cache, so each starts from what
  // the earlier ones left. Moving a step changes what the later ones test.
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  const Step steps[] = {
      {"first look", [] {}},
      {"nothing changed", [] {}},
      {"a new message", [&] { store.insert(msg(100, 2, T0 + 90'000'000, std::string(300, 'n'))); }},
      {"new messages filling a chunk",
       [&] {
         // The store grows from 71 to 101 messages, which fills the third chunk, then the fourth,
         // and opens a fifth with one row.
         for (int i = 0; i < 30; ++i) store.insert(msg(101 + i, 3, T0 + 90'000'000 + i, "x"));
       }},
      {"an edit of an old long text and of a short one",
       [&] {
         store.edit(MessageId{11}, std::string(900, 'e'), T0 + 5);
         store.edit(MessageId{13}, "a\nb\nc", T0 + 6);
       }},
      {"an edit that changes nothing's height", [&] { store.edit(MessageId{14}, "same", T0); }},
      {"an older message in front", [&] { store.insert(msg(0, 9, T0 - 10'000, "older")); }},
      {"a message gone", [&] { store.erase(MessageId{30}); }},
      {"a direct change, then touch",
       [&] {
         // Writing to the messages directly leaves no entry in the change record. The touch that
         // follows is what tells the cache that its chunks may be out of date.
         store.messages[3].attachments = {picture(300, 200), voice()};
         store.touch();
       }},
      {"measured heights, usable or not",
       [&] {
         heights[MessageId{5}] = 33;
         heights[MessageId{6}] = std::numeric_limits<float>::quiet_NaN();
         heights[MessageId{7}] = -4;
         heights[MessageId{5'000}] = 12;
       }},
      {"a measured height changes", [&] { heights[MessageId{5}] = 50; }},
      {"a measured height goes", [&] { heights.erase(MessageId{5}); }},
      {"an edit of a measured row and a new message",
       [&] {
         // The new text alone would be estimated at 21 lines, but the measured 44 still counts for
         // this row after the edit.
         heights[MessageId{20}] = 44;
         store.edit(MessageId{20}, std::string(2000, 'm'), T0 + 7);
         store.insert(msg(200, 2, T0 + 95'000'000, "later"));
       }},
      {"another width", [&] { width = 400; }},
      {"more changes than the store keeps",
       [&] {
         for (int i = 0; i < 40; ++i) store.insert(msg(300 + i, 4, T0 + 96'000'000 + i, "m"));
       }},
      {"more heights than rows",
       [&] {
         for (int i = 0; i < 400; ++i) heights[MessageId{10'000 + i}] = 1;
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    // The cache gets the store with its change record, the reference gets the bare messages and
    // starts from nothing. A stale chunk therefore shows at the step that caused it.
    EXPECT_EQ(cache.all_chunks(heights, store, width),
              chunk_heights(heights, store.messages, 0, chunk_count(store.messages.size()), width));
  }
}

TEST(ChannelStore, NamesItsInsertsAndEdits) {
  app::ChannelStore store;
  const std::uint64_t empty = store.revision();
  store.insert(msg(2, 1, T0, "b"));
  // Equal times are ordered by id, so message 1 goes in front of message 2. That is why both
  // inserts are recorded at index 0 and the edit of message 2 at index 1.
  store.insert(msg(1, 1, T0, "a"));
  // A repeated id is refused and leaves no change behind, as does an edit of an unknown id: the
  // record below holds three entries.
  EXPECT_FALSE(store.insert(msg(1, 1, T0, "again")));
  const std::uint64_t two = store.revision();
  EXPECT_TRUE(store.edit(MessageId{2}, "B", T0 + 1));
  EXPECT_FALSE(store.edit(MessageId{9}, "none", T0));
  using K = app::MessageChange::Kind;
  EXPECT_EQ(store.changes_since(empty),
            (std::vector<app::MessageChange>{{K::Inserted, 0}, {K::Inserted, 0}, {K::Edited, 1}}));
  EXPECT_EQ(store.changes_since(two), (std::vector<app::MessageChange>{{K::Edited, 1}}));
  // An empty list means that nothing changed. It differs from having no value, which means that
  // the changes cannot be named and the reader has to start over.
  EXPECT_EQ(store.changes_since(store.revision()), std::vector<app::MessageChange>{});
  EXPECT_NE(app::ChannelStore().revision(), store.revision()) << "unique in the process";
  EXPECT_TRUE(store.erase(MessageId{1}));
  EXPECT_FALSE(store.changes_since(two).has_value()) << "a removal is not named";
  EXPECT_EQ(store.messages.size(), 1u);
  EXPECT_EQ(store.messages[0].content, "B");
}

TEST(VisibleChunks, Windows) {
  const std::vector<float> ten(10, 500);  // each chunk 500 px, 502 with its gap
  struct Case {
    const char* name;
    WindowState window;
    ChunkRange expected;
  };
  // Height comes first in this type: 800 px high and 766 wide.
  const ViewportSize view{800, 766};
  // The window is the viewport with 600 px more on either side, measured from the newest end. For
  // 3000 px up that is 2,400 to 4,400: 2,400 / 502 falls in the fifth chunk from the end and 4,400
  // / 502 in the ninth, hence {1, 6}.
  const Case cases[] = {
      // 2,200 px (1,600 + 600) from the newest end: four chunks reach 2,008, the fifth crosses.
      {"unknown viewport at the newest end", {0, true, std::nullopt}, {5, 10}},
      {"following the newest end ignores the offset", {3000, true, view}, {7, 10}},
      {"3000 px up", {3000, false, view}, {1, 6}},
      {"a negative offset counts as 0", {-50, false, view}, {7, 10}},
      // Beyond the oldest row: the window of the oldest end.
      {"beyond the oldest row", {1e6f, false, view}, {0, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(visible_chunks(ten, c.window), c.expected);
  }
  EXPECT_EQ(visible_chunks({}, {}), ChunkRange{});
  // A chunk without height still counts as visible. Otherwise a list of such rows would build
  // nothing and its rows could not be measured.
  EXPECT_EQ(visible_chunks(std::vector<float>{0}, {1e6f, false, view}), (ChunkRange{0, 1}));
}

TEST(ViewportAndPosition, FromLayoutAndListPosition) {
  EXPECT_EQ(viewport_of(766, 800), (ViewportSize{800, 766}));
  EXPECT_EQ(viewport_of(0, 800), std::nullopt);
  EXPECT_EQ(viewport_of(766, std::numeric_limits<float>::infinity()), std::nullopt);
  EXPECT_FLOAT_EQ(estimate_width(std::nullopt), 640);

  EXPECT_FLOAT_EQ(offset_from_position(1, 5000, 800), 0);
  // Position 1 is the newest end and 0 the oldest. The offset is the remaining share of the
  // scrollable length: (1 - 0) x (5000 - 800) = 4200. Content shorter than the viewport has
  // nothing to scroll, so the offset is 0.
  EXPECT_FLOAT_EQ(offset_from_position(0, 5000, 800), 4200);
  EXPECT_FLOAT_EQ(offset_from_position(0.5f, 5000, 800), 2100);
  EXPECT_FLOAT_EQ(offset_from_position(0, 500, 800), 0);
  EXPECT_FLOAT_EQ(offset_from_position(std::numeric_limits<float>::quiet_NaN(), 5000, 800), 0);
}

}  // namespace
}  // namespace zarnu::ui::messages
