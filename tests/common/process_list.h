// Finding processes by their command line, for tests that must clean up or
// check what a program under test left behind.
#pragma once

#include <set>
#include <string>

namespace vornell::testing {

// Process ids whose command line mentions text.
std::set<int> processes_mentioning(const std::string& text);

}  // namespace vornell::testing
