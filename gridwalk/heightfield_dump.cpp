/*
 * Serialises a Recast compact heightfield into the VRC1 image. heightfield_dump_size gives the
 * byte count the caller must allocate, and write_heightfield_dump then fills that buffer in the
 * header, cell, span and area order the layout fixes.
 */
#include "heightfield_dump.h"

#include "little_endian_writer.h"

namespace gridwalk {

int heightfield_dump_size(const rcCompactHeightfield& chf) {
  // Each span costs its 9 dump bytes plus 1 area byte. For a 2 x 3 field with 5 spans this is 60 +
  // 8*6 + 10*5 = 158 bytes.
  return kDumpHeaderSize + kDumpCellSize * chf.width * chf.height +
         (kDumpSpanSize + 1) * chf.spanCount;
}

void write_heightfield_dump(const rcCompactHeightfield& chf, const DumpOrigin& origin,
                            unsigned char* out) {
  LittleEndianWriter w(out);
  // Field order is the file format; do not reorder.
  w.u8('V');
  w.u8('R');
  w.u8('C');
  w.u8('1');
  w.i32(chf.width);
  w.i32(chf.height);
  w.i32(chf.spanCount);
  w.i32(origin.layer);
  w.i32(origin.tile_x);
  w.i32(origin.tile_y);
  w.f32(chf.cs);
  w.f32(chf.ch);
  for (float v : chf.bmin) w.f32(v);
  for (float v : chf.bmax) w.f32(v);

  const int cells = chf.width * chf.height;
  for (int i = 0; i < cells; ++i) {
    w.u32(chf.cells[i].index);
    w.u32(chf.cells[i].count);
  }
  for (int i = 0; i < chf.spanCount; ++i) {
    const rcCompactSpan& s = chf.spans[i];
    w.u16(s.y);
    w.u16(s.reg);
    w.u32(s.con & 0xFFFFFFu);
    w.u8(static_cast<unsigned char>(s.h));
  }
  w.bytes(chf.areas, static_cast<std::size_t>(chf.spanCount));
}

}  // namespace gridwalk
