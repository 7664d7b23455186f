// The message list drawn headless: which rows are built, what they report, the row
// decisions, and the actions of rows, pictures and links.

#include "ui/messages/message_list.hpp"

#include <toolkit/simulator.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/session.hpp"
#include "ui/chat/voice_message_box.hpp"
#include "ui/messages/attachment_view.hpp"
#include "ui/messages/inputs.hpp"
#include "zone.hpp"

namespace zarnu::ui::messages {
namespace {

using app::AppMsg;
using app::ChannelId;
using app::UserId;
using net::proto::Attachment;
using toolkit::Point;
using toolkit::Rect;
using toolkit::Size;

// Views headless, with local times in UTC for the main thread.
[[maybe_unused]] const bool OFFSCREEN = [] {
  // This runs while the globals are initialised, before main, so the platform is chosen before a
  // test draws anything.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("TZ", "UTC", 1);
  // The C library reads TZ again here. Without the call a zone it had already loaded could stay in
  // use.
  tzset();
  // The value itself is not needed: the constant exists so that the lambda runs.
  return true;
}();

constexpr std::int64_t LIST_T0 = 1'700'000'000'000;  // 2023-11-14 22:13:20 UTC
constexpr UserId ME{1};
constexpr Size WINDOW{800, 600};

Message list_msg(std::int64_t id, std::int64_t author, std::int64_t at, std::string content) {
  Message m;
  m.id = MessageId{id};
  m.author_id = UserId{author};
  m.author = author == ME.value ? "me" : "user" + std::to_string(author);
  m.created_at = at;
  m.content = std::move(content);
  return m;
}

// The default size of 5000 bytes is far below the preview limit, so a picture can be previewed
// unless a case asks for a larger one or for too many pixels.
Attachment picture(std::string id, std::uint32_t w, std::uint32_t h, std::uint64_t size = 5000) {
  Attachment a;
  a.id.value = std::move(id);
  a.name = "shot.png";
  a.mime = "image/png";
  a.width = w;
  a.height = h;
  a.size = size;
  return a;
}

// A new fixture, and with it a new session, is made for each test, so stores, heights and pictures
// do not carry over from one test to the next.
struct ListTest : ::testing::Test {
  app::Session session = app::Session::start(config::Config{}, "https://chat.example",
                                             platform::Secret("token"), app::User{ME, "me"});

  app::ChannelStore& open(std::vector<Message> messages, bool has_more = false) {
    session.directory.current_channel = ChannelId{5};
    app::ChannelStore& store = session.directory.stores[ChannelId{5}];
    // The messages are assigned, not inserted, so the caller has to pass them in the order in
    // which they are to stand.
    store.messages = std::move(messages);
    store.loaded = true;
    store.has_more = has_more;
    return store;
  }
  // Built from the session as it is at the call. After changing the session a test has to pass a
  // new view to the simulator, or it goes on showing the old one.
  Element view() { return scroll_area(list_input(session), config::Config{}); }

