// Fields taken from a fuzz input in order: what runs past the end reads as zero bytes, so a
// harness never has to check how much is left before it takes a field.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

namespace fuzzing {

class InputReader {
 public:
  InputReader(const uint8_t *data, size_t size) : data_(data), size_(size) {}

  template <typename T>
  T Take() {
    T v{};
    const size_t n = size_ - at_ < sizeof v ? size_ - at_ : sizeof v;
    if (n != 0) std::memcpy(&v, data_ + at_, n);
    at_ += n;
    return v;
  }
  // The next n bytes, or as many as are left.
  std::span<const uint8_t> Bytes(size_t n) {
    n = n < size_ - at_ ? n : size_ - at_;
    const std::span<const uint8_t> out(data_ + at_, n);
    at_ += n;
    return out;
  }
  bool More() const { return at_ < size_; }
  size_t Left() const { return size_ - at_; }

 private:
  const uint8_t *data_;
  size_t size_, at_ = 0;
};

}  // namespace fuzzing
