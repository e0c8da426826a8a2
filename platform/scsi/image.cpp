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

const std::uint8_t* BlockImage::writtenBlock(std::uint64_t lba) const {
    if (written_.empty()) {
        return nullptr;
    }
    auto it = written_.find(lba / kRunBlocks);
    if (it == written_.end() || !it->second.written.test(lba % kRunBlocks)) {
        return nullptr;
    }
    return it->second.bytes.data() + lba % kRunBlocks * blockSize_;
}

void BlockImage::readMedium(std::uint64_t lba, std::span<std::uint8_t> out) {
    const std::uint64_t base = lba * blockSize_;
    if (!path_) {
        fillPattern(seed_, base, out);
        return;
    }
    std::fill(out.begin(), out.end(), 0);
    if (base < fileSize_) {
        const auto n =
            static_cast<std::streamsize>(std::min<std::uint64_t>(out.size(), fileSize_ - base));
        file_.clear();
        file_.seekg(static_cast<std::streamoff>(base));
        file_.read(reinterpret_cast<char*>(out.data()), n);
    }
}

void BlockImage::read(std::uint64_t lba, std::uint32_t count, std::vector<std::uint8_t>& out) {
    out.resize(std::size_t{count} * blockSize_);
    const std::span<std::uint8_t> all(out);
    // Blocks written here come from memory; each run of blocks between them comes from the
    // medium in one piece.
    std::uint32_t i = 0;
    while (i < count) {
        const std::size_t at = std::size_t{i} * blockSize_;
        if (const std::uint8_t* w = writtenBlock(lba + i)) {
            std::copy_n(w, blockSize_, all.begin() + static_cast<std::ptrdiff_t>(at));
            ++i;
            continue;
        }
        std::uint32_t j = i + 1;
        while (j < count && writtenBlock(lba + j) == nullptr) {
            ++j;
        }
        readMedium(lba + i, all.subspan(at, std::size_t{j - i} * blockSize_));
        i = j;
    }
}

void BlockImage::write(std::uint64_t lba, std::span<const std::uint8_t> data) {
    WrittenRun* run = nullptr;
    std::uint64_t runIndex = 0;
    for (std::size_t off = 0; off + blockSize_ <= data.size(); off += blockSize_) {
        const std::uint64_t block = lba + off / blockSize_;
        if (run == nullptr || block / kRunBlocks != runIndex) {
            runIndex = block / kRunBlocks;
            run = &written_[runIndex];
            if (run->bytes.empty()) {
                run->bytes.resize(std::size_t{kRunBlocks} * blockSize_);
            }
        }
        const auto slot = static_cast<std::ptrdiff_t>(block % kRunBlocks * blockSize_);
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(off), blockSize_,
                    run->bytes.begin() + slot);
        run->written.set(block % kRunBlocks);
    }
}

}  // namespace cbus::scsi
