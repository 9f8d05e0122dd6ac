// Reads a fuzzer's bytes as a sequence of small choices; past the end every
// read gives zeros, so any input decodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}

  bool empty() const { return at_ >= size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint32_t word() {
    std::uint32_t w = 0;
    for (int i = 0; i < 4; ++i) w = w << 8 | byte();
    return w;
  }
  // Up to `most` raw bytes.
  std::string bytes(std::size_t most) {
    const std::size_t n = std::min(most, size_ - std::min(at_, size_));
    std::string out(reinterpret_cast<const char *>(data_ + at_), n);
    at_ += n;
    return out;
  }
  // The rest of the input.
  std::string rest() { return bytes(size_); }

 private:
  const std::uint8_t *data_;
  std::size_t size_;
  std::size_t at_ = 0;
};
