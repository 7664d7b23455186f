/*
 * Checks how an encoder is chosen, opened and replaced when it fails. The fixture fills an
 * EncoderBackend with callbacks over its own members, so a test sets up render nodes, hardware
 * encoders, a scripted transform and CPU errors, then calls the code under test and looks at the
 * properties set, the open counts and the log. The tests go down the ladder from hardware to CPU,
 * then cover the choice between adapters, the texts for the settings and the vendor and rate
 * tables. Lists are taken at the time of the call, so changes to the members between enumeration
 * and open matter.
 */
#include "stream/encode/encoders.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "scripted.hpp"
#include "support/log_capture.hpp"

namespace zarnu::stream::encode::testing {
namespace {

using platform::video::HardwareEncoder;
using platform::video::RenderNode;

// Stands for the CPU encoder in the ladder.
class FakeCpu final : public StreamEncoder {
 public:
  explicit FakeCpu(EncoderSettings s) : settings(s) {}
  // Fails on each call, so a test can reach the point where no encoder is left to fall back to.
  std::expected<std::optional<EncoderOutput>, std::string> encode(const EncoderInput&) override {
    return std::unexpected(std::string("cpu broke"));
  }
  void force_keyframe() override {}
  std::expected<void, std::string> set_bitrate(std::uint32_t) override { return {}; }
  std::string name() const override { return std::string(CPU_ENCODER_NAME); }
  std::uint32_t max_fps() const override { return 30; }
  Codec codec() const override { return Codec::H264; }
  // Keeps a copy of the settings it was opened with.
  EncoderSettings settings;
};

// Sets a variable for one scope. The destructor removes it and does not put an earlier value back.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~EnvVar() { ::unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
};

// The clock and the transform's script are inherited from ScriptedEncoder. The callbacks set in
// the constructor read the members at each call, so a test may change them at any point before the
// open it wants to influence.
class LadderTest : public ::testing::Test, public ScriptedEncoder {
 protected:
  LadderTest() {
    backend.render_nodes = [this] { return nodes; };
    backend.hardware_encoders =
        [this]() -> std::expected<std::vector<HardwareEncoder>, std::string> { return hardware; };
    backend.activate = [this](const HardwareEncoder& e)
        -> std::expected<std::unique_ptr<platform::video::AsyncTransform>, Failure> {
      // Noted before the transform is made. An empty list thus proves that no hardware encoder was
      // even tried.
      activated.push_back(e.node);
      return platform::video::scripted_transform(script);
    };
    backend.open_cpu = [this](const EncoderSettings& s)
        -> std::expected<std::unique_ptr<StreamEncoder>, std::string> {
      // Counts attempts, so opens that end in cpu_error are included.
      ++cpu_opens;
      if (cpu_error) return std::unexpected(*cpu_error);
      return std::make_unique<FakeCpu>(s);
    };
    backend.runtime = EncoderRuntime{.clock = &clock, .start_retire_thread = clock.starter()};
  }

  std::vector<EncoderEntry> entries() { return enumerate_encoders(backend).value(); }
  // Enumerates afresh and opens for the first render node's adapter. If the open fails, the test
  // is marked as failed and the caller gets a null pointer.
  std::unique_ptr<StreamEncoder> open_ok(const EncoderSettings& s) {
    auto list = entries();
    auto opened = open_encoder(list, adapter_id_of(nodes.empty() ? 0 : nodes.front().rdev), s, backend);
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a good result.
    EXPECT_TRUE(opened.has_value()) << opened.error();
    return opened ? std::move(*opened) : nullptr;
  }

