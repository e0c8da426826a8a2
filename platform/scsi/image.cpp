#include "platform/scsi/image.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace cbus::scsi {

BlockImage::BlockImage(std::uint64_t blocks, std::uint32_t blockSize, std::uint32_t seed)
    : blocks_(blocks), blockSize_(blockSize), seed_(seed) {}

BlockImage::BlockImage(const std::filesystem::path& path, std::uint32_t blockSize,
                       std::uint64_t blocks)
    : blocks_(blocks), blockSize_(blockSize), path_(path), file_(path, std::ios::binary) {
    if (!file_) {
        throw std::runtime_error("cannot open image " + path.string());
    }
    fileSize_ = std::filesystem::file_size(path);
    if (blocks_ == 0) {
        blocks_ = (fileSize_ + blockSize - 1) / blockSize;
    }
}

namespace {

// The pattern is a 64-bit mix of the byte's offset: y = offset * kStep + seed, then the low byte
// of (x * kMix) ^ ((x * kMix) >> 32) with x = y ^ (y >> 29). Consecutive offsets step y by kStep.
constexpr std::uint64_t kStep = 0x9E3779B97F4A7C15ull;
constexpr std::uint64_t kMix = 0xBF58476D1CE4E5B9ull;

std::uint8_t mixed(std::uint64_t y) {
    std::uint64_t x = y ^ (y >> 29);
    x *= kMix;
    x ^= x >> 32;
    return static_cast<std::uint8_t>(x);
}

void fillScalar(std::uint64_t y, std::span<std::uint8_t> out) {
    for (std::uint8_t& b : out) {
        b = mixed(y);
        y += kStep;
    }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define CBUS_PATTERN_WIDE 1
// Eight offsets per step in one vector: a host with 64-bit vector multiplies computes a medium's
// bytes several times faster than one at a time (a patterned READ spends most of its host time
// here otherwise).
using Lanes = std::uint64_t __attribute__((vector_size(64)));
using LaneBytes = std::uint8_t __attribute__((vector_size(8)));

__attribute__((target("avx512f,avx512dq,avx512bw,avx512vl"))) void fillWide(
    std::uint64_t y, std::span<std::uint8_t> out) {
    Lanes lanes;
    for (int l = 0; l < 8; ++l) {
        lanes[l] = y + static_cast<std::uint64_t>(l) * kStep;
    }
    std::size_t at = 0;
    for (; at + 8 <= out.size(); at += 8) {
        Lanes x = lanes ^ (lanes >> 29);
        x *= kMix;
        x ^= x >> 32;
        const LaneBytes bytes = __builtin_convertvector(x, LaneBytes);
        std::memcpy(out.data() + at, &bytes, sizeof bytes);
        lanes += 8 * kStep;
    }
    fillScalar(y + at * kStep, out.subspan(at));
}

bool wideAvailable() {
    static const bool available =
        __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
        __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
    return available;
}
#endif

}  // namespace

std::uint8_t BlockImage::patternByte(std::uint32_t seed, std::uint64_t offset) {
    return mixed(offset * kStep + seed);
}

void BlockImage::fillPattern(std::uint32_t seed, std::uint64_t offset,
                             std::span<std::uint8_t> out) {
    const std::uint64_t y = offset * kStep + seed;
#ifdef CBUS_PATTERN_WIDE
    if (wideAvailable()) {
        fillWide(y, out);
        return;
    }
#endif
    fillScalar(y, out);
}

void BlockImage::readBlock(std::uint64_t lba, std::span<std::uint8_t> out) {
    if (auto it = written_.find(lba); it != written_.end()) {
        std::copy(it->second.begin(), it->second.end(), out.begin());
        return;
    }
    const std::uint64_t base = lba * blockSize_;
    if (!path_) {
        fillPattern(seed_, base, out);
        return;
    }
    std::fill(out.begin(), out.end(), 0);
    if (base < fileSize_) {
        const auto n =
            static_cast<std::streamsize>(std::min<std::uint64_t>(blockSize_, fileSize_ - base));
        file_.clear();
        file_.seekg(static_cast<std::streamoff>(base));
        file_.read(reinterpret_cast<char*>(out.data()), n);
    }
}

void BlockImage::read(std::uint64_t lba, std::uint32_t count, std::vector<std::uint8_t>& out) {
    out.resize(std::size_t{count} * blockSize_);
    if (!path_ && written_.empty()) {
        // A patterned medium nothing was written to: one run, no look-up per block.
        fillPattern(seed_, lba * blockSize_, out);
        return;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        readBlock(lba + i, std::span(out).subspan(std::size_t{i} * blockSize_, blockSize_));
    }
}

void BlockImage::write(std::uint64_t lba, std::span<const std::uint8_t> data) {
    for (std::size_t off = 0; off + blockSize_ <= data.size(); off += blockSize_) {
        auto block = data.subspan(off, blockSize_);
        written_[lba + off / blockSize_].assign(block.begin(), block.end());
    }
}

}  // namespace cbus::scsi
