#include "platform/scsi/image.h"

#include <algorithm>
#include <array>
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

// The first eight values of y, one per lane, built outside the vector code so that no vector
// crosses a call between code built for different instruction sets.
std::array<std::uint64_t, 8> firstLanes(std::uint64_t y) {
    std::array<std::uint64_t, 8> lanes{};
    for (std::size_t l = 0; l < lanes.size(); ++l) {
        lanes[l] = y + l * kStep;
    }
    return lanes;
}

__attribute__((target("avx512f,avx512dq,avx512bw,avx512vl"))) void fillWide(
    std::uint64_t y, std::span<std::uint8_t> out) {
    Lanes lanes;
    const auto first = firstLanes(y);
    std::memcpy(&lanes, first.data(), sizeof lanes);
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

// The same with the 52-bit multiply-add: only the low 40 bits of x * kMix reach the byte, and
// the low 52 bits of the product of the operands' low 52 bits are exactly those of x * kMix. One
// instruction instead of the three a full 64-bit multiply takes.
using SignedLanes = long long __attribute__((vector_size(64)));

__attribute__((target("avx512f,avx512dq,avx512bw,avx512vl,avx512ifma"))) void fillWideMadd(
    std::uint64_t y, std::span<std::uint8_t> out) {
    constexpr auto kLow52 = static_cast<long long>(kMix & ((std::uint64_t{1} << 52) - 1));
    const SignedLanes mix = {kLow52, kLow52, kLow52, kLow52, kLow52, kLow52, kLow52, kLow52};
    Lanes lanes;
    const auto first = firstLanes(y);
    std::memcpy(&lanes, first.data(), sizeof lanes);
    std::size_t at = 0;
    for (; at + 8 <= out.size(); at += 8) {
        const Lanes x = lanes ^ (lanes >> 29);
        Lanes p = reinterpret_cast<Lanes>(__builtin_ia32_vpmadd52luq512_mask(
            SignedLanes{}, reinterpret_cast<SignedLanes>(x), mix, 0xFF));
        p ^= p >> 32;
        const LaneBytes bytes = __builtin_convertvector(p, LaneBytes);
        std::memcpy(out.data() + at, &bytes, sizeof bytes);
        lanes += 8 * kStep;
    }
    fillScalar(y + at * kStep, out.subspan(at));
}

// Sixty-four offsets per step: eight vectors of products, their bytes gathered by byte permutes.
// X-oring each product's byte 4 into its byte 0 and narrowing vector by vector costs four
// operations per eight bytes, as much as computing the product; gathering the byte 0s and the
// byte 4s of all 64 products side by side and x-oring them once costs nine per 64 bytes, which
// makes the step nearly twice as fast.
//
// Vector j, lane i holds the step's offset 32 * (j / 4) + 4 * i + j % 4: vectors 0-3 cover
// offsets 0-31 and vectors 4-7 offsets 32-63, in the order that lets two permutes put each half's
// bytes in offset order.
using Bytes = std::uint8_t __attribute__((vector_size(64)));
using Chars = char __attribute__((vector_size(64)));

constexpr std::size_t kPacked = 64;  // bytes per step

constexpr std::size_t packedOffset(std::size_t vector, std::size_t lane) {
    return 32 * (vector / 4) + 4 * lane + vector % 4;
}

struct PackOrder {
    // Vectors 2k and 2k+1 into one: bytes 0-15 are their byte 0s, 16-31 their byte 4s, each
    // sixteen in the order lane 0 of 2k, lane 0 of 2k+1, lane 1 of 2k, ... (the rest unused).
    std::array<std::uint8_t, kPacked> pairs;
    // Two such pairs (vectors 4h to 4h+3) into one: bytes 0-31 are the byte 0s of offsets
    // 32h to 32h+31 in order, bytes 32-63 their byte 4s.
    std::array<std::uint8_t, kPacked> quads;
};

constexpr PackOrder packOrder() {
    PackOrder order{};
    for (std::size_t d = 0; d < kPacked; ++d) {
        const std::size_t byte4 = d % 32 / 16;
        const std::size_t lane = d % 16 / 2;
        const std::size_t second = d % 2;
        order.pairs[d] = static_cast<std::uint8_t>(64 * second + 8 * lane + 4 * byte4);
    }
    for (std::size_t d = 0; d < kPacked; ++d) {
        const std::size_t byte4 = d / 32;
        const std::size_t lane = d % 32 / 4;
        const std::size_t vector = d % 4;
        order.quads[d] =
            static_cast<std::uint8_t>(64 * (vector / 2) + 16 * byte4 + 2 * lane + vector % 2);
    }
    return order;
}

constexpr PackOrder kPackOrder = packOrder();

// Each lane's distance from the step's first value of y.
constexpr std::array<std::array<std::uint64_t, 8>, 8> packedLaneSteps() {
    std::array<std::array<std::uint64_t, 8>, 8> steps{};
    for (std::size_t j = 0; j < steps.size(); ++j) {
        for (std::size_t i = 0; i < steps[j].size(); ++i) {
            steps[j][i] = packedOffset(j, i) * kStep;
        }
    }
    return steps;
}

constexpr auto kPackedLaneSteps = packedLaneSteps();

__attribute__((target("avx512f,avx512dq,avx512bw,avx512vl,avx512ifma,avx512vbmi"))) void fillPacked(
    std::uint64_t y, std::span<std::uint8_t> out) {
    constexpr auto kLow52 = static_cast<long long>(kMix & ((std::uint64_t{1} << 52) - 1));
    const SignedLanes mix = {kLow52, kLow52, kLow52, kLow52, kLow52, kLow52, kLow52, kLow52};
    Bytes pairs;
    Bytes quads;
    std::memcpy(&pairs, kPackOrder.pairs.data(), sizeof pairs);
    std::memcpy(&quads, kPackOrder.quads.data(), sizeof quads);
    std::array<Lanes, 8> lanes;
    for (std::size_t j = 0; j < lanes.size(); ++j) {
        std::memcpy(&lanes[j], kPackedLaneSteps[j].data(), sizeof lanes[j]);
        lanes[j] += y;
    }
    for (std::size_t at = 0; at < out.size(); at += kPacked) {
        std::array<Bytes, 8> products;
#pragma GCC unroll 8
        for (std::size_t j = 0; j < lanes.size(); ++j) {
            const Lanes x = lanes[j] ^ (lanes[j] >> 29);
            products[j] = reinterpret_cast<Bytes>(__builtin_ia32_vpmadd52luq512_mask(
                SignedLanes{}, reinterpret_cast<SignedLanes>(x), mix, 0xFF));
            lanes[j] += kPacked * kStep;
        }
        const Bytes pair0 = __builtin_shuffle(products[0], products[1], pairs);
        const Bytes pair1 = __builtin_shuffle(products[2], products[3], pairs);
        const Bytes pair2 = __builtin_shuffle(products[4], products[5], pairs);
        const Bytes pair3 = __builtin_shuffle(products[6], products[7], pairs);
        const auto low = reinterpret_cast<Lanes>(__builtin_shuffle(pair0, pair1, quads));
        const auto high = reinterpret_cast<Lanes>(__builtin_shuffle(pair2, pair3, quads));
        const Lanes bytes = __builtin_shufflevector(low, high, 0, 1, 2, 3, 8, 9, 10, 11) ^
                            __builtin_shufflevector(low, high, 4, 5, 6, 7, 12, 13, 14, 15);
        const std::size_t left = out.size() - at;
        if (left >= kPacked) {
            std::memcpy(out.data() + at, &bytes, sizeof bytes);
        } else {
            // A step past the span's end: the masked store writes only the bytes the span holds.
            __builtin_ia32_storedquqi512_mask(reinterpret_cast<char*>(out.data() + at),
                                              reinterpret_cast<Chars>(bytes), (1ull << left) - 1);
        }
    }
}

// The ways this host runs, slowest first.
std::vector<BlockImage::PatternFill> fillsAvailable() {
    using enum BlockImage::PatternFill;
    std::vector<BlockImage::PatternFill> fills{OneByOne};
    if (!__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("avx512dq") ||
        !__builtin_cpu_supports("avx512bw") || !__builtin_cpu_supports("avx512vl")) {
        return fills;
    }
    fills.push_back(Multiply);
    if (!__builtin_cpu_supports("avx512ifma")) {
        return fills;
    }
    fills.push_back(MultiplyAdd);
    if (__builtin_cpu_supports("avx512vbmi")) {
        fills.push_back(Packed);
    }
    return fills;
}
#endif

}  // namespace