  std::vector<RenderNode> nodes = {{"/dev/dri/renderD128", 0xE280, 0x8086}};
  std::vector<HardwareEncoder> hardware = {
      {"Intel iHD driver", 0x8086, "/dev/dri/renderD128", true}};
  std::vector<std::string> activated;
  int cpu_opens = 0;
  std::optional<std::string> cpu_error;
  EncoderBackend backend;
  test_support::LogCapture log_;
};

// The bitrate lies above the 10'000'000 that recommended_rate gives for H.264 at this size and
// rate, which leaves room between mean and peak.
const EncoderSettings HD60{
    .width = 1920, .height = 1080, .fps = 60, .bitrate = 16'000'000, .codec = Codec::H264};

// The mean is 10'000'000 while the requested 16'000'000 becomes the peak. The buffer equals the
// peak, one second's worth, and a group of 120 pictures is two seconds at 60 fps. Profile 66 is
// the first choice; the expected properties are in the order in which they are set.
TEST_F(LadderTest, HardwareH264OpensWithPeakConstrainedRate) {
  auto encoder = open_ok(HD60);
  ASSERT_NE(encoder, nullptr);
  EXPECT_EQ(encoder->name(), "Intel H.264, hardware");
  EXPECT_EQ(script->output_type->avg_bitrate, 10'000'000u);
  EXPECT_EQ(script->output_type->profile, 66u);
  EXPECT_EQ(script->input_type->width, 1920u);
  using P = std::pair<Property, std::uint32_t>;
  EXPECT_EQ(script->properties, (std::vector<P>{{Property::RateControlMode, 1},
                                                {Property::MeanBitRate, 10'000'000},
                                                {Property::MaxBitRate, 16'000'000},
                                                {Property::BufferSize, 16'000'000},
                                                {Property::GopSize, 120}}));
  EXPECT_EQ(script->messages,
            (std::vector<Message>{Message::BeginStreaming, Message::StartOfStream}));
  EXPECT_TRUE(log_.contains("encoder rate control"));
  EXPECT_TRUE(log_.contains("peak-constrained VBR"));
  EXPECT_TRUE(log_.contains("mean_kbps=10000"));
  EXPECT_TRUE(log_.contains("peak_kbps=16000"));
  EXPECT_EQ(cpu_opens, 0);
}

// With constant rate the mean takes the full 16'000'000, and neither a peak nor a buffer size is
// set. A speed of +250 is read with its plus sign and logged as 250, but the property is limited
// to 100.
TEST_F(LadderTest, ForcedConstantRateAndSpeed) {
  EnvVar cbr("ZARNU_ENCODER_CBR", "1");
  EnvVar speed("ZARNU_ENCODER_SPEED", "+250");
  auto encoder = open_ok(HD60);
  using P = std::pair<Property, std::uint32_t>;
  EXPECT_EQ(script->properties, (std::vector<P>{{Property::RateControlMode, 0},
                                                {Property::MeanBitRate, 16'000'000},
                                                {Property::GopSize, 120},
                                                {Property::QualityVsSpeed, 100}}));
  EXPECT_TRUE(log_.contains("speed=250"));
  EXPECT_TRUE(log_.contains("mode=CBR"));
}

// Three setbacks at once, and the open still succeeds: the speed text is no number and is left
// out, the refused peak leads to constant rate, and the refused profile 66 leads to 77.
TEST_F(LadderTest, UnreadableSpeedAndRefusedPeakKeepConstantRate) {
  EnvVar speed("ZARNU_ENCODER_SPEED", "fast");
  script->refused_properties = {Property::MaxBitRate};
  script->refused_profiles = {66};
  auto encoder = open_ok(HD60);
  EXPECT_EQ(script->output_type->profile, 77u);
  EXPECT_TRUE(log_.contains("peak-constrained VBR refused; constant rate kept"));
  EXPECT_FALSE(log_.contains("encoder quality vs speed"));
  EXPECT_TRUE(log_.contains("mode=CBR"));
  // Constant rate: set_bitrate moves the mean.
  script->properties.clear();
  // The recorded properties were cleared just before, so the list holds only what this call sets.
  ASSERT_TRUE(encoder->set_bitrate(3'000'000));
  EXPECT_EQ(script->properties,
            (std::vector<std::pair<Property, std::uint32_t>>{{Property::MeanBitRate, 3'000'000}}));
}

// The failure comes while the input type is being set, after activation, so there is already a
// transform to shut down.
TEST_F(LadderTest, AFailedHardwareOpenFallsToTheCpu) {
  script->input_type_failure = failure(-22, "Invalid argument");
  auto encoder = open_ok(HD60);
  EXPECT_EQ(encoder->name(), CPU_ENCODER_NAME);
  EXPECT_EQ(cpu_opens, 1);
  EXPECT_TRUE(log_.contains("hardware encoder failed to open; using the CPU"));
  // The code is printed as 32 bits of two's complement: -22 is 0x100000000 - 22 = 0xFFFFFFEA.
  EXPECT_TRUE(log_.contains("SetInputType: Invalid argument (0xFFFFFFEA)"));
  // The half-opened transform was let go of and shut down.
  EXPECT_TRUE(script->shutdown_time().has_value());
}

// The list is taken while the encoder exists and the hardware is cleared before the open. The
// entry then has no counterpart any more, and the CPU is used without an activation.
TEST_F(LadderTest, AVanishedEncoderFallsToTheCpu) {
  auto list = entries();
  hardware.clear();
  auto opened = open_encoder(list, adapter_id_of(0xE280), HD60, backend);
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)->name(), CPU_ENCODER_NAME);
  EXPECT_TRUE(log_.contains("hardware encoder vanished; using the CPU"));
  EXPECT_TRUE(activated.empty());
}

