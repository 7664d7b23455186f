/*
 * Builds the scrolling message list, with real rows only near the viewport and spacers elsewhere.
 * At layout, scroll_area finds the open channel's store and calls message_list, which takes chunk
 * heights from the store's ListMemo, turns the list position into a range of chunks and asks
 * RowMemo for their rows. row_inputs collects what a row depends on and row_element draws it,
 * inside a sensor that reports its height as RowMeasured. Those memos live in thread-local storage
 * between draws, and a draw's rows must all be requested before end_draw closes it.
 */
#include "ui/messages/message_list.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <toolkit/controls.hpp>
#include <toolkit/widgets.hpp>

#include "attachments/attachments.hpp"
#include "avatar/avatar.hpp"
#include "emoji/emoji.hpp"
#include "links/links.hpp"
#include "ui/chat/voice_message_box.hpp"
#include "ui/messages/attachment_view.hpp"
#include "ui/messages/picture_handles.hpp"
#include "ui/smooth_scroll.hpp"
#include "ui/theme/theme.hpp"
#include "ui/widgets/sized_area.hpp"

namespace zarnu::ui::messages {

namespace {

using app::AppMsg;
using app::Message;
using toolkit::Align;
using toolkit::Fill;
using toolkit::Fixed;
using toolkit::Padding;

// Must equal ROW_GAP: spacers count the gaps inside a run with ROW_GAP, while the list column puts
// LIST_SPACING between its children. If they differed, the total height would change with the
// number of chunks built.
constexpr float LIST_SPACING = 2;
constexpr Padding LIST_PADDING{12, 16};
// Has to match status_line: text of size 12 times 1.3, plus its 6 px above and below, 27.6 in all.
constexpr float STATUS_HEIGHT = 12 * 1.3f + 12;
constexpr float AVATAR_SIZE = 18;
// Five minutes; a message exactly this long after the previous one starts a new group.
constexpr std::int64_t GROUP_MS = 300'000;

// What the avatar is drawn from: the author's decoded picture, else the accent.
struct AvatarSource {
  // Equality compares the pointer, not the pixels, so a newly decoded picture object makes a kept
  // row count as changed.
  std::shared_ptr<const attachments::Picture> picture;
  std::optional<std::string> accent;
  bool operator==(const AvatarSource&) const = default;
};

// Falls back in steps: no profile gives an empty source, and an avatar whose cache entry is absent
// or holds no picture gives the accent. Once the picture arrives the source differs, which makes
// RowMemo rebuild the row.
AvatarSource avatar_source(const ListInput& input, app::UserId user) {
  const net::proto::Profile* profile = input.directory.profile_of(user);
  if (profile == nullptr) return {};
  if (profile->avatar) {
    if (const auto* entry = input.avatars.get(*profile->avatar)) {
      if (const auto* picture = std::get_if<std::shared_ptr<const attachments::Picture>>(entry);
          picture != nullptr && *picture) {
        return {*picture, std::nullopt};
      }
    }
  }
  return {nullptr, profile->accent};
}

Element avatar(const AvatarSource& source, app::UserId user, std::string_view name, float size) {
  if (source.picture) {
    return toolkit::image(image_handle(source.picture))
        .width(Fixed(size))
        .height(Fixed(size))
        .content_fit(toolkit::ContentFit::Contain);
  }
  // Without a usable accent the disc colour comes from the user id, so it does not depend on the
  // name; the letter is then white instead of the background colour.
  const auto accent = avatar::accent_color(source.accent);
  const toolkit::Color disc = accent ? *accent : avatar::placeholder_color(user.value);
  const toolkit::Color letter = accent ? theme::BG : toolkit::WHITE;
  return toolkit::container(
             toolkit::text(avatar::initial(name)).size(std::round(size * 0.5f)).color(letter))
      .width(Fixed(size))
      .height(Fixed(size))
      .align_x(Align::Center)
      .align_y(Align::Center)
      .style(theme::avatar_disc(disc, size));
}

Element message_text(const Message& m) {
  // Tested before links are looked for, so such a text is shown whole at twice the normal size of
  // 14.
  if (emoji::is_jumbo(m.content)) return toolkit::text(m.content).size(28);
  const auto segments = links::split_links(m.content);
  const bool any_link = std::ranges::any_of(
      segments, [](const links::Segment& s) { return s.kind == links::SegmentKind::Link; });
  // A word or link wider than the column breaks inside itself rather than running under
  // the scroll bar.
  if (!any_link) return toolkit::text(m.content).size(14).wrapping(toolkit::Wrapping::WordOrGlyph);
  std::vector<toolkit::Span<AppMsg>> spans;
  spans.reserve(segments.size());
  for (const auto& s : segments) {
    auto span = toolkit::span<AppMsg>(std::string(s.piece));
    if (s.kind == links::SegmentKind::Link)
      span.color(theme::ACCENT).underline().link(AppMsg::OpenLink{{links::href(s.piece)}});
    spans.push_back(std::move(span));
  }
  return toolkit::rich_text<AppMsg>(std::move(spans))
      .size(14)
      .wrapping(toolkit::Wrapping::WordOrGlyph);
}

Element attachment_block(const ListInput& input, const Message& m) {
  std::vector<Element> voice, pictures;
  // Read once, so that all voice messages of the row are drawn for the same instant.
  const auto now = std::chrono::steady_clock::now();
  for (const auto& a : m.attachments) {
    // Audio goes above everything else, whatever the order in the message; within each of the two
    // groups the message's order is kept.
    if (attachments::is_audio(a))
      voice.push_back(chat::voice_message_box(input.voice_notes, a, now));
    else
      pictures.push_back(picture_tile(input.pictures, a));
  }
  return toolkit::container(
             toolkit::column(
                 toolkit::column<AppMsg>(std::move(voice)).spacing(6),
                 toolkit::wrap_row<AppMsg>(std::move(pictures)).spacing(6).line_spacing(6))
                 .spacing(6))
      .padding(Padding(4, 0, 2, 0));
}

Element delete_confirmation(app::MessageId id) {
  return toolkit::row(toolkit::text("Delete this message for everyone?").size(12),
                      toolkit::button<AppMsg>(toolkit::text("Delete").size(12))
                          .padding(Padding(3, 10))
                          .style(theme::danger_button())
                          .on_press(AppMsg::ConfirmDelete{id}),
                      toolkit::button<AppMsg>(toolkit::text("Cancel").size(12))
                          .padding(Padding(3, 10))
                          .style(theme::ghost())
                          .on_press(AppMsg::CancelDelete{}))
      .spacing(8)
      .align_items(Align::Center);
}

Element actions(app::MessageId id, bool grouped) {
  auto action = [](std::string label, AppMsg msg) {
    return toolkit::button<AppMsg>(toolkit::text(std::move(label)).size(11))
        .padding(Padding(2, 8))
        .style(theme::icon_button_style(theme::IconButton::Plain))
        .on_press(std::move(msg));
  };
  // The smaller top padding for a grouped row follows row_element, which puts 8 px above a row
  // that starts a group and none above a grouped one.
  return toolkit::container(toolkit::row(action("Edit", AppMsg::EditMessage{id}),
                                         action("Delete", AppMsg::AskDelete{id}))
                                .spacing(4))
      .width(Fill)
      .align_x(Align::End)
      .padding(Padding(grouped ? 0 : 6, 0, 0, 0));
}

Element date_line(LocalDate date, LocalDate today) {
  return toolkit::row(toolkit::horizontal_rule(1).color(theme::LINE),
                      toolkit::text(day_text(date, today)).size(11).color(theme::MUTED),
                      toolkit::horizontal_rule(1).color(theme::LINE))
      .spacing(10)
      .padding(Padding(10, 0))
      .align_items(Align::Center);
}

// Everything a row without attachments is built from, besides its message.
struct RowInputs {
  // RowMemo compares these to decide whether a kept row still serves. Anything more that
  // row_element comes to read for a row without attachments must be added here or to Kept, or an
  // outdated row stays on screen.
  RowFacts facts;
  bool editing = false;
  bool deleting = false;
  bool actions = false;  // the hover layer with Edit and Delete
  LocalDate today;
  AvatarSource avatar;  // only for a row that starts a group
  bool operator==(const RowInputs&) const = default;
};

RowInputs row_inputs(const ListInput& input, std::span<const Message> messages, std::size_t i,
                     LocalDate today) {
  const Message& m = messages[i];
  RowInputs in;
  in.facts = row_facts(messages, i, input.directory.me.id);
  // An empty optional equals no id, so without an edit or a pending delete these are false for
  // every row.
  in.editing = input.editing == m.id;
  in.deleting = input.deleting == m.id;
  in.actions = in.facts.own && input.directory.message_edits && !in.editing;
  // Part of the comparison so that kept rows are rebuilt after midnight, when a date line's
  // "Today" has to become "Yesterday".
  in.today = today;
  // Left empty for grouped rows, which draw no avatar; a changed picture then rebuilds only the
  // rows that start a group.
  if (!in.facts.grouped) in.avatar = avatar_source(input, m.author_id);
  return in;
}

Element row_element(const ListInput& input, const Message& m, const RowInputs& in) {
  const RowFacts& facts = in.facts;
  std::vector<Element> body;
  if (!facts.grouped) {
    body.push_back(toolkit::row(avatar(in.avatar, m.author_id, m.author, AVATAR_SIZE),
                                toolkit::text(m.author).size(13).color(facts.own ? theme::ACCENT
                                                                                 : theme::TEXT))
                       .spacing(6)
                       .align_items(Align::Center));
  }
  // A message with neither text nor attachments still gets an empty text, so a grouped row of this
  // kind has something in its body.
  if (!m.content.empty() || m.attachments.empty()) body.push_back(message_text(m));
  if (!m.attachments.empty()) body.push_back(attachment_block(input, m));
  if (m.edited_at) body.push_back(toolkit::text("(edited)").size(10).color(theme::SUBTLE));
  if (in.editing) body.push_back(toolkit::text("editing below…").size(10).color(theme::ACCENT));
  if (in.deleting) body.push_back(delete_confirmation(m.id));

  // Without a time the text is empty, but the fixed width keeps the bodies of all rows aligned.
  const Element time = toolkit::text(facts.time ? clock_text(*facts.time) : std::string())
                           .size(11)
                           .width(Fixed(44))
                           .color(facts.grouped ? theme::SUBTLE : theme::MUTED);
  Element line = toolkit::row(time, toolkit::column<AppMsg>(std::move(body)).spacing(1).width(Fill))
                     .spacing(10)
                     .align_items(Align::Start)
                     .padding(Padding(facts.grouped ? 0 : 8, 0, 0, 0));
  // Wraps the line before the date line is added, so hovering over the date does not bring up the
  // buttons.
  if (in.actions) line = toolkit::hover_layer(line, actions(m.id, facts.grouped));

  const Element content =
      facts.day_break ? Element(toolkit::column(date_line(facts.date, in.today), line).spacing(2))
                      : line;
  const app::MessageId id = m.id;
  // The sensor encloses the date line too, so the reported height includes it; the gap to the next
  // row is not included. Only the id is captured, as the callback may run after the message
  // reference is gone.
  auto measured = [id](toolkit::Size size) { return AppMsg(AppMsg::RowMeasured{id, size.height}); };
  return toolkit::size_sensor(content)
      .key("message-" + std::to_string(id.value))
      .on_show(measured)
      .on_resize(measured);
}

// The rows built at the last draws, kept while their message and inputs stay the same, so
// that a scroll or a keystroke builds only the rows that came into the window. Rows with
// attachments follow the picture cache and the players, and are built at every draw.
class RowMemo {
 public:
  Element row(const ListInput& input, std::span<const Message> messages, std::size_t i,
              LocalDate today) {
    const Message& m = messages[i];
    // These rows bypass the memo entirely and are not counted in used_.
    if (!m.attachments.empty()) return row_element(input, m, row_inputs(input, messages, i, today));
    RowInputs in = row_inputs(input, messages, i, today);
    auto it = rows_.find(m.id.value);
    if (it != rows_.end() && it->second.same(m, in)) {
      it->second.drawn = draw_;
      ++used_;
      return it->second.element;
    }
    Element e = row_element(input, m, in);
    // The braces fill Kept in the order of its fields, so a new field must be added at the same
    // place in both. The inputs are moved only here, after row_element has read them.
    Kept kept{m.author_id, m.author, m.created_at, m.edited_at, m.content, std::move(in), e, draw_};
    if (it != rows_.end()) {
      it->second = std::move(kept);
    } else {
      rows_.emplace(m.id.value, std::move(kept));
    }
    ++used_;
    return e;
  }

