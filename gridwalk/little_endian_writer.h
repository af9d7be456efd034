// Writes values byte by byte, little-endian, at any offset: the dump is read
// by other programs, so its layout must not depend on this machine's byte
// order or alignment.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace gridwalk {

class LittleEndianWriter {
 public:
  explicit LittleEndianWriter(unsigned char* out) : out_(out) {}

  void u8(std::uint8_t v) { out_[pos_++] = v; }
  void u16(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v));
    u8(static_cast<std::uint8_t>(v >> 8));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v));
    u16(static_cast<std::uint16_t>(v >> 16));
  }
  void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
  void f32(float v) { u32(std::bit_cast<std::uint32_t>(v)); }
  void bytes(const unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) u8(p[i]);
  }

  [[nodiscard]] std::size_t written() const { return pos_; }

 private:
  unsigned char* out_;
  std::size_t pos_ = 0;
};

}  // namespace gridwalk
