/*
 * Builds the scenes the gridwalk tests use and reads back what they produce. Soup collects a
 * triangle soup with one area byte per triangle. bake flattens a BakeOptions' volumes and links
 * into the flat arrays bake_layer takes and wraps the buffers it returns, and add_tiles bakes a
 * rectangle of tiles into a mesh. TileView, with_link_area and sections_of locate a tile blob's
 * sections by stepping over them in order, using the counts in its header. run_in_child runs a
 * call in a forked process and reports how that process ended.
 */
#include "gridwalk_scene.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cstring>

#include "wait_until.h"

namespace gridwalk_test {

// Appends the three corners as 9 floats and one area byte, so verts holds nine floats for each
// entry in areas.
void Soup::add_triangle(const float a[3], const float b[3], const float c[3], unsigned char area) {
  verts.insert(verts.end(), a, a + 3);
  verts.insert(verts.end(), b, b + 3);
  verts.insert(verts.end(), c, c + 3);
  areas.push_back(area);
}

void Soup::add_floor(float x0, float z0, float x1, float z1, float y, unsigned char area) {
  add_ramp(x0, z0, x1, z1, y, y, area);
}

// Splits the rectangle along the a–c diagonal; height is y0 along the x0 edge and y1 along the x1
// edge, so add_ramp(0, 0, 10, 10, 0, 2, k) rises from 0 at x=0 to 2 at x=10.
void Soup::add_ramp(float x0, float z0, float x1, float z1, float y0, float y1,
                    unsigned char area) {
  const float a[3] = {x0, y0, z0};
  const float b[3] = {x0, y0, z1};
  const float c[3] = {x1, y1, z1};
  const float d[3] = {x1, y1, z0};
  // (b - a) x (c - a) and (c - a) x (d - a) both point up for x1 > x0, z1 > z0.
  add_triangle(a, b, c, area);
  add_triangle(a, c, d, area);
}

void Soup::append(const Soup& other) {
  verts.insert(verts.end(), other.verts.begin(), other.verts.end());
  areas.insert(areas.end(), other.areas.begin(), other.areas.end());
}

// Flattens each volume into 10 floats (8 corner values, top, unused) and each link into 6 floats
// (from, then to) plus a two_way byte. Empty arrays go to bake_layer as null, and pass_bidir false
// sends a null bidir array even when links exist.
Baked bake(const Soup& soup, int tile_x, int tile_y, const BakeOptions& options) {
  std::vector<float> volumes;
  for (const Volume& v : options.volumes) {
    volumes.insert(volumes.end(), v.corners, v.corners + 8);
    volumes.push_back(v.top);
    volumes.push_back(v.unused);
  }
  std::vector<float> link_verts;
  std::vector<unsigned char> bidir;
  for (const Link& l : options.links) {
    link_verts.insert(link_verts.end(), l.from, l.from + 3);
    link_verts.insert(link_verts.end(), l.to, l.to + 3);
    bidir.push_back(l.two_way ? 1 : 0);
  }
  unsigned char* tile = nullptr;
  unsigned char* dump = nullptr;
  Baked baked;
  baked.result = bake_layer(
      soup.verts.data(), soup.areas.data(), soup.count(), tile_x, tile_y, options.layer,
      volumes.empty() ? nullptr : volumes.data(), static_cast<int>(options.volumes.size()),
      link_verts.empty() ? nullptr : link_verts.data(),
      options.pass_bidir && !bidir.empty() ? bidir.data() : nullptr,
      static_cast<int>(options.links.size()), options.walkable_climb, &tile, &dump,
      &baked.dump_size);
  // Takes the buffers bake_layer handed back, whatever the result, so they are released along with
  // baked.
  baked.tile.reset(tile);
  baked.dump.reset(dump);
  return baked;
}

// Both ranges are inclusive, so x 0..2 by y 0..2 bakes 9 tiles. A zero bake result adds nothing
// and is not counted. A failed bake or add returns -1 at once, and tiles added before it stay in
// the mesh.
int add_tiles(MeshHandle mesh, const Soup& soup, int x0, int x1, int y0, int y1,
              const BakeOptions& options) {
  int added = 0;
  for (int x = x0; x <= x1; ++x) {
    for (int y = y0; y <= y1; ++y) {
      const Baked baked = bake(soup, x, y, options);
      if (baked.result < 0) return -1;
      if (baked.result == 0) continue;
      if (add(mesh, baked.tile.get(), baked.result, x, y) != 1) return -1;
      ++added;
    }
  }
  return added;
}

// Copies the blob into storage_, whose size is counted in 8-byte units ((size + 7) / 8, so 100
// bytes gives 13 elements); the pointers below refer into this copy, not into data.
TileView::TileView(const unsigned char* data, int size)
    : storage_((static_cast<std::size_t>(size) + 7) / 8) {
  std::memcpy(storage_.data(), data, static_cast<std::size_t>(size));
  const auto* base = reinterpret_cast<const unsigned char*>(storage_.data());
  header_ = reinterpret_cast<const dtMeshHeader*>(base);
  const unsigned char* p = base + sizeof(dtMeshHeader);
  verts_ = reinterpret_cast<const float*>(p);
  // Steps over every section in blob order, 12 bytes per vertex and 4 per detail triangle, to
  // reach the off-mesh connections; skipping or reordering a step shifts cons_.
  p += 12 * static_cast<std::size_t>(header_->vertCount);
  polys_ = reinterpret_cast<const dtPoly*>(p);
  p += sizeof(dtPoly) * static_cast<std::size_t>(header_->polyCount);
  p += sizeof(dtLink) * static_cast<std::size_t>(header_->maxLinkCount);
  p += sizeof(dtPolyDetail) * static_cast<std::size_t>(header_->detailMeshCount);
  p += 12 * static_cast<std::size_t>(header_->detailVertCount);
  p += 4 * static_cast<std::size_t>(header_->detailTriCount);
  p += sizeof(dtBVNode) * static_cast<std::size_t>(header_->bvNodeCount);
  cons_ = reinterpret_cast<const dtOffMeshConnection*>(p);
}

// Lists the area of each ground polygon, in polygon order.
std::vector<int> TileView::ground_areas() const {
  std::vector<int> out;
  for (int i = 0; i < header_->polyCount; ++i) {
    if (polys_[i].getType() == DT_POLYTYPE_GROUND) out.push_back(polys_[i].getArea());
  }
  return out;
}

std::vector<int> TileView::off_mesh_areas() const {
  std::vector<int> out;
  for (int i = 0; i < header_->polyCount; ++i) {
    if (polys_[i].getType() == DT_POLYTYPE_OFFMESH_CONNECTION) out.push_back(polys_[i].getArea());
  }
  return out;
}

// Rebuilds the blob with link_count zeroed link records in place of the old ones and shifts
// everything after them. For example, going from 4 links to 6 makes the blob 32 bytes longer. The
// header's link count is rewritten to match.
std::vector<unsigned char> with_link_area(const std::vector<unsigned char>& blob, int link_count) {
  const int verts = get_i32(blob.data() + offsetof(dtMeshHeader, vertCount));
  const int polys = get_i32(blob.data() + offsetof(dtMeshHeader, polyCount));
  const int links = get_i32(blob.data() + offsetof(dtMeshHeader, maxLinkCount));
  const std::size_t at = 100 + 12 * static_cast<std::size_t>(verts) + 32 * static_cast<std::size_t>(polys);
  const std::size_t rest = at + 16 * static_cast<std::size_t>(links);
  std::vector<unsigned char> out(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(at));
  out.resize(at + 16 * static_cast<std::size_t>(link_count), 0);
  out.insert(out.end(), blob.begin() + static_cast<std::ptrdiff_t>(rest), blob.end());
  put_i32(out.data() + offsetof(dtMeshHeader, maxLinkCount), link_count);
  return out;
}

// Builds the value from bytes in little-endian order, so it neither depends on the host's byte
// order nor needs p to be aligned.
std::uint32_t get_u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::int32_t get_i32(const unsigned char* p) { return static_cast<std::int32_t>(get_u32(p)); }
std::uint16_t get_u16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
// Reinterprets the same 32 bits as a float.
float get_f32(const unsigned char* p) { return std::bit_cast<float>(get_u32(p)); }
void put_i32(unsigned char* p, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(u >> (8 * i));
}

}  // namespace gridwalk_test

