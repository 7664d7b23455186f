// Filter directives: "level,target=level,...", longest matching target wins.
#include <algorithm>
#include <cstdlib>

#include "log/log.hpp"
#include "text/unicode.hpp"

namespace zarnu::log {
namespace {

// Removes the four ASCII white-space characters at both ends by narrowing the view, so nothing is
// copied and the result lives no longer than the text behind `s`. Text of white space alone
// becomes empty.
std::string_view trim_ascii(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Accepts the six names in any ASCII case, so "Warn" and "WARN" are the same; anything else,
// including an empty text, gives no value and makes `parse` refuse the directive.
std::optional<LevelFilter> parse_level(std::string_view s) {
  static constexpr std::pair<std::string_view, LevelFilter> NAMES[] = {
      {"off", LevelFilter::Off},   {"error", LevelFilter::Error}, {"warn", LevelFilter::Warn},
      {"info", LevelFilter::Info}, {"debug", LevelFilter::Debug}, {"trace", LevelFilter::Trace},
  };
  for (const auto& [name, level] : NAMES)
    if (text::ascii_iequals(s, name)) return level;
  return std::nullopt;
}

// Pieces of ASCII letters, digits, '_' and '-', joined by "::".
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  // Counts the characters since the last "::". A zero at a colon or at the end means an empty
  // piece, which refuses "::a", "a:::b" and "a::"; "a:b" fails because its colon has no partner.
  std::size_t piece = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (c == ':') {
      if (piece == 0 || i + 1 >= t.size() || t[i + 1] != ':') return false;
      ++i;
      piece = 0;
      continue;
    }
    if (!text::is_ascii_alphanumeric(static_cast<unsigned char>(c)) && c != '_' && c != '-')
      return false;
    ++piece;
  }
  return piece > 0;
}

// True when `prefix` is empty, equals `target`, or is followed in it by "::".
bool target_matches(std::string_view prefix, std::string_view target) {
  if (prefix.empty()) return true;
  // "toolkit::gpu" matches "toolkit::gpu::hal", where "::hal" is left over, but not
  // "toolkit::gpux", where "x" is left over.
  if (!target.starts_with(prefix)) return false;
  const auto rest = target.substr(prefix.size());
  return rest.empty() || rest.starts_with("::");
}

}  // namespace

std::expected<Filter, FilterError> Filter::parse(std::string_view text) {
  if (!text::is_valid_utf8(text)) return std::unexpected(FilterError{"not valid UTF-8"});
  Filter filter;
  std::size_t start = 0;
  // The bound is inclusive so that an empty text and a trailing comma still yield a last, empty
  // piece, which is skipped. Without a further comma, `start` becomes size + 1 and ends the loop.
  while (start <= text.size()) {
    const auto comma = std::min(text.find(',', start), text.size());
    const auto piece = trim_ascii(text.substr(start, comma - start));
    start = comma + 1;
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    const auto target =
        eq == std::string_view::npos ? std::string_view{} : trim_ascii(piece.substr(0, eq));
    const auto level_text = eq == std::string_view::npos ? piece : trim_ascii(piece.substr(eq + 1));
    const auto level = parse_level(level_text);
    // An empty target is valid only without '=': "warn" sets the default level, while "=warn" is
    // refused.
    if (!level || (eq != std::string_view::npos && !valid_target(target)))
      return std::unexpected(FilterError{fmt::format("invalid directive \"{}\"", piece)});
    filter.directives_.push_back({std::string(target), *level});
  }
  if (filter.directives_.empty()) return std::unexpected(FilterError{"no directives"});
  filter.index();
  return filter;
}

Filter Filter::defaults() {
  Filter filter;
  filter.directives_ = {
      {"", LevelFilter::Info},
      {"zarnu_client", LevelFilter::Debug},
      {"toolkit::gpu", LevelFilter::Warn},
      {"toolkit::gpu::hal", LevelFilter::Warn},
      {"toolkit::gpu::shader", LevelFilter::Warn},
      {"toolkit::text", LevelFilter::Warn},
  };
  filter.index();
  return filter;
}

Filter Filter::from_variable(const char* value) {
  if (value == nullptr) return defaults();
  // A blank value also ends in the defaults, because `parse` reports a text without directives as
  // an error.
  auto parsed = parse(value);
  return parsed ? std::move(*parsed) : defaults();
}

Filter Filter::from_env() {
  return from_variable(std::getenv(FILTER_VARIABLE));
}

void Filter::index() {
  by_length_.clear();
  max_ = LevelFilter::Off;
  // Walking backwards keeps the last directive for each target: from "a=debug,a=warn" only
  // "a=warn" reaches `by_length_`, while `directives_` keeps both.
  for (auto it = directives_.rbegin(); it != directives_.rend(); ++it) {
    const bool seen = std::any_of(by_length_.begin(), by_length_.end(),
                                  [&](const Directive& d) { return d.target == it->target; });
    if (!seen) by_length_.push_back(*it);
  }
  // Longest first lets `enabled` stop at its first match. The empty target sorts last and so acts
  // as the default.
  std::stable_sort(by_length_.begin(), by_length_.end(),
                   [](const auto& a, const auto& b) { return a.target.size() > b.target.size(); });
  for (const auto& d : by_length_) max_ = std::max(max_, d.level);
}

bool Filter::enabled(Level level, std::string_view target) const {
  // Level and LevelFilter share their numbers, 1 for Error up to 5 for Trace, so they compare
  // directly; a larger number is more verbose. The check against `max_` refuses events that no
  // directive could let through before any target is compared.
  const auto wanted = static_cast<std::uint8_t>(level);
  if (wanted > static_cast<std::uint8_t>(max_)) return false;
  for (const auto& d : by_length_)
    if (target_matches(d.target, target)) return wanted <= static_cast<std::uint8_t>(d.level);
  return false;
}

}  // namespace zarnu::log
