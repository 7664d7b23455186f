// The What's new page: the built-in changelog, newest first, with the versions released
// since the user last looked marked "NEW" and set apart from the earlier ones.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <toolkit/widgets.hpp>

#include "app/messages.hpp"
#include "changelog/changelog.hpp"

namespace zarnu::ui::pages {

// `last_seen` as stored; empty when nothing is stored.
toolkit::Element<app::AppMsg> whats_new_page(std::span<const changelog::Entry> entries,
                                             std::string_view last_seen);

// Both texts read as versions and `version` is the greater.
bool is_new_entry(std::string_view version, std::string_view last_seen);

// The line under the title: "You are on Zarnu 0.108.0" and what changed since `last_seen`.
std::string whats_new_subtitle(std::span<const changelog::Entry> entries,
                               std::string_view last_seen);

}  // namespace zarnu::ui::pages
