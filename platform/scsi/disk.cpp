/*
 * Emulates a direct-access disk target on a BlockImage of any block size. It charges simulated
 * seek time from a head position kept in bytes. execute decodes the 6-, 10- and 12-byte forms of
 * READ and WRITE into readBlocks and writeBlocks. Both check the range, and writes also pass
 * through the overridable writeAllowed hook. Reads are handed to the base class through
 * BlockImage::readLater, while writes copy the received bytes into the image when the data-out
 * phase delivers them. MODE SENSE builds pages from the image geometry and offers fewer pages and
 * a real block count when the legacy host profile is set. WriteOnce uses the hook to refuse any
 * block written before.
 */
#include "platform/scsi/disk.h"

#include <algorithm>

namespace cbus::scsi {

namespace {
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
}  // namespace

Disk::Disk(Bus& bus, TargetSettings settings, std::shared_ptr<BlockImage> image, DiskSettings disk)
    : Target(bus, std::move(settings)), image_(std::move(image)), disk_(disk) {}

// The seek cost grows with whole 64 KiB steps of head travel. With 512-byte blocks and the head at
// 0, block 1000 lies 512000 bytes away, which is 7 steps, so the cost is accessNs + 7 ×
// accessPer64KiBNs.
std::uint64_t Disk::accessTime(std::uint64_t lba) {
    const std::uint64_t at = lba * image_->blockSize();
    const std::uint64_t distance = at > headAt_ ? at - headAt_ : headAt_ - at;
    headAt_ = at;
    return disk_.accessNs + distance / 65536 * disk_.accessPer64KiBNs;
}

// The base disk allows every write.
bool Disk::writeAllowed(std::uint64_t, std::uint32_t) {
    return true;
}

void Disk::readBlocks(std::uint64_t lba, std::uint32_t count) {
    if (lba + count > image_->blocks()) {
        checkCondition(kLbaOutOfRange);
        return;
    }
    ++reads_;
    // Timing uses the head position from before this transfer moves it.
    work(accessTime(lba));
    if (count > 0) {
        auto data = BlockImage::readLater(image_, lba, count, dataInBuffer());
        // The head ends after the data, so the next sequential read has no travel: 4 blocks of 512
        // bytes at block 10 leave it at byte 7168, which is block 14.
        headAt_ += data->size();
        dataIn(std::move(data));
    }
    good();
}

void Disk::writeBlocks(std::uint64_t lba, std::uint32_t count, bool verify) {
    if (lba + count > image_->blocks()) {
        checkCondition(kLbaOutOfRange);
        return;
    }
    // The range is checked before the hook, so a refused write ends in BLANK CHECK with no data
    // moved.
    if (!writeAllowed(lba, count)) {
        checkCondition(Sense{sense::BlankCheck, 0x00, 0x00});
        return;
    }
    ++writes_;
    if (count > 0) {
        // The expected byte count is blocks × block size, and the image is written only when the
        // data-out bytes arrive.
        dataOut(std::size_t{count} * image_->blockSize(),
                [this, lba](std::vector<std::uint8_t> data) { image_->write(lba, data); });
    }
    // A write with verify costs twice the access time.
    work(accessTime(lba) * (verify ? 2 : 1));
    good();
}

void Disk::modeSense(const Command& cmd) {
    auto page = [&](std::uint8_t code) {
        std::vector<std::uint8_t> p;
        switch (code) {
            case 0x01:  // read-write error recovery
                p = {0x01, 0x0A, 0xC0, 8, 0, 0, 0, 0, 8, 0, 0xFF, 0xFF};
                break;
            case 0x03:  // format device
                p.assign(24, 0);
                p[0] = 0x03;
                p[1] = 0x16;
                p[11] = 63;  // sectors per track
                p[12] = static_cast<std::uint8_t>(image_->blockSize() >> 8);
                p[13] = static_cast<std::uint8_t>(image_->blockSize());
                break;
            case 0x04: {  // rigid disk geometry
                p.assign(24, 0);
                p[0] = 0x04;
                p[1] = 0x16;
                // Cylinders are derived from 63 sectors × 16 heads, with at least 1. For example,
                // 1,008,000 blocks give 1000 cylinders, stored as 0x00 0x03 0xE8.
                const std::uint64_t cyl = std::max<std::uint64_t>(1, image_->blocks() / (63 * 16));
                p[2] = static_cast<std::uint8_t>(cyl >> 16);
                p[3] = static_cast<std::uint8_t>(cyl >> 8);
                p[4] = static_cast<std::uint8_t>(cyl);
                p[5] = 16;  // heads
                break;
            }
            case 0x08:  // caching: read cache on, write cache off
                p.assign(20, 0);
                p[0] = 0x08;
                p[1] = 0x12;
                break;
            case 0x0A:  // control mode
                p.assign(8, 0);
                p[0] = 0x0A;
                p[1] = 0x06;
                break;
            default:
                break;
        }
        return p;
    };
    // A legacy host reads the block count from the descriptor; otherwise 0 means "all".
    const auto blocks = disk_.legacyHostProfile ? static_cast<std::uint32_t>(image_->blocks()) : 0u;
    // The legacy profile is one MODE SENSE(6) of pages 1, 3 and 4.
    const std::vector<std::uint8_t> pages =
        disk_.legacyHostProfile ? std::vector<std::uint8_t>{0x01, 0x03, 0x04}
                                : std::vector<std::uint8_t>{0x01, 0x03, 0x04, 0x08, 0x0A};
    // A block count of 0 in the descriptor reaches the host when the legacy profile is off.
    Target::modeSense(cmd, blocks, image_->blockSize(), pages, page);
}

void Disk::execute(const Command& cmd) {
    const auto& c = cmd.cdb;
    if (notReady(cmd)) {
        return;
    }
    switch (cmd.opcode()) {
        case op::Read6:
        case op::Write6: {
            // The 21-bit LBA is built from the low 5 bits of byte 1 and bytes 2–3, and a count of
            // 0 means 256 blocks.
            const std::uint64_t lba = ((c[1] & 0x1Fu) << 16) | (c[2] << 8) | c[3];
            const std::uint32_t count = c[4] == 0 ? 256 : c[4];
            if (cmd.opcode() == op::Read6) {
                readBlocks(lba, count);
            } else {
                writeBlocks(lba, count, false);
            }
            return;
        }
        case op::Read10:
        case op::Write10:
        case op::WriteAndVerify10: {
            const std::uint64_t lba = be32(c, 2);
            // Unlike the 6-byte form, a count of 0 here transfers nothing but still succeeds.
            const std::uint32_t count = (c[7] << 8) | c[8];
            if (cmd.opcode() == op::Read10) {
                readBlocks(lba, count);
            } else {
                writeBlocks(lba, count, cmd.opcode() == op::WriteAndVerify10);
            }
            return;
        }
        case op::Read12:
        case op::Write12: {
            const std::uint64_t lba = be32(c, 2);
            const std::uint32_t count = be32(c, 6);
            if (cmd.opcode() == op::Read12) {
                readBlocks(lba, count);
            } else {
                writeBlocks(lba, count, false);
            }
            return;
        }
        case op::ReadCapacity: {
            std::vector<std::uint8_t> d(8, 0);
            put32(d, 0, static_cast<std::uint32_t>(image_->blocks() - 1));
            put32(d, 4, image_->blockSize());
            dataIn(std::move(d));
            good();
            return;
        }
        case op::ModeSense6:
        case op::ModeSense10:
            modeSense(cmd);
            return;
        case op::ModeSelect6: {
            // The MODE SELECT(6) parameter list is received and discarded.
            const std::size_t n = c[4];
            if (n > 0) {
                dataOut(n, [](std::vector<std::uint8_t>) {});
            }
            good();
            return;
        }
        case op::Verify10: {
            const std::uint64_t lba = be32(c, 2);
            if (lba + ((std::uint32_t{c[7]} << 8) | c[8]) > image_->blocks()) {
                checkCondition(kLbaOutOfRange);
                return;
            }
            work(accessTime(lba));
            good();
            return;
        }
        case op::StartStopUnit:
            // The access time is charged before startStopUnit answers the command.
            work(disk_.accessNs);
            startStopUnit(cmd);
            return;
        case op::Seek6:
        case op::Seek10:
        case op::RezeroUnit:
            // SEEK(6) and REZERO go to block 0. SEEK(10) wraps its address by the block count
            // instead of failing, so with 1000 blocks, address 1500 seeks to 500.
            work(accessTime(cmd.opcode() == op::Seek6 ? 0 : be32(c, 2) % image_->blocks()));
            good();
            return;
        case op::FormatUnit:
        case op::SynchronizeCache:
            work(disk_.accessNs);
            good();
            return;
        case op::Reserve:
        case op::Release:
        case op::PreventAllowRemoval:
        case op::SendDiagnostic:
            good();
            return;
        default:
            checkCondition(kInvalidOpcode);
            return;
    }
}

bool WriteOnce::writeAllowed(std::uint64_t lba, std::uint32_t count) {
    // The bitmap grows to the image size the first time it is needed.
    if (written_.size() < image_->blocks()) {
        written_.resize(image_->blocks(), false);
    }
    // Every block is checked before any is marked, so a refused write marks nothing: with 5–7
    // already written, a write of 4–5 fails and block 4 stays free.
    for (std::uint64_t b = lba; b < lba + count; ++b) {
        if (written_[b]) {
            return false;
        }
    }
    for (std::uint64_t b = lba; b < lba + count; ++b) {
        written_[b] = true;
    }
    return true;
}

}  // namespace cbus::scsi
