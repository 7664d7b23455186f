// Drawing reaches only what the clip shows.

#include "toolkit_test_util.hpp"

#include <toolkit/widget.hpp>

#include <set>

namespace toolkit::testing {
namespace {

// A 20 px tall row that records that it was drawn.
class Drawn final : public Widget {
 public:
  Drawn(int index, std::set<int>* drawn) : index_(index), drawn_(drawn) {}
  Length width() const override { return Fill; }
  Node layout(StateNode&, const Limits& limits, const core::LayoutCtx&) const override {
    return {{0, 0}, limits.resolve(Fill, Fixed(20), {0, 20}), {}};
  }
  void draw(const StateNode&, LayoutRef, core::Painter&, const core::DrawCtx&) const override {
    drawn_->insert(index_);
  }

 private:
  int index_;
  std::set<int>* drawn_;
};

El rows(bool vertical, std::set<int>* drawn) {
  std::vector<El> items;
  for (int i = 0; i < 1000; ++i) {
    El item = custom<Msg>(std::make_shared<Drawn>(i, drawn));
    // Across a row each item is a 20 px wide column.
    items.push_back(vertical ? item : El(container<Msg>(item).width(Fixed(20))));
  }
  if (vertical) return scrollable<Msg>(column<Msg>(std::move(items))).height(Fixed(100));
  return scrollable<Msg>(row<Msg>(std::move(items)))
      .direction(Direction::Horizontal)
      .width(Fixed(100));
}

TEST(DrawClip, OnlyChildrenInsideTheClipAreDrawn) {
  for (bool vertical : {true, false}) {
    SCOPED_TRACE(vertical ? "column" : "row");
    std::set<int> drawn;
    Simulator<Msg> sim(column<Msg>({block(10, 30), rows(vertical, &drawn)}), {300, 300});
    sim.render();
    EXPECT_EQ(drawn, (std::set<int>{0, 1, 2, 3, 4}));
    drawn.clear();
    sim.wheel({50, 40}, vertical ? Vector{0, -1} : Vector{-1, 0});  // 60 px on
    sim.render();
    EXPECT_EQ(drawn, (std::set<int>{3, 4, 5, 6, 7}));
  }
}

}  // namespace
}  // namespace toolkit::testing
