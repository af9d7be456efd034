// Triangle soups built in tests and the bake/inspect helpers the gridwalk
// tests share. Soups wind every upward face so Recast's slope test sees its
// normal pointing up.
#pragma once

#include <DetourNavMesh.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gridwalk.h"

namespace gridwalk_test {

struct Soup {
  std::vector<float> verts;          // 9 floats per triangle
  std::vector<unsigned char> areas;  // one per triangle

  [[nodiscard]] int count() const { return static_cast<int>(areas.size()); }
  void add_triangle(const float a[3], const float b[3], const float c[3], unsigned char area);
  // Horizontal rectangle x0..x1, z0..z1 at height y, facing up.
  void add_floor(float x0, float z0, float x1, float z1, float y, unsigned char area);
  // Rectangle rising from y0 at x0 to y1 at x1, facing up.
  void add_ramp(float x0, float z0, float x1, float z1, float y0, float y1, unsigned char area);
  void append(const Soup& other);
};

struct DropBlock {
  void operator()(unsigned char* p) const { drop(p); }
};
using Block = std::unique_ptr<unsigned char, DropBlock>;

struct Volume {
  float corners[8];  // x, z of four corners
  float top;
  float unused;
};

struct Link {
  float from[3];
  float to[3];
  bool two_way;
};

struct BakeOptions {
  int layer = 0;
  std::vector<Volume> volumes;
  std::vector<Link> links;
  bool pass_bidir = true;  // false passes a null link_bidir
  float walkable_climb = 0.5f;
};

struct Baked {
  int result = 0;
  Block tile;
  Block dump;
  int dump_size = 0;
  [[nodiscard]] std::vector<unsigned char> tile_bytes() const {
    return {tile.get(), tile.get() + (result > 0 ? result : 0)};
  }
};

[[nodiscard]] Baked bake(const Soup& soup, int tile_x, int tile_y, const BakeOptions& options = {});

struct MeshCloser {
  void operator()(gridwalk_mesh* m) const { close_mesh(m); }
};
using Mesh = std::unique_ptr<gridwalk_mesh, MeshCloser>;

// Bakes tiles x0..x1 by y0..y1 (inclusive) of `soup` and adds each one that
// has something in it. Returns the number added; -1 when a bake or an add
// fails.
int add_tiles(MeshHandle mesh, const Soup& soup, int x0, int x1, int y0, int y1,
              const BakeOptions& options = {});

// Read-only view of a tile blob (aligned copy owned by the view).
class TileView {
 public:
  explicit TileView(const unsigned char* data, int size);
  [[nodiscard]] const dtMeshHeader& header() const { return *header_; }
  [[nodiscard]] const dtPoly& poly(int i) const { return polys_[i]; }
  [[nodiscard]] const float* vertex(int i) const { return verts_ + 3 * i; }
  [[nodiscard]] const dtOffMeshConnection& off_mesh(int i) const { return cons_[i]; }
  // Area ids of the ground polygons, and of the off-mesh ones.
  [[nodiscard]] std::vector<int> ground_areas() const;
  [[nodiscard]] std::vector<int> off_mesh_areas() const;

 private:
  std::vector<std::uint64_t> storage_;
  const dtMeshHeader* header_;
  const float* verts_;
  const dtPoly* polys_;
  const dtOffMeshConnection* cons_;
};

// A blob with the same content but a link area of `link_count` slots.
[[nodiscard]] std::vector<unsigned char> with_link_area(const std::vector<unsigned char>& blob,
                                                        int link_count);

// Byte offsets of the sections behind the link area of a blob as bake_layer
// writes it (every section a multiple of 4 bytes long).
struct BlobSections {
  std::size_t bv_tree = 0;        // 16 bytes a node: 3 + 3 uint16 bounds, int32 index
  std::size_t off_mesh_cons = 0;  // 36 bytes a connection: 6 floats of end points first
};
[[nodiscard]] BlobSections sections_of(const std::vector<unsigned char>& blob);

// What became of a call run in a child process.
struct ChildOutcome {
  bool returned = false;  // the call returned and the child exited normally
  int result = 0;         // the call's result, when it returned
  std::string what;       // for messages: "returned 3", "killed by signal 6", ...
};

// Runs `call` in a forked child and waits for it at most `bound`, so a call
// that aborts the process or never returns fails its test instead of taking
// the test program down or hanging it. A child still running at the bound is
// killed. The default bound stays well below the test program's time-out, so
// the case that hung is named before ctest kills the whole program.
[[nodiscard]] ChildOutcome run_in_child(const std::function<int()>& call,
                                        std::chrono::seconds bound = std::chrono::seconds(60));

// Little-endian field access for hostile edits and dump reading.
[[nodiscard]] std::int32_t get_i32(const unsigned char* p);
[[nodiscard]] std::uint32_t get_u32(const unsigned char* p);
[[nodiscard]] std::uint16_t get_u16(const unsigned char* p);
[[nodiscard]] float get_f32(const unsigned char* p);
void put_i32(unsigned char* p, std::int32_t v);

}  // namespace gridwalk_test
