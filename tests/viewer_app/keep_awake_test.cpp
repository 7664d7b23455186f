// The viewer's keep-awake request in its update: held once while a picture plays, released
// once when the viewer closes, never held for a stream whose AV1 cannot be decoded.
#include <gtest/gtest.h>

#include <platform/fake_keep_awake.hpp>

#include "support/log_capture.hpp"
#include "viewer/app/state.hpp"
#include "viewer_app/fakes.hpp"

namespace zarnu::viewer::app {
namespace {

using namespace testing;
using platform::keep_awake::FakeBackend;
using Calls = std::vector<std::string>;

struct ViewerKeepAwake : ::testing::Test {
  // Declared before the harness, whose initialiser copies this pointer for the backend; the calls
  // stay readable here whatever becomes of the backend.
  std::shared_ptr<FakeBackend::Record> record = std::make_shared<FakeBackend::Record>();
  Harness h{[record = record] { return std::make_unique<FakeBackend>(record); }};
};

TEST_F(ViewerKeepAwake, PlayingHoldsOnceAndClosingReleasesOnce) {
  test_support::LogCapture logs("info");
  h.answer_offer();
  h.run_for(2s);
  // An answered offer and two seconds of ticks are not enough: without a picture nothing is held.
  EXPECT_TRUE(record->calls.empty());
  h.picture(1);
  h.note(decode::DecoderNote::Picture{false, 1280, 720});
  h.run_for(3s);
  // A second picture while the request is held must not add another hold.
  h.picture(2);
  h.note(decode::DecoderNote::Picture{false, 1280, 720});
  EXPECT_EQ(record->calls, Calls{"hold while watching"});
  h.line(host::to_viewer::Stop{});
  h.run_for(1s);
  // The whole list is compared, so a repeated release during the second of ticks after the stop
  // would fail as well.
  EXPECT_EQ(record->calls, (Calls{"hold while watching", "release"}));
  EXPECT_EQ(logs.count("display kept awake while watching"), 1u);
  EXPECT_EQ(logs.count("display keep-awake released (while watching)"), 1u);
}

TEST_F(ViewerKeepAwake, ANoticeOrAnUnusableAv1HoldsNothing) {
  h.answer_offer();
  h.note(decode::DecoderNote::Av1Unusable{});
  h.run_for(1s);
  EXPECT_TRUE(record->calls.empty());

  // A record of its own keeps this case apart from the fixture's harness, which is still alive.
  auto other = std::make_shared<FakeBackend::Record>();
  Harness ended{[other] { return std::make_unique<FakeBackend>(other); }};
  // The order matters: the stream has ended before the picture comes, so the late picture must not
  // start a hold.
  ended.line(host::to_viewer::Ended{});
  ended.picture(1);
  ended.note(decode::DecoderNote::Picture{false, 1280, 720});
  EXPECT_TRUE(other->calls.empty());
}

}  // namespace
}  // namespace zarnu::viewer::app
