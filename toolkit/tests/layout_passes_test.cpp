// How often layout reaches a widget: a bounded number of times per pass whatever the
// nesting, and not at all in a later pass for a part of the tree that did not change.

#include "toolkit_test_util.hpp"

#include <toolkit/widget.hpp>

namespace toolkit::testing {
namespace {

// A leaf that fills both ways and counts its layouts. With a hash it is one that layouts
// may be kept for; without, one that must be laid out in every pass.
class Counter final : public Widget {
 public:
  Counter(int* count, std::uint64_t hash) : count_(count), hash_(hash) {}
  std::uint64_t content_hash() const override { return hash_; }
  Length width() const override { return Fill; }
  Length height() const override { return Fill; }
  Node layout(StateNode&, const Limits& limits, const core::LayoutCtx&) const override {
    ++*count_;
    return {{0, 0}, limits.resolve(Fill, Fill, {10, 10}), {}};
  }

 private:
  int* count_;
  std::uint64_t hash_;
};

El counter(int* count, std::uint64_t hash = 0) {
  return custom<Msg>(std::make_shared<Counter>(count, hash));
}

// `depth` columns and rows in turn around the leaf, each with a fixed sibling.
El nested(El leaf, int depth) {
  El e = std::move(leaf);
  for (int d = 0; d < depth; ++d) {
    if (d % 2) {
      e = row<Msg>({block(5, 5), e});
    } else {
      e = column<Msg>({block(5, 5), e});
    }
  }
  return e;
}

TEST(LayoutPasses, ALeafInNestedFillingColumnsAndRowsIsLaidOutOncePerPass) {
  struct Case {
    const char* where;
    bool in_scrollable;  // rows there have no height to fill: they measure first
    int most;            // layouts of the leaf in one pass
  };
  const Case cases[] = {{"window", false, 1}, {"vertical scrollable", true, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    std::vector<int> counts;
    for (int depth : {1, 4, 8, 12}) {
      int count = 0;
      El tree = nested(counter(&count), depth);
      if (c.in_scrollable) tree = scrollable<Msg>(tree).width(Fill).height(Fill);
      core::Surface s({400, 300});
      s.set_root(tree.widget());
      s.bounds_at({});
      counts.push_back(count);
      count = 0;
      s.resize({300, 200});
      s.bounds_at({});
      EXPECT_EQ(count, counts.back()) << "a second pass, depth " << depth;
    }
    for (int n : counts) EXPECT_LE(n, c.most) << "whatever the depth";
  }
}

TEST(LayoutPasses, NestedFillingBoxesStillGetTheirRoom) {
  int count = 0;
  core::Surface s({400, 300});
  s.set_root(nested(counter(&count), 4).widget());
  // Row, column, row, column from the outside; each puts its fixed 5 px block first.
  EXPECT_EQ(s.bounds_at({1, 1, 1, 1}), (Rect{10, 10, 390, 290}));
}

TEST(LayoutPasses, UnchangedPartsAreNotLaidOutAgainAfterARebuild) {
  int kept = 0;
  auto view = [&](const std::string& label, float width) -> El {
    return column<Msg>(
        {El(text(label).size(14)),
         El(container<Msg>(counter(&kept, 42)).width(Fixed(width)).height(Fixed(50)))});
  };
  core::Surface s({400, 300});
  s.set_root(view("a", 100).widget());
  const float one_line = s.bounds_at({0}).height;
  EXPECT_EQ(kept, 1);

  s.set_root(view("a", 100).widget());
  s.bounds_at({});
  EXPECT_EQ(kept, 1) << "the same view";

  s.set_root(view("a\nb", 100).widget());
  EXPECT_GT(s.bounds_at({0}).height, one_line) << "the changed text is laid out anew";
  EXPECT_EQ(kept, 1) << "its sibling is not";

  s.set_root(view("a\nb", 120).widget());
  EXPECT_EQ(s.bounds_at({1, 0}).width, 120);
  EXPECT_EQ(kept, 2) << "other limits";

  s.resize({400, 200});
  s.bounds_at({});
  EXPECT_EQ(kept, 2) << "the window's height does not reach it";
}

}  // namespace
}  // namespace toolkit::testing
