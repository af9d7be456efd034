// gridwalk_versus_detour: gridwalk's mesh queries against the same steps
// written on Debian's libDetour (detour_query_peer), over one baked scene and
// the same points. The peer runs twice: with gridwalk's allocator hook (every
// Detour block zero-filled, a rule of the library that both sides then pay)
// and with Detour's default malloc. Prints, per query, the instructions per
// call that callgrind counts in each program's measured loop, the time per
// call (median over turns that alternate between the programs) and the
// ratios gridwalk / Detour against each peer, and checks that all answered
// alike.
//
// Run without arguments. With "--workload SCENE QUERY ROUNDS" it is the
// gridwalk side of the comparison, which the driver starts itself; with
// "--write-scenes DIR" it only writes the scene files (scene_<query>.bin),
// for profiling one side by hand with the same arguments.
#include <sys/wait.h>

#include <DetourAlloc.h>
#include <DetourNavMeshBuilder.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bench_soups.h"
#include "cpu_setting.h"
#include "gridwalk.h"
#include "mesh_handle.h"
#include "query_workload.h"
#include "scratch_dir.h"
#include "spawn_process.h"
#include "test_files.h"
#include "tile_baking.h"

namespace {

namespace fs = std::filesystem;
using detour_oracle::Query;
using detour_oracle::Scene;
using detour_oracle::TileInputs;
using versus_detour::QueryName;

MeshHandle g_mesh = nullptr;

// ---- the gridwalk side ----------------------------------------------------

bool load_ours(const Scene& scene) {
  g_mesh = open_mesh();
  if (g_mesh == nullptr) return false;
  for (const TileInputs& tile : scene.tiles) {
    dtNavMeshCreateParams create = tile.params();
    unsigned char* data = nullptr;
    int size = 0;
    if (!dtCreateNavMeshData(&create, &data, &size)) return false;
    const int added = add(g_mesh, data, size, tile.tile_x, tile.tile_y);
    dtFree(data);
    if (added != 1) return false;
  }
  return true;
}

int place_of_nearest(const float* center, const float* half_extents, versus_detour::PolygonPlace* out) {
  std::uint64_t ref = 0;
  const int result = poly_at(g_mesh, center, half_extents, &ref);
  const dtMeshTile* tile = nullptr;
  const dtPoly* poly = nullptr;
  if (ref != 0 && dtStatusSucceed(gridwalk::nav_mesh_of(g_mesh)->getTileAndPolyByRef(ref, &tile, &poly))) {
    *out = {tile->header->x, tile->header->y, tile->header->layer, static_cast<int>(poly - tile->polys)};
  }
  return result;
}

// The exports on the one mesh this program loads.
const versus_detour::QuerySide kGridwalkSide = {
    &place_of_nearest,
    [](const float* c, const float* h, float* p, unsigned char* a, int n) { return column(g_mesh, c, h, p, a, n); },
    [](const float* s, const float* e, float* l) { return near_path(g_mesh, s, e, l); },
    [](const float* s, const float* e, float* p, unsigned char* a, int n, float cost) {
      return route(g_mesh, s, e, p, a, n, cost);
    },
    [](const float* s, float r, const float* t, int n, float* out) { return costs(g_mesh, s, r, t, n, out); },
    [](const float* p, int* out, int n) { return reachable(g_mesh, p, out, n); },
    [](const float* p) { return grounded(g_mesh, p, nullptr, 0); },
};

// ---- the driver -------------------------------------------------------------

constexpr int kTilesPerSide = 8;
constexpr float kWorld = 32.0f * kTilesPerSide;
constexpr int kTurns = 7;

struct Workload {
  QueryName query;
  int queries;      // points (pairs for near_path) in its scene
  int time_rounds;  // passes over them per timed turn
};

// Sized so that each timed turn runs for a few tenths of a second and the
// callgrind runs stay within a minute.
constexpr Workload kWorkloads[] = {
    {QueryName::poly_at, 400, 100},  {QueryName::column, 400, 100}, {QueryName::near_path, 400, 30},
    {QueryName::route, 200, 10},     {QueryName::costs, 100, 10},   {QueryName::reachable, 24, 4},
    {QueryName::grounded, 400, 30},
};

Scene bake_scene() {
  Scene scene;
  const gridwalk_bench::BenchSoup soup = gridwalk_bench::terrain(-2, -2, kWorld + 4, 8 * 32 + 4, 53);
  rcContext ctx(false);
  for (int tx = 0; tx < kTilesPerSide; ++tx) {
    for (int ty = 0; ty < kTilesPerSide; ++ty) {
      gridwalk::TileMeshes meshes;
      if (gridwalk::build_tile_meshes(gridwalk_bench::layer0_request(soup, tx, ty), ctx, meshes) == 1) {
        scene.tiles.push_back(TileInputs::copy_of(meshes.params));
      }
    }
  }
  return scene;
}

// A point on the floor under (x, z), if there is one.
bool floor_at(float x, float z, float* out) {
  const float center[3] = {x, 0.0f, z};
  const float half[3] = {0.1f, 5.0f, 0.1f};
  unsigned char area = 0;
  return column(g_mesh, center, half, out, &area, 1) == 1;
}

std::vector<Query> pick_queries(int count, unsigned seed) {
  std::vector<Query> out;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> coord(1.0f, kWorld - 1.0f);
  std::uniform_real_distribution<float> offset(-20.0f, 20.0f);
  while (static_cast<int>(out.size()) < count) {
    Query q;
    const float x = coord(rng), z = coord(rng);
    if (!floor_at(x, z, q.a)) continue;
    if (!floor_at(std::clamp(x + offset(rng), 1.0f, kWorld - 1.0f), std::clamp(z + offset(rng), 1.0f, kWorld - 1.0f),
                  q.b)) {
      continue;
    }
    out.push_back(q);
  }
  return out;
}

struct RunResult {
  bool ok = false;
  std::string digest;
  double ns_per_call = 0;
  long long instructions = -1;
};

std::string run(const std::vector<std::string>& argv, const fs::path& output,
                const std::vector<std::pair<std::string, std::string>>& env = {}) {
  std::error_code ignored;
  fs::remove(output, ignored);
  vornell::testing::SpawnOptions options;
  options.output = output;
  options.env = env;
  const pid_t pid = vornell::testing::spawn_process(argv, options);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return vornell::testing::read_file(output);
}

// The workload's result line, wherever valgrind's own lines put it.
RunResult parse_result(const std::string& text) {
  RunResult r;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string tag, calls_tag, ns_tag;
    long long calls = 0;
    if (words >> tag >> r.digest >> calls_tag >> calls >> ns_tag >> r.ns_per_call && tag == "digest") {
      r.ok = true;
      return r;
    }
  }
  return r;
}

