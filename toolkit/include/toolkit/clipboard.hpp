#pragma once
// Reading and writing the system clipboard as tasks; results come back as messages.

#include <toolkit/render.hpp>
#include <toolkit/task.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace toolkit {

// A picture as the clipboard holds it: "png" or "bmp" bytes.
struct EncodedImage {
  std::string format;
  std::vector<std::uint8_t> bytes;
};

namespace core {

struct ClipboardContent {
  std::optional<std::string> text;
  std::optional<EncodedImage> image;
  std::optional<RgbaImage> rgba;
  std::vector<std::string> files;
};

template <class Msg, class F>
class ClipboardSinkFn final : public ClipboardSink {
 public:
  explicit ClipboardSinkFn(F f) : f_(std::move(f)) {}
  MsgPtr make(ClipboardContent content) const override { return box<Msg>(Msg(f_(content))); }

 private:
  F f_;
};

template <class Msg, class F>
Task<Msg> clipboard_read(ClipboardOp::Kind kind, F f) {
  ClipboardOp o;
  o.kind = kind;
  o.sink = std::make_shared<const ClipboardSinkFn<Msg, std::decay_t<F>>>(std::move(f));
  return Task<Msg>::from(std::move(o));
}

}  // namespace core

namespace clipboard {

// `f(text or none)` gives the message.
template <class Msg, class F>
requires std::invocable < const F&, const std::optional<std::string>
& > Task<Msg> read_text(F f) {
  return core::clipboard_read<Msg>(
      core::ClipboardOp::Kind::ReadText,
      [f = std::move(f)](const core::ClipboardContent& c) { return f(c.text); });
}

// `f(picture or none)`: PNG bytes when the clipboard offers them, else BMP bytes.
template <class Msg, class F>
requires std::invocable < const F&, const std::optional<EncodedImage>
& > Task<Msg> read_image(F f) {
  return core::clipboard_read<Msg>(
      core::ClipboardOp::Kind::ReadImage,
      [f = std::move(f)](const core::ClipboardContent& c) { return f(c.image); });
}

// `f(pixels or none)`: the clipboard's picture decoded to RGBA, on the worker pool.
template <class Msg, class F>
requires std::invocable < const F&, const std::optional<RgbaImage>
& > Task<Msg> read_image_rgba(F f) {
  return core::clipboard_read<Msg>(
      core::ClipboardOp::Kind::ReadRgba,
      [f = std::move(f)](const core::ClipboardContent& c) { return f(c.rgba); });
}

// `f(paths)`: the local files of a copied file list (text/uri-list), in order.
template <class Msg, class F>
requires std::invocable < const F&, const std::vector<std::string>
& > Task<Msg> read_files(F f) {
  return core::clipboard_read<Msg>(
      core::ClipboardOp::Kind::ReadFiles,
      [f = std::move(f)](const core::ClipboardContent& c) { return f(c.files); });
}

// `f(paths, picture or none)` in one visit: the copied file list and the PNG (else BMP)
// bytes. `f` runs on the worker pool, so it may read the files and decode.
template <class Msg, class F>
requires std::invocable < const F&, const std::vector<std::string>&,
    const std::optional<EncodedImage>& > Task<Msg> read_pictures(F f) {
  return core::clipboard_read<Msg>(
      core::ClipboardOp::Kind::ReadPictures,
      [f = std::move(f)](const core::ClipboardContent& c) { return f(c.files, c.image); });
}

// The same path the text input's copy takes.
template <class Msg>
Task<Msg> write_text(std::string text) {
  core::ClipboardOp o;
  o.kind = core::ClipboardOp::Kind::WriteText;
  o.text = std::move(text);
  return Task<Msg>::from(std::move(o));
}

}  // namespace clipboard
}  // namespace toolkit
