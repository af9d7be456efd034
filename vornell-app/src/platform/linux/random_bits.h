// Random bits for names that must not repeat (job tags, cgroup names).
#pragma once

#include <cstdint>

namespace vornell::platform {

// 64 bits from the kernel's random source; where that cannot answer at once
// (early boot), bits mixed from the clock, the process id and an address,
// which still differ between jobs though they are not secret.
std::uint64_t random_bits();

}  // namespace vornell::platform
