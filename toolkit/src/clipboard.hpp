#pragma once
// Clipboard reads: copied out on the UI thread (where Qt's clipboard lives), decoded later.
// File lists, also those of file drops.

#include <toolkit/clipboard.hpp>

#include <functional>
#include <string>
#include <vector>

class QMimeData;

namespace toolkit::core {

// The paths of the file URLs in `mime`, in order. Only files of this machine: no host, or
// "localhost"; another host's "file://host/p" is neither "/p" nor "//host/p" here.
std::vector<std::string> local_files(const QMimeData* mime);

// Call on the UI thread; the returned work may run on any thread.
std::function<ClipboardContent()> grab_clipboard(ClipboardOp::Kind kind);

}  // namespace toolkit::core
