#include <peerlink/peer_connection/transport/four_tuple.hpp>

#include <ostream>

namespace peerlink::peer_connection::transport {

std::string to_string(const FourTuple& four_tuple) {
  return "FourTuple { local_addr: " + four_tuple.local_addr.to_string() +
         ", peer_addr: " + four_tuple.peer_addr.to_string() + " }";
}

std::ostream& operator<<(std::ostream& out, const FourTuple& four_tuple) {
  return out << to_string(four_tuple);
}

}  // namespace peerlink::peer_connection::transport
