/*
 * Gives the record types their out-of-line readers, which hand over to the shared JSON templates
 * and find a record's fields through its json_schema. Ten records get the same three bodies from
 * one macro, while the ICE candidate has a pair of its own that turns text into the struct and
 * back.
 */
#include "net/proto/records.hpp"

namespace zarnu::net::proto {

// R needs a json_schema overload, because field_position<R> calls it. A record that is declared
// with the header's macro but not listed below fails at link time once a reader is used.
#define ZARNU_DEFINE_RECORD_READERS(R)                              \
  json::Result<R> R::deserialize(json::Reader& reader) {            \
    return json::read<R>(reader);                                   \
  }                                                                 \
  json::Result<R> R::visit_map(json::BufferedContent value) {       \
    return json::from_buffered<R>(value);                           \
  }                                                                 \
  std::optional<std::size_t> R::match_field(std::string_view key) { \
    return field_position<R>(key);                                  \
  }

ZARNU_DEFINE_RECORD_READERS(User)
ZARNU_DEFINE_RECORD_READERS(Channel)
ZARNU_DEFINE_RECORD_READERS(Attachment)
ZARNU_DEFINE_RECORD_READERS(Message)
ZARNU_DEFINE_RECORD_READERS(Profile)
ZARNU_DEFINE_RECORD_READERS(LiveStream)
ZARNU_DEFINE_RECORD_READERS(IceServer)
ZARNU_DEFINE_RECORD_READERS(VoiceMemberState)
ZARNU_DEFINE_RECORD_READERS(VoiceRoom)
ZARNU_DEFINE_RECORD_READERS(UserActivity)

#undef ZARNU_DEFINE_RECORD_READERS

json::Result<RTCIceCandidateInit> RTCIceCandidateInit::deserialize(std::string_view text) {
  return json::from_text<RTCIceCandidateInit>(text);
}

std::string RTCIceCandidateInit::serialize() const {
  return json::to_text(*this);
}

}  // namespace zarnu::net::proto
