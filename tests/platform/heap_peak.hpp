// The peak growth of the heap while a piece of code runs: bytes allocated minus bytes
// freed, at its highest, over every thread and library (Qt's and the codecs' buffers
// included). Include it in one file of a test program only: under AddressSanitizer it
// installs allocation hooks, otherwise it replaces malloc and its kin.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace heap_peak {

namespace detail {

inline std::atomic<bool> watching{false};
inline std::atomic<std::int64_t> live{0};
inline std::atomic<std::int64_t> peak{0};

inline void added(std::size_t bytes) {
  if (!watching.load(std::memory_order_relaxed)) return;
  const std::int64_t now =
      live.fetch_add(static_cast<std::int64_t>(bytes)) + static_cast<std::int64_t>(bytes);
  std::int64_t seen = peak.load(std::memory_order_relaxed);
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
}

inline void removed(std::size_t bytes) {
  if (watching.load(std::memory_order_relaxed)) live.fetch_sub(static_cast<std::int64_t>(bytes));
}

}  // namespace detail

#if defined(__SANITIZE_ADDRESS__)
}  // namespace heap_peak

// From the sanitizer runtime (g++ ships no header for them).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*,
                                                                  std::size_t),
                                                         void (*)(const volatile void*));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void* p);

namespace heap_peak {
namespace detail {

inline void on_malloc(const volatile void*, std::size_t bytes) {
  added(bytes);
}
// Runs before the block is released, while its size can still be asked for.
inline void on_free(const volatile void* p) {
  if (p != nullptr) removed(__sanitizer_get_allocated_size(p));
}
inline const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;

}  // namespace detail
#endif

// The highest growth of the heap, in bytes, while `run` ran.
template <class F>
std::int64_t growth(F&& run) {
#if defined(__SANITIZE_ADDRESS__)
  if (!detail::installed) return -1;
#endif
  detail::live = 0;
  detail::peak = 0;
  detail::watching = true;
  run();
  detail::watching = false;
  return detail::peak.load();
}

}  // namespace heap_peak

#if !defined(__SANITIZE_ADDRESS__)
// glibc's allocator under its own names, wrapped to count.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

static void* counted(void* p) {
  if (p != nullptr) heap_peak::detail::added(malloc_usable_size(p));
  return p;
}
void* malloc(std::size_t bytes) noexcept {
  return counted(__libc_malloc(bytes));
}
void* calloc(std::size_t count, std::size_t bytes) noexcept {
  return counted(__libc_calloc(count, bytes));
}
void* memalign(std::size_t alignment, std::size_t bytes) noexcept {
  return counted(__libc_memalign(alignment, bytes));
}
void* aligned_alloc(std::size_t alignment, std::size_t bytes) noexcept {
  return counted(__libc_memalign(alignment, bytes));
}
int posix_memalign(void** out, std::size_t alignment, std::size_t bytes) noexcept {
  void* p = __libc_memalign(alignment, bytes);
  if (p == nullptr) return 12;  // ENOMEM
  *out = counted(p);
  return 0;
}
void* realloc(void* old, std::size_t bytes) noexcept {
  const std::size_t before = old != nullptr ? malloc_usable_size(old) : 0;
  void* p = __libc_realloc(old, bytes);
  if (p == nullptr && bytes != 0) return nullptr;  // the old block stays
  heap_peak::detail::removed(before);
  return counted(p);
}
void free(void* p) noexcept {
  if (p != nullptr) heap_peak::detail::removed(malloc_usable_size(p));
  __libc_free(p);
}
}
#endif
