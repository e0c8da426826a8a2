#pragma once

#include <bitset>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace cbus::scsi {

// A block device's medium: an image file read on demand, sparse (blocks past the end of the
// file read as zeros), with writes kept in memory so the file is never changed. Without a
// file the medium is a deterministic pattern (see patternByte), which lets tests check every
// byte of a large transfer without storing it.
class BlockImage {
  public:
    // A patterned medium of `blocks` blocks.
    BlockImage(std::uint64_t blocks, std::uint32_t blockSize, std::uint32_t seed = 0);
    // A medium backed by `path`; `blocks` 0 takes the file's size (rounded up).
    BlockImage(const std::filesystem::path& path, std::uint32_t blockSize,
               std::uint64_t blocks = 0);

    std::uint64_t blocks() const { return blocks_; }
    std::uint32_t blockSize() const { return blockSize_; }

    void read(std::uint64_t lba, std::uint32_t count, std::vector<std::uint8_t>& out);
    // The medium's bytes from a byte offset on, whatever blocks they cross.
    void readBytes(std::uint64_t offset, std::span<std::uint8_t> out);
    void write(std::uint64_t lba, std::span<const std::uint8_t> data);

    class DeferredRead;
    // Blocks `lba` on as they are now, copied out only as they are asked for: see DeferredRead.
    // `spare`: storage it may use for the bytes it copies out (see DeferredRead::takeStorage).
    static std::shared_ptr<DeferredRead> readLater(std::shared_ptr<BlockImage> image,
                                                   std::uint64_t lba, std::uint32_t count,
                                                   std::vector<std::uint8_t> spare = {});

    // The byte a patterned medium holds at a byte offset.
    static std::uint8_t patternByte(std::uint32_t seed, std::uint64_t offset);
    // The bytes a patterned medium holds from a byte offset on: patternByte of each, in bulk.
    static void fillPattern(std::uint32_t seed, std::uint64_t offset, std::span<std::uint8_t> out);

    // The ways of computing those bytes, which differ only in the instructions they need and in
    // speed: fillPattern takes the last of those this host runs, and tests run each.
    enum class PatternFill { OneByOne, Multiply, MultiplyAdd, Packed };
    // The ways this host runs, slowest first.
    static std::span<const PatternFill> patternFillsAvailable();
    // fillPattern's bytes computed one of those ways.
    static void fillPattern(PatternFill how, std::uint32_t seed, std::uint64_t offset,
                            std::span<std::uint8_t> out);

  private:
    // Written blocks are kept by runs of consecutive blocks: a request costs one look-up and one
    // copy per run it touches rather than an allocation per block.
    static constexpr std::uint32_t kRunBlocks = 64;
    struct WrittenRun {
        std::vector<std::uint8_t> bytes;  // kRunBlocks blocks
        std::bitset<kRunBlocks> written;
    };
    // The run of written blocks with this index (lba / kRunBlocks), or nullptr.
    const WrittenRun* writtenRun(std::uint64_t index) const;
    // Bytes from the medium itself (pattern or file), as nothing was written to them.
    void readMedium(std::uint64_t offset, std::span<std::uint8_t> out);
    // Before a write over [offset, offset + length): each deferred read that still gives bytes
    // from there takes its own copy first.
    void keepDeferred(std::uint64_t offset, std::uint64_t length);

    std::uint64_t blocks_;
    std::uint32_t blockSize_;
    std::uint32_t seed_ = 0;
    std::optional<std::filesystem::path> path_;
    std::ifstream file_;
    std::uint64_t fileSize_ = 0;
    std::unordered_map<std::uint64_t, WrittenRun> written_;  // by lba / kRunBlocks
    std::vector<DeferredRead*> deferred_;  // not owned: each takes itself off when it ends
};

// A read of blocks made now whose bytes are copied out only as a data phase sends them: a
// transfer that takes them in large pieces gets them straight from the medium, with no buffer
// between. It gives what the medium held when it was made: before a write over its bytes, it
// copies all of them out.
class BlockImage::DeferredRead {
  public:
    DeferredRead(std::shared_ptr<BlockImage> image, std::uint64_t offset, std::size_t length,
                 std::vector<std::uint8_t> spare = {});
    ~DeferredRead();
    DeferredRead(const DeferredRead&) = delete;
    DeferredRead& operator=(const DeferredRead&) = delete;

    std::size_t size() const { return length_; }
    // Bytes `from` on, as many as `out` holds (within size()).
    void read(std::size_t from, std::span<std::uint8_t> out);
    // The storage it copied its bytes into, for the next read to use; it gives no bytes after.
    std::vector<std::uint8_t> takeStorage();

  private:
    friend class BlockImage;
    // A piece this large or larger comes straight from the medium. A transfer in smaller pieces
    // (a FIFO's worth at a time) takes all the bytes into the buffer at its first piece, in one
    // bulk read: the medium's reads cost much more per call than per byte.
    static constexpr std::size_t kStraight = 16384;
    // Copies its bytes out of the medium now and leaves the image's list.
    void keep();

    std::shared_ptr<BlockImage> image_;
    std::uint64_t offset_;
    std::size_t length_;
    bool kept_ = false;
    std::vector<std::uint8_t> bytes_;  // once kept (its size may exceed length_)
};

}  // namespace cbus::scsi
