// The update banner per update state, its buttons' messages, and the version line.
#include "ui/pages/update_banner.hpp"
#include "ui/sidebar/version_line.hpp"

#include <gtest/gtest.h>

#include "drawn.hpp"

namespace zarnu::ui::pages {
namespace {
namespace update_banner_test {

using app::AppMsg;
using app::UpdateState;
using pagetest::Drawn;
using pagetest::only;
using pagetest::Path;

// Checks what each update state shows: the version line as text, and the banner drawn without a
// window, with its buttons clicked by path. The two helpers build the same offered version,
// 0.109.0, against a running 0.108.0. update_banner() gives an optional view, empty for the states
// without a banner, so the tests take its value with * only for Available, Downloading and Failed.
constexpr toolkit::Size WINDOW{900, 120};

update::Manifest manifest(std::vector<std::string> notes = {}) {
  return {.version = "0.109.0", .url = "https://x.example/zarnu", .notes = std::move(notes)};
}

UpdateState offered(std::vector<std::string> notes = {}) {
  return {UpdateState::Available{manifest(std::move(notes))}};
}

TEST(VersionLine, EveryState) {
  struct Case {
    UpdateState state;
    std::string line;
  };
  // A failed download still reads as available, without its reason, since the update can be
  // fetched again; a dismissed one keeps the offer and adds "(later)".
  const Case cases[] = {
      {{UpdateState::Idle{}}, "v0.108.0"},
      {{UpdateState::Checking{true}}, "v0.108.0 \u00B7 checking for updates\u2026"},
      {{UpdateState::UpToDate{}}, "v0.108.0 \u00B7 up to date"},
      {{UpdateState::CheckFailed{"timed out"}}, "v0.108.0 \u00B7 check failed: timed out"},
      {offered(), "v0.108.0 \u00B7 0.109.0 available"},
      {{UpdateState::Downloading{manifest(), 10}}, "v0.108.0 \u00B7 downloading 0.109.0\u2026"},
      {{UpdateState::Failed{manifest(), "checksum mismatch"}}, "v0.108.0 \u00B7 0.109.0 available"},
      {{UpdateState::Dismissed{"0.109.0"}}, "v0.108.0 \u00B7 0.109.0 available (later)"},
  };
  for (const Case& c : cases) EXPECT_EQ(sidebar::version_line(c.state), c.line);
}

TEST(UpdateBannerTexts, NotesAndDownloadAmounts) {
  using Notes = std::vector<std::string>;
  EXPECT_EQ(release_notes_line(Notes{}), "");
  EXPECT_EQ(release_notes_line(Notes{"a"}), "New: a");
  EXPECT_EQ(release_notes_line(Notes{"a", "b", "c"}), "New: a  \u00B7  b  \u00B7  c");
  // Three notes are listed and the rest counted: five notes give a, b, c and "and 2 more".
  EXPECT_EQ(release_notes_line(Notes{"a", "b", "c", "d", "e"}),
            "New: a  \u00B7  b  \u00B7  c  \u00B7  and 2 more");

  // One MB is 1,048,576 bytes here: 13,107,200 / 1,048,576 = 12.5. A total of 0 leaves out the
  // second amount, while 0 bytes done is shown as 0.0.
  EXPECT_EQ(download_text("0.109.0", 13'107'200, 0),
            "Downloading Zarnu 0.109.0\u2026 12.5 MB. It restarts by itself when done.");
  EXPECT_EQ(download_text("0.109.0", 0, 41'943'040),
            "Downloading Zarnu 0.109.0\u2026 0.0 / 40.0 MB. It restarts by itself when done.");
}

TEST(UpdateBanner, OnlyWhileOfferedDownloadingOrFailed) {
  const UpdateState none[] = {{UpdateState::Idle{}},
                              {UpdateState::Checking{}},
                              {UpdateState::UpToDate{}},
                              {UpdateState::CheckFailed{"x"}},
                              {UpdateState::Dismissed{"0.109.0"}}};
  // The index of the state's alternative names the failing case.
  for (const UpdateState& state : none) EXPECT_FALSE(update_banner(state)) << state.value.index();
  EXPECT_TRUE(update_banner(offered()));
  EXPECT_TRUE(update_banner({UpdateState::Downloading{manifest(), 1}}));
  EXPECT_TRUE(update_banner({UpdateState::Failed{manifest(), "x"}}));
}

TEST(UpdateBanner, ButtonsReportDownloadAndDismiss) {
  struct Case {
    UpdateState state;
    Path first, second;  // the primary and the ghost button
  };
  // Offer: container > column > row > [text, buttons]; failure: container > row > [...].
  const Case cases[] = {{offered({"faster joins"}), {0, 0, 1}, {0, 0, 2}},
                        {{UpdateState::Failed{manifest(), "disk full"}}, {0, 1}, {0, 2}}};
  for (const Case& c : cases) {
    // Each case draws its own banner; the offer nests one level deeper because its row shares a
    // column with the line of notes.
    Drawn drawn(*update_banner(c.state), WINDOW);
    EXPECT_TRUE(only<AppMsg::DownloadUpdate>(drawn.click(c.first)));
    EXPECT_TRUE(only<AppMsg::UpdateDismissed>(drawn.click(c.second)));
  }

  // The download has no buttons.
  Drawn downloading(*update_banner({UpdateState::Downloading{manifest(), 1}}), WINDOW);
  // Neither the outer container nor its content may react to a click.
  EXPECT_TRUE(downloading.click({}).empty());
  EXPECT_TRUE(downloading.click({0}).empty());
}

TEST(UpdateBanner, TheLineOfNotesOnlyWithNotes) {
  Drawn bare(*update_banner(offered()), WINDOW);
  // Child 1 of the column is the line of notes, below the row of text and buttons.
  EXPECT_FALSE(bare.exists({0, 1}));
  Drawn noted(*update_banner(offered({"a", "b"})), WINDOW);
  EXPECT_TRUE(noted.exists({0, 1}));
  EXPECT_GT(noted.bounds({}).height, bare.bounds({}).height);
  // The banner's text is amber; a failure's is red.
  EXPECT_GT(noted.count_where({0, 0, 0}, pagetest::reddish), 10);
  Drawn failed(*update_banner({UpdateState::Failed{manifest(), "x"}}), WINDOW);
  // A failure has no column, so its text is at {0, 0} and not at {0, 0, 0}.
  EXPECT_GT(failed.count(theme::DANGER, Path{0, 0}), 3);
}

}  // namespace update_banner_test
}  // namespace
}  // namespace zarnu::ui::pages
