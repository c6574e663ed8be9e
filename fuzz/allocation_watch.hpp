// The largest single allocation the code under test makes while one input runs.
//
// The service must let its memory grow with the bytes that arrive, never with a length or a
// chunk size that a peer declares. libFuzzer's -malloc_limit_mb only notices allocations in
// the gigabytes; an input of a few kilobytes that makes the service reserve megabytes is the
// same fault, and this watch lets a target report it for what it is. The count is kept by
// the sanitizer allocator's malloc hook; in a build without one there is nothing to watch
// and `available()` says so.
#ifndef TRAMET_UI_FUZZ_ALLOCATION_WATCH_HPP_
#define TRAMET_UI_FUZZ_ALLOCATION_WATCH_HPP_

#include <atomic>
#include <cstddef>

extern "C" {
// Declared weak: the sanitizer runtime provides it when the build has an allocator to hook.
__attribute__((weak)) int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, std::size_t), void (*free_hook)(const volatile void*));
}

namespace drovik_tramet_ui::fuzz {

class AllocationWatch {
 public:
  // Opens the watch with nothing counted yet.
  AllocationWatch() {
    installed();
    largest_.store(0, std::memory_order_relaxed);
    open_.store(true, std::memory_order_relaxed);
  }
  ~AllocationWatch() { open_.store(false, std::memory_order_relaxed); }
  AllocationWatch(const AllocationWatch&) = delete;
  AllocationWatch& operator=(const AllocationWatch&) = delete;

  static bool available() { return installed(); }
  std::size_t largest() const { return largest_.load(std::memory_order_relaxed); }

  // The target's own bookkeeping (what it collects of the service's output) is not counted.
  class Paused {
   public:
    Paused() : was_(open_.exchange(false, std::memory_order_relaxed)) {}
    ~Paused() { open_.store(was_, std::memory_order_relaxed); }
    Paused(const Paused&) = delete;
    Paused& operator=(const Paused&) = delete;

   private:
    bool was_;
  };

 private:
  static void on_malloc(const volatile void*, std::size_t size) {
    if (!open_.load(std::memory_order_relaxed)) return;
    std::size_t seen = largest_.load(std::memory_order_relaxed);
    while (size > seen && !largest_.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
  }
  static void on_free(const volatile void*) {}

  static bool installed() {
    static const bool ok = __sanitizer_install_malloc_and_free_hooks != nullptr &&
                           __sanitizer_install_malloc_and_free_hooks(&on_malloc, &on_free) != 0;
    return ok;
  }

  static inline std::atomic<bool> open_{false};
  static inline std::atomic<std::size_t> largest_{0};
};

// The most that bytes actually received can explain: the buffers and bodies that hold them
// grow by doubling, and a fixed allowance covers the read buffers and answers of the service
// itself. Anything larger was sized by a number in the input.
inline std::size_t allocation_bound(std::size_t input_size) {
  return (std::size_t{1} << 20) + 4 * input_size;
}

}  // namespace drovik_tramet_ui::fuzz

#endif  // TRAMET_UI_FUZZ_ALLOCATION_WATCH_HPP_