TEST_F(LadderTest, TheCpuIsTriedOnceMoreAfterAHardwareRung) {
  script->input_type_failure = failure(1, "no");
  cpu_error = "openh264 encoder: out of memory";
  auto list = entries();
  auto opened = open_encoder(list, adapter_id_of(0xE280), HD60, backend);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "openh264 encoder: out of memory");
  // The hardware rung falls back to the CPU by itself, which is the first open. When that fails
  // too, the ladder tries the CPU rung once more, which is the second.
  EXPECT_EQ(cpu_opens, 2);
  EXPECT_TRUE(log_.contains("hardware encoder failed; trying the CPU"));

  // Already on the CPU rung: its error at once.
  hardware.clear();
  list = entries();
  opened = open_encoder(list, adapter_id_of(0xE280), HD60, backend);
  // With no hardware in the list, the CPU is the first rung and is tried once, so the total goes
  // from 2 to 3.
  EXPECT_EQ(cpu_opens, 3);
}

// The codec of the opened encoder can differ from the one in the settings, so a caller has to ask
// the encoder and not rely on what it requested.
TEST_F(LadderTest, Av1WithoutAnAv1EncoderBecomesH264) {
  EncoderSettings av1 = HD60;
  av1.codec = Codec::Av1;
  auto encoder = open_ok(av1);
  EXPECT_EQ(encoder->codec(), Codec::H264);
  EXPECT_EQ(encoder->name(), "Intel H.264, hardware");
  EXPECT_TRUE(log_.contains("no AV1 encoder opened; H.264 instead"));
  EXPECT_TRUE(log_.contains("no encoder for this codec on this PC"));
}

TEST_F(LadderTest, AHardwareEncodeErrorMovesToTheCpuOnce) {
  auto list = entries();
  EncoderFactory factory(list, adapter_id_of(0xE280), backend);
  auto encoder = factory.open(HD60);
  ASSERT_TRUE(encoder);
  // Set after the open, so that opening succeeds and only the first picture fails. The scheduled
  // NeedInput is what lets the picture be fed.
  script->input_failure = failure(-5, "Input/output error");
  script->schedule(0us, Event::NeedInput);
  auto failed = (*encoder)->encode(picture_input(1));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "ProcessInput: Input/output error (0xFFFFFFFB)");

  // The failed encoder is passed in because the answer depends on its kind: one on hardware is
  // replaced by the CPU encoder, while a CPU encoder just gets its own error back.
  auto cpu = factory.cpu_after_encode_error(**encoder, HD60, failed.error());
  ASSERT_TRUE(cpu) << cpu.error();
  EXPECT_EQ((*cpu)->name(), CPU_ENCODER_NAME);
  EXPECT_TRUE(log_.contains("hardware encode failed; the CPU encoder takes over"));

  // The CPU encoder failing in turn is the end.
  auto cpu_failed = (*cpu)->encode(picture_input(2));
  ASSERT_FALSE(cpu_failed);
  auto none = factory.cpu_after_encode_error(**cpu, HD60, cpu_failed.error());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "cpu broke");
  // Still the one open from the first replacement; the CPU encoder's failure did not cause
  // another.
  EXPECT_EQ(cpu_opens, 1);

  // And so is a CPU encoder that does not open.
  cpu_error = "openh264 encoder: out of memory";
  // The error of the failed open is returned, not the "x" passed in as the encode error.
  EXPECT_EQ(factory.cpu_after_encode_error(**encoder, HD60, "x").error(),
            "openh264 encoder: out of memory");
}

// The encoder on the capture's adapter is preferred over its place in the list: adapter 0xE281
// picks index 1. For an adapter that matches none, index 0 is taken.
TEST_F(LadderTest, TheCaptureAdaptersEncoderWins) {
  nodes = {{"/dev/dri/renderD128", 0xE280, 0x10DE}, {"/dev/dri/renderD129", 0xE281, 0x8086}};
  hardware = {{"NVIDIA", 0x10DE, "/dev/dri/renderD128", true},
              {"Intel iHD", 0x8086, "/dev/dri/renderD129", true}};
  auto list = entries();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].adapter, adapter_id_of(0xE281));
  EXPECT_EQ(choose_encoder(list, adapter_id_of(0xE281), Codec::H264),
            (EncoderChoice{EncoderChoice::Kind::Hardware, 1}));
  EXPECT_EQ(choose_encoder(list, adapter_id_of(0x1), Codec::H264),
            (EncoderChoice{EncoderChoice::Kind::Hardware, 0}));
  EXPECT_EQ(choose_encoder(list, adapter_id_of(0xE281), Codec::Av1),
            (EncoderChoice{EncoderChoice::Kind::None, 0}));
  EXPECT_FALSE(has_av1_on_adapter(list, adapter_id_of(0xE281)));
  EXPECT_EQ(describe_choice({EncoderChoice::Kind::Hardware, 1}, list), "Intel H.264, hardware");
  // An index outside the list gives a general text here, and an error from open_hardware below,
  // instead of a read past the end.
  EXPECT_EQ(describe_choice({EncoderChoice::Kind::Hardware, 7}, list), "H.264, hardware");
  EXPECT_EQ(describe_choice({EncoderChoice::Kind::None, 0}, list), "no AV1 encoder on this PC");
  EXPECT_EQ(open_hardware({EncoderChoice::Kind::Hardware, 7}, list, HD60, backend).error(),
            "encoder 7 is not in the list");
}

