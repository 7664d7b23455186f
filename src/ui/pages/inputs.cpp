#include "ui/pages/inputs.hpp"

#include "app/session.hpp"

namespace zarnu::ui::pages {

namespace {

voice::People people_of(const app::Session& session) {
  return {session.directory, session.avatar_cache};
}

}  // namespace

RailInput rail_input(const app::Session& session) {
  return {people_of(session), session.voice, session.stream, session.page};
}

ProfileInput profile_input(const app::Session& session, net::proto::UserId user) {
  return {people_of(session), user, session.status_text, session.profile_saving,
          session.profile_notice};
}

}  // namespace zarnu::ui::pages
