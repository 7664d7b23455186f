// The features' state types under the names the rest of the main window uses.
#pragma once

#include "app/call/state.hpp"
#include "app/chat/state.hpp"
#include "app/feedback/state.hpp"
#include "app/settings/state.hpp"
#include "app/streams/state.hpp"

namespace zarnu::app {

using call::FriendMenu;
using chat::EditState;
using chat::ListWindow;
using FeedbackState = feedback::State;
using settings::CAPTURE_NONE;
using settings::CAPTURE_PUSH_TO_TALK;
using settings::DeviceLists;
using streams::SharePicker;
using streams::ViewerSpawner;

}  // namespace zarnu::app
