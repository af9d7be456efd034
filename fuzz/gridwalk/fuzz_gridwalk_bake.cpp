// Feeds bake_layer hostile soups, configurations and floats, then adds what it
// baked to a mesh and runs every query over it. bake_layer must answer within
// its result range without taking the process down, a tile it returns must be
// taken by add wherever its header allows, and its dump must have the size
// and header it promises.
//
// Input: a header of six bytes (layer; in bits 3 and 4 both set the wide
// searches of fuzz_mesh.h, in the top three bits the probe point; tile x and
// y; step height; triangle, volume and
// link counts), then the triangles' area bytes and coordinates,
// the volumes, the links and their direction bytes. Each coordinate is one
// byte on a quarter-unit grid around the tile (or a tenth-unit one for
// heights), or, for selector bytes from 0xF0 up, a hostile float: one of a
// few extremes or four raw bytes. Input that runs out reads as zeros.
#include <DetourNavMesh.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "fuzz_mesh.h"
#include "gridwalk.h"

namespace {

using gridwalk_fuzz::check;

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }

  // x or z: quarter units from 12 units before the tile's lower edge.
  float horizontal(float tile_origin) {
    const std::uint8_t s = byte();
    return s >= kHostile ? hostile(s) : tile_origin - 12.0f + 0.25f * static_cast<float>(s);
  }

  // y: tenth units around 0.
  float vertical() {
    const std::uint8_t s = byte();
    return s >= kHostile ? hostile(s) : -4.0f + 0.1f * static_cast<float>(s);
  }

 private:
  static constexpr std::uint8_t kHostile = 0xF0;

  float hostile(std::uint8_t s) {
    static const float kExtremes[] = {
        std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
        std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::max(),
        -std::numeric_limits<float>::max(),      std::numeric_limits<float>::denorm_min(),
        2.3e8f,                                  -2.4e38f,
        -4.2e22f,                                4194304.0f,
        -4194305.0f,                             65536.0f + 40.0f,
        8175.0f,                                 -1e30f,
    };
    const std::size_t pick = s - kHostile;
    if (pick < std::size(kExtremes)) return kExtremes[pick];
    std::uint32_t bits = 0;
    for (int k = 0; k < 4; ++k) bits |= static_cast<std::uint32_t>(byte()) << (8 * k);
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

struct Soup {
  int layer = 0;
  gridwalk_fuzz::QueryChoice queries;
  int tile_x = 0;
  int tile_y = 0;
  float walkable_climb = 0.5f;
  std::vector<float> verts;
  std::vector<unsigned char> areas;
  std::vector<float> volumes;
  std::vector<float> links;
  std::vector<unsigned char> bidir;
};

int tile_index(std::uint8_t b) {
  // Mostly nearby tiles; now and then the far ends of the index range.
  static const int kFar[] = {131070, -131071, 131071, -131072, 2147483647, -2147483647 - 1};
  if (b < 250) return static_cast<int>(b % 5) - 2;
  return kFar[b - 250];
}

Soup read_soup(Reader& in) {
  Soup s;
  static const int kLayers[] = {0, 0, 0, 1, 1, 2, -1, 0};
  const std::uint8_t first = in.byte();
  s.layer = kLayers[first % 8];
  s.queries.probe = static_cast<unsigned>(first >> 5);
  s.tile_x = tile_index(in.byte());
  s.tile_y = tile_index(in.byte());
  const std::uint8_t climb = in.byte();
  s.walkable_climb = climb == 0xFF ? in.vertical() : 0.05f * static_cast<float>(climb);
  const std::uint8_t counts = in.byte();
  const int triangles = counts % 32;
  const int volumes = (counts >> 5) % 4;
  const std::uint8_t link_byte = in.byte();
  const int links = link_byte % 4;
  s.queries.wide = (link_byte & 0x1C) == 0x1C;
  const float ox = 32.0f * static_cast<float>(s.tile_x);
  const float oz = 32.0f * static_cast<float>(s.tile_y);
  for (int t = 0; t < triangles; ++t) {
    s.areas.push_back(static_cast<unsigned char>(in.byte() % 64));
    for (int corner = 0; corner < 3; ++corner) {
      s.verts.push_back(in.horizontal(ox));
      s.verts.push_back(in.vertical());
      s.verts.push_back(in.horizontal(oz));
    }
  }
  for (int v = 0; v < volumes; ++v) {
    for (int corner = 0; corner < 4; ++corner) {
      s.volumes.push_back(in.horizontal(ox));
      s.volumes.push_back(in.horizontal(oz));
    }
    s.volumes.push_back(in.vertical());
    s.volumes.push_back(in.vertical());  // never read
  }
  for (int l = 0; l < links; ++l) {
    for (int end = 0; end < 2; ++end) {
      s.links.push_back(in.horizontal(ox));
      s.links.push_back(in.vertical());
      s.links.push_back(in.horizontal(oz));
    }
    s.bidir.push_back(in.byte() & 1);
  }
  return s;
}

std::int32_t le32(const unsigned char* p) {
  std::int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The dump's size follows from its header's span count; its header names the
// bake.
void check_dump(const Soup& s, const unsigned char* dump, int dump_size) {
  check(dump_size >= 60 && std::memcmp(dump, "VRC1", 4) == 0);
  const std::int32_t width = le32(dump + 4), height = le32(dump + 8), spans = le32(dump + 12);
  check(width == 138 && height == 138 && spans >= 0);
  check(dump_size == 60 + 8 * width * height + 10 * spans);
  check(le32(dump + 16) == s.layer && le32(dump + 20) == s.tile_x && le32(dump + 24) == s.tile_y);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  const Soup s = read_soup(in);
  const int triangles = static_cast<int>(s.areas.size());
  const int volumes = static_cast<int>(s.volumes.size() / 10);
  const int links = static_cast<int>(s.links.size() / 6);
  unsigned char* tile = nullptr;
  unsigned char* dump = nullptr;
  int dump_size = -1;
  // Layer-1 soups pass no area codes, as the library allows.
  const int result = bake_layer(s.verts.data(), s.layer == 0 ? s.areas.data() : nullptr, triangles,
                                s.tile_x, s.tile_y, s.layer, s.volumes.data(), volumes,
                                s.links.data(), s.bidir.data(), links, s.walkable_climb, &tile,
                                &dump, &dump_size);
  check(result >= -7);
  if (result <= 0) {
    check(tile == nullptr && dump == nullptr && dump_size == -1);
    return 0;
  }
  check_dump(s, dump, dump_size);
  drop(dump);

  MeshHandle mesh = gridwalk_fuzz::open_small_mesh();
  if (mesh != nullptr) {
    const int added = add(mesh, tile, result, s.tile_x, s.tile_y);
    check(added == 0 || added == 1);
    // A tile of layer 0 or 1 within add's polygon and link limits is taken.
    const int polys = le32(tile + 24), link_slots = le32(tile + 32);
    if (s.layer == 0 || s.layer == 1) check(added == 1 || polys > 4096 || link_slots < 1);
    // The mesh keeps its own copy.
    drop(tile);
    tile = nullptr;
    if (added == 1) {
      const dtMeshTile* in_mesh =
          reinterpret_cast<const dtNavMesh*>(mesh)->getTileAt(s.tile_x, s.tile_y, s.layer);
      check(in_mesh != nullptr);
      gridwalk_fuzz::query_accepted_tile(mesh, *in_mesh, s.queries);
    }
    close_mesh(mesh);
  }
  drop(tile);
  return 0;
}
