// What the link statistics read from a connection's statistics report: the route of a link,
// and the candidate and pair lists the relay diagnosis works from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zarnu::rtc_stats::diagnose {

// Why a link runs through the relay: a code 0..7 and the number its sentence carries.
struct RelayReason {
  std::uint8_t code = 0;
  std::uint64_t count = 0;
  bool operator==(const RelayReason&) const = default;
};

}  // namespace zarnu::rtc_stats::diagnose

namespace zarnu::rtc_stats {

enum class CandidateKind : std::uint8_t {
  Host = 0,
  ServerReflexive = 1,
  PeerReflexive = 2,
  Relay = 3,
  Unknown = 4,
};

enum class PairState : std::uint8_t {
  Frozen = 0,
  Waiting = 1,
  InProgress = 2,
  Failed = 3,
  Succeeded = 4,
  Unknown = 5,
};

// Address families of a pair's local candidate.
enum class AddressFamily : std::uint8_t { V4 = 0, V6 = 1, Unknown = 2 };

struct CandidateInfo {
  std::string address;  // empty when absent
  std::string related;  // host:port of the related address; empty without one
  std::uint16_t port = 0;
  CandidateKind kind = CandidateKind::Unknown;
  bool operator==(const CandidateInfo&) const = default;
};

struct PairInfo {
  std::uint64_t checks_sent = 0;
  std::uint64_t responses_received = 0;  // carried along, read by nothing
  PairState state = PairState::Unknown;
  CandidateKind local_kind = CandidateKind::Unknown;
  CandidateKind remote_kind = CandidateKind::Unknown;
  AddressFamily local_family = AddressFamily::Unknown;
  bool nominated = false;
  bool operator==(const PairInfo&) const = default;
};

struct RouteLists {
  std::vector<CandidateInfo> local;
  std::vector<CandidateInfo> remote;
  std::vector<PairInfo> pairs;
  bool operator==(const RouteLists&) const = default;
};

struct LinkRoute {
  std::string remote;  // host:port of the remote candidate; empty when it is not in the report
  std::optional<std::uint32_t> rtt_ms;
  CandidateKind local_kind = CandidateKind::Unknown;
  CandidateKind remote_kind = CandidateKind::Unknown;
  // For a relayed link: why, when the diagnosis found a reason.
  std::optional<rtc_stats::diagnose::RelayReason> relay;
  bool operator==(const LinkRoute&) const = default;
};

}  // namespace zarnu::rtc_stats
