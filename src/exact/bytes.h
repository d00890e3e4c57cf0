// Little-endian byte writer and reader shared by every byte form.
//
// Forms are plain concatenations of fixed records and fields: no magic
// number, version or class tag. Multi-byte fields are little-endian and
// unaligned. The reader never reads past the end: every read reports failure
// instead, so decoders can check lengths before allocating anything.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tallix {

static_assert(std::endian::native == std::endian::little ||
                  std::endian::native == std::endian::big,
              "mixed-endian platforms are not supported");

using Bytes = std::string;  // owned byte string (binary, not text)

class ByteWriter {
 public:
  explicit ByteWriter(size_t reserve = 0) { out_.reserve(reserve); }
  void u8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u32(uint32_t v) { put_le(v); }
  void u64(uint64_t v) { put_le(v); }
  void f64(double v) { put_le(std::bit_cast<uint64_t>(v)); }
  void raw(std::string_view s) { out_.append(s); }
  Bytes take() { return std::move(out_); }
  size_t size() const { return out_.size(); }

 private:
  template <class T>
  void put_le(T v) {
    char buf[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); ++i) buf[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    out_.append(buf, sizeof(T));
  }
  Bytes out_;
};

class ByteReader {
 public:
  explicit ByteReader(std::string_view in) : in_(in) {}
  size_t remaining() const { return in_.size() - pos_; }
  bool u8(uint8_t& v) { return get_le(v); }
  bool u32(uint32_t& v) { return get_le(v); }
  bool u64(uint64_t& v) { return get_le(v); }
  bool f64(double& v) {
    uint64_t b;
    if (!get_le(b)) return false;
    v = std::bit_cast<double>(b);
    return true;
  }
  // A view of the next n bytes, or false if fewer remain.
  bool take(size_t n, std::string_view& out) {
    if (remaining() < n) return false;
    out = in_.substr(pos_, n);
    pos_ += n;
    return true;
  }

 private:
  template <class T>
  bool get_le(T& v) {
    if (remaining() < sizeof(T)) return false;
    T r = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
      r |= static_cast<T>(static_cast<uint8_t>(in_[pos_ + i])) << (8 * i);
    pos_ += sizeof(T);
    v = r;
    return true;
  }
  std::string_view in_;
  size_t pos_ = 0;
};

}  // namespace tallix
