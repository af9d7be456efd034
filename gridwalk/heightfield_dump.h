// HeightfieldDump: a flat little-endian image of a compact heightfield
// ("VRC1"), for callers that inspect a baked surface cell by cell.
//
// Layout (w = width, h = height, s = span count), no padding anywhere:
//   0                 60 bytes header: "VRC1", int32 width, height, span_count,
//                     layer, tile_x, tile_y, float32 cell_size, cell_height,
//                     bmin[3], bmax[3]
//   60                w*h cells of 8 bytes: uint32 first_span, uint32 span_count
//   60 + 8wh          s spans of 9 bytes: uint16 y, uint16 region,
//                     uint32 connections (24 bits), uint8 height
//   60 + 8wh + 9s     s area bytes
#pragma once

#include <Recast.h>

namespace gridwalk {

inline constexpr int kDumpHeaderSize = 60;
inline constexpr int kDumpCellSize = 8;
inline constexpr int kDumpSpanSize = 9;

struct DumpOrigin {
  int layer;
  int tile_x;
  int tile_y;
};

// 60 + 8*w*h + 10*s, in int arithmetic like the reader's.
[[nodiscard]] int heightfield_dump_size(const rcCompactHeightfield& chf);

// Writes the dump into `out`, which holds heightfield_dump_size(chf) bytes.
void write_heightfield_dump(const rcCompactHeightfield& chf, const DumpOrigin& origin,
                            unsigned char* out);

}  // namespace gridwalk