// list_encoders has to give a usable H.264 text in every case here: hardware that is unsuitable,
// an enumeration that returns an error, and probes that throw.
TEST_F(LadderTest, TheSettingsLine) {
  EXPECT_EQ(list_encoders(backend).h264, "Intel H.264, hardware");
  EXPECT_FALSE(list_encoders(backend).av1.has_value());

  // An encoder that cannot take BGRA pictures is not used.
  hardware[0].accepts_bgra = false;
  EXPECT_EQ(list_encoders(backend).h264, "openh264, software (CPU)");

  backend.hardware_encoders = []() -> std::expected<std::vector<HardwareEncoder>, std::string> {
    return std::unexpected(std::string("no VA-API"));
  };
  EXPECT_EQ(list_encoders(backend).h264, "openh264, software (CPU)");
  EXPECT_TRUE(log_.contains("encoder enumeration failed"));

  // A probe that throws still answers, with what going live falls back to.
  backend.hardware_encoders = []() -> std::expected<std::vector<HardwareEncoder>, std::string> {
    throw std::runtime_error("driver fault");
  };
  EXPECT_EQ(list_encoders(backend).h264, "openh264, software (CPU)");
  EXPECT_TRUE(log_.contains("error=driver fault"));
  backend.hardware_encoders = [this]() -> std::expected<std::vector<HardwareEncoder>, std::string> {
    return hardware;
  };
  // The render node probe can throw as well, here with a file system exception, and the answer
  // must still be the CPU text.
  backend.render_nodes = []() -> std::vector<RenderNode> {
    throw std::filesystem::filesystem_error("directory iterator", std::error_code());
  };
  EXPECT_EQ(list_encoders(backend).h264, "openh264, software (CPU)");
}

// Runs without a scripted backend, so the result depends on the machine. It holds only where there
// are no render nodes and is skipped elsewhere.
TEST(EncoderList, ThisMachine) {
  if (!platform::video::render_nodes().empty()) GTEST_SKIP() << "a GPU is present";
  EXPECT_TRUE(enumerate_encoders().value().empty());
  const EncoderTexts texts = list_encoders();
  EXPECT_EQ(texts.h264, "openh264, software (CPU)");
  EXPECT_FALSE(texts.av1.has_value());
}

// Names are matched without regard to case and unknown text comes back in capitals, but an id
// needs the prefix in capitals. The digits must run to the end of the text and fit in 32 bits, so
// nine hex digits give none; a leading plus is accepted.
TEST(EncoderList, VendorsAndRates) {
  struct VendorCase {
    const char* text;
    const char* name;
    std::optional<std::uint32_t> id;
  };
  for (const VendorCase& c : std::initializer_list<VendorCase>{
           {"VEN_10DE", "NVIDIA", 0x10DE},
           {"ven_10de", "NVIDIA", std::nullopt},
           {"VEN_1002", "AMD", 0x1002},
           {"VEN_8086", "Intel", 0x8086},
           {"VEN_10DE&DEV_2684", "VEN_10DE&DEV_2684", std::nullopt},
           {"VEN_+1af4", "VEN_+1AF4", 0x1AF4},
           {"VEN_123456789", "VEN_123456789", std::nullopt},
           {"software", "SOFTWARE", std::nullopt},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(vendor_name(c.text), c.name);
    EXPECT_EQ(vendor_id(c.text), c.id);
  }
  struct RateCase {
    std::uint32_t height, fps;
    Codec codec;
    std::uint32_t rate;
  };
  // The limits are inclusive, and a value just above one takes the next step: 721 lines at 31 fps
  // get the same 10'000'000 as 1080 at 60, and 1441 lines at 30 fps already get 20'000'000.
  for (const RateCase& c : std::initializer_list<RateCase>{
           {720, 30, Codec::H264, 3'000'000},
           {721, 31, Codec::H264, 10'000'000},
           {1080, 60, Codec::H264, 10'000'000},
           {1440, 30, Codec::Av1, 6'000'000},
           {2160, 60, Codec::Av1, 18'000'000},
           {1441, 30, Codec::H264, 20'000'000},
       }) {
    EXPECT_EQ(recommended_rate(c.height, c.fps, c.codec), c.rate) << c.height << " " << c.fps;
  }
}

}  // namespace
}  // namespace zarnu::stream::encode::testing