// Ir of the measured loop, from callgrind's "totals:" (or "summary:") line.
long long callgrind_total(const fs::path& out_file) {
  std::istringstream lines(vornell::testing::read_file(out_file));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("totals:", 0) == 0 || line.rfind("summary:", 0) == 0) return std::atoll(line.c_str() + 8);
  }
  return -1;
}

std::string find_valgrind() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const fs::path candidate = fs::path(dir) / "valgrind";
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

int drive(const std::string& self, const fs::path& scenes_only) {
  const vornell::testing::ScratchDir scratch_dir;
  const fs::path scratch = scenes_only.empty() ? scratch_dir.path() : scenes_only;
  const Scene base = bake_scene();
  if (!load_ours(base)) {
    std::fprintf(stderr, "gridwalk_versus_detour: the scene's mesh could not be built\n");
    return 1;
  }
  const std::string valgrind = find_valgrind();
  const std::string peer = DETOUR_QUERY_PEER_PATH;
  std::printf("scene: %d x %d tiles of rolling terrain with boxes, %zu tiles baked\n", kTilesPerSide, kTilesPerSide,
              base.tiles.size());
  if (valgrind.empty()) {
    std::printf("valgrind not found: instruction counts are left out\n");
  } else {
    std::printf("Ir: instructions per call in the measured loop (callgrind; memset's vector loop on both sides)\n");
  }
  std::printf("ns: time per call, median of %d turns alternating between the programs; %s\n", kTurns,
              vornell::bench::cpu_setting().c_str());
  std::printf("ratios gridwalk / Detour; \"zf\": Detour with gridwalk's allocator hook (every block zero-filled,\n"
              "the library's rule, so the ratio measures the queries alone); \"plain\": Detour's default malloc\n");
  std::printf("%-10s %6s %12s %12s %12s %7s %7s %10s %10s %10s %7s %7s  %s\n", "query", "calls", "gridwalk Ir",
              "zf Ir", "plain Ir", "Ir zf", "Ir pl", "gridwalk ns", "zf ns", "plain ns", "t zf", "t pl", "results");
  bool all_alike = true;
  unsigned seed = 5;
  for (const Workload& w : kWorkloads) {
    const std::string name = versus_detour::name_of(w.query);
    Scene scene = base;
    scene.queries = pick_queries(w.queries, seed++);
    const fs::path scene_file = scratch / ("scene_" + name + ".bin");
    {
      std::ofstream out(scene_file, std::ios::binary);
      detour_oracle::write_scene(out, scene);
    }
    if (!scenes_only.empty()) continue;
    // The three programs: gridwalk, Detour zero-filling, Detour plain.
    struct Side {
      const char* tag;
      std::vector<std::string> argv;
      double ir = -1;
      std::vector<double> ns;
    };
    Side sides[] = {
        {"ours", {self, "--workload", scene_file, name}, -1, {}},
        {"zf", {peer, versus_detour::kZeroFilledAllocFlag, scene_file, name}, -1, {}},
        {"plain", {peer, scene_file, name}, -1, {}},
    };
    auto with_rounds = [](std::vector<std::string> argv, int rounds) {
      argv.push_back(std::to_string(rounds));
      return argv;
    };

    // The digest covers every round, so runs are compared with the first
    // run of as many rounds.
    bool alike = true;
    std::map<int, std::string> digest_of_rounds;
    auto agree = [&](const RunResult& r, int rounds) {
      const std::string& first = digest_of_rounds.emplace(rounds, r.digest).first->second;
      alike = alike && r.ok && r.digest == first;
    };
    if (!valgrind.empty()) {
      for (Side& side : sides) {
        const fs::path out_file = scratch / (name + "_" + side.tag + ".callgrind");
        std::vector<std::string> cmd = {valgrind, "--tool=callgrind", "--callgrind-out-file=" + out_file.string(),
                                        "--collect-atstart=no", "--toggle-collect=gw_measured_rounds"};
        const std::vector<std::string> argv = with_rounds(side.argv, 1);
        cmd.insert(cmd.end(), argv.begin(), argv.end());
        // callgrind counts every round of a rep-prefixed string instruction,
        // which the processor retires as one, so glibc's memset would count
        // one instruction per byte above its rep threshold. Every side uses
        // memset's vector loop instead; zeroing then counts what it executes.
        const RunResult r = parse_result(run(cmd, scratch / (name + "_" + side.tag + ".out"),
                                             {{"GLIBC_TUNABLES", "glibc.cpu.x86_rep_stosb_threshold=0x7fffffff"}}));
        agree(r, 1);
        const long long total = r.ok ? callgrind_total(out_file) : -1;
        side.ir = total < 0 ? -1.0 : static_cast<double>(total) / w.queries;
      }
    }
    for (int turn = 0; turn < kTurns; ++turn) {
      for (Side& side : sides) {
        const RunResult r = parse_result(run(with_rounds(side.argv, w.time_rounds), scratch / "turn.out"));
        agree(r, w.time_rounds);
        side.ns.push_back(r.ns_per_call);
      }
    }
    auto ratio = [](double ours, double theirs) { return theirs > 0 ? ours / theirs : 0.0; };
    double ns[3];
    for (int i = 0; i < 3; ++i) ns[i] = median(sides[i].ns);
    all_alike = all_alike && alike;
    std::printf("%-10s %6d %12.0f %12.0f %12.0f %7.3f %7.3f %10.0f %10.0f %10.0f %7.3f %7.3f  %s\n", name.c_str(),
                w.queries, sides[0].ir, sides[1].ir, sides[2].ir, ratio(sides[0].ir, sides[1].ir),
                ratio(sides[0].ir, sides[2].ir), ns[0], ns[1], ns[2], ratio(ns[0], ns[1]), ratio(ns[0], ns[2]),
                alike ? "identical" : "DIFFERENT");
    std::fflush(stdout);
  }
  return all_alike ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--workload") {
    argv[1] = argv[0];
    return versus_detour::workload_main(argc - 1, argv + 1, &load_ours, kGridwalkSide);
  }
  if (argc == 3 && std::string(argv[1]) == "--write-scenes") return drive({}, argv[2]);
  return drive(fs::canonical("/proc/self/exe"), {});
}