  // After a draw: rows it did not use are let go once they outnumber the used ones.
  void end_draw() {
    // The slack of 64 avoids pruning over small changes: with 75 rows used, nothing is dropped
    // until more than 214 are kept.
    if (rows_.size() > 2 * used_ + 64)
      std::erase_if(rows_, [&](const auto& kv) { return kv.second.drawn != draw_; });
    // Advances only after the pruning, which recognises this draw's rows by the current number.
    ++draw_;
    used_ = 0;
  }

 private:
  struct Kept {
    app::UserId author_id;
    std::string author;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> edited_at;
    std::string content;
    RowInputs inputs;
    Element element;
    std::uint64_t drawn = 0;

    // Compares by value against copies, so it works even if the store has moved its messages in
    // memory. The ids and times come first, as they are cheaper to compare than the texts.
    bool same(const Message& m, const RowInputs& in) const {
      return m.author_id == author_id && m.created_at == created_at && m.edited_at == edited_at &&
             m.author == author && m.content == content && in == inputs;
    }
  };
  std::unordered_map<std::int64_t, Kept> rows_;
  std::uint64_t draw_ = 0;
  std::size_t used_ = 0;
};

// What the list keeps of the channels drawn lately; the view runs on the main thread.
struct ListMemo {
  ChunkHeightCache heights;
  RowMemo rows;
};

// Creates the memo on first use. When a ninth store comes, all memos are dropped at once, so a
// returned reference may be invalid after a call for another store. A store already known never
// triggers this.
ListMemo& list_memo(const app::ChannelStore* store) {
  constexpr std::size_t CHANNELS_KEPT = 8;
  thread_local std::unordered_map<const app::ChannelStore*, ListMemo> memos;
  if (memos.size() >= CHANNELS_KEPT && !memos.contains(store)) memos.clear();
  return memos[store];
}

LocalDate today_local() {
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
  const auto t = local_time(minute_of(ms.count()));
  // The fallback is 1 January 1970, the same date row_facts gives a message without a time.
  return t ? t->date : LocalDate{};
}

}  // namespace

// The order decides which text wins: a history not loaded yet hides the other two, and a running
// fetch hides the beginning. The null test has to come first because the later lines read the
// store. No text means older messages exist and none are being fetched.
std::optional<std::string> status_text(const app::ChannelStore* store) {
  if (store == nullptr || !store->loaded) return "Loading…";
  if (store->fetching) return "Loading older messages…";
  if (!store->has_more) return "This is the beginning of the channel.";
  return std::nullopt;
}

Element status_line(std::string text) {
  return toolkit::container(toolkit::text(std::move(text)).size(12).color(theme::MUTED))
      .width(Fill)
      .align_x(Align::Center)
      .padding(Padding(6, 0));
}

// Looks only at row i and the one before it; i must be below messages.size().
RowFacts row_facts(std::span<const Message> messages, std::size_t i, app::UserId me) {
  const Message& m = messages[i];
  RowFacts f;
  f.time = local_time(minute_of(m.created_at));
  if (f.time) f.date = f.time->date;
  f.own = m.author_id == me;
  // The oldest row has nothing to compare with, so it gets a date line and starts a group.
  if (i == 0) {
    f.day_break = true;
    return f;
  }
  const Message& p = messages[i - 1];
  const auto pt = local_time(minute_of(p.created_at));
  // A missing time counts as 1 January 1970 on both sides, so two neighbouring messages without
  // one get no date line between them.
  f.day_break = (pt ? pt->date : LocalDate{}) != f.date;
  const std::int64_t dt = m.created_at - p.created_at;
  // Measured from the previous message, not from the group's first, so messages four minutes apart
  // can continue one group for long. A gap of 299,999 ms still groups and 300,000 does not; a
  // message older than its predecessor starts a new group, and so does a new day.
  f.grouped = !f.day_break && m.author_id == p.author_id && dt >= 0 && dt < GROUP_MS;
  return f;
}

float list_height(std::span<const float> chunk_heights, bool with_status) {
  float h = LIST_PADDING.vertical();
  std::size_t children = chunk_heights.size() + (with_status ? 1 : 0);
  if (with_status) h += STATUS_HEIGHT;
  for (const float c : chunk_heights) h += c;
  // Three chunks and a status line are 4 children with 3 gaps, 6 px. The test also keeps the
  // unsigned subtraction from wrapping when there are no children.
  if (children > 1) h += LIST_SPACING * static_cast<float>(children - 1);
  return h;
}

Element message_list(const ListInput& input, const app::ChannelStore* store,
                     std::optional<ViewportSize> viewport, LocalDate today) {
  std::vector<Element> children;
  const auto status = status_text(store);
  if (status) children.push_back(status_line(*status));
  if (store != nullptr && !store->messages.empty()) {
    const std::span<const Message> messages(store->messages);
    const float width = estimate_width(viewport);
    ListMemo& memo = list_memo(store);
    // The reference stays valid only until this cache is asked again, so nothing below may call
    // all_chunks on it while heights is in use.
    const std::vector<float>& heights = memo.heights.all_chunks(input.row_heights, *store, width);
    const float view = viewport ? viewport->height : ASSUMED_HEIGHT;
    // The position is relative to the whole list, so the height passed here must include the
    // padding and the status line, not just the chunks.
    const WindowState window{
        offset_from_position(input.list_position, list_height(heights, status.has_value()), view),
        input.directory.stick_to_newest, viewport};
    const ChunkRange range = visible_chunks(heights, window);

    // One spacer for each run of unbuilt chunks: their heights and the gaps between them.
    auto spacer = [&](std::size_t a, std::size_t b) {
      // Also keeps b − a − 1 from wrapping for an empty run.
      if (a >= b) return;
      // A run of 3 chunks has 2 gaps inside it, 4 px; the list column adds the gaps around the
      // spacer, just as it would around built chunks.
      float h = ROW_GAP * static_cast<float>(b - a - 1);
      for (std::size_t k = a; k < b; ++k) h += heights[k];
      children.push_back(toolkit::space().height(Fixed(h)));
    };
    // Children go in from oldest to newest: the spacer for the older chunks, the built chunks,
    // then the spacer for the newer ones.
    spacer(0, range.first);
    for (std::size_t k = range.first; k < range.end; ++k) {
      const std::size_t a = k * CHUNK_ROWS;
      // The last chunk may be short: 60 rows make chunks of 25, 25 and 10.
      const std::size_t b = std::min(a + CHUNK_ROWS, messages.size());
      std::vector<Element> rows;
      rows.reserve(b - a);
      for (std::size_t i = a; i < b; ++i) rows.push_back(memo.rows.row(input, messages, i, today));
      children.push_back(toolkit::column<AppMsg>(std::move(rows)).spacing(ROW_GAP).width(Fill));
    }
    spacer(range.end, heights.size());
    // Has to follow the last row request, since it drops rows by whether this draw used them.
    memo.rows.end_draw();
  }
  return toolkit::column<AppMsg>(std::move(children))
      .spacing(LIST_SPACING)
      .padding(LIST_PADDING)
      .width(Fill);
}

Element scroll_area(const ListInput& input, const config::Config&) {
  const LocalDate today = today_local();
  // Runs once the size is known. It holds its own copy of the input, but the references inside
  // that copy still point to the caller's objects. The date is fixed outside, so repeated layouts
  // of this element agree on it.
  Element area = widgets::sized_area([input, today](toolkit::Size size) -> Element {
    const app::ServerDirectory& directory = input.directory;
    // Without an open channel the store is null, and message_list then shows just the "Loading…"
    // line.
    const app::ChannelStore* store =
        directory.current_channel ? directory.channel_store(*directory.current_channel) : nullptr;
    return toolkit::scrollable(
               message_list(input, store, viewport_of(size.width, size.height), today))
        .id("zarnu-messages")
        .anchor_bottom()
        .width(Fill)
        .height(Fill)
        .scrollbar({10, 10, 0})
        .on_scroll([](const toolkit::Viewport& v) { return AppMsg(AppMsg::MessagesScrolled{v}); });
  });
  return smooth::smooth_scroll<AppMsg>(area, AppMsg(AppMsg::Redraw{}));
}

}  // namespace zarnu::ui::messages