std::uint8_t BlockImage::patternByte(std::uint32_t seed, std::uint64_t offset) {
    return mixed(offset * kStep + seed);
}

std::span<const BlockImage::PatternFill> BlockImage::patternFillsAvailable() {
#ifdef CBUS_PATTERN_WIDE
    static const std::vector<PatternFill> available = fillsAvailable();
#else
    static const std::vector<PatternFill> available{PatternFill::OneByOne};
#endif
    return available;
}

void BlockImage::fillPattern(std::uint32_t seed, std::uint64_t offset,
                             std::span<std::uint8_t> out) {
    fillPattern(patternFillsAvailable().back(), seed, offset, out);
}

void BlockImage::fillPattern([[maybe_unused]] PatternFill how, std::uint32_t seed,
                             std::uint64_t offset, std::span<std::uint8_t> out) {
    const std::uint64_t y = offset * kStep + seed;
#ifdef CBUS_PATTERN_WIDE
    switch (how) {
        case PatternFill::Packed:
            fillPacked(y, out);
            return;
        case PatternFill::MultiplyAdd:
            fillWideMadd(y, out);
            return;
        case PatternFill::Multiply:
            fillWide(y, out);
            return;
        case PatternFill::OneByOne:
            break;
    }
#endif
    fillScalar(y, out);
}

const BlockImage::WrittenRun* BlockImage::writtenRun(std::uint64_t index) const {
    if (written_.empty()) {
        return nullptr;
    }
    const auto it = written_.find(index);
    return it == written_.end() ? nullptr : &it->second;
}

