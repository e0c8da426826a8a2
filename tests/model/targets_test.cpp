// Each target kind, driven with Select-and-Transfer through the plain board's DMA path: what
// it answers, byte for byte against its image or stream.
#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/scsi/cdrom.h"
#include "platform/scsi/scripted.h"
#include "platform/scsi/stream.h"
#include "tests/model/rig.h"

namespace cbus::test {
namespace {

// Guest RAM address that run() points channel 3 of the DMA at, both for data read from a target
// and for data written to one; each command starts again at this address.
constexpr std::uint32_t kBuffer = 0x20000;

// Every test in this file builds its rig on this board kind, since run() starts the data with the
// board's CmdConnectDma after the chip's combination command.
BoardSettings plainBoard() {
    BoardSettings s;
    s.kind = BoardKind::Plain;
    return s;
}

// Turning disconnection off keeps each command in one connection, which is what lets run() take a
// single interrupt as the end of the whole command.
scsi::TargetSettings at(std::uint8_t id) {
    scsi::TargetSettings ts;
    ts.id = id;
    ts.disconnects = false;
    return ts;
}

// The result of one run() call; data stays empty for outbound commands and for commands that move
// no bytes.
struct Outcome {
    std::uint8_t chip = 0;    // SCSI STATUS at the end of the combination command
    std::uint8_t status = 0;  // the target's status byte (TARGET LUN)
    std::vector<std::uint8_t> data;
};

// One command with Select-with-ATN-and-Transfer: `in` bytes read by DMA, or `out` written.
Outcome run(Rig& rig, std::uint8_t id, std::vector<std::uint8_t> cdb, std::uint32_t in,
            std::uint8_t lun = 0, const std::vector<std::uint8_t>& out = {}) {
    // An empty `out` marks the command as a read, so a command with no data at all (in = 0, out
    // empty) counts as inbound with a count of zero.
    const bool inbound = out.empty();
    const auto count = inbound ? in : static_cast<std::uint32_t>(out.size());
    // Outbound bytes are staged in guest RAM before the DMA is programmed, since the DMA takes
    // them from kBuffer while the command runs.
    if (!inbound) {
        auto ram = rig.machine.memory().ram(kBuffer, count);
        std::copy(out.begin(), out.end(), ram.begin());
    }
    // With a zero count no DMA is programmed at all: a command that must end without data, such as
    // a refused one, has nothing set up to move.
    if (count > 0) {
        rig.machine.dma().program(3, kBuffer, count,
                                  inbound ? DmaDirection::FromDevice : DmaDirection::ToDevice);
    }
    // The DMA is programmed before the selection starts and the board's DMA path is connected only
    // after it, so the transfer finds both ready when the data phase comes.
    rig.selectAndTransfer(id, std::move(cdb), count, inbound, sbic::cmd::SelectAtnTransfer, lun);
    rig.boardCommand(board::CmdConnectDma);
    Outcome o;
    // The combination command reports its end in one interrupt; its SCSI STATUS value is what the
    // tests compare against st::SelectTransferDone or an unexpected-phase code.
    o.chip = rig.waitInterrupt();
    o.status = rig.read(r::TargetLun);
    if (inbound && count > 0) {
        // The transfer count counts down, so what is left in it gives the bytes actually moved.
        // Worked: a 300-byte read from a stream that holds only 200 leaves 100 in the count, and
        // data keeps 300 − 100 = 200 bytes.
        const std::uint32_t moved = count - rig.readCount();
        auto m = rig.machine.memory().ram(kBuffer, moved);
        o.data.assign(m.begin(), m.end());
    }
    return o;
}

// Six-byte INQUIRY whose allocation length, byte 4, defaults to the 36 bytes of standard data the
// tests check.
std::vector<std::uint8_t> inquiry(std::uint8_t length = 36) {
    return {scsi::op::Inquiry, 0, 0, 0, length, 0};
}
// REQUEST SENSE asking for 18 bytes, enough for senseOf, which needs bytes 2, 12 and 13.
std::vector<std::uint8_t> requestSense() {
    return {scsi::op::RequestSense, 0, 0, 0, 18, 0};
}
// An answer shorter than 14 bytes yields the triple 0xFF, 0xFF, 0xFF instead of reading past the
// data, so a short answer fails the comparison rather than the test process.
scsi::Sense senseOf(const Outcome& o) {
    if (o.data.size() < 14) {
        return {0xFF, 0xFF, 0xFF};
    }
    // Fixed-format sense data: the sense key is the low nibble of byte 2, the additional sense
    // code is byte 12 and its qualifier byte 13.
    return {static_cast<std::uint8_t>(o.data[2] & 0x0F), o.data[12], o.data[13]};
}

// The 24-bit length goes big-endian into bytes 2 to 4. Worked: 700 is 0x0002BC, giving bytes 0x00,
// 0x02, 0xBC.
std::vector<std::uint8_t> cdb6(std::uint8_t opcode, std::uint32_t length24) {
    return {opcode,
            0,
            static_cast<std::uint8_t>(length24 >> 16),
            static_cast<std::uint8_t>(length24 >> 8),
            static_cast<std::uint8_t>(length24),
            0};
}
// Same 24-bit length, big-endian in bytes 6 to 8 of a ten-byte CDB; every other byte is zero, so
// the CDB carries no address.
std::vector<std::uint8_t> cdb10(std::uint8_t opcode, std::uint32_t length24) {
    return {opcode,
            0,
            0,
            0,
            0,
            0,
            static_cast<std::uint8_t>(length24 >> 16),
            static_cast<std::uint8_t>(length24 >> 8),
            static_cast<std::uint8_t>(length24),
            0};
}

// ---------------------------------------------------------------- CD-ROM

// An ISO-like image on disk: a volume descriptor at block 16 and numbered bytes elsewhere.
class IsoFile {
  public:
    // The file name comes from the running test's name, so tests that run side by side each get
    // their own file.
    explicit IsoFile(std::uint32_t blocks)
        : path_(std::filesystem::temp_directory_path() / ("cbus-cd-" + testName() + ".iso")) {
        // Each byte depends on its offset and, through i / 2048, on its block number, so a read
        // that returns the wrong block shows as a byte mismatch even at the same offset within a
        // block.
        bytes_.resize(std::size_t{blocks} * 2048);
        for (std::size_t i = 0; i < bytes_.size(); ++i) {
            bytes_[i] = static_cast<std::uint8_t>((i * 131 + i / 2048) & 0xFF);
        }
        const std::string pvd =
            "\x01"
            "CD001\x01";
        // The descriptor bytes go at the start of block 16, byte 16 × 2048 = 32768, over the
        // numbered pattern there.
        std::copy(pvd.begin(), pvd.end(), bytes_.begin() + 16 * 2048);
        std::ofstream(path_, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes_.data()),
                   static_cast<std::streamsize>(bytes_.size()));
    }
    // The destructor removes the file; copying is deleted so that two objects can never remove the
    // same file.
    ~IsoFile() { std::filesystem::remove(path_); }
    IsoFile(const IsoFile&) = delete;
    IsoFile& operator=(const IsoFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    static std::string testName() {
        // Called while a test runs, since it reads the current test's info.
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string n = std::string(info->test_suite_name()) + "." + info->name();
        for (auto& ch : n) {
            // Every character that is not a letter or digit becomes '_', so the dots and slashes
            // of parameterized test names cannot turn into path parts. Worked:
            // "CdRom.ReadCapacity" gives "CdRom_ReadCapacity".
            ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        }
        return n;
    }
    // Copies `count` whole 2048-byte blocks starting at block `lba` from the bytes written to the
    // file, for comparison with what the target sends.
    std::vector<std::uint8_t> blocks(std::uint32_t lba, std::uint32_t count) const {
        const auto from = bytes_.begin() + static_cast<std::ptrdiff_t>(lba) * 2048;
        return {from, from + static_cast<std::ptrdiff_t>(count) * 2048};
    }

  private:
    std::filesystem::path path_;
    std::vector<std::uint8_t> bytes_;
};

struct CdRig {
    // Members are built in declaration order, so the file exists before the rig's CD-ROM is given
    // its path; they are destroyed in reverse, so the rig and its image go before iso removes the
    // file.
    explicit CdRig(std::uint32_t blocks = 64) : iso(blocks), rig(plainBoard()) {
        cd = &rig.addTarget<scsi::CdRom>(at(2),
                                         std::make_shared<scsi::BlockImage>(iso.path(), 2048));
        rig.init();
    }
    IsoFile iso;
    Rig rig;
    // Points into the rig, which owns the target; it is valid only while this CdRig lives.
    scsi::CdRom* cd = nullptr;
};

// A patterned medium computes its bytes in bulk (several offsets at a time, then a tail), in one
// of several ways depending on the host's instructions: every byte must still be the one
// patternByte names, whatever the way (each this host runs), the start and the length.
struct PatternRun {
    // Seed, starting offset and byte count of one fillPattern call compared against patternByte.
    std::uint32_t seed;
    std::uint64_t offset;
    std::size_t length;
};

TEST(BlockImage, PatternInBulkIsPatternByteForEveryStartAndLength) {
    // The runs mix lengths below, at and just past small multiples, odd offsets, the largest seed
    // with an offset close to 2^32, and an offset at 2^40 with 65541 bytes.
    const PatternRun runs[] = {
        {0, 0, 1},
        {0, 0, 7},
        {3, 5, 8},
        {3, 5, 9},
        {7, 511, 4099},
        {0xFFFFFFFF, 0xFFFFFFFFull - 3, 77},
        {1, 1ull << 40, 65536 + 5},
    };
    // Each fill this host offers is checked against the byte-by-byte patternByte, so any way the
    // medium may pick gives the same bytes.
    for (const auto how : scsi::BlockImage::patternFillsAvailable()) {
        for (const auto& r : runs) {
            SCOPED_TRACE(::testing::Message()
                         << "fill " << static_cast<int>(how) << " seed " << r.seed << " offset "
                         << r.offset << " length " << r.length);
            std::vector<std::uint8_t> bulk(r.length);
            scsi::BlockImage::fillPattern(how, r.seed, r.offset, bulk);
            // Counting mismatches keeps a broken fill to one failure per run instead of one per
            // byte.
            std::size_t differ = 0;
            for (std::size_t i = 0; i < r.length; ++i) {
                differ += bulk[i] != scsi::BlockImage::patternByte(r.seed, r.offset + i);
            }
            EXPECT_EQ(differ, 0u);
        }
    }
}

// Every length up to a few bulk steps, from starts that put the steps' edges at different
// places in the span (one where the offsets wrap past 2^64), into a span at an odd address: the
// bytes are patternByte's and the bytes either side of the span stay as they were.
TEST(BlockImage, PatternInBulkWritesExactlyItsSpan) {
    // Guard bytes on each side of the span, preset to kUntouched, show any write before or after
    // the span; 61 is odd, so the span starts at an odd address in the buffer.
    constexpr std::size_t kGuard = 61;
    constexpr std::uint8_t kUntouched = 0xA5;
    const std::uint32_t seeds[] = {0, 0x2545F491, 0xFFFFFFFF};
    // The last start is 2^64 − 100, so with lengths up to 200 the offsets pass 2^64 and wrap from
    // the 101st byte on.
    const std::uint64_t starts[] = {0, 1, 37, ~std::uint64_t{0} - 99};
    const auto check = [&](scsi::BlockImage::PatternFill how, std::uint32_t seed,
                           std::uint64_t start, std::size_t length) {
        std::vector<std::uint8_t> buffer(kGuard + length + kGuard, kUntouched);
        const std::span<std::uint8_t> span(buffer.data() + kGuard, length);
        scsi::BlockImage::fillPattern(how, seed, start, span);
        std::size_t differ = 0;
        for (std::size_t i = 0; i < length; ++i) {
            differ += span[i] != scsi::BlockImage::patternByte(seed, start + i);
        }
        std::size_t outside = 0;
        for (std::size_t i = 0; i < kGuard; ++i) {
            outside += buffer[i] != kUntouched;
            outside += buffer[kGuard + length + i] != kUntouched;
        }
        EXPECT_EQ(differ, 0u) << "fill " << static_cast<int>(how) << " seed " << seed << " start "
                              << start << " length " << length;
        EXPECT_EQ(outside, 0u) << "fill " << static_cast<int>(how) << " seed " << seed << " start "
                               << start << " length " << length;
    };
    for (const auto how : scsi::BlockImage::patternFillsAvailable()) {
        for (const std::uint32_t seed : seeds) {
            for (const std::uint64_t start : starts) {
                // Length 0 is included: it checks only that nothing outside the span changes.
                for (std::size_t length = 0; length <= 200; ++length) {
                    check(how, seed, start, length);
                }
            }
        }
    }
}

// A read of a patterned medium after writes of some of its blocks: written bytes where written,
// the pattern everywhere else. Written data is kept in runs of 64 blocks, so the cases put
// written stretches at, across and between those runs' edges, and reads that start, end or
// pass through them.
struct Stretch {
    std::uint64_t first;
    std::uint32_t blocks;
};

struct WrittenCase {
    const char* name;
    std::vector<Stretch> written;
    std::uint64_t readFirst;
    std::uint32_t readBlocks;
};

TEST(BlockImage, ReadGivesWrittenBlocksAndThePatternAroundThem) {
    // The image has 256 blocks of 512 bytes from pattern seed 9; expected holds the whole medium
    // as it should read.
    constexpr std::uint32_t kSize = 512;
    const WrittenCase cases[] = {
        {"NothingWritten", {}, 60, 8},
        {"OneBlock", {{62, 1}}, 60, 8},
        {"TwoBlocksAcrossARunBoundary", {{63, 2}}, 60, 8},
        {"FirstAndLastRead", {{60, 8}}, 60, 8},
        {"GapsInsideOneRun", {{65, 2}, {70, 1}, {72, 3}}, 64, 16},
        {"ReadThroughThreeRunsWithAnUnwrittenRunBetween", {{60, 6}, {190, 4}}, 58, 140},
        {"WrittenOnlyInTheLastRunRead", {{130, 1}}, 1, 130},
        {"EveryBlockWritten", {{0, 256}}, 3, 250},
        {"AlternateBlocks", {{10, 1}, {12, 1}, {14, 1}, {63, 1}, {65, 1}}, 9, 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scsi::BlockImage image(256, kSize, 9);
        std::vector<std::uint8_t> expected(std::size_t{256} * kSize);
        // The whole medium's pattern from offset 0 with the image's seed, 9; written stretches are
        // then copied over it.
        scsi::BlockImage::fillPattern(9, 0, expected);
        for (const Stretch& w : c.written) {
            std::vector<std::uint8_t> data(std::size_t{w.blocks} * kSize);
            for (std::size_t i = 0; i < data.size(); ++i) {
                // Each written block's bytes depend on its block number and offset, so a block
                // from the wrong place or a shifted copy shows; the value wraps at 256 through the
                // cast.
                data[i] = static_cast<std::uint8_t>(0x30 + w.first + i / kSize + i % 7);
            }
            image.write(w.first, data);
            std::copy(data.begin(), data.end(),
                      expected.begin() + static_cast<std::ptrdiff_t>(w.first * kSize));
        }
        std::vector<std::uint8_t> got;
        image.read(c.readFirst, c.readBlocks, got);
        ASSERT_EQ(got.size(), std::size_t{c.readBlocks} * kSize);
        for (std::size_t i = 0; i < got.size(); ++i) {
            // Each byte is compared by itself so the failure names the block and byte.
            ASSERT_EQ(got[i], expected[c.readFirst * kSize + i])
                << "block " << c.readFirst + i / kSize << " byte " << i % kSize;
        }
        // The same bytes read from inside blocks: starts and ends off a block boundary.
        const std::uint64_t start = c.readFirst * kSize;
        // Byte view of the same read, used to check readBytes on spans that do not start or end on
        // a block edge.
        const std::uint64_t length = std::uint64_t{c.readBlocks} * kSize;
        // Pairs of bytes skipped at the start and dropped from the end. Worked for an 8-block read
        // of 4096 bytes: {1, 1} reads 4094 bytes, {511, 3} starts on a block's last byte, {519,
        // 521} starts and ends inside blocks, {4095, 0} is only the last byte and {0, 4095} only
        // the first.
        for (const auto& [skip, trim] : {std::pair<std::uint64_t, std::uint64_t>{1, 1},
                                         {kSize - 1, 3},
                                         {kSize + 7, kSize + 9},
                                         {length - 1, 0},
                                         {0, length - 1}}) {
            SCOPED_TRACE(::testing::Message() << "bytes " << skip << " in, " << trim << " short");
            // Prefilled with 0x55 so a byte readBytes fails to write does not match by chance with
            // a zero of the expected data.
            std::vector<std::uint8_t> part(length - skip - trim, 0x55);
            image.readBytes(start + skip, part);
            ASSERT_TRUE(std::equal(part.begin(), part.end(),
                                   expected.begin() + static_cast<std::ptrdiff_t>(start + skip)));
        }
    }
}

// A read whose bytes are taken as they are sent gives what the medium held when it was made,
// whatever is written over them later and however they are taken: straight (in large pieces),
// through its own copy (small pieces), or one byte at a time.
TEST(BlockImage, DeferredReadGivesTheBytesOfItsOwnTime) {
    constexpr std::uint32_t kSize = 512;
    constexpr std::uint32_t kFirst = 100;
    // 64 blocks of 512 bytes make 32768 bytes: two 16384-byte pieces, 47 pieces of 700 with a last
    // one of 568, or 32768 single bytes.
    constexpr std::uint32_t kBlocks = 64;  // 32 KiB: a large piece and small ones both fit
    struct Case {
        const char* name;
        std::uint64_t writeFirst;  // the write's blocks, made after the first piece is taken
        std::uint32_t writeBlocks;
        std::size_t piece;  // bytes per piece taken
    };
    const Case cases[] = {
        {"LargePiecesWriteOverAll", kFirst, kBlocks, 16384},
        {"LargePiecesWriteOverTheTail", kFirst + 60, 8, 16384},
        {"LargePiecesWriteElsewhere", kFirst + kBlocks, 4, 16384},
        {"SmallPiecesWriteOverTheHead", kFirst - 2, 3, 700},
        {"OneByteAtATimeWriteOverTheMiddle", kFirst + 30, 1, 1},
        {"NoWrite", 0, 0, 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The image is shared because readLater takes a shared pointer to it, and the test keeps
        // writing through the same image while the read is pending.
        auto image = std::make_shared<scsi::BlockImage>(512, kSize, 4);
        // Some blocks written before the read is made are part of what it gives.
        image->write(kFirst + 10, std::vector<std::uint8_t>(2 * kSize, 0x11));
        std::vector<std::uint8_t> expected;
        // The expected bytes are read the ordinary way at the moment the deferred read is made.
        image->read(kFirst, kBlocks, expected);
        auto read = scsi::BlockImage::readLater(image, kFirst, kBlocks);
        ASSERT_EQ(read->size(), expected.size());
        std::vector<std::uint8_t> got(expected.size(), 0x55);
        for (std::size_t at = 0; at < got.size(); at += c.piece) {
            const std::size_t n = std::min(c.piece, got.size() - at);
            read->read(at, std::span(got).subspan(at, n));
            // The overwrite happens right after the first piece is taken, so every later piece has
            // to come from the medium as it was when readLater was called.
            if (at == 0 && c.writeBlocks > 0) {
                image->write(c.writeFirst,
                             std::vector<std::uint8_t>(std::size_t{c.writeBlocks} * kSize, 0xEE));
            }
        }
        // All pieces together must equal the snapshot even where 0xEE now lies on the medium.
        ASSERT_EQ(got, expected);
        // The medium did change: a read made now sees the write.
        std::vector<std::uint8_t> now;
        // For the case with no write, both sides are empty, so this check passes without reading
        // anything.
        image->read(c.writeFirst, c.writeBlocks, now);
        EXPECT_EQ(now, std::vector<std::uint8_t>(std::size_t{c.writeBlocks} * kSize, 0xEE));
    }
}

// An image file shorter than the medium: the file's bytes, then zeros, whatever the read's
// start; written blocks still come from memory.
TEST(BlockImage, FileShorterThanTheMediumReadsAsZerosPastItsEnd) {
    constexpr std::uint32_t kSize = 512;
    const auto path =
        std::filesystem::temp_directory_path() / ("cbus-short-" + IsoFile::testName() + ".img");
    // A file of 3 × 512 + 100 = 1636 bytes: blocks 0 to 2 full, block 3 with 100 file bytes then
    // zeros, blocks 4 to 7 beyond the file.
    std::vector<std::uint8_t> file(3 * kSize + 100);
    for (std::size_t i = 0; i < file.size(); ++i) {
        file[i] = static_cast<std::uint8_t>(i * 37 + 11);
    }
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()),
               static_cast<std::streamsize>(file.size()));
    struct Read {
        std::uint64_t first;
        std::uint32_t blocks;
    };
    {
        // The image is made in its own scope so it is destroyed before the file is removed.
        scsi::BlockImage image(path, kSize, 8);
        image.write(5, std::vector<std::uint8_t>(kSize, 0xEE));
        std::vector<std::uint8_t> expected(std::size_t{8} * kSize, 0);
        std::copy(file.begin(), file.end(), expected.begin());
        // Block 5 lies past the file's end, yet after the write it must read as 0xEE, not zeros.
        std::fill_n(expected.begin() + 5 * kSize, kSize, std::uint8_t{0xEE});
        // The reads cover the whole medium, a span across the file's end, the partly filled block
        // alone, a span of only past-the-end and written blocks, and the first block.
        for (const Read r : {Read{0, 8}, Read{2, 3}, Read{3, 1}, Read{4, 4}, Read{0, 1}}) {
            SCOPED_TRACE(::testing::Message() << "blocks " << r.first << "+" << r.blocks);
            // Prefilled with 0x55 so a byte the read leaves untouched cannot pass as one of the
            // expected zeros.
            std::vector<std::uint8_t> got(std::size_t{r.blocks} * kSize, 0x55);
            image.read(r.first, r.blocks, got);
            ASSERT_EQ(got, std::vector<std::uint8_t>(
                               expected.begin() + static_cast<std::ptrdiff_t>(r.first * kSize),
                               expected.begin() +
                                   static_cast<std::ptrdiff_t>((r.first + r.blocks) * kSize)));
        }
    }
    std::filesystem::remove(path);
}

TEST(CdRom, InquiryReportsARemovableCdRom) {
    CdRig c;
    // The CD-ROM sits at id 2, as CdRig attaches it.
    auto o = run(c.rig, 2, inquiry(), 36);
    ASSERT_EQ(o.chip, st::SelectTransferDone);
    ASSERT_EQ(o.data.size(), 36u);
    // Peripheral device type 5 is a CD-ROM device, and bit 7 of byte 1 is the removable-medium
    // bit.
    EXPECT_EQ(o.data[0], 0x05);
    EXPECT_EQ(o.data[1] & 0x80, 0x80);
}

TEST(CdRom, ReadCapacityGivesTheLastBlockAndTwoKiBBlocks) {
    // A 300-block disc: the last block is 299, 0x0000012B, and the block length 2048 is
    // 0x00000800, both big-endian.
    CdRig c(300);
    auto o = run(c.rig, 2, {scsi::op::ReadCapacity, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8);
    EXPECT_EQ(o.status, scsi::status::Good);
    EXPECT_EQ(o.data, (std::vector<std::uint8_t>{0, 0, 0x01, 0x2B, 0, 0, 0x08, 0}));
}

TEST(CdRom, Read10GivesTheImageByteForByte) {
    CdRig c;
    // Blocks 16 to 47, 65536 bytes, starting at the descriptor block written by IsoFile.
    auto o = run(c.rig, 2, Rig::read10(16, 32), 32 * 2048);
    EXPECT_EQ(o.chip, st::SelectTransferDone);
    EXPECT_EQ(o.status, scsi::status::Good);
    EXPECT_EQ(o.data, c.iso.blocks(16, 32));
    EXPECT_EQ(c.rig.contracts(), 0u);
}

TEST(CdRom, ReadPastTheLastBlockIsIllegalRequest) {
    CdRig c(64);
    // Blocks 63 and 64 of a 64-block disc: block 64 does not exist. No data count is set, since
    // the command is to end without data.
    EXPECT_EQ(run(c.rig, 2, Rig::read10(63, 2), 0).status, scsi::status::CheckCondition);
    // The sense of the refused READ is fetched by a second command to the same target.
    EXPECT_EQ(senseOf(run(c.rig, 2, requestSense(), 18)), scsi::kLbaOutOfRange);
}

struct TocCase {
    const char* name;
    bool msf;
    // Byte 8 of the CDB below is the allocation length, 100, but only 20 bytes are moved: a 4-byte
    // header and two 8-byte descriptors.
    std::vector<std::uint8_t> leadOutAddress;  // of a 1000-block disc
};

class CdRomToc : public ::testing::TestWithParam<TocCase> {};

TEST_P(CdRomToc, ListsTrackOneAtTheStartAndTheLeadOutAfterTheLastBlock) {
    CdRig c(1000);
    std::vector<std::uint8_t> cdb{scsi::op::ReadToc, 0, 0, 0, 0, 0, 0, 0, 100, 0};
    // Bit 1 of CDB byte 1 asks for addresses as minute, second, frame rather than as block
    // numbers.
    cdb[1] = GetParam().msf ? 0x02 : 0x00;
    auto o = run(c.rig, 2, cdb, 20);
    ASSERT_EQ(o.chip, st::SelectTransferDone);
    // Track 1 starts at block 0; in MSF the 150-frame offset makes that 0 min 2 s 0 frames.
    std::vector<std::uint8_t> track1Address = GetParam().msf
                                                  ? std::vector<std::uint8_t>{0, 0, 2, 0}
                                                  : std::vector<std::uint8_t>{0, 0, 0, 0};
    // Header: the data length 18 counts the 20 answer bytes less its own two, then first and last
    // track, both 1; then track 1's descriptor.
    std::vector<std::uint8_t> want{0, 18, 1, 1, 0, 0x14, 1, 0};
    want.insert(want.end(), track1Address.begin(), track1Address.end());
    // The lead-out descriptor follows, with track number 0xAA.
    want.insert(want.end(), {0, 0x14, 0xAA, 0});
    want.insert(want.end(), GetParam().leadOutAddress.begin(), GetParam().leadOutAddress.end());
    EXPECT_EQ(o.data, want);
}

INSTANTIATE_TEST_SUITE_P(Addresses, CdRomToc,
                         ::testing::Values(TocCase{"Lba", false, {0, 0, 0x03, 0xE8}},
                                           // 1000 + 150 frames = 0 min, 15 s, 25 frames
                                           TocCase{"Msf", true, {0, 0, 15, 25}}),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

TEST(CdRom, ReadTocCutsTheAnswerToTheAllocationLength) {
    CdRig c;
    // With an allocation length of 4 only the header comes back, but its data length still gives
    // the full 18.
    auto o = run(c.rig, 2, {scsi::op::ReadToc, 0, 0, 0, 0, 0, 0, 0, 4, 0}, 4);
    EXPECT_EQ(o.chip, st::SelectTransferDone);
    EXPECT_EQ(o.data, (std::vector<std::uint8_t>{0, 18, 1, 1}));
}

TEST(CdRom, ModeSense6HasAnEightByteBlockDescriptorOfTheDisc) {
    CdRig c(500);
    // The allocation length is 255, but the DMA is set for 28 bytes, the size of the whole answer.
    auto o = run(c.rig, 2, {scsi::op::ModeSense6, 0, 0x3F, 0, 255, 0}, 28);
    ASSERT_EQ(o.chip, st::SelectTransferDone);
    ASSERT_EQ(o.data.size(), 28u);
    // 27 is the answer's 28 bytes less the length byte itself.
    EXPECT_EQ(o.data[0], 27);  // mode data length
    EXPECT_EQ(o.data[3], 8);   // block descriptor length
    // The descriptor gives 500 blocks as 0x0001F4 in bytes 1 to 3 and 2048 as 0x000800 in bytes 5
    // to 7.
    EXPECT_EQ(std::vector<std::uint8_t>(o.data.begin() + 4, o.data.begin() + 12),
              (std::vector<std::uint8_t>{0, 0, 0x01, 0xF4, 0, 0, 0x08, 0}));
    EXPECT_EQ(o.data[12], 0x01);  // pages follow the descriptor
    // The second page starts at byte 20, so the first page takes bytes 12 to 19.
    EXPECT_EQ(o.data[20], 0x0D);
}

TEST(CdRom, ModeSense6OfAnUnknownPageIsInvalidField) {
    CdRig c;
    // Page code 0x2B is not one the CD-ROM answers, so the command is refused with no data.
    EXPECT_EQ(run(c.rig, 2, {scsi::op::ModeSense6, 0, 0x2B, 0, 255, 0}, 0).status,
              scsi::status::CheckCondition);
    EXPECT_EQ(senseOf(run(c.rig, 2, requestSense(), 18)), scsi::kInvalidFieldInCdb);
}

// ---------------------------------------------------------------- phantom-LUN CD-ROM

TEST(PhantomLunCdRom, EveryLunAnswersInquiryAsLunZero) {
    Rig rig(plainBoard());
    // An in-memory 64-block image of 2048-byte blocks, pattern seed 9, shared so the test can read
    // it directly.
    auto image = std::make_shared<scsi::BlockImage>(64, 2048, 9);
    rig.addTarget<scsi::PhantomLunCdRom>(at(4), image);
    rig.init();
    const auto lun0 = run(rig, 4, inquiry(), 36, 0).data;
    ASSERT_EQ(lun0.size(), 36u);
    EXPECT_EQ(lun0[0], 0x05);  // qualifier 0: a device is here
    EXPECT_EQ(std::string(lun0.begin() + 16, lun0.begin() + 29), "CD-ROM QV-72T");
    for (std::uint8_t lun = 1; lun < 8; ++lun) {
        // LUNs 1 to 7 must each give exactly LUN 0's 36 bytes.
        EXPECT_EQ(run(rig, 4, inquiry(), 36, lun).data, lun0) << "LUN " << int{lun};
    }
}

TEST(PhantomLunCdRom, EveryLunReadsTheSameDisc) {
    Rig rig(plainBoard());
    auto image = std::make_shared<scsi::BlockImage>(64, 2048, 9);
    rig.addTarget<scsi::PhantomLunCdRom>(at(4), image);
    rig.init();
    std::vector<std::uint8_t> want;
    // Blocks 3 and 4 as the image holds them, compared against the reads through LUN 0 and LUN 6.
    image->read(3, 2, want);
    EXPECT_EQ(run(rig, 4, Rig::read10(3, 2), 4096, 0).data, want);
    EXPECT_EQ(run(rig, 4, Rig::read10(3, 2), 4096, 6).data, want);
}

TEST(PhantomLunCdRom, AnOrdinaryCdRomAnswersOnlyItsOwnLun) {
    Rig rig(plainBoard());
    rig.addTarget<scsi::CdRom>(at(4), std::make_shared<scsi::BlockImage>(64, 2048, 9));
    rig.init();
    // 0x7F in byte 0 is qualifier 3 with type 0x1F: no device is served at LUN 6.
    EXPECT_EQ(run(rig, 4, inquiry(), 36, 6).data.at(0), 0x7F);
}

// ---------------------------------------------------------------- stream devices

std::vector<std::uint8_t> numbered(std::size_t n, std::uint8_t seed) {
    // Byte i is i × 7 + seed truncated to 8 bits, so different seeds give different sources for
    // the same length.
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = static_cast<std::uint8_t>(i * 7 + seed);
    }
    return v;
}

// Every stream device goes at id 5; `source` is moved into the settings.
scsi::StreamDevice& addStream(Rig& rig, scsi::DeviceType type, std::vector<std::uint8_t> source) {
    scsi::StreamSettings ss;
    ss.type = type;
    ss.source = std::move(source);
    return rig.addTarget<scsi::StreamDevice>(at(5), std::move(ss));
}

class StreamInquiry : public ::testing::TestWithParam<scsi::DeviceType> {};

TEST_P(StreamInquiry, ReportsItsPeripheralType) {
    Rig rig(plainBoard());
    addStream(rig, GetParam(), {});
    rig.init();
    auto o = run(rig, 5, inquiry(), 36);
    ASSERT_EQ(o.data.size(), 36u);
    // The device type is given as its peripheral type code, so byte 0 must equal the enum's value.
    EXPECT_EQ(o.data[0], static_cast<std::uint8_t>(GetParam()));
    // An all-zero six-byte CDB is TEST UNIT READY, which every type must pass.
    EXPECT_EQ(run(rig, 5, {0, 0, 0, 0, 0, 0}, 0).status, scsi::status::Good);
}

INSTANTIATE_TEST_SUITE_P(Types, StreamInquiry,
                         ::testing::Values(scsi::DeviceType::Printer, scsi::DeviceType::Processor,
                                           scsi::DeviceType::Scanner,
                                           scsi::DeviceType::Communications));

struct GiveCase {
    const char* name;
    scsi::DeviceType type;
    std::uint8_t opcode;
    bool tenByte;  // length in bytes 6-8 of a 10-byte CDB, else bytes 2-4 of a 6-byte one
};

class StreamGives : public ::testing::TestWithParam<GiveCase> {};

TEST_P(StreamGives, SuccessiveCommandsGiveTheSourceInOrder) {
    Rig rig(plainBoard());
    const auto source = numbered(1000, 3);
    auto& dev = addStream(rig, GetParam().type, source);
    rig.init();
    auto cdb = [&](std::uint32_t n) {
        // The length is put where the CDB form holds it, as tenByte's comment describes.
        return GetParam().tenByte ? cdb10(GetParam().opcode, n) : cdb6(GetParam().opcode, n);
    };
    // Two commands of 600 and then 300 bytes from a 1000-byte source: the second must start at
    // byte 600, not again at 0.
    auto first = run(rig, 5, cdb(600), 600);
    auto second = run(rig, 5, cdb(300), 300);
    EXPECT_EQ(first.chip, st::SelectTransferDone);
    EXPECT_EQ(second.chip, st::SelectTransferDone);
    EXPECT_EQ(first.data, std::vector<std::uint8_t>(source.begin(), source.begin() + 600));
    EXPECT_EQ(second.data, std::vector<std::uint8_t>(source.begin() + 600, source.begin() + 900));
    // The device counts 900 bytes given; the last 100 stay in the source.
    EXPECT_EQ(dev.given(), 900u);
}

TEST_P(StreamGives, ADrySourceGivesWhatIsLeftAndEndsTheDataEarly) {
    Rig rig(plainBoard());
    const auto source = numbered(200, 5);
    addStream(rig, GetParam().type, source);
    rig.init();
    auto cdb = GetParam().tenByte ? cdb10(GetParam().opcode, 300) : cdb6(GetParam().opcode, 300);
    // The source holds 200 bytes but 300 are asked for.
    auto o = run(rig, 5, cdb, 300);
    EXPECT_EQ(o.chip, st::UnexpectedPhase | 3);  // status came with 100 bytes to go
    // All 200 source bytes arrive; run() keeps only the bytes the DMA moved, 300 − 100.
    EXPECT_EQ(o.data, source);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, StreamGives,
    ::testing::Values(GiveCase{"ProcessorReceive", scsi::DeviceType::Processor, 0x08, false},
                      GiveCase{"CommunicationsGetMessage", scsi::DeviceType::Communications, 0x08,
                               false},
                      GiveCase{"ScannerRead", scsi::DeviceType::Scanner, 0x28, true}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

class StreamTakes : public ::testing::TestWithParam<scsi::DeviceType> {};

TEST_P(StreamTakes, PrintAndSendBytesAreKeptInOrder) {
    Rig rig(plainBoard());
    auto& dev = addStream(rig, GetParam(), {});
    rig.init();
    // Two writes of 700 and 77 bytes with different seeds; the device must keep them joined in
    // order, 777 bytes.
    const auto a = numbered(700, 1);
    const auto b = numbered(77, 9);
    // Passing `out` makes run() write: its 700 bytes are staged in RAM and sent with CDB opcode
    // 0x0A.
    EXPECT_EQ(run(rig, 5, cdb6(0x0A, 700), 0, 0, a).chip, st::SelectTransferDone);
    EXPECT_EQ(run(rig, 5, cdb6(0x0A, 77), 0, 0, b).chip, st::SelectTransferDone);
    auto want = a;
    want.insert(want.end(), b.begin(), b.end());
    EXPECT_EQ(dev.taken(), want);
}

INSTANTIATE_TEST_SUITE_P(Types, StreamTakes,
                         ::testing::Values(scsi::DeviceType::Printer, scsi::DeviceType::Processor,
                                           scsi::DeviceType::Communications));

TEST(Scanner, SetWindowKeepsTheParameterListAndScanStarts) {
    Rig rig(plainBoard());
    auto& dev = addStream(rig, scsi::DeviceType::Scanner, {});
    rig.init();
    const auto window = numbered(48, 4);
    // A 48-byte parameter list written with a ten-byte CDB, then checked byte for byte against
    // what the device kept.
    EXPECT_EQ(run(rig, 5, cdb10(scsi::op::SetWindow, 48), 0, 0, window).status, scsi::status::Good);
    EXPECT_EQ(dev.window(), window);
    // The scan is sent with one outbound byte, matching the 1 in byte 4 of its CDB.
    EXPECT_EQ(run(rig, 5, {scsi::op::Scan, 0, 0, 0, 1, 0}, 0, 0, {0}).status, scsi::status::Good);
    EXPECT_TRUE(dev.scanning());
}

TEST(Printer, HasNoReceive) {
    Rig rig(plainBoard());
    addStream(rig, scsi::DeviceType::Printer, numbered(10, 0));
    rig.init();
    // Opcode 0x08 with a ten-byte length; the printer refuses it before any data moves.
    EXPECT_EQ(run(rig, 5, cdb6(0x08, 10), 0).status, scsi::status::CheckCondition);
    EXPECT_EQ(senseOf(run(rig, 5, requestSense(), 18)), scsi::kInvalidOpcode);
}

// ---------------------------------------------------------------- every new kind

struct KindCase {
    const char* name;
    // Each case attaches its target at id 6, where the tests below address it.
    std::function<void(Rig&)> add;  // attaches a target at id 6
};

class EveryKind : public ::testing::TestWithParam<KindCase> {};

TEST_P(EveryKind, UnknownOperationCodeEndsInIllegalRequest) {
    Rig rig(plainBoard());
    GetParam().add(rig);
    rig.init();
    // ReceiveDiagnostic serves as an opcode none of the four kinds answers.
    EXPECT_EQ(run(rig, 6, {scsi::op::ReceiveDiagnostic, 0, 0, 0, 0, 0}, 0).status,
              scsi::status::CheckCondition);
    EXPECT_EQ(senseOf(run(rig, 6, requestSense(), 18)), scsi::kInvalidOpcode);
}

TEST_P(EveryKind, AbsentLunAnswersInquiryWithQualifierThree) {
    Rig rig(plainBoard());
    GetParam().add(rig);
    rig.init();
    // LUN 3 has no device on any of these targets, yet INQUIRY still succeeds, with the no-device
    // qualifier in byte 0.
    auto o = run(rig, 6, inquiry(), 36, 3);
    EXPECT_EQ(o.status, scsi::status::Good);
    ASSERT_FALSE(o.data.empty());
    EXPECT_EQ(o.data[0], 0x7F);
}

TEST_P(EveryKind, AbsentLunAnswersOtherCommandsWithLunNotSupported) {
    Rig rig(plainBoard());
    GetParam().add(rig);
    rig.init();
    // TEST UNIT READY to LUN 3 is refused, and the REQUEST SENSE that tells why goes to the same
    // LUN 3.
    EXPECT_EQ(run(rig, 6, {0, 0, 0, 0, 0, 0}, 0, 3).status, scsi::status::CheckCondition);
    EXPECT_EQ(senseOf(run(rig, 6, requestSense(), 18, 3)), scsi::kLunNotSupported);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, EveryKind,
    ::testing::Values(
        KindCase{"CdRom",
                 [](Rig& rig) {
                     rig.addTarget<scsi::CdRom>(at(6),
                                                std::make_shared<scsi::BlockImage>(16, 2048));
                 }},
        KindCase{"Printer",
                 [](Rig& rig) {
                     // Printer settings with an empty source.
                     rig.addTarget<scsi::StreamDevice>(
                         at(6), scsi::StreamSettings{scsi::DeviceType::Printer, {}, 0});
                 }},
        KindCase{"Scanner",
                 [](Rig& rig) {
                     rig.addTarget<scsi::StreamDevice>(
                         at(6), scsi::StreamSettings{scsi::DeviceType::Scanner, {}, 0});
                 }},
        KindCase{"Scripted", [](Rig& rig) { rig.addTarget<scsi::ScriptedTarget>(at(6)); }}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// ---------------------------------------------------------------- scripted target

TEST(ScriptedTarget, PlaysItsScriptAndKeepsWhatItTook) {
    Rig rig(plainBoard());
    auto& t = rig.addTarget<scsi::ScriptedTarget>(at(1));
    // Six steps in order: one Message Out byte, a six-byte CDB, four data bytes in, a status byte,
    // a one-byte message and bus free; stepsDone counts each of them.
    t.play(scsi::Script{}
               .receive(scsi::Phase::MessageOut, 1)
               .receive(scsi::Phase::Command, 6)
               .send(scsi::Phase::DataIn, {0xDE, 0xAD, 0xBE, 0xEF})
               .status(scsi::status::ConditionMet)
               .messageIn({scsi::msg::CommandComplete})
               .busFree());
    rig.init();
    const std::vector<std::uint8_t> cdb{0xC1, 2, 3, 4, 5, 6};
    // LUN 2 is passed so that the IDENTIFY the chip sends carries it.
    auto o = run(rig, 1, cdb, 4, 2);
    EXPECT_EQ(o.chip, st::SelectTransferDone);
    EXPECT_EQ(o.status, scsi::status::ConditionMet);
    EXPECT_EQ(o.data, (std::vector<std::uint8_t>{0xDE, 0xAD, 0xBE, 0xEF}));
    // The IDENTIFY byte is 0x80 with the disconnect-privilege bit 0x40 and LUN 2; the CDB is kept
    // exactly as sent.
    EXPECT_EQ(t.received(),
              (std::vector<scsi::Received>{{scsi::Phase::MessageOut, {0x80 | 0x40 | 2}},
                                           {scsi::Phase::Command, cdb}}));
    EXPECT_EQ(t.stepsDone(), 6u);
    EXPECT_TRUE(rig.bus.free());
}

TEST(ScriptedTarget, PlaysASequenceTheChipDoesNotExpect) {
    Rig rig(plainBoard());
    auto& t = rig.addTarget<scsi::ScriptedTarget>(at(1));
    // Status straight after the IDENTIFY, with no command phase at all.
    t.play(scsi::Script{}
               .receive(scsi::Phase::MessageOut, 1)
               .status(scsi::status::Busy)
               .messageIn({scsi::msg::CommandComplete})
               .busFree());
    rig.init();
    auto o = run(rig, 1, {0, 0, 0, 0, 0, 0}, 0);
    // The chip stops on the phase change, reporting phase 3.
    EXPECT_EQ(o.chip, st::UnexpectedPhase | 3);
    EXPECT_EQ(rig.read(r::CommandPhase), 0x20);  // IDENTIFY sent, no CDB byte
}

TEST(ScriptedTarget, WithoutAScriptAnswersAsAPlainDevice) {
    Rig rig(plainBoard());
    auto& t = rig.addTarget<scsi::ScriptedTarget>(at(1), scsi::DeviceType::Communications);
    // A five-step script for one command; once it is used up, the target serves commands as an
    // ordinary device of the type it was given.
    t.play(scsi::Script{}
               .receive(scsi::Phase::MessageOut, 1)
               .receive(scsi::Phase::Command, 6)
               .status(0)
               .messageIn({0})
               .busFree());
    rig.init();
    EXPECT_EQ(run(rig, 1, {0, 0, 0, 0, 0, 0}, 0).chip, st::SelectTransferDone);
    // The first command used the only script, so none is left.
    EXPECT_EQ(t.scriptsLeft(), 0u);
    auto o = run(rig, 1, inquiry(), 36);
    ASSERT_EQ(o.data.size(), 36u);
    // Byte 0 is the peripheral type of a communications device, 0x09.
    EXPECT_EQ(o.data[0], 0x09);
}

// ---------------------------------------------------------------- SCSI-2 answers

// After power-on, a bus reset and a BUS DEVICE RESET: INQUIRY is served and leaves the
// condition, the next other command gets CHECK CONDITION once, REQUEST SENSE then tells why.
TEST(UnitAttention, RaisedAtPowerOnAndAfterABusResetReportedOnce) {
    Rig rig(plainBoard());
    // With quietStart off the disk starts with the power-on unit attention pending.
    rig.quietStart = false;
    rig.addDisk(0);
    rig.init();
    // Round 0 meets the power-on condition; round 1 meets the condition raised by the bus reset at
    // the end of round 0.
    for (int round = 0; round < 2; ++round) {
        // INQUIRY is answered and leaves the unit attention in place.
        EXPECT_EQ(run(rig, 0, inquiry(), 36).status, scsi::status::Good) << round;
        EXPECT_EQ(run(rig, 0, {scsi::op::TestUnitReady, 0, 0, 0, 0, 0}, 0).status,
                  scsi::status::CheckCondition);
        // The pending condition is reported once: after this REQUEST SENSE the next TEST UNIT
        // READY succeeds.
        EXPECT_EQ(senseOf(run(rig, 0, requestSense(), 18)), scsi::kPowerOnReset);
        EXPECT_EQ(run(rig, 0, {scsi::op::TestUnitReady, 0, 0, 0, 0, 0}, 0).status,
                  scsi::status::Good);
        rig.bus.reset();
        // The chip is set up again after the bus reset before the next round's commands.
        rig.init();
    }
}

TEST(UnitAttention, RequestSenseReportsAndClearsItAndAQuietTargetHasNone) {
    // The same sequence with and without a quiet start: a quiet target's first REQUEST SENSE must
    // give no sense at all.
    for (const bool quiet : {false, true}) {
        Rig rig(plainBoard());
        rig.quietStart = quiet;
        rig.addDisk(0);
        rig.init();
        EXPECT_EQ(senseOf(run(rig, 0, requestSense(), 18)),
                  quiet ? scsi::Sense{} : scsi::kPowerOnReset);
        EXPECT_EQ(run(rig, 0, {scsi::op::TestUnitReady, 0, 0, 0, 0, 0}, 0).status,
                  scsi::status::Good);
    }
}

struct EvpdCase {
    const char* name;
    // Bit 0 of CDB byte 1, which asks for a vital product data page rather than standard INQUIRY
    // data.
    std::uint8_t byte1;  // EVPD bit
    std::uint8_t page;
    std::vector<std::uint8_t> answer;  // empty: ILLEGAL REQUEST, INVALID FIELD IN CDB
};

class Evpd : public ::testing::TestWithParam<EvpdCase> {};

TEST_P(Evpd, InquiryPagesAreAnsweredOrRefused) {
    Rig rig(plainBoard());
    rig.addDisk(0);
    rig.init();
    const EvpdCase& c = GetParam();
    // A refused command goes straight to status: nothing is set up to move.
    const auto n = static_cast<std::uint32_t>(c.answer.size());
    // The allocation length is 12, the size of the longest answer; refused cases set a count of 0,
    // so nothing is set up to move.
    const Outcome o = run(rig, 0, {scsi::op::Inquiry, c.byte1, c.page, 0, 12, 0}, n);
    if (c.answer.empty()) {
        EXPECT_EQ(o.status, scsi::status::CheckCondition);
        EXPECT_EQ(senseOf(run(rig, 0, requestSense(), 18)), scsi::kInvalidFieldInCdb);
    } else {
        EXPECT_EQ(o.status, scsi::status::Good);
        EXPECT_EQ(o.data, c.answer);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pages, Evpd,
    ::testing::Values(
        EvpdCase{"Supported", 1, 0x00, {0, 0x00, 0, 2, 0x00, 0x80}},
        EvpdCase{"Serial", 1, 0x80, {0, 0x80, 0, 8, 'C', 'B', 'U', 'S', '0', '0', '0', '0'}},
        EvpdCase{"UnknownPage", 1, 0x83, {}}, EvpdCase{"PageWithoutEvpd", 0, 0x80, {}}),
    [](const auto& p) { return std::string(p.param.name); });

// A stale ILLEGAL REQUEST does not outlive the next good command.
TEST(Sense, AGoodCommandClearsTheSenseOfTheOneBefore) {
    Rig rig(plainBoard());
    rig.addDisk(0);
    rig.init();
    // Opcode 0xEE is not one the disk answers, so it leaves ILLEGAL REQUEST pending.
    EXPECT_EQ(run(rig, 0, {0xEE, 0, 0, 0, 0, 0}, 0).status, scsi::status::CheckCondition);
    EXPECT_EQ(run(rig, 0, {scsi::op::TestUnitReady, 0, 0, 0, 0, 0}, 0).status, scsi::status::Good);
    // The TEST UNIT READY in between has cleared it: the sense is empty.
    EXPECT_EQ(senseOf(run(rig, 0, requestSense(), 18)), scsi::Sense{});
}

struct ModeCase {
    const char* name;
    std::vector<std::uint8_t> cdb;
    std::uint32_t length;
    // The page as it starts after the header and the block descriptor, compared byte for byte.
    std::vector<std::uint8_t> page;  // the page as answered after header and descriptor
    // When set, the command must be refused with this sense and no data is set up.
    std::optional<scsi::Sense> refused;
};

class ModeSense : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ModeSense, PageControlAndTheTenByteForm) {
    Rig rig(plainBoard());
    rig.addDisk(0);
    rig.init();
    const ModeCase& c = GetParam();
    const Outcome o = run(rig, 0, c.cdb, c.refused ? 0 : c.length);
    if (c.refused) {
        EXPECT_EQ(o.status, scsi::status::CheckCondition);
        EXPECT_EQ(senseOf(run(rig, 0, requestSense(), 18)), *c.refused);
        return;
    }
    ASSERT_EQ(o.status, scsi::status::Good);
    const bool ten = c.cdb[0] == scsi::op::ModeSense10;
    // A six-byte header is 4 bytes, a ten-byte one is 8; an 8-byte block descriptor follows either
    // one. Worked: the caching case skips 8 + 8 = 16 bytes.
    const std::size_t skip = (ten ? 8 : 4) + 8;
    ASSERT_GE(o.data.size(), skip + c.page.size());
    EXPECT_EQ(
        std::vector<std::uint8_t>(o.data.begin() + skip, o.data.begin() + skip + c.page.size()),
        c.page);
    if (ten) {
        // The ten-byte mode data length counts everything after its own two bytes. Worked: 16 + 20
        // = 36 bytes of answer give 34.
        EXPECT_EQ((o.data[0] << 8) | o.data[1], static_cast<int>(skip + c.page.size() - 2));
        EXPECT_EQ(o.data[7], 8);  // block descriptor length
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pages, ModeSense,
    ::testing::Values(ModeCase{"ControlPage",
                               {scsi::op::ModeSense6, 0, 0x0A, 0, 20, 0},
                               20,
                               {0x0A, 0x06, 0, 0, 0, 0, 0, 0},
                               std::nullopt},
                      ModeCase{"ChangeableRecoveryIsAMask",
                               {scsi::op::ModeSense6, 0, 0x41, 0, 24, 0},
                               24,
                               {0x01, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                               std::nullopt},
                      ModeCase{"SavedIsNotSupported",
                               {scsi::op::ModeSense6, 0, 0xC1, 0, 24, 0},
                               24,
                               {},
                               scsi::kSavingNotSupported},
                      ModeCase{"CachingInTheTenByteForm",
                               {scsi::op::ModeSense10, 0, 0x08, 0, 0, 0, 0, 0, 36, 0},
                               36,
                               {0x08, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                               std::nullopt}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Verify, RangeIsCheckedOnTheDiskAndTheCdRomVerifies) {
    Rig rig(plainBoard());
    // A 512-byte-block disk of 100 blocks: 10 blocks from 90 end on block 99, while 10 from 95 run
    // to block 104 and are refused.
    rig.addDisk(0, 512, 100);
    rig.addTarget<scsi::CdRom>(at(4), std::make_shared<scsi::BlockImage>(64, 2048, 9));
    rig.init();
    EXPECT_EQ(run(rig, 0, scsi::cdb10(scsi::op::Verify10, 90, 10), 0).status, scsi::status::Good);
    EXPECT_EQ(run(rig, 0, scsi::cdb10(scsi::op::Verify10, 95, 10), 0).status,
              scsi::status::CheckCondition);
    EXPECT_EQ(senseOf(run(rig, 0, requestSense(), 18)), scsi::kLbaOutOfRange);
    // The CD-ROM has 64 blocks: 0 to 63 verify; 60 to 64 run one block past the end.
    EXPECT_EQ(run(rig, 4, scsi::cdb10(scsi::op::Verify10, 0, 64), 0).status, scsi::status::Good);
    EXPECT_EQ(run(rig, 4, scsi::cdb10(scsi::op::Verify10, 60, 5), 0).status,
              scsi::status::CheckCondition);
}

TEST(StartStop, AStoppedUnitIsNotReadyUntilStarted) {
    Rig rig(plainBoard());
    rig.addDisk(0);
    rig.init();
    const std::vector<std::uint8_t> tur{scsi::op::TestUnitReady, 0, 0, 0, 0, 0};
    // CDB byte 4 is 0: the unit is stopped. It becomes ready again only when a later command sets
    // that byte to 1.
    EXPECT_EQ(run(rig, 0, {scsi::op::StartStopUnit, 0, 0, 0, 0, 0}, 0).status, scsi::status::Good);
    EXPECT_EQ(run(rig, 0, tur, 0).status, scsi::status::CheckCondition);
    EXPECT_EQ(senseOf(run(rig, 0, requestSense(), 18)), scsi::kInitializingCommandRequired);
    // A READ to the stopped unit is also refused, while INQUIRY is still answered.
    EXPECT_EQ(run(rig, 0, Rig::read10(0, 1), 0).status, scsi::status::CheckCondition);
    EXPECT_EQ(run(rig, 0, inquiry(), 36).status, scsi::status::Good);
    EXPECT_EQ(run(rig, 0, {scsi::op::StartStopUnit, 0, 0, 0, 1, 0}, 0).status, scsi::status::Good);
    EXPECT_EQ(run(rig, 0, tur, 0).status, scsi::status::Good);
}

}  // namespace
}  // namespace cbus::test
