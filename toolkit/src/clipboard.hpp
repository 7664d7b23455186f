#pragma once
// Clipboard reads: copied out on the UI thread (where Qt's clipboard lives), decoded later.

#include <toolkit/clipboard.hpp>

#include <functional>

namespace toolkit::core {

// Call on the UI thread; the returned work may run on any thread.
std::function<ClipboardContent()> grab_clipboard(ClipboardOp::Kind kind);

}  // namespace toolkit::core
