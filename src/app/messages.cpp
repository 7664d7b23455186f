// The message type's copy, move and destruction, compiled here once.
#include "app/messages.hpp"

namespace zarnu::app {

AppMsg::AppMsg(const AppMsg&) = default;
AppMsg::AppMsg(AppMsg&&) noexcept = default;
AppMsg& AppMsg::operator=(const AppMsg&) = default;
AppMsg& AppMsg::operator=(AppMsg&&) noexcept = default;
AppMsg::~AppMsg() = default;

}  // namespace zarnu::app
