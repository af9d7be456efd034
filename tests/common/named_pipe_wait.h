// Running code that must never block on a named pipe, without letting the
// test itself hang when it does.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

namespace vornell::testing {

// Opens and closes both ends of a named pipe without waiting, which frees
// anyone blocked opening (or reading) the other end.
void poke_fifo(const std::filesystem::path& fifo);

// Runs work on a thread of its own. A call still running after a generous
// bound counts as blocked: the pipes are poked until the call comes back (so
// the test ends instead of hanging ctest), and the result is false.
bool finishes_without_blocking(const std::function<void()>& work, const std::vector<std::filesystem::path>& fifos);

}  // namespace vornell::testing