  // Picks the messages of one kind out of everything the simulator collected, in the order they
  // were sent. Taking the messages empties the simulator, so a test that looks for several kinds
  // takes them once and filters that list repeatedly.
  template <class T>
  static std::vector<T> of(const std::vector<AppMsg>& all) {
    std::vector<T> out;
    for (const AppMsg& m : all)
      if (const T* t = m.template get_if<T>()) out.push_back(*t);
    return out;
  }
};

Point centre(const Rect& r) {
  return {r.x + r.width / 2, r.y + r.height / 2};
}

TEST(StatusText, FromTheHistoryFlags) {
  struct Case {
    bool fetching, loaded, has_more;
    std::optional<std::string> text;
  };
  // While fetching, `loaded` tells the first load from a load of older messages. When idle, a
  // loaded channel with more history shows no text, and one without more shows that its beginning
  // is reached.
  const Case cases[] = {
      {true, true, true, "Loading older messages…"},
      {true, true, false, "Loading older messages…"},
      {true, false, true, "Loading…"},
      {false, true, true, std::nullopt},
      {false, true, false, "This is the beginning of the channel."},
      {false, false, false, "Loading…"},
  };
  for (const Case& c : cases) {
    app::ChannelStore store;
    store.fetching = c.fetching;
    store.loaded = c.loaded;
    store.has_more = c.has_more;
    EXPECT_EQ(status_text(&store), c.text);
  }
  // No store at all reads as a history that is still to come.
  EXPECT_EQ(status_text(nullptr), "Loading…");
}

TEST(RowFacts, GroupsAndLocalDayBreaks) {
  in_zone("America/New_York", [] {
    // 23:59 and 00:01 New York time on 14/15 November 2023: 04:59 and 05:01 UTC, one UTC day.
    const std::int64_t evening = 1'700'024'340'000;  // 2023-11-14 23:59 EST
    // The second row is two minutes after the first and by the same author, yet it is not grouped:
    // the local day changes between them and that ends the group.
    const std::vector<Message> list{
        list_msg(1, 7, evening, "a"),
        list_msg(2, 7, evening + 120'000, "b"),            // 00:01 the next local day
        list_msg(3, 7, evening + 120'000 + 299'999, "c"),  // same group
        list_msg(4, 7, evening + 120'000 + 599'999, "d"),  // 300,000 ms after c: a new group
        list_msg(5, 7, evening + 120'000 + 599'998, "e"),  // dated before d: a new group
        list_msg(6, ME.value, evening + 120'000 + 600'000, "f"),
    };
    struct Case {
      bool day_break, grouped, own;
      int hour, minute;
    };
    // Expected for the six rows in order. The last one is ungrouped because its author changes,
    // although it follows within milliseconds.
    const Case cases[] = {{true, false, false, 23, 59}, {true, false, false, 0, 1},
                          {false, true, false, 0, 5},   {false, false, false, 0, 10},
                          {false, false, false, 0, 10}, {false, false, true, 0, 11}};
    for (std::size_t i = 0; i < list.size(); ++i) {
      SCOPED_TRACE(i);
      const RowFacts f = row_facts(list, i, ME);
      EXPECT_EQ(f.day_break, cases[i].day_break);
      EXPECT_EQ(f.grouped, cases[i].grouped);
      EXPECT_EQ(f.own, cases[i].own);
      ASSERT_TRUE(f.time);
      EXPECT_EQ(f.time->hour, cases[i].hour);
      EXPECT_EQ(f.time->minute, cases[i].minute);
    }
    // Outside the calendar: no time, 1 January 1970 for the day comparison.
    const std::vector<Message> odd{list_msg(1, 7, 0, "a"),
                                   list_msg(2, 7, std::numeric_limits<std::int64_t>::max(), "b")};
    // The fallback date keeps the day comparison defined for a time that has no local date. The
    // missing time is what tells the two apart.
    const RowFacts f = row_facts(odd, 1, ME);
    EXPECT_FALSE(f.time);
    EXPECT_EQ(f.date, (LocalDate{1970, 1, 1}));
  });
}

// A word or link wider than the column breaks inside itself: its row grows in height
// instead of running on under the scroll bar.
TEST_F(ListTest, AWordWiderThanTheColumnBreaksInsideItself) {
  const std::string word(1500, 'x');
  for (const std::string& content : {word, "see https://example.com/" + word}) {
    open({list_msg(1, 2, LIST_T0, "hello"), list_msg(2, 3, LIST_T0 + 60'000, content)});
    // The layout of the first frame is what makes the rows report their heights, so nothing can be
    // read before frame() has run.
    toolkit::Simulator<AppMsg> sim(view(), WINDOW);
    sim.frame();
    std::map<std::int64_t, float> heights;
    for (const auto& r : of<AppMsg::RowMeasured>(sim.take_messages()))
      heights[r.message.value] = r.height;
    // Reading a missing id with [] would add it with height 0, and the comparison would then be
    // about a row that was not drawn.
    ASSERT_TRUE(heights.contains(1) && heights.contains(2));
    // At about 7 px a character and 714 px of text the word needs some 15 lines. Ten lines of 14
    // px more than the short row is a bound that a word on one line cannot reach, with room for
    // differences between fonts.
    EXPECT_GT(heights[2], heights[1] + 10 * 14.0f) << content.substr(0, 10);
  }
}

TEST_F(ListTest, BuildsOnlyTheRowsOfTheChunksNearTheViewport) {
  std::vector<Message> list;
  // A thousand messages make 40 chunks, far more than a window holds. Three in a row share an
  // author, so rows with and without a head both occur.
  for (int i = 0; i < 1000; ++i)
    list.push_back(list_msg(i + 1, 2 + (i / 3) % 4, LIST_T0 + i * 60'000, "hello there"));
  open(list, true);
  toolkit::Simulator<AppMsg> sim(view(), WINDOW);
  sim.frame();
  const auto all = sim.take_messages();
  const auto rows = of<AppMsg::RowMeasured>(all);

  // No row is measured yet, so the window is worked out from estimates alone, as it is for the
  // first draw.
  const auto heights = chunk_heights({}, list, 0, chunk_count(list.size()), WINDOW.width);
  const ChunkRange range = visible_chunks(heights, {0, true, ViewportSize{600, 800}});
  std::set<std::int64_t> expected;
  // The end of the range counts whole chunks. The minimum guards the index for a last chunk that
  // is not full.
  for (std::size_t i = range.first * CHUNK_ROWS; i < std::min(range.end * CHUNK_ROWS, list.size());
       ++i)
    expected.insert(list[i].id.value);
  std::set<std::int64_t> seen;
  for (const auto& r : rows) seen.insert(r.message.value);
  EXPECT_EQ(seen, expected);
  // An upper bound apart from the calculation above: should both sides grow too large together,
  // this still fails once more than 100 of the 1000 rows are built.
  EXPECT_LE(seen.size(), 4 * CHUNK_ROWS);
  EXPECT_TRUE(seen.contains(1000));

  // The scrollable reports its viewport: 800 × 600, at the newest end.
  const auto scrolled = of<AppMsg::MessagesScrolled>(all);
  ASSERT_FALSE(scrolled.empty());
  EXPECT_EQ(scrolled.back().viewport.bounds, WINDOW);
  // The offset counts from the newest end, so a list opened at the bottom reports 0.
  EXPECT_EQ(scrolled.back().viewport.absolute_offset.y, 0);

  // With the measured heights fed back, the rows built are still those of the window.
  for (const auto& r : rows) record_height(session.chat.row_heights, r.message, r.height);
  sim.rebuild(view());
  sim.frame();
  const auto measured =
      chunk_heights(session.chat.row_heights, list, 0, chunk_count(list.size()), 800);
  const ChunkRange again = visible_chunks(measured, {0, true, ViewportSize{600, 800}});
  for (const auto& r : of<AppMsg::RowMeasured>(sim.take_messages())) {
    // Ids start at 1 and follow the list, so message 25 is the last of chunk 0 and message 26 the
    // first of chunk 1.
    const auto chunk = static_cast<std::size_t>(r.message.value - 1) / CHUNK_ROWS;
    EXPECT_TRUE(chunk >= again.first && chunk < again.end) << r.message.value;
  }

  // A wheel line over the list starts a glide, which asks for a redraw.
  sim.wheel({400, 300}, {0, 1});
  EXPECT_FALSE(of<AppMsg::Redraw>(sim.take_messages()).empty());
}

TEST_F(ListTest, EstimatesMatchTheMeasuredRows) {
  // Dated 398 s after the row before it, past the limit of 300 s, so the same author gets a new
  // head. The row thus covers head, text and edit mark together: 27 + 18.2 + 14 = 59.2.
  Message edited = list_msg(4, 3, LIST_T0 + 400'000, "edited");
  edited.edited_at = LIST_T0 + 500'000;
  Message with_picture = list_msg(5, 3, LIST_T0 + 401'000, "look");
  with_picture.attachments = {picture("p1", 400, 200)};
  const std::vector<Message> list{
      list_msg(1, 2, LIST_T0, "first"), list_msg(2, 2, LIST_T0 + 1000, "grouped"),
      list_msg(3, 3, LIST_T0 + 2000, "another author"), edited, with_picture};
  open(list);
  toolkit::Simulator<AppMsg> sim(view(), WINDOW);
  sim.frame();
  const auto rows = of<AppMsg::RowMeasured>(sim.take_messages());
  ASSERT_EQ(rows.size(), list.size());
  for (const auto& r : rows) {
    SCOPED_TRACE(r.message.value);
    const auto i = static_cast<std::size_t>(r.message.value - 1);
    // Half a pixel is the allowed difference. If the estimates drifted from the drawn rows, the
    // scroll position would jump as rows are measured.
    EXPECT_NEAR(r.height, row_estimate(list, i, WINDOW.width), 0.5);
  }
}

TEST_F(ListTest, OwnMessagesOfferEditAndDeleteWhileHovered) {
  session.directory.message_edits = true;
  open({list_msg(1, 2, LIST_T0, "theirs"), list_msg(2, ME.value, LIST_T0 + 1000, "mine")});
  toolkit::Simulator<AppMsg> sim(view(), WINDOW);
  sim.frame();
  // Drops the messages of the first layout, so that what is taken later comes from the clicks.
  sim.take_messages();
  // Root: smooth scroll, sized area, scrollable, list; child 0 is the status line.
  const Rect row = sim.bounds_at({0, 0, 0, 1, 1});
  // The bounds are read before the pointer is over the row: the buttons have their place in the
  // layout even while the row is not hovered.
  const Rect edit = sim.bounds_at({0, 0, 0, 1, 1, 0, 1, 0, 0});
  const Rect remove = sim.bounds_at({0, 0, 0, 1, 1, 0, 1, 0, 1});
  ASSERT_GT(edit.width, 0);
  EXPECT_GE(remove.x, edit.x + edit.width);
  EXPECT_NEAR(remove.x + remove.width, row.x + row.width, 0.5);  // aligned right

  // The pointer enters the row first, since the actions are offered while it is hovered.
  sim.move_to(centre(row));
  sim.click(centre(edit));
  sim.click(centre(remove));
  const auto all = sim.take_messages();
  ASSERT_EQ(of<AppMsg::EditMessage>(all).size(), 1u);
  EXPECT_EQ(of<AppMsg::EditMessage>(all)[0].message, MessageId{2});
  ASSERT_EQ(of<AppMsg::AskDelete>(all).size(), 1u);
  EXPECT_EQ(of<AppMsg::AskDelete>(all)[0].message, MessageId{2});

  // The message being edited has no actions; neither has a server without edits.
  session.chat.edit = app::EditState{MessageId{2}, ChannelId{5}, "mine", "", false};
  // The old bounds of the button are used again after the rebuild, so the click lands where the
  // action was and has to find nothing there.
  sim.rebuild(view());
  sim.frame();
  sim.take_messages();
  sim.click(centre(edit));
  EXPECT_TRUE(of<AppMsg::EditMessage>(sim.take_messages()).empty());
}

TEST_F(ListTest, DeleteConfirmationButtons) {
  open({list_msg(1, 2, LIST_T0, "going away")});
  // Set before the view is built, as the confirmation row is part of the message's body only while
  // its id is the pending one.
  session.chat.delete_pending = MessageId{1};
  toolkit::Simulator<AppMsg> sim(view(), WINDOW);
  sim.frame();
  sim.take_messages();
  // Sensor, the column of date line and row, the row, its body, the confirmation row.
  sim.click(centre(sim.bounds_at({0, 0, 0, 1, 0, 0, 1, 1, 2, 1})));
  // The simulator collects messages without applying them, so the first click does not end the
  // confirmation and the second button is still there to press.
  sim.click(centre(sim.bounds_at({0, 0, 0, 1, 0, 0, 1, 1, 2, 2})));
  const auto all = sim.take_messages();
  ASSERT_EQ(of<AppMsg::ConfirmDelete>(all).size(), 1u);
  EXPECT_EQ(of<AppMsg::ConfirmDelete>(all)[0].message, MessageId{1});
  EXPECT_EQ(of<AppMsg::CancelDelete>(all).size(), 1u);
}

TEST_F(ListTest, LinksInTextOpenTheirTarget) {
  open({list_msg(1, 2, LIST_T0, "see https://example.com/notes/7 please")});
  toolkit::Simulator<AppMsg> sim(view(), WINDOW);
  sim.frame();
  sim.take_messages();
  const Rect text = sim.bounds_at({0, 0, 0, 1, 0, 0, 1, 1, 1});
  // The click has to land inside the link: at about 7 px a character "see " ends near 28 px and
  // the 27 characters of the address reach to about 217.
  sim.click({text.x + 100, text.y + text.height / 2});
  const auto links = of<AppMsg::OpenLink>(sim.take_messages());
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].text, "https://example.com/notes/7");
}

TEST_F(ListTest, NoHistoryYetShowsLoadingOnly) {
  // The channel is chosen but has no store, which is the state before the first history arrives.
  session.directory.current_channel = ChannelId{5};
  toolkit::Simulator<AppMsg> sim(view(), WINDOW);
  sim.frame();
  EXPECT_TRUE(of<AppMsg::RowMeasured>(sim.take_messages()).empty());
}

std::shared_ptr<const attachments::Picture> avatar_picture(std::uint8_t shade) {
  auto p = std::make_shared<attachments::Picture>();
  p->width = 4;
  p->height = 4;
  // 4 x 4 pixels of four bytes each. One value fills all the bytes, so two shades give pictures
  // that can be told apart in the rendered pixels.
  p->rgba.assign(64, shade);
  return p;
}

// Rows are kept between draws while nothing they are built from changes: after each change
// the list drawn again looks as the same list drawn from scratch.
TEST_F(ListTest, RowsDrawnAgainFollowEachChange) {
  using Change = void (*)(app::Session&, std::vector<Message>&);
  struct Case {
    const char* name;
    Change change;
  };
  // Each change touches something a row is drawn from, be it the message, its neighbour above, the
  // session's edit and delete state, the profile or the avatar cache. Anything new that a row
  // depends on needs a case here.
  const Case cases[] = {
      {"text edited in place",
       [](app::Session&, std::vector<Message>& m) { m[1].content = "changed"; }},
      {"edit mark",
       [](app::Session&, std::vector<Message>& m) { m[2].edited_at = LIST_T0 + 9000; }},
      {"author renamed", [](app::Session&, std::vector<Message>& m) { m[0].author = "renamed"; }},
      {"group broken above",
       [](app::Session&, std::vector<Message>& m) { m[0].author_id = UserId{7}; }},
      {"later in the day",
       [](app::Session&, std::vector<Message>& m) { m[2].created_at += 6 * 60'000; }},
      {"being edited",
       [](app::Session& s, std::vector<Message>&) {
         s.chat.edit = app::EditState{MessageId{3}, ChannelId{5}, "mine", "", false};
       }},
      {"delete asked",
       [](app::Session& s, std::vector<Message>&) { s.chat.delete_pending = MessageId{3}; }},
      {"edits switched off",
       [](app::Session& s, std::vector<Message>&) { s.directory.message_edits = false; }},
      {"accent set",
       [](app::Session& s, std::vector<Message>&) {
         s.directory.profiles[UserId{2}] = {UserId{2}, std::nullopt, "", "#f472b6"};
       }},
      {"avatar arrived",
       [](app::Session& s, std::vector<Message>&) {
         s.directory.profiles[UserId{2}] = {UserId{2}, "a2", "", std::nullopt};
         s.pictures.avatar_cache.insert("a2", avatar_picture(90));
       }},
  };
  std::deque<app::Session> drawn;  // kept, so that no store takes the place of one drawn
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A deque does not move its elements when it grows at the end, so the sessions drawn earlier
    // stay at their addresses while new ones are added.
    drawn.push_back(std::move(session));
    session = app::Session::start(config::Config{}, "https://chat.example",
                                  platform::Secret("token"), app::User{ME, "me"});
    session.directory.message_edits = true;
    session.directory.profiles[UserId{2}] = {UserId{2}, "a1", "", std::nullopt};
    session.pictures.avatar_cache.insert("a1", avatar_picture(200));
    app::ChannelStore& kept =
        open({list_msg(1, 2, LIST_T0, "first"), list_msg(2, 2, LIST_T0 + 1000, "grouped with it"),
              list_msg(3, ME.value, LIST_T0 + 2000, "mine")});
    toolkit::Simulator<AppMsg> sim(view(), WINDOW);
    // This first draw fills the kept rows with the old state. Without it there would be nothing
    // stale to find.
    sim.frame();
    c.change(session, kept.messages);
    // The change was written past the store's own functions, so it has to be announced before the
    // list is drawn again.
    kept.touch();
    sim.rebuild(view());
    sim.frame();
    const toolkit::RgbaImage again = sim.render();

    // The same history in a channel not drawn before.
    session.directory.stores[ChannelId{6}].messages = kept.messages;
    session.directory.stores[ChannelId{6}].loaded = true;
    session.directory.current_channel = ChannelId{6};
    toolkit::Simulator<AppMsg> fresh(view(), WINDOW);
    fresh.frame();
    // Comparing inside EXPECT_TRUE keeps a failure short: EXPECT_EQ would try to print both pixel
    // buffers.
    EXPECT_TRUE(again.pixels == fresh.render().pixels);
  }
}

TEST(Previewable, PixelCountIn64Bits) {
  struct Case {
    std::uint32_t w, h;
    std::uint64_t size;
    bool ok;
  };
  // Both limits are inclusive: 4000 x 4000 is exactly 16,000,000 pixels, and 8,388,608 bytes is 8
  // MiB. A side of 0 counts as 1, so 0 x 16,000,001 is one pixel too many and not an empty
  // picture.
  const Case cases[] = {
      {4000, 4000, 1000, true},    {4001, 4000, 1000, false},
      {65536, 65536, 1000, false},  // 2^32 pixels: 0 in 32-bit arithmetic
      {0, 0, 1000, true},          {0, 16'000'001, 1000, false},
      {100, 100, 8'388'608, true}, {100, 100, 8'388'609, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    EXPECT_EQ(previewable(picture("p", c.w, c.h, c.size)), c.ok);
  }
}

TEST(PictureLink, TheIdIsOnePathSegment) {
  struct Case {
    std::string id;
    std::optional<std::string> link;
  };
  // A slash, question mark or hash left as it is would end the segment and change the path, so
  // these are escaped byte by byte; é becomes two escapes. Dots need no escape, which leaves "."
  // and ".." with their meaning as path steps. They get no link, nor does an empty id, while "..."
  // is an ordinary name.
  const Case cases[] = {
      {"abc-1_2.png~", "https://s.example/files/abc-1_2.png~"},
      {"a/b c", "https://s.example/files/a%2Fb%20c"},
      {"../admin", "https://s.example/files/..%2Fadmin"},
      {"x?y#z%", "https://s.example/files/x%3Fy%23z%25"},
      {"é", "https://s.example/files/%C3%A9"},
      {"...", "https://s.example/files/..."},
      {"..", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(picture_link("https://s.example", c.id), c.link) << c.id;
}

TEST_F(ListTest, PictureTileSizesAndClick) {
  struct Case {
    const char* name;
    Attachment attachment;
    std::optional<attachments::ImageCache::FetchResult> cached;
    Size size;
  };
  attachments::Picture small;
  small.width = 2;
  small.height = 2;
  small.rgba.assign(16, 200);
  // The box follows the size the attachment states, not the cached picture: 0 x 0 becomes 1 x 1
  // although the picture is 2 x 2. Where no picture can be shown, the box is at least 200 x 40 so
  // that a text fits: 100 x 50 is widened to 200 x 50 and 300 x 20 is raised to 300 x 40.
  const Case cases[] = {
      {"wide, loading", picture("a/b c", 4000, 1000), std::nullopt, {480, 120}},
      {"0 x 0, in the cache", picture("z", 0, 0), small, {1, 1}},
      {"too large to fetch", picture("big", 100, 50, 9'000'000), std::nullopt, {200, 50}},
      {"failed", picture("bad", 300, 20), std::unexpected(std::string("404")), {300, 40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.cached) session.pictures.image_cache.insert(c.attachment.id.value, *c.cached);
    toolkit::Simulator<AppMsg> sim(picture_tile(picture_input(session), c.attachment), WINDOW);
    const Rect box = sim.bounds_at({});
    EXPECT_EQ(box.width, c.size.width);
    EXPECT_EQ(box.height, c.size.height);
    sim.click(centre(box));
    const auto links = of<AppMsg::OpenLink>(sim.take_messages());
    ASSERT_EQ(links.size(), 1u);
    // In each of these states a click opens the file, including the one too large to preview and
    // the one that failed. The id with a slash and a space shows that the tile uses the escaped
    // link.
    EXPECT_EQ(links[0].text, *picture_link(session.server_url, c.attachment.id.value));
  }
}

TEST_F(ListTest, VoiceMessageBoxesKeepTheEstimatedHeightAndPlay) {
  Attachment a;
  a.id.value = "v";
  a.mime = "audio/ogg";
  a.duration_ms = 125'000;
  toolkit::Simulator<AppMsg> sim(
      chat::voice_message_box(session.voice_note.voice_notes, a, std::chrono::steady_clock::now()), WINDOW);
  const Rect box = sim.bounds_at({});
  // The estimate uses a fixed height for a voice box, so a change to the drawn box has to be
  // carried over there as well.
  EXPECT_NEAR(box.height, 40.2f, 0.5);  // the estimate's voice box
  sim.click({box.x + 20, box.y + box.height / 2});
  const auto plays = of<AppMsg::VoiceMessagePlay>(sim.take_messages());
  ASSERT_EQ(plays.size(), 1u);
  EXPECT_EQ(plays[0].id.value, "v");
  // The length goes along with the id, so whoever handles the message does not have to look the
  // attachment up for it.
  EXPECT_EQ(plays[0].duration_ms, 125'000u);
}

}  // namespace
}  // namespace zarnu::ui::messages
