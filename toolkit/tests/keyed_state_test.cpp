// States made for ids follow their widget across rebuilds wherever it sits: inside other
// widgets with ids, moved between them, into and out of responsive content.

#include "controls_test_util.hpp"

#include <optional>

namespace toolkit::testing {
namespace {

// Rebuilds trees of size sensors and text inputs and checks that their state follows the key or
// id, not the position. A sensor whose state was lost would publish "show" again, so silence after
// a rebuild means that it was found. For inputs the sign is focus: one click at the start must be
// enough for all the typing that follows.
SEl sensed(const std::string& key) {
  return size_sensor<Said>(blank(50, 20))
      .key(key)
      .on_show([key](Size) { return said("show " + key); })
      .on_resize([key](Size) { return said("resize " + key); });
}

// Without an id the scrollable stays anonymous. Rows are 20 px tall, so even four take 80 of the
// 200 px and none is scrolled out of view.
SEl list(std::optional<std::string> id, std::vector<std::string> keys) {
  std::vector<SEl> rows;
  for (const auto& k : keys) rows.push_back(sensed(k));
  auto s = scrollable<Said>(column<Said>(std::move(rows))).height(Fixed(200));
  if (id) s.id(*id);
  return column<Said>({blank(10, 10), SEl(s)});
}

TEST(KeyedState, SensorsReportOnceWhateverEnclosesThem) {
  const std::optional<std::string> ids[] = {std::nullopt, "messages"};
  for (const auto& id : ids) {
    SCOPED_TRACE(id.value_or("no id"));
    Simulator<Said> sim(list(id, {"a", "b", "c"}), {100, 300});
    sim.frame();
    EXPECT_EQ(whats(sim), (std::vector<std::string>{"show a", "show b", "show c"}));
    sim.rebuild(list(id, {"a", "b", "c"}));
    sim.frame();
    EXPECT_TRUE(whats(sim).empty()) << "no row is new after a rebuild";
    // The new first row shifts the others down by one. Matching by position would take "c" for the
    // new row instead of "z".
    sim.rebuild(list(id, {"z", "a", "b", "c"}));
    sim.frame();
    EXPECT_EQ(whats(sim), std::vector<std::string>{"show z"});
  }
}

TEST(KeyedState, SensorsMoveBetweenScrollablesWithIds) {
  auto two = [](std::vector<std::string> left, std::vector<std::string> right) {
    return row<Said>({list("left", std::move(left)), list("right", std::move(right))});
  };
  Simulator<Said> sim(two({"a", "b"}, {"c"}), {200, 300});
  sim.frame();
  EXPECT_EQ(whats(sim).size(), 3u);
  // Here "a" changes scrollables and "b" moves up from second to first; neither may count as new.
  sim.rebuild(two({"b"}, {"c", "a"}));
  sim.frame();
  EXPECT_TRUE(whats(sim).empty());
}

// A controlled input with an id inside an enclosing widget that has one too.
struct Composer {
  std::string value;
  bool in_responsive = false;

  SEl input() const {
    return text_input<Said>("", value).id("composer").on_input([](const std::string& s) {
      return Said{.what = "input", .text = s};
    });
  }
  SEl view() const {
    // The lambda holds this, so the Composer must outlive the trees built from it; the tests
    // declare it before the simulator.
    const SEl body = in_responsive ? responsive<Said>([this](float) { return input(); }) : input();
    return column<Said>(
        {blank(10, 10),
         SEl(scrollable<Said>(column<Said>({blank(10, 10), body})).id("messages").height(Fill))});
  }
  // Sends one byte at a time, so words must be ASCII. The tree is rebuilt after each key: if focus
  // were lost there, "hello" would stop at "h".
  void type(Simulator<Said>& sim, const std::string& word) {
    for (char c : word) {
      sim.type(std::string(1, c));
      for (const Said& s : sim.take_messages()) value = s.text;
      sim.rebuild(view());
    }
  }
};

TEST(KeyedState, AFocusedInputInsideAScrollableWithAnIdTakesEveryKey) {
  Composer c;
  Simulator<Said> sim(c.view(), {200, 200});
  // Two 10 px blocks lie above the input, so y = 25 is 5 px inside it.
  sim.click({20, 25});
  c.type(sim, "hello");
  EXPECT_EQ(c.value, "hello");
}

TEST(KeyedState, FocusFollowsTheInputIntoAndOutOfResponsiveContent) {
  Composer c;
  Simulator<Said> sim(c.view(), {200, 200});
  sim.click({20, 25});
  c.type(sim, "ab");
  c.in_responsive = true;
  sim.rebuild(c.view());
  c.type(sim, "cd");
  c.in_responsive = false;
  sim.rebuild(c.view());
  c.type(sim, "ef");
  EXPECT_EQ(c.value, "abcdef");
}

}  // namespace
}  // namespace toolkit::testing
