/*
 * Decodes H.264 on the CPU, one access unit in and at most one picture out per call. create()
 * makes the OpenH264 decoder, initialises it and sets its options; a failed step comes back as the
 * call's name and code. decode() then returns a view whose planes point into the decoder's own
 * memory, so no pixels are copied here and the view must not outlive the object. Every state other
 * than error-free ends the call with a text from state_text().
 */
#include "viewer/decode/openh264.hpp"

#include <wels/codec_api.h>

#include <string_view>

#include <fmt/format.h>

namespace zarnu::viewer::decode {

namespace {

// The state is a set of bits, so one failure can carry several names: 0x12 gives "openh264 decode
// state 0x12 (reference lost, no parameter sets)".
std::string state_text(int state) {
  static constexpr std::pair<int, std::string_view> NAMES[] = {
      {dsFramePending, "frame pending"},
      {dsRefLost, "reference lost"},
      {dsBitstreamError, "bitstream error"},
      {dsDepLayerLost, "dependent layer lost"},
      {dsNoParamSets, "no parameter sets"},
      {dsDataErrorConcealed, "error concealed"},
      {dsRefListNullPtrs, "reference list holes"},
      {dsInvalidArgument, "invalid argument"},
      {dsInitialOptExpected, "not initialised"},
      {dsOutOfMemory, "out of memory"},
      {dsDstBufNeedExpan, "output buffer too small"},
  };
  std::string names;
  for (const auto& [bit, name] : NAMES)
    if ((state & bit) != 0) {
      if (!names.empty()) names += ", ";
      names += name;
    }
  if (names.empty()) names = "unknown";
  return fmt::format("openh264 decode state 0x{:x} ({})", state, names);
}

}  // namespace

std::expected<std::unique_ptr<SoftwareH264>, std::string> SoftwareH264::create() {
  ISVCDecoder* raw = nullptr;
  if (const long rc = WelsCreateDecoder(&raw); rc != 0 || raw == nullptr)
    return std::unexpected(fmt::format("WelsCreateDecoder: {}", rc));
  // Owned from here on, so each failed return below destroys the decoder through the destructor.
  std::unique_ptr<SoftwareH264> decoder(new SoftwareH264(raw));
  SDecodingParam param{};  // no reconstruction file, target layer 0, concealment off, AVC
  if (const long rc = raw->Initialize(&param); rc != 0)
    return std::unexpected(fmt::format("Initialize: {}", rc));
  // Set only once Initialize has succeeded; the destructor calls Uninitialize only then.
  decoder->initialised_ = true;
  int quiet = WELS_LOG_QUIET;
  int threads = 0;
  int concealment = ERROR_CON_DISABLE;
  if (const long rc = raw->SetOption(DECODER_OPTION_TRACE_LEVEL, &quiet); rc != 0)
    return std::unexpected(fmt::format("SetOption(DECODER_OPTION_TRACE_LEVEL): {}", rc));
  if (const long rc = raw->SetOption(DECODER_OPTION_NUM_OF_THREADS, &threads); rc != 0)
    return std::unexpected(fmt::format("SetOption(DECODER_OPTION_NUM_OF_THREADS): {}", rc));
  if (const long rc = raw->SetOption(DECODER_OPTION_ERROR_CON_IDC, &concealment); rc != 0)
    return std::unexpected(fmt::format("SetOption(DECODER_OPTION_ERROR_CON_IDC): {}", rc));
  return decoder;
}

SoftwareH264::~SoftwareH264() {
  if (initialised_) decoder_->Uninitialize();
  WelsDestroyDecoder(decoder_);
}

std::expected<std::optional<I420View>, std::string> SoftwareH264::decode(
    std::span<const std::uint8_t> unit) {
  if (unit.empty()) return std::unexpected(std::string("empty access unit"));
  unsigned char* planes[3] = {nullptr, nullptr, nullptr};
  SBufferInfo info{};
  const DECODING_STATE state =
      decoder_->DecodeFrameNoDelay(unit.data(), static_cast<int>(unit.size()), planes, &info);
  if (state != dsErrorFree) return std::unexpected(state_text(state));
  // No picture came out. If the decoder still holds one, it is flushed in this call, so that it
  // does not wait for the next access unit.
  if (info.iBufferStatus != 1) {
    int remaining = 0;
    decoder_->GetOption(DECODER_OPTION_NUM_OF_FRAMES_REMAINING_IN_BUFFER, &remaining);
    if (remaining > 0) {
      info = SBufferInfo{};
      const DECODING_STATE flushed = decoder_->FlushFrame(planes, &info);
      if (flushed != dsErrorFree) return std::unexpected(state_text(flushed));
    }
  }
  // A unit can complete no picture, for example one with parameter sets alone; that is no error.
  if (info.iBufferStatus != 1 || planes[0] == nullptr || planes[1] == nullptr ||
      planes[2] == nullptr)
    return std::nullopt;
  const SSysMEMBuffer& buffer = info.UsrData.sSystemBuffer;
  // The chroma stride must cover an odd width rounded up: 1919 pixels need 960 bytes a row. Signs
  // are checked here too, before the casts to unsigned types below.
  if (buffer.iWidth <= 0 || buffer.iHeight <= 0 || buffer.iStride[0] < buffer.iWidth ||
      buffer.iStride[1] < (buffer.iWidth + 1) / 2)
    return std::unexpected(fmt::format("openh264 picture {}x{} with strides {}/{}", buffer.iWidth,
                                       buffer.iHeight, buffer.iStride[0], buffer.iStride[1]));
  return I420View{.y = planes[0],
                  .u = planes[1],
                  .v = planes[2],
                  .y_stride = static_cast<std::size_t>(buffer.iStride[0]),
                  .uv_stride = static_cast<std::size_t>(buffer.iStride[1]),
                  .width = static_cast<std::uint32_t>(buffer.iWidth),
                  .height = static_cast<std::uint32_t>(buffer.iHeight)};
}

}  // namespace zarnu::viewer::decode
