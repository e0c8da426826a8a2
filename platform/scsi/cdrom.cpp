/*
 * Emulates a removable CD-ROM target that serves a single data track from an image of 2048-byte
 * blocks. execute rejects the command through notReady first, then dispatches on the CDB opcode.
 * Big-endian helpers decode CDB fields and encode reply fields. READ TOC builds a header, a
 * descriptor for track 1 and one for the lead-out, in either LBA or MSF form. MODE SENSE only
 * supplies page bytes to the shared Target::modeSense. PhantomLunCdRom forces the product
 * identification before the base constructor runs.
 */
#include "platform/scsi/cdrom.h"

#include <algorithm>
#include <stdexcept>

namespace cbus::scsi {

namespace {
// Reads four big-endian bytes starting at `at`.
std::uint32_t be32(const std::vector<std::uint8_t>& c, std::size_t at) {
    return (std::uint32_t{c[at]} << 24) | (std::uint32_t{c[at + 1]} << 16) |
           (std::uint32_t{c[at + 2]} << 8) | c[at + 3];
}
void put32(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x) {
    v[at] = static_cast<std::uint8_t>(x >> 24);
    v[at + 1] = static_cast<std::uint8_t>(x >> 16);
    v[at + 2] = static_cast<std::uint8_t>(x >> 8);
    v[at + 3] = static_cast<std::uint8_t>(x);
}
// A TOC address: a logical block, or minutes/seconds/frames counted from the 2-second
// pre-gap (75 frames a second).
void putAddress(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t lba, bool msf) {
    // Without MSF the address is the plain big-endian block number.
    if (!msf) {
        put32(v, at, lba);
        return;
    }
    // The 150 frames are the 2-second pre-gap. Block 0 gives 00:02:00, and block 4500 gives f =
    // 4650, which is 01:02:00.
    const std::uint32_t f = lba + 150;
    v[at] = 0;
    v[at + 1] = static_cast<std::uint8_t>(f / (60 * 75));
    v[at + 2] = static_cast<std::uint8_t>(f / 75 % 60);
    v[at + 3] = static_cast<std::uint8_t>(f % 75);
}
// The reply is cut to the host's allocation length and never grown; an allocation of 0 leaves it
// empty.
void sendCut(std::vector<std::uint8_t>& d, std::size_t allocation) {
    d.resize(std::min(d.size(), allocation));
}
}  // namespace

CdRom::CdRom(Bus& bus, TargetSettings settings, std::shared_ptr<BlockImage> image, CdRomSettings cd)
    : Target(bus, std::move(settings)), image_(std::move(image)), cd_(cd) {
    // Any other block size is rejected by throwing std::invalid_argument at construction.
    if (image_->blockSize() != kBlockSize) {
        throw std::invalid_argument("a CD-ROM image has 2048-byte blocks");
    }
}

void CdRom::readBlocks(std::uint64_t lba, std::uint32_t count) {
    // An out-of-range request ends with a check condition before it is counted or timed.
    if (lba + count > image_->blocks()) {
        checkCondition(kLbaOutOfRange);
        return;
    }
    ++reads_;
    // The access time is charged once per command, even when the count is 0.
    work(cd_.accessNs);
    if (count > 0) {
        std::vector<std::uint8_t> data = dataInBuffer();
        image_->read(lba, count, data);
        dataIn(std::move(data));
    }
    good();
}

void CdRom::readToc(const Command& cmd) {
    const auto& c = cmd.cdb;
    // Bit 1 of byte 1 selects MSF, byte 6 is the starting track, and bytes 7–8 are the allocation
    // length.
    const bool msf = (c[1] & 0x02) != 0;
    const std::uint8_t start = c[6];
    const std::size_t allocation = (std::size_t{c[7]} << 8) | c[8];
    constexpr std::uint8_t kLeadOut = 0xAA;
    // With a single track, only tracks 0 and 1 or the lead-out can start the table.
    if (start > 1 && start != kLeadOut) {
        checkCondition(kInvalidFieldInCdb);
        return;
    }
    std::vector<std::uint8_t> d(4, 0);
    d[2] = 1;  // first track
    d[3] = 1;  // last track
    auto descriptor = [&](std::uint8_t track, std::uint32_t lba) {
        std::vector<std::uint8_t> t(8, 0);
        t[1] = 0x14;  // ADR 1 (current position), control 4 (data track)
        t[2] = track;
        putAddress(t, 4, lba, msf);
        d.insert(d.end(), t.begin(), t.end());
    };
    // A start of 0 or 1 includes track 1 at block 0; starting at the lead-out gives only the
    // lead-out descriptor.
    if (start <= 1) {
        descriptor(1, 0);
    }
    // The lead-out sits at the block count, the first block past the image.
    descriptor(kLeadOut, static_cast<std::uint32_t>(image_->blocks()));
    // The length field excludes its own two bytes: a full table of 4 + 8 + 8 = 20 bytes reports
    // 18.
    const std::size_t length = d.size() - 2;
    d[0] = static_cast<std::uint8_t>(length >> 8);
    d[1] = static_cast<std::uint8_t>(length);
    sendCut(d, allocation);
    // When the allocation cut the reply to nothing, no data phase is run, but the status is still
    // GOOD.
    if (!d.empty()) {
        dataIn(std::move(d));
    }
    good();
}

void CdRom::modeSense(const Command& cmd) {
    // Codes other than 1 and 0x0D get an empty page.
    auto page = [](std::uint8_t code) -> std::vector<std::uint8_t> {
        switch (code) {
            case 0x01:
                return {0x01, 0x06, 0x00, 5, 0, 0, 0, 0};
            case 0x0D:
                // CD-ROM parameters: inactivity timer, 60 seconds per minute, 75 frames per second.
                return {0x0D, 0x06, 0, 0, 0, 60, 0, 75};
            default:
                return {};  // page 0: no vendor parameters
        }
    };
    // The block count and size go into the block descriptor, and the list names the pages this
    // drive reports.
    Target::modeSense(cmd, static_cast<std::uint32_t>(image_->blocks()), kBlockSize,
                      {0x00, 0x01, 0x0D}, page);
}

void CdRom::execute(const Command& cmd) {
    const auto& c = cmd.cdb;
    // When notReady reports true, nothing more is done for the command.
    if (notReady(cmd)) {
        return;
    }
    switch (cmd.opcode()) {
        case op::ReadCapacity: {
            std::vector<std::uint8_t> d(8, 0);
            // READ CAPACITY reports the last block address, which is the count minus 1, followed
            // by the block size.
            put32(d, 0, static_cast<std::uint32_t>(image_->blocks() - 1));
            put32(d, 4, kBlockSize);
            dataIn(std::move(d));
            good();
            return;
        }
        case op::Read10:
            // READ(10) takes the LBA from bytes 2–5 and the block count from bytes 7–8.
            readBlocks(be32(c, 2), (std::uint32_t{c[7]} << 8) | c[8]);
            return;
        case op::ReadToc:
            readToc(cmd);
            return;
        case op::ModeSense6:
        case op::ModeSense10:
            modeSense(cmd);
            return;
        case op::Verify10: {
            const std::uint64_t lba = be32(c, 2);
            // VERIFY checks only the range and the timing; no image data is read.
            if (lba + ((std::uint32_t{c[7]} << 8) | c[8]) > image_->blocks()) {
                checkCondition(kLbaOutOfRange);
                return;
            }
            work(cd_.accessNs);
            good();
            return;
        }
        case op::StartStopUnit:
            startStopUnit(cmd);
            return;
        // PREVENT/ALLOW MEDIUM REMOVAL keeps no state and always succeeds.
        case op::PreventAllowRemoval:
            good();
            return;
        default:
            checkCondition(kInvalidOpcode);
            return;
    }
}

PhantomLunCdRom::PhantomLunCdRom(Bus& bus, TargetSettings settings,
                                 std::shared_ptr<BlockImage> image, CdRomSettings cd)
    : CdRom(
          bus,
          [&] {
              // The settings are adjusted inside the lambda before the base constructor runs. A
              // product that does not already begin with the fixed identification is replaced by
              // it.
              if (settings.product.rfind("CD-ROM QV-72T", 0) != 0) {
                  settings.product = "CD-ROM QV-72T";
              }
              return std::move(settings);
          }(),
          std::move(image), cd) {}

}  // namespace cbus::scsi
