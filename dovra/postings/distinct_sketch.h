// How many distinct keys a posting table holds, estimated in 1 KiB without keeping the keys
// (HyperLogLog). A table that only logs its postings (posting_table.h) feeds every key to its
// sketch, so that the postings index can bound the estimate of its memory far more tightly than
// by the cost of a new n-gram per posting, and put counting off for longer (spillable_index.h).
//
// Each key's well-mixed 64-bit hash picks one of 1024 registers by its top bits; the register
// keeps the highest rank seen, the position of the first set bit among the others. With 1024
// registers the estimate's relative standard error is about 3%; tables that hold only a few keys
// are counted nearly exactly (linear counting over the registers still empty).
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace dovra::postings {

class DistinctSketch {
 public:
  static constexpr unsigned kRegisterBits = 10;
  static constexpr size_t kRegisters = size_t{1} << kRegisterBits;

  // Adds a key by its hash: equal keys must give equal hashes, and the bits must be well mixed.
  void add(uint64_t hash) {
    const size_t r = hash >> (64 - kRegisterBits);
    // The stop bit caps the rank where the hash's bits run out.
    const auto rank = static_cast<uint8_t>(std::countl_zero(hash << kRegisterBits | kStopBit) + 1);
    ranks_[r] = std::max(ranks_[r], rank);
  }
  // The estimated number of distinct keys added.
  double estimate() const;

 private:
  static constexpr uint64_t kStopBit = uint64_t{1} << (kRegisterBits - 1);
  std::array<uint8_t, kRegisters> ranks_{};
};

}  // namespace dovra::postings
