// Google Benchmark prints the machine's cores and load before its figures, but
// not the CPUs this process may use (`taskset -c LIST gridwalk_bench` pins it);
// they join its context here.
#include <benchmark/benchmark.h>

#include "cpu_setting.h"

namespace {

const bool kCpusInContext = [] {
  benchmark::AddCustomContext("cpus", vornell::bench::cpu_setting());
  return true;
}();

}  // namespace
