// Feeds add() hostile tile blobs. Odd first byte: the rest is a list of
// 5-byte patches (offset, value) applied to a real baked tile, the last one
// also choosing a truncation. Even first byte: the rest is the blob itself.
// Either way add() must answer 0 or 1 without reading outside the blob, and
// every query over a tile it accepted must stay inside the mesh's memory and
// answer within its result range. Bits 1 to 3 of the first byte all set ask
// for the two wide searches, its top bits choose the probe point
// (fuzz_mesh.h).
#include <DetourNavMesh.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_mesh.h"
#include "gridwalk.h"

namespace {

using gridwalk_fuzz::query_accepted_tile;

struct Reference {
  std::vector<unsigned char> ground;     // tile (0, 0), layer 0, with off-mesh links
  std::vector<unsigned char> neighbour;  // tile (1, 0), layer 1
};

std::vector<unsigned char> bake_floor(int tx, int layer, bool with_links) {
  const float x0 = 32.0f * tx - 4, x1 = 32.0f * tx + 36, y = 0;
  const float verts[18] = {x0, y, -4, x0, y, 36, x1, y, 36, x0, y, -4, x1, y, 36, x1, y, -4};
  const unsigned char areas[2] = {5, 5};
  const float links[12] = {28, 0, 16, 36, 0, 16, 4, 0, 4, 10, 0, 10};
  const unsigned char bidir[2] = {1, 0};
  unsigned char* tile = nullptr;
  unsigned char* dump = nullptr;
  int dump_size = 0;
  const int size = bake_layer(verts, areas, 2, tx, 0, layer, nullptr, 0,
                              with_links ? links : nullptr, with_links ? bidir : nullptr,
                              with_links ? 2 : 0, 0.5f, &tile, &dump, &dump_size);
  std::vector<unsigned char> out;
  if (size > 0) out.assign(tile, tile + size);
  drop(tile);
  drop(dump);
  return out;
}

const Reference& reference() {
  static const Reference r{bake_floor(0, 0, true), bake_floor(1, 1, false)};
  return r;
}

std::int32_t le32(const unsigned char* p) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) | p[1] << 8 | p[2] << 16 |
                                   static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Reference& ref = reference();
  std::vector<unsigned char> blob;
  if (data[0] & 1) {
    blob = ref.ground;
    std::size_t keep = blob.size();
    for (std::size_t i = 1; i + 5 <= size; i += 5) {
      const std::uint32_t offset = static_cast<std::uint32_t>(data[i]) | data[i + 1] << 8 |
                                   static_cast<std::uint32_t>(data[i + 2]) << 16;
      if (data[i + 3] == 0xFF) keep = offset % (blob.size() + 1);
      if (offset < blob.size()) blob[offset] = data[i + 4];
    }
    blob.resize(keep);
  } else {
    blob.assign(data + 1, data + size);
  }
  // Aim at the position the blob names, so the position checks pass.
  const int tile_x = blob.size() >= 16 ? le32(blob.data() + 8) : 0;
  const int tile_y = blob.size() >= 16 ? le32(blob.data() + 12) : 0;

  MeshHandle mesh = gridwalk_fuzz::open_small_mesh();
  if (mesh == nullptr) return 0;
  add(mesh, ref.neighbour.data(), static_cast<int>(ref.neighbour.size()), 1, 0);
  // A heap block of exactly the blob's size, so any overread is detected.
  auto* exact = new unsigned char[blob.size() ? blob.size() : 1];
  if (!blob.empty()) std::memcpy(exact, blob.data(), blob.size());
  const int result = add(mesh, exact, static_cast<int>(blob.size()), tile_x, tile_y);
  delete[] exact;
  if (result != 0 && result != 1) __builtin_trap();
  if (result == 1) {
    // The caller's blob is gone; queries read only the mesh's own copy.
    const dtMeshTile* tile =
        reinterpret_cast<const dtNavMesh*>(mesh)->getTileAt(tile_x, tile_y, le32(blob.data() + 16));
    if (tile == nullptr) __builtin_trap();
    query_accepted_tile(mesh, *tile, {static_cast<unsigned>(data[0] >> 4), (data[0] & 0x0E) == 0x0E});
  }
  close_mesh(mesh);
  return 0;
}
