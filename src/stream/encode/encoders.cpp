/*
 * Finds the hardware encoders, picks one for a codec and GPU, and opens it, falling back until the
 * CPU encoder is the last resort. Enumeration turns the platform's records into entries, a choice
 * is an index into that same list, and opening looks the entry up again on the platform before
 * configuring it. A list must therefore stay unchanged between choosing and opening. Platform
 * calls go through an EncoderBackend, which the caller can replace. AV1 failures come back as
 * errors from the hardware step, and open_encoder answers them by starting over with H.264.
 */
#include "stream/encode/encoders.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "log/log.hpp"
#include "stream/encode/cpu_encoder.hpp"

namespace zarnu::stream::encode {

namespace {

using platform::video::Failure;
using platform::video::Message;
using platform::video::Property;

bool usable(const EncoderEntry& e, Codec codec) {
  return e.hardware && e.accepts_argb && e.codec == codec;
}

// "VEN_" and the PCI vendor id; "software" when the id is unknown.
std::string vendor_text(std::uint32_t id) {
  return id == 0 ? std::string("software") : fmt::format("VEN_{:04X}", id);
}

// An unsigned decimal number with an optional leading "+".
std::optional<std::uint64_t> unsigned_number(std::string_view text) {
  // from_chars takes no plus sign, so one is removed here; "+5" gives 5, while "", "+" and "++5"
  // give nothing.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up, so "12x" is refused, as is a number too large for 64 bits.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Only the exact text "1" counts. The variable is read at each open, so a reopened encoder can
// come up in another mode.
bool cbr_forced() {
  const char* value = std::getenv("ZARNU_ENCODER_CBR");
  return value != nullptr && std::string_view(value) == "1";
}

std::optional<std::uint64_t> speed_asked() {
  const char* value = std::getenv("ZARNU_ENCODER_SPEED");
  if (value == nullptr) return std::nullopt;
  return unsigned_number(value);
}

// The hardware steps for entry `e`: the transform configured and streaming, or the error.
std::expected<std::unique_ptr<VaapiEncoder>, std::string> open_transform(const EncoderEntry& e,
                                                                      const EncoderSettings& s,
                                                                      const EncoderBackend& backend,
                                                                      bool& vanished) {
  vanished = false;
  // The entry holds only texts, so the platform's record is searched for afresh. `match` points
  // into `found`, which has to live until activation is done. A failed enumeration ends up as
  // vanished too, without its own error text.
  auto found = backend.hardware_encoders();
  const platform::video::HardwareEncoder* match = nullptr;
  if (found) {
    // Name and vendor can be the same for two equal cards; the node tells them apart.
    for (const auto& hw : *found)
      if (hw.name == e.name && vendor_text(hw.vendor) == e.vendor && hw.node == e.node) {
        match = &hw;
        break;
      }
  }
  if (match == nullptr) {
    vanished = true;
    return std::unexpected(e.name + " vanished");
  }
  auto activated = backend.activate(*match);
  if (!activated) return std::unexpected(call_error("ActivateObject", activated.error()));
  // Shut down again unless the encoder takes it.
  RetireHolder held(std::move(*activated));
  auto& t = *held.transform;

  const bool forced = cbr_forced();
  // The mean is held to the recommended rate while the asked rate serves as the peak. H.264 at
  // 1080 lines, 60 fps and 20,000,000 bit/s gets a mean of 10,000,000; asked for 8,000,000, mean
  // and peak are both 8,000,000. Forced constant rate takes the asked rate unreduced.
  const std::uint32_t mean =
      forced ? s.bitrate : std::min(s.bitrate, recommended_rate(s.height, s.fps, e.codec));
  platform::video::OutputType out{
      .width = s.width, .height = s.height, .fps = s.fps, .avg_bitrate = mean, .profile = 66};
  // Profile 77 is tried only after 66 was refused, and the error returned is that of the second
  // try.
  if (!t.set_output_type(out)) {
    out.profile = 77;
    if (auto set = t.set_output_type(out); !set)
      return std::unexpected(call_error("SetOutputType", set.error()));
  }
  if (auto set = t.set_input_type({.width = s.width, .height = s.height, .fps = s.fps}); !set)
    return std::unexpected(call_error("SetInputType", set.error()));

  bool peak = false;
  // A transform without these properties keeps what the output type gave it, and `peak` stays
  // false.
  if (t.has_codec_properties()) {
    if (!forced && t.set_property(Property::RateControlMode, 1)) {
      // Mode, mean and maximum must all be taken for `peak` to become true. `call` follows the
      // latest attempt so that the log names the one that was refused. The buffer size is optional
      // and its result is dropped.
      auto taken = t.set_property(Property::MeanBitRate, mean);
      std::string_view call = "AVEncCommonMeanBitRate";
      if (taken) {
        taken = t.set_property(Property::MaxBitRate, s.bitrate);
        call = "AVEncCommonMaxBitRate";
      }
      if (taken) {
        (void)t.set_property(Property::BufferSize, s.bitrate);
        peak = true;
      } else {
        log::info(TARGET, "peak-constrained VBR refused; constant rate kept",
                  {{"error", call_error(call, taken.error())}});
      }
    }
    // Also reached when the mode was taken but a rate was not, so the mode has to be set back to
    // 0. The GOP that follows is counted in frames: 120 at 60 fps, two seconds.
    if (!peak) {
      (void)t.set_property(Property::RateControlMode, 0);
      (void)t.set_property(Property::MeanBitRate, mean);
    }
    (void)t.set_property(Property::GopSize, 2 * s.fps);
    // An unset or unreadable variable leaves the property untouched. Values over 100 are cut to
    // 100, yet the log shows the number as asked: 250 is logged, 100 is set.
    if (const auto speed = speed_asked()) {
      const auto value = static_cast<std::uint32_t>(std::min<std::uint64_t>(*speed, 100));
      const bool taken = t.set_property(Property::QualityVsSpeed, value).has_value();
      log::info(TARGET, "encoder quality vs speed",
                {{"speed", *speed}, {"taken", taken ? "true" : "false"}});
    }
  }
  log::info(TARGET, "encoder rate control",
            {{"vendor", e.vendor},
             {"codec", codec_name(e.codec)},
             {"mode", peak ? "peak-constrained VBR" : "CBR"},
             {"mean_kbps", mean / 1000},
             {"peak_kbps", s.bitrate / 1000}});
  // Streaming begins only after types and properties are set, and before the first picture. A
  // failure here still leaves the transform with `held`.
  if (auto begun = t.message(Message::BeginStreaming); !begun)
    return std::unexpected(call_error("BEGIN_STREAMING", begun.error()));
  if (auto started = t.message(Message::StartOfStream); !started)
    return std::unexpected(call_error("START_OF_STREAM", started.error()));

  // Moving the transform out passes its ownership to the encoder, which also learns whether a peak
  // was set.
  return std::make_unique<VaapiEncoder>(VaapiEncoder::Opened{.vendor = e.vendor,
                                                       .transform = std::move(held.transform),
                                                       .fps = s.fps,
                                                       .height = s.height,
                                                       .codec = e.codec,
                                                       .peak_constrained = peak},
                                     backend.runtime);
}

}  // namespace

// Low half first, then high half: 0xE280 becomes {0xE280, 0}. Entries and the caller's adapter
// compare equal only if both were split this way.
AdapterId adapter_id_of(std::uint64_t rdev) {
  return {static_cast<std::uint32_t>(rdev), static_cast<std::uint32_t>(rdev >> 32)};
}

EncoderBackend system_backend() {
  return EncoderBackend{
      .render_nodes = [] { return platform::video::render_nodes(); },
      .hardware_encoders = [] { return platform::video::hardware_h264_encoders(); },
      .activate =
          [](const platform::video::HardwareEncoder& e) { return platform::video::activate(e); },
      .open_cpu = [](const EncoderSettings& s)
          -> std::expected<std::unique_ptr<StreamEncoder>, std::string> {
        // The result is wrapped again because the backend promises a StreamEncoder pointer; the
        // encoder is moved, the error copied.
        auto cpu = open_cpu(s);
        if (!cpu) return std::unexpected(cpu.error());
        return std::move(*cpu);
      },
      .runtime = {},
  };
}

// Reads the hexadecimal digits after "VEN_", so "VEN_10DE" gives 0x10DE. "software", trailing
// characters and values over 32 bits give nothing.
std::optional<std::uint32_t> vendor_id(std::string_view vendor) {
  const auto at = vendor.find("VEN_");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = vendor.substr(at + 4);
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value, 16);
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return value;
}

// Compared in upper case, so "ven_1002" also reads AMD. An unknown vendor is returned in upper
// case.
std::string vendor_name(std::string_view vendor) {
  std::string upper(vendor);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (upper == "VEN_10DE") return "NVIDIA";
  if (upper == "VEN_1002") return "AMD";
  if (upper == "VEN_8086") return "Intel";
  return upper;
}

// Every entry made here is H.264, so choosing AV1 from such a list gives None. An encoder without
// a known vendor or GPU keeps an empty adapter and can still be chosen, though not as the match
// for a GPU.
std::expected<std::vector<EncoderEntry>, std::string> enumerate_encoders(
    const EncoderBackend& backend) {
  auto found = backend.hardware_encoders();
  if (!found) return std::unexpected(found.error());
  const auto nodes = backend.render_nodes();
  std::vector<EncoderEntry> list;
  for (const auto& hw : *found) {
    EncoderEntry e{.name = hw.name,
                   .vendor = vendor_text(hw.vendor),
                   .adapter = std::nullopt,
                   .accepts_argb = hw.accepts_bgra,
                   .hardware = true,
                   .codec = Codec::H264,
                   .node = hw.node};
    if (const auto id = vendor_id(e.vendor)) {
      // The encoder's own GPU; else the first of its vendor.
      const platform::video::RenderNode* gpu = nullptr;
      // With two nodes of one vendor and the encoder on the second, the first is taken
      // provisionally, then replaced by the exact path, which ends the search. Without an exact
      // path the first stays.
      for (const auto& n : nodes)
        if (n.vendor == *id && (n.path == hw.node || gpu == nullptr)) {
          gpu = &n;
          if (n.path == hw.node) break;
        }
      if (gpu != nullptr) e.adapter = adapter_id_of(gpu->rdev);
    }
    list.push_back(std::move(e));
  }
  return list;
}

std::expected<std::vector<EncoderEntry>, std::string> enumerate_encoders() {
  return enumerate_encoders(system_backend());
}

// Two passes, so an encoder on the wanted GPU wins even when another usable one stands earlier in
// the list. Within a pass the list order decides. The index has no meaning for Cpu and None.
EncoderChoice choose_encoder(const std::vector<EncoderEntry>& list, AdapterId adapter, Codec codec) {
  for (std::size_t i = 0; i < list.size(); ++i)
    if (usable(list[i], codec) && list[i].adapter == adapter)
      return {EncoderChoice::Kind::Hardware, i};
  for (std::size_t i = 0; i < list.size(); ++i)
    if (usable(list[i], codec)) return {EncoderChoice::Kind::Hardware, i};
  if (codec == Codec::H264) return {EncoderChoice::Kind::Cpu, 0};
  return {EncoderChoice::Kind::None, 0};
}

bool has_av1_on_adapter(const std::vector<EncoderEntry>& list, AdapterId adapter) {
  return std::ranges::any_of(
      list, [&](const EncoderEntry& e) { return usable(e, Codec::Av1) && e.adapter == adapter; });
}

std::string describe_choice(const EncoderChoice& choice, const std::vector<EncoderEntry>& list) {
  switch (choice.kind) {
    case EncoderChoice::Kind::Hardware:
      // A choice used with a shorter list still gets a text instead of reading past the end.
      if (choice.index >= list.size()) return "H.264, hardware";
      return fmt::format("{} {}, hardware", vendor_name(list[choice.index].vendor),
                         codec_name(list[choice.index].codec));
    case EncoderChoice::Kind::Cpu:
      return std::string(CPU_ENCODER_NAME);
    case EncoderChoice::Kind::None:
      break;
  }
  return "no AV1 encoder on this PC";
}

EncoderTexts list_encoders(const EncoderBackend& backend) {
  std::expected<std::vector<EncoderEntry>, std::string> list;
  AdapterId adapter;
  // The settings page and the share picker wait for an answer: a throwing driver or file
  // read counts as no hardware.
  try {
    // The first render node stands for the GPU here. If reading the nodes throws, the encoders
    // already found are dropped as well.
    list = enumerate_encoders(backend);
    const auto nodes = backend.render_nodes();
    if (!nodes.empty()) adapter = adapter_id_of(nodes.front().rdev);
  } catch (const std::exception& e) {
    list = std::unexpected(std::string(e.what()));
  }
  if (!list) {
    log::debug(TARGET, "encoder enumeration failed", {{"error", list.error()}});
    // An empty list makes the H.264 text name the CPU encoder.
    list.emplace();
  }
  EncoderTexts texts{describe_choice(choose_encoder(*list, adapter, Codec::H264), *list), {}};
  const EncoderChoice av1 = choose_encoder(*list, adapter, Codec::Av1);
  // The AV1 text is filled only for a hardware choice; otherwise it keeps its initial value.
  if (av1.kind == EncoderChoice::Kind::Hardware) texts.av1 = describe_choice(av1, *list);
  return texts;
}

EncoderTexts list_encoders() {
  return list_encoders(system_backend());
}

// Success does not mean hardware: an H.264 entry that fails to open is replaced by the CPU encoder
// here. Ask the returned encoder what it is.
std::expected<std::unique_ptr<StreamEncoder>, std::string> open_hardware(
    const EncoderChoice& choice, const std::vector<EncoderEntry>& list,
    const EncoderSettings& settings, const EncoderBackend& backend) {
  switch (choice.kind) {
    case EncoderChoice::Kind::None:
      return std::unexpected(std::string("no encoder for this codec on this PC"));
    case EncoderChoice::Kind::Cpu:
      return backend.open_cpu(settings);
    case EncoderChoice::Kind::Hardware:
      break;
  }
  if (choice.index >= list.size())
    return std::unexpected(fmt::format("encoder {} is not in the list", choice.index));
  const EncoderEntry& e = list[choice.index];
  bool vanished = false;
  auto opened = open_transform(e, settings, backend, vanished);
  if (opened) return std::unique_ptr<StreamEncoder>(std::move(*opened));
  // AV1 gets no CPU encoder, so its error goes back to the caller. The vanished text already
  // starts with the encoder's name and needs no prefix.
  if (e.codec == Codec::Av1) {
    if (vanished) return std::unexpected(opened.error());
    return std::unexpected(e.name + ": " + opened.error());
  }
  if (vanished)
    log::warn(TARGET, "hardware encoder vanished; using the CPU", {{"encoder", e.name}});
  else
    log::warn(TARGET, "hardware encoder failed to open; using the CPU",
              {{"encoder", e.name}, {"error", opened.error()}});
  return backend.open_cpu(settings);
}

std::expected<std::unique_ptr<StreamEncoder>, std::string> open_encoder(
    const std::vector<EncoderEntry>& list, AdapterId adapter, const EncoderSettings& settings,
    const EncoderBackend& backend) {
  const EncoderChoice choice = choose_encoder(list, adapter, settings.codec);
  auto opened = open_hardware(choice, list, settings, backend);
  if (opened) return opened;
  if (settings.codec == Codec::Av1) {
    log::warn(TARGET, "no AV1 encoder opened; H.264 instead", {{"error", opened.error()}});
    // Goes round at most once, since the copy asks for H.264. Size, frame rate and bit rate carry
    // over, but the mean is worked out anew: at 1080 lines and 60 fps its ceiling goes from
    // 6,000,000 to 10,000,000 bit/s.
    EncoderSettings h264 = settings;
    h264.codec = Codec::H264;
    return open_encoder(list, adapter, h264, backend);
  }
  if (choice.kind == EncoderChoice::Kind::Cpu) return opened;
  log::warn(TARGET, "hardware encoder failed; trying the CPU", {{"error", opened.error()}});
  return backend.open_cpu(settings);
}

// Gives a new encoder to replace a failed H.264 hardware one; `failed` is only read and stays with
// the caller. For AV1, or when the CPU encoder itself failed, the error comes back unchanged,
// which prevents an endless retry. The CPU encoder is recognised by its name, so it must report
// CPU_ENCODER_NAME exactly.
std::expected<std::unique_ptr<StreamEncoder>, std::string> EncoderFactory::cpu_after_encode_error(
    const StreamEncoder& failed, const EncoderSettings& settings, const std::string& error) const {
  if (failed.codec() != Codec::H264 || failed.name() == CPU_ENCODER_NAME)
    return std::unexpected(error);
  log::warn(TARGET, "hardware encode failed; the CPU encoder takes over",
            {{"encoder", failed.name()}, {"error", error}});
  // The settings may still ask for AV1 after a fallback to H.264, so the codec is set on a copy.
  EncoderSettings cpu = settings;
  cpu.codec = Codec::H264;
  return backend_.open_cpu(cpu);
}

}  // namespace zarnu::stream::encode
