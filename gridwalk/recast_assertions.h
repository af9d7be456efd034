// Debian's Recast is built with its assertions on: a failed one aborts the
// whole process, the caller's Python interpreter with it. Its watershed
// regions can overlap themselves on tall steps (rcBuildRegions logs
// "overlapping regions" and goes on), and rcBuildPolyMeshDetail's walk to a
// polygon's centre can then fail and index past one of its arrays, which the
// array's own assertion catches just before the access. The library installs
// Recast's assertion hook once, turning a failed assertion into an exception
// that unwinds out of Recast (built with unwind tables; its temporaries are
// scoped objects) to the bake, which reports the step as failed.
//
// Workaround for Debian's recastnavigation 1.5.1+git20210215 (Debian 12),
// whose library is built without NDEBUG; no upstream report known. It can go
// when the Recast in use is built with NDEBUG and rcBuildPolyMeshDetail
// checks its region walk itself.
#pragma once

#include <exception>

namespace gridwalk {

struct RecastAssertionFailed : std::exception {
  [[nodiscard]] const char* what() const noexcept override { return "recast assertion failed"; }
};

// Process-wide and idempotent; thread-safe.
void install_recast_assertion_hook_once();

}  // namespace gridwalk
