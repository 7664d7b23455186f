// The What's new page.
#pragma once

#include "app/message_parts.hpp"

namespace zarnu::app::pages {

struct OpenWhatsNew : None {};
struct WhatsNewClosed : None {};

using Msg = FeatureMsg<OpenWhatsNew, WhatsNewClosed>;

}  // namespace zarnu::app::pages
