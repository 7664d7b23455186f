/*
 * Drives the hardware encoder over a scripted transform and checks what it does with the
 * transform's events. A test queues outputs and schedules events, then calls encode() or drain().
 * A NeedInput event is the credit for feeding one picture, and a HaveOutput event announces one
 * queued output. Time is virtual, so the waits for a credit and for an output can be bounded
 * tightly.
 */
#include "stream/encode/vaapi_encoder.hpp"

#include <gtest/gtest.h>

#include "scripted.hpp"
#include "support/log_capture.hpp"

namespace zarnu::stream::encode::testing {
namespace {

class VaapiEncoderTest : public ::testing::Test, public ScriptedEncoder {
 protected:
  // Answers each input with one output 1 ms later and asks for the next input.
  void answer_inputs() {
    // The output is queued at once but announced only 1 ms later, and the encoder learns of it
    // through the event. The new credit comes at the same instant, so the next encode can feed
    // again.
    script->on_input = [](TransformScript& s, std::int64_t time) {
      s.outputs.push_back(platform::video::Produced{sample(time, {0, 0, 0, 1, 0x65})});
      s.schedule(1ms, Event::HaveOutput);
      s.schedule(1ms, Event::NeedInput);
    };
  }
  test_support::LogCapture log_;
};

TEST_F(VaapiEncoderTest, OnlyNoEventWaitingEndsADrainQuietly) {
  auto encoder = open();
  // False means that the drain ended without collecting an output; it is not an error.
  EXPECT_EQ(encoder->drain(), false);

  // An output, then a failure of the event queue itself.
  script->outputs.push_back(platform::video::Produced{sample(7, {1, 2})});
  script->schedule(0us, Event::HaveOutput);
  // The literal does not fit a signed 32-bit value as it stands, hence the cast. The error text
  // prints the same bits as unsigned hex.
  script->schedule(0us, std::unexpected(failure(static_cast<std::int32_t>(0xC00D3E85),
                                                "The object was shut down.")));
  const auto drained = encoder->drain();
  ASSERT_FALSE(drained.has_value());
  EXPECT_EQ(drained.error(), "GetEvent: The object was shut down. (0xC00D3E85)");

  // What came before the error stays queued for the next encode.
  script->schedule(0us, Event::NeedInput);
  const auto out = encoder->encode(picture_input(100));
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(out->has_value());
  // The result is the output with time 7 from before the failure, not one for the picture at 100.
  EXPECT_EQ((*out)->time, 7);
  EXPECT_EQ((*out)->data, (std::vector<std::uint8_t>{1, 2}));
}

TEST_F(VaapiEncoderTest, EncodeReturnsADrainFailure) {
  auto encoder = open();
  script->schedule(0us, std::unexpected(failure(5, "")));
  const auto out = encoder->encode(picture_input(0));
  ASSERT_FALSE(out.has_value());
  // With an empty message the code stands alone, without the parentheses used when there is a
  // text.
  EXPECT_EQ(out.error(), "GetEvent: 0x00000005");
  // The failure is returned before the picture is fed, so the transform sees no input.
  EXPECT_TRUE(script->inputs.empty());
}

TEST_F(VaapiEncoderTest, TwoOutputsOfOneInputComeOnTwoEncodes) {
  auto encoder = open();
  script->on_input = [](TransformScript& s, std::int64_t time) {
    s.outputs.push_back(platform::video::Produced{sample(time, {1})});
    s.outputs.push_back(platform::video::Produced{sample(time + 1, {2})});
    s.schedule(0us, Event::HaveOutput);
    s.schedule(0us, Event::HaveOutput);
    s.schedule(0us, Event::NeedInput);
  };
  // One credit is enough to begin with, because each input schedules the next one itself.
  script->schedule(0us, Event::NeedInput);
  auto first = encoder->encode(picture_input(10));
  auto second = encoder->encode(picture_input(20));
  ASSERT_TRUE(first && *first && second && *second);
  EXPECT_EQ((*first)->data, std::vector<std::uint8_t>{1});
  // The second input also produced a {1} and a {2}, but outputs leave in the order they came, so
  // this is the {2} left over from the first input.
  EXPECT_EQ((*second)->data, std::vector<std::uint8_t>{2});
  // A frame's duration counts 10,000,000 units to the second: at 60 fps that is 166,666 after
  // integer division.
  EXPECT_EQ(script->durations.front(), 10'000'000 / 60);
}

TEST_F(VaapiEncoderTest, AStreamChangeRenegotiatesAndQueuesNothing) {
  auto encoder = open();
  script->outputs.push_back(platform::video::Produced{platform::video::StreamChange{}});
  script->outputs.push_back(platform::video::Produced{sample(3, {9})});
  script->schedule(0us, Event::HaveOutput);
  // The single HaveOutput is spent on the stream change, which is no output to return. The sample
  // behind it waits for the next event.
  EXPECT_EQ(encoder->drain(), false);
  EXPECT_EQ(script->renegotiations, 1);
  script->schedule(0us, Event::HaveOutput);
  EXPECT_EQ(encoder->drain(), true);

  script->renegotiate_failure = failure(1, "no type");
  // The failed call's name comes from the failure itself and becomes the prefix of the error text.
  script->renegotiate_failure->call = "GetOutputAvailableType";
  script->outputs.push_back(platform::video::Produced{platform::video::StreamChange{}});
  script->schedule(0us, Event::HaveOutput);
  EXPECT_EQ(encoder->drain().error(), "GetOutputAvailableType: no type (0x00000001)");
}

TEST_F(VaapiEncoderTest, WithoutAPictureNothingIsFed) {
  auto encoder = open();
  // The credit is there, so the missing picture is the only reason to refuse.
  script->schedule(0us, Event::NeedInput);
  EncoderInput input = picture_input(0);
  input.picture.reset();
  EXPECT_EQ(encoder->encode(input).error(), "the hardware encoder needs a GPU texture");
  EXPECT_TRUE(script->inputs.empty());
}

TEST_F(VaapiEncoderTest, WithoutInputCreditFor4MsThePictureIsSkipped) {
  auto encoder = open();
  script->outputs.push_back(platform::video::Produced{sample(1, {5})});
  script->schedule(0us, Event::HaveOutput);
  const auto start = clock.elapsed();
  const auto out = encoder->encode(picture_input(50));
  const auto waited = clock.elapsed() - start;
  ASSERT_TRUE(out && *out);
  // Skipping the new picture does not hold back an output that was already waiting.
  EXPECT_EQ((*out)->data, std::vector<std::uint8_t>{5});
  EXPECT_TRUE(script->inputs.empty());
  EXPECT_GE(waited, 4ms);
  // The wait may overshoot its 4 ms by at most 100 microseconds.
  EXPECT_LE(waited, 4100us);
  EXPECT_TRUE(log_.contains("encoder not ready for input; frame skipped"));
}

TEST_F(VaapiEncoderTest, ACreditArrivingWhileWaitingFeedsThePicture) {
  auto encoder = open();
  answer_inputs();
  // The credit comes at 2 ms, within the 4 ms wait. The picture is then fed, and its output is
  // announced at 3 ms.
  script->schedule(2ms, Event::NeedInput);
  const auto out = encoder->encode(picture_input(50));
  EXPECT_EQ(script->inputs, std::vector<std::int64_t>{50});
  // The output 1 ms after the input is collected within the 2 ms wait.
  ASSERT_TRUE(out && *out);
  EXPECT_EQ((*out)->time, 50);
  EXPECT_FALSE(log_.contains("frame skipped"));
}

TEST_F(VaapiEncoderTest, BitrateChanges) {
  {
    script->codec_properties = false;
    auto encoder = open();
    EXPECT_EQ(encoder->set_bitrate(1'000'000).error(), "no codec API");
    encoder->force_keyframe();  // nothing to ask
  }
  // A new script starts with an empty list of properties, so the comparison below covers this
  // encoder's calls alone.
  script = script_on(clock);
  {
    // Peak constrained at 1080p60: above the recommended 10 Mbit/s only the peak moves.
    auto encoder = open();
    ASSERT_TRUE(encoder->set_bitrate(16'000'000));
    ASSERT_TRUE(encoder->set_bitrate(4'000'000));
    using P = std::pair<Property, std::uint32_t>;
    // For 16 Mbit/s the mean is held at 10 while the peak and the buffer take 16. For 4 Mbit/s,
    // below the recommended rate, all three are 4.
    EXPECT_EQ(script->properties, (std::vector<P>{{Property::MeanBitRate, 10'000'000},
                                                  {Property::MaxBitRate, 16'000'000},
                                                  {Property::BufferSize, 16'000'000},
                                                  {Property::MeanBitRate, 4'000'000},
                                                  {Property::MaxBitRate, 4'000'000},
                                                  {Property::BufferSize, 4'000'000}}));
    // The mean is set before the peak, so the refusal comes in the middle of the sequence, and the
    // error names the property that was refused.
    script->refused_properties = {Property::MaxBitRate};
    EXPECT_EQ(encoder->set_bitrate(5'000'000).error(),
              "AVEncCommonMaxBitRate: property refused (0xFFFFFFFF)");
    script->refused_properties = {Property::ForceKeyFrame};
    // force_keyframe() returns nothing, so the log is the only sign of a refusal.
    encoder->force_keyframe();
    EXPECT_TRUE(log_.contains("encoder refused a forced keyframe"));
  }
  script = script_on(clock);
  {
    auto encoder = open("VEN_8086", Codec::H264, /*peak=*/false);
    ASSERT_TRUE(encoder->set_bitrate(16'000'000));
    // Without a constrained peak only the mean is set, and it takes the full 16 Mbit/s instead of
    // stopping at 10.
    EXPECT_EQ(
        script->properties,
        (std::vector<std::pair<Property, std::uint32_t>>{{Property::MeanBitRate, 16'000'000}}));
  }
}

TEST_F(VaapiEncoderTest, NameAndLimits) {
  // The vendor string decides the maker shown in the name and the codec its middle part. The 60
  // below is the frame rate open() passes by default.
  auto amd = open("VEN_1002", Codec::Av1);
  EXPECT_EQ(amd->name(), "AMD AV1, hardware");
  EXPECT_EQ(amd->max_fps(), 60u);
  EXPECT_EQ(amd->codec(), Codec::Av1);
}

}  // namespace
}  // namespace zarnu::stream::encode::testing