void BlockImage::readMedium(std::uint64_t offset, std::span<std::uint8_t> out) {
    if (!path_) {
        fillPattern(seed_, offset, out);
        return;
    }
    std::size_t n = 0;
    if (offset < fileSize_) {
        n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), fileSize_ - offset));
        file_.clear();
        file_.seekg(static_cast<std::streamoff>(offset));
        file_.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(n));
        n = static_cast<std::size_t>(std::max<std::streamsize>(file_.gcount(), 0));
    }
    // Past the end of the file (or of what could be read) the medium reads as zeros.
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), std::uint8_t{0});
}

void BlockImage::read(std::uint64_t lba, std::uint32_t count, std::vector<std::uint8_t>& out) {
    out.resize(std::size_t{count} * blockSize_);
    readBytes(lba * blockSize_, out);
}

void BlockImage::readBytes(std::uint64_t offset, std::span<std::uint8_t> out) {
    // Each stretch of written blocks within a run is one copy; each stretch between them comes
    // from the medium in one piece, across runs nothing was written to.
    const std::uint64_t runBytes = std::uint64_t{kRunBlocks} * blockSize_;
    const std::uint64_t end = offset + out.size();
    std::uint64_t mediumFrom = offset;
    const auto readMediumTo = [&](std::uint64_t to) {
        if (to > mediumFrom) {
            readMedium(mediumFrom, out.subspan(static_cast<std::size_t>(mediumFrom - offset),
                                               static_cast<std::size_t>(to - mediumFrom)));
        }
    };
    std::uint64_t at = offset;
    while (!written_.empty() && at < end) {
        const std::uint64_t runStart = at - at % runBytes;
        const std::uint64_t runEnd = std::min(end, runStart + runBytes);
        if (const WrittenRun* run = writtenRun(at / runBytes)) {
            std::uint64_t b = at;
            while (b < runEnd) {
                const auto slot = static_cast<std::size_t>((b - runStart) / blockSize_);
                const std::uint64_t blockEnd =
                    std::min(runEnd, runStart + (slot + 1) * std::uint64_t{blockSize_});
                if (!run->written.test(slot)) {
                    b = blockEnd;
                    continue;
                }
                // A stretch of written blocks: up to the first one not written.
                std::uint64_t e = blockEnd;
                std::size_t next = slot + 1;
                while (e < runEnd && run->written.test(next)) {
                    e = std::min(runEnd, e + blockSize_);
                    ++next;
                }
                readMediumTo(b);
                std::memcpy(out.data() + (b - offset), run->bytes.data() + (b - runStart),
                            static_cast<std::size_t>(e - b));
                mediumFrom = e;
                b = e;
            }
        }
        at = runEnd;
    }
    readMediumTo(end);
}

std::shared_ptr<BlockImage::DeferredRead> BlockImage::readLater(std::shared_ptr<BlockImage> image,
                                                                std::uint64_t lba,
                                                                std::uint32_t count,
                                                                std::vector<std::uint8_t> spare) {
    const std::uint64_t offset = lba * image->blockSize_;
    const std::size_t length = std::size_t{count} * image->blockSize_;
    return std::make_shared<DeferredRead>(std::move(image), offset, length, std::move(spare));
}

void BlockImage::keepDeferred(std::uint64_t offset, std::uint64_t length) {
    // Kept reads take themselves off the list: go by copy.
    const std::vector<DeferredRead*> all = deferred_;
    for (DeferredRead* d : all) {
        if (d->offset_ < offset + length && offset < d->offset_ + d->length_) {
            d->keep();
        }
    }
}

BlockImage::DeferredRead::DeferredRead(std::shared_ptr<BlockImage> image, std::uint64_t offset,
                                       std::size_t length, std::vector<std::uint8_t> spare)
    : image_(std::move(image)), offset_(offset), length_(length), bytes_(std::move(spare)) {
    image_->deferred_.push_back(this);
}

BlockImage::DeferredRead::~DeferredRead() {
    if (!kept_) {
        std::erase(image_->deferred_, this);
    }
}

std::vector<std::uint8_t> BlockImage::DeferredRead::takeStorage() {
    if (!kept_) {
        std::erase(image_->deferred_, this);
        kept_ = true;
    }
    length_ = 0;
    return std::move(bytes_);
}

void BlockImage::DeferredRead::keep() {
    // Grown only when short: what the storage held before is overwritten, not cleared first.
    if (bytes_.size() < length_) {
        bytes_.resize(length_);
    }
    image_->readBytes(offset_, std::span(bytes_).first(length_));
    kept_ = true;
    std::erase(image_->deferred_, this);
}

void BlockImage::DeferredRead::read(std::size_t from, std::span<std::uint8_t> out) {
    if (!kept_) {
        // One byte (the first of a phase, driven alone) is no reason to copy out the rest.
        if (out.size() >= kStraight || out.size() == 1) {
            image_->readBytes(offset_ + from, out);
            return;
        }
        keep();
    }
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(from), out.size(), out.begin());
}

void BlockImage::write(std::uint64_t lba, std::span<const std::uint8_t> data) {
    if (!deferred_.empty()) {
        keepDeferred(lba * blockSize_, data.size() - data.size() % blockSize_);
    }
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
