// Small scenes for the Detour tests: triangle soups baked into tile data by
// Debian's Recast and our dtCreateNavMeshData.
#pragma once

#include <memory>
#include <vector>

#include "DetourNavMesh.h"
#include "DetourNavMeshBuilder.h"

namespace detour_test {

// The mesh frame of every scene: origin (0, 0, 0), square tiles of this width.
inline constexpr float kTileWidth = 32.0f;

// Triangles as 9 floats each (three x, y, z vertices), not indexed.
struct TriangleSoup {
  std::vector<float> verts;

  int triangle_count() const { return static_cast<int>(verts.size() / 9); }
  // Two triangles covering [x0, x1] x [z0, z1] at height y, wound so that
  // Recast's slope test takes them as walkable (normal along +y).
  void add_floor(float x0, float z0, float x1, float z1, float y);
  // Appends one triangle as given.
  void add_triangle(const float* a, const float* b, const float* c);
};

struct OffMeshLink {
  float start[3] = {0, 0, 0};
  float end[3] = {0, 0, 0};
  bool bidirectional = true;
  float radius = 0.5f;
  unsigned char area = 8;
  unsigned short flags = 1;
  unsigned int user_id = 0;
};

// Off-mesh links laid out as the parallel arrays dtNavMeshCreateParams reads.
struct OffMeshLinkColumns {
  std::vector<float> verts;  // start and end, 6 floats a link
  std::vector<float> radius;
  std::vector<unsigned short> flags;
  std::vector<unsigned char> areas;
  std::vector<unsigned char> dir;
  std::vector<unsigned int> user_ids;

  int count() const { return static_cast<int>(user_ids.size()); }
  void add(const OffMeshLink& link);
  // Points the off-mesh fields of params at these arrays (left alone when
  // there is no link); adding a link afterwards invalidates the pointers.
  void attach(dtNavMeshCreateParams& params) const;
};

struct TileBakeOptions {
  int tile_x = 0;
  int tile_y = 0;
  // As in the product: layer 0 takes the slope test and `area`, any other
  // layer bakes every triangle as walkable area 9.
  int layer = 0;
  // Area id of every walkable layer-0 polygon (Recast's walkable mark by default).
  unsigned char area = 63;
  // Largest step height in world units.
  float walkable_climb = 0.9f;
  std::vector<OffMeshLink> links;
  bool build_bv_tree = true;
};

// A block from dtCreateNavMeshData, released with dtFree unless handed over.
class TileBlob {
 public:
  TileBlob() = default;
  TileBlob(unsigned char* data, int size) : data_(data), size_(size) {}
  TileBlob(TileBlob&& other) noexcept;
  TileBlob& operator=(TileBlob&& other) noexcept;
  TileBlob(const TileBlob&) = delete;
  TileBlob& operator=(const TileBlob&) = delete;
  ~TileBlob();

  unsigned char* data() const { return data_; }
  int size() const { return size_; }
  bool empty() const { return data_ == nullptr; }
  const dtMeshHeader* header() const { return reinterpret_cast<const dtMeshHeader*>(data_); }
  // Gives up ownership, e.g. to dtNavMesh::addTile with DT_TILE_FREE_DATA.
  unsigned char* release();

 private:
  unsigned char* data_ = nullptr;
  int size_ = 0;
};

// Recast's polygon mesh and detail mesh of one tile, and the creation
// parameters that point into them (and into the off-mesh link arrays).
class RecastTile {
 public:
  RecastTile();
  ~RecastTile();
  RecastTile(const RecastTile&) = delete;
  RecastTile& operator=(const RecastTile&) = delete;

  dtNavMeshCreateParams params{};

 private:
  friend std::unique_ptr<RecastTile> build_recast_tile(const TriangleSoup&, const TileBakeOptions&);
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

// Runs Recast over the soup for one tile; null when it yields no polygon or a
// step fails.
std::unique_ptr<RecastTile> build_recast_tile(const TriangleSoup& soup, const TileBakeOptions& options);

// Bakes the part of the soup inside the tile (plus a 1.25-unit border) with the
// product's own Recast configuration (0.25 cell size, 0.1 cell height for
// scenes up to about 800 units tall, 2.2 agent height, 0.5 agent radius). Returns an
// empty blob when Recast yields no polygon or any step fails.
TileBlob bake_tile(const TriangleSoup& soup, const TileBakeOptions& options);

struct NavMeshDeleter {
  void operator()(dtNavMesh* mesh) const { dtFreeNavMesh(mesh); }
};
using NavMeshPtr = std::unique_ptr<dtNavMesh, NavMeshDeleter>;

// A mesh with origin (0, 0, 0) and tiles kTileWidth wide; null on failure.
NavMeshPtr make_tiled_mesh(int max_tiles = 64, int max_polys = 4096);

// Adds the blob with DT_TILE_FREE_DATA; the mesh owns it on success (and the
// blob is left empty). Returns the status of addTile.
dtStatus add_tile(dtNavMesh& mesh, TileBlob& blob, dtTileRef* result = nullptr);

}  // namespace detour_test
