/*
 * Numbers media readers from one atomic counter, so concurrent callers get distinct values.
 */
#include "viewer/media/conn_stats.hpp"

namespace zarnu::viewer::media {

std::uint64_t next_reader_number() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace zarnu::viewer::media