namespace gridwalk_test {

// Adds up each section's count times its record size, in blob order, to find the byte offsets of
// the BV tree and of the off-mesh connections that follow it.
BlobSections sections_of(const std::vector<unsigned char>& blob) {
  const unsigned char* h = blob.data();
  auto count = [&](std::size_t field) { return static_cast<std::size_t>(get_i32(h + field)); };
  BlobSections s;
  s.bv_tree = 100 + 12 * count(offsetof(dtMeshHeader, vertCount)) +
              32 * count(offsetof(dtMeshHeader, polyCount)) +
              16 * count(offsetof(dtMeshHeader, maxLinkCount)) +
              12 * count(offsetof(dtMeshHeader, detailMeshCount)) +
              12 * count(offsetof(dtMeshHeader, detailVertCount)) +
              4 * count(offsetof(dtMeshHeader, detailTriCount));
  s.off_mesh_cons = s.bv_tree + 16 * count(offsetof(dtMeshHeader, bvNodeCount));
  return s;
}

// The child writes call's int result into a pipe, and the parent collects it. _exit ends the child
// without running the parent's exit handlers. Its status is 0 only if the whole int was written.
ChildOutcome run_in_child(const std::function<int()>& call, std::chrono::seconds bound) {
  int fds[2];
  if (pipe(fds) != 0) return {false, 0, "no pipe"};
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return {false, 0, "no fork"};
  }
  if (pid == 0) {
    close(fds[0]);
    const int result = call();
    const ssize_t written = write(fds[1], &result, sizeof result);
    _exit(written == static_cast<ssize_t>(sizeof result) ? 0 : 3);
  }
  close(fds[1]);
  int status = 0;
  pid_t done = 0;
  // waitpid with WNOHANG returns 0 while the child runs, so done is still 0 after the wait only if
  // bound passed first.
  vornell::testing::wait_until([&] { return (done = waitpid(pid, &status, WNOHANG)) != 0; }, bound);
  ChildOutcome outcome;
  if (done == 0) {
    // Reaps the killed child so it does not remain a zombie.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    outcome.what = "still running after " + std::to_string(bound.count()) + " s";
  } else if (WIFSIGNALED(status)) {
    outcome.what = "killed by signal " + std::to_string(WTERMSIG(status));
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
             read(fds[0], &outcome.result, sizeof outcome.result) ==
                 static_cast<ssize_t>(sizeof outcome.result)) {
    outcome.returned = true;
    outcome.what = "returned " + std::to_string(outcome.result);
  } else {
    // Covers a nonzero exit, such as status 3 from a short write, or a short read.
    outcome.what = "exited with status " + std::to_string(WEXITSTATUS(status));
  }
  close(fds[0]);
  return outcome;
}

}  // namespace gridwalk_test
