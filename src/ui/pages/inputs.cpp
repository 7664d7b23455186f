/*
 * Gathers the session fields that the rail and profile pages draw from. The records hold
 * references and a string view, so they must be used while the session lives and is unchanged.
 */
#include "ui/pages/inputs.hpp"

#include "app/session.hpp"

namespace zarnu::ui::pages {

namespace {

voice::People people_of(const app::Session& session) {
  return {session.directory, session.pictures.avatar_cache};
}

}  // namespace

RailInput rail_input(const app::Session& session) {
  return {people_of(session), session.call.voice, session.streams.stream, session.page};
}

ProfileInput profile_input(const app::Session& session, net::proto::UserId user) {
  return {people_of(session), user, session.profile.status_text, session.profile.profile_saving,
          session.profile.profile_notice};
}

}  // namespace zarnu::ui::pages
