/*
 * Produces 64 bits for the header's callers: the kernel's random source first, and a mix of clock,
 * process id and a stack address only when that source gives less than eight bytes.
 */
#include "platform/linux/random_bits.h"

#include <sys/random.h>
#include <unistd.h>

#include <ctime>

namespace vornell::platform {

std::uint64_t random_bits() {
  std::uint64_t bits = 0;
  // GRND_NONBLOCK makes the call fail at once instead of waiting, and a short count also falls
  // through to the mix below.
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof bits)) return bits;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  bits = static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(now.tv_sec) << 30);
  bits ^= static_cast<std::uint64_t>(::getpid()) * 0x9e3779b97f4a7c15ull;
  bits ^= static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&bits));
  return bits;
}

}  // namespace vornell::platform
