// Writes values little-endian at any offset: the dump is read by other
// programs, so its layout must not depend on this machine's byte order or
// alignment. On little-endian machines a value is copied whole, which keeps
// instrumented builds (sanitizers, fuzzers) from checking every byte.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace gridwalk {

class LittleEndianWriter {
 public:
  explicit LittleEndianWriter(unsigned char* out) : out_(out) {}

  void u8(std::uint8_t v) { out_[pos_++] = v; }
  void u16(std::uint16_t v) {
    if constexpr (std::endian::native == std::endian::little) {
      copy_whole(v);
    } else {
      u8(static_cast<std::uint8_t>(v));
      u8(static_cast<std::uint8_t>(v >> 8));
    }
  }
  void u32(std::uint32_t v) {
    if constexpr (std::endian::native == std::endian::little) {
      copy_whole(v);
    } else {
      u16(static_cast<std::uint16_t>(v));
      u16(static_cast<std::uint16_t>(v >> 16));
    }
  }
  void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
  void f32(float v) { u32(std::bit_cast<std::uint32_t>(v)); }
  void bytes(const unsigned char* p, std::size_t n) {
    if (n == 0) return;
    std::memcpy(out_ + pos_, p, n);
    pos_ += n;
  }

  [[nodiscard]] std::size_t written() const { return pos_; }

 private:
  template <typename T>
  void copy_whole(T v) {
    std::memcpy(out_ + pos_, &v, sizeof v);
    pos_ += sizeof v;
  }

  unsigned char* out_;
  std::size_t pos_ = 0;
};

}  // namespace gridwalk
