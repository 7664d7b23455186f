// Builders take their message type from whichever argument carries one; layout builders
// whose arguments carry none fit any message type.

#include "controls_test_util.hpp"

#include <toolkit/widget.hpp>

#include <type_traits>

namespace toolkit::testing {
namespace {

struct Other {};

template <class C>
concept makes_a_button = requires(const C& c) {
  button(c);
};
template <class C>
concept makes_a_mouse_area = requires(const C& c) {
  mouse_area(c);
};
template <class A, class B>
concept makes_a_column = requires(const A& a, const B& b) {
  column(a, b);
};

const Button<Msg> pressing = button<Msg>(text("b")).on_press(Pressed{1});

// From the one argument that carries it, wherever it is.
static_assert(std::is_same_v<decltype(column(text("a"), pressing)), Column<Msg>>);
static_assert(std::is_same_v<decltype(row(pressing, space(), image(ImageHandle()))), Row<Msg>>);
static_assert(std::is_same_v<decltype(container(pressing)), Container<Msg>>);
static_assert(std::is_same_v<decltype(scrollable(column(text("a"), pressing))), Scrollable<Msg>>);
static_assert(std::is_same_v<decltype(button(row(text("a"), pressing))), Button<Msg>>);
static_assert(
    std::is_same_v<decltype(tooltip(text("a"), pressing, TooltipSide::Top)), Tooltip<Msg>>);
static_assert(std::is_same_v<decltype(size_sensor(container(pressing))), SizeSensor<Msg>>);
static_assert(std::is_same_v<decltype(hover_layer(text("a"), pressing)), El>);
static_assert(std::is_same_v<decltype(stack(horizontal_rule(), pressing)), Stack<Msg>>);
static_assert(std::is_same_v<decltype(wrap_row(text("a"), pressing)), WrapRow<Msg>>);
// None carries one: the layout fits any element; a button asks for its type.
static_assert(std::is_convertible_v<decltype(container(text("a"))), El>);
static_assert(std::is_convertible_v<decltype(column(text("a"), space())), Element<Other>>);
static_assert(!makes_a_button<Text> && makes_a_button<Column<Msg>>);
static_assert(!makes_a_mouse_area<Space> && makes_a_mouse_area<El>);
static_assert(std::is_same_v<decltype(button<Msg>(text("b"))), Button<Msg>>);
// Two message types do not mix.
static_assert(!makes_a_column<El, Element<Other>> && makes_a_column<El, Text>);
static_assert(!std::is_convertible_v<Column<Msg>, Element<Other>>);

TEST(Builders, DeducedTreesAreTheExplicitOnes) {
  const El deduced = column(container(text("title").size(20)).padding(8),
                            row(text("a"), pressing, horizontal_space()).spacing(4))
                         .spacing(2);
  const El spelled =
      column<Msg>({El(container<Msg>(text("title").size(20)).padding(8)),
                   El(row<Msg>({text("a"), pressing, horizontal_space()}).spacing(4))})
          .spacing(2);
  Simulator<Msg> a(deduced, {200, 100}, 1, zarnu_theme());
  Simulator<Msg> b(spelled, {200, 100}, 1, zarnu_theme());
  for (auto path : {std::initializer_list<std::size_t>{0, 0}, {1, 1}, {1, 2}})
    EXPECT_EQ(a.bounds_at(path), b.bounds_at(path));
  EXPECT_EQ(a.render().pixels, b.render().pixels);
  a.click(a.bounds_at({1, 1}).center());
  ASSERT_EQ(a.messages().size(), 1u);
  EXPECT_EQ(std::get<Pressed>(a.messages()[0]).id, 1);
}

// A layout builder hands its children to the widget it makes; changed after that, it takes
// them back, and the elements made before keep theirs.
TEST(Builders, ABuilderChangedAfterUseKeepsItsChildren) {
  Column<Msg> builder = column(text("a"), block(10, 10));
  const El first = builder;
  const El again = builder;
  builder.spacing(6);
  const El spaced = builder;
  builder.push(block(10, 10));
  const El longer = builder;
  struct Case {
    const char* name;
    const El& element;
    std::size_t children;
    float second_y;
  };
  const float text_height = Simulator<Msg>(first, {200, 100}).bounds_at({0}).height;
  const Case cases[] = {
      {"first", first, 2, text_height},
      {"made again", again, 2, text_height},
      {"spaced", spaced, 2, text_height + 6},
      {"pushed to", longer, 3, text_height + 6},
  };
  for (const Case& c : cases) {
    Simulator<Msg> sim(c.element, {200, 100});
    EXPECT_EQ(sim.bounds_at({1}).y, c.second_y) << c.name;
    EXPECT_EQ(c.element.widget()->children().size(), c.children) << c.name;
  }
}

}  // namespace
}  // namespace toolkit::testing
