/*
 * Runs a seeded mix of READ(10) and WRITE(10) requests against the simulated units and checks
 * every byte against a private reference copy of each medium. The media are gathered first, each
 * with its own per-request block limit. Requests are then planned from a generator of their own
 * and sent in batches of queueDepth through the simulation. After each batch, `check` applies the
 * outcomes in the order they ran, moves each reference along with the writes that succeeded, and
 * adds every record to the per-unit and overall totals before calling `hooks.each`. The run stops
 * after any batch that leaves the simulation stuck or the stop flag set, and otherwise ends with
 * an optional read-back of each written medium.
 */
#include "tools/cbsim/workload.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/machine/random.h"
#include "platform/scsi/image.h"

namespace cbus::cbsim {
namespace {

// One unit the workload reaches, with the copy every transfer is checked against.
struct Medium {
    UnitKey unit;
    // Points at the simulation's own medium, which the driver actually writes; the struct does not
    // own it.
    scsi::BlockImage* image;
    // Owned copy that mirrors every successful write and serves as the expected contents.
    std::unique_ptr<scsi::BlockImage> reference;
    // Only disks take writes; every other kind that gets here is only read.
    bool writable;
    // Per-request block cap, already clamped to fit the adapter, the setup, the medium and a
    // 16-bit transfer length.
    std::uint32_t maxBlocks;
    std::uint64_t cursor = 0;  // sequential pattern: the next block
    // Set by the first write that succeeds; the verify pass reads back only media where this is
    // true.
    bool written = false;
};

// Builds the reference from the same source the target setup names: its image file and imageBlocks
// (0 when unset), or its block count and pattern seed.
std::unique_ptr<scsi::BlockImage> referenceOf(const TargetSetup& t) {
    if (t.image) {
        return std::make_unique<scsi::BlockImage>(*t.image, t.mediumBlockSize(),
                                                  t.imageBlocks.value_or(0));
    }
    return std::make_unique<scsi::BlockImage>(t.blocks, t.mediumBlockSize(), t.patternSeed);
}

struct Planned {
    RequestRecord record;
    Medium* medium;
    // Payload for a write; left empty for a read.
    std::vector<std::uint8_t> sent;
};

port::Request requestFor(const Planned& p) {
    port::Request r;
    r.target = p.record.target;
    r.lun = p.record.lun;
    // The block count is narrowed to 16 bits, which holds because every limit is capped at 0xFFFF.
    r.cdb = scsi::cdb10(p.record.write ? scsi::op::Write10 : scsi::op::Read10, p.record.lba,
                        static_cast<std::uint16_t>(p.record.blocks));
    r.length = p.record.bytes;
    r.flags = p.record.write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
    r.dataOut = p.sent;
    return r;
}

}  // namespace

void Totals::add(const RequestRecord& r) {
    ++requests;
    // Bytes count only for requests that succeeded, while errors count only requests that came
    // back. A request that never returned is counted as lost instead, and a miscompare is counted
    // whatever the status.
    bytes += r.ok() ? r.bytes : 0;
    errors += r.returned && !r.ok();
    miscompares += !r.dataMatches;
    lost += !r.returned;
    retried += r.retried;
    simulatedNs += r.simulatedNs;
    interrupts += r.interrupts;
    portAccesses += r.portAccesses;
    stallNs += r.stallNs;
}

WorkloadResult runWorkload(Simulation& sim, const WorkloadSetup& setup, std::uint64_t seed,
                           const WorkloadHooks& hooks) {
    WorkloadResult result;
    // Largest transfer the simulation reports for this queue depth, used to cap every request
    // below.
    const std::uint32_t maxBytes = sim.largestRequest(setup.queueDepth);
    std::vector<Medium> media;
    for (const UnitInfo& u : sim.units()) {
        const TargetSetup* t = sim.targetSetup(u.target);
        scsi::BlockImage* image = sim.medium(u.target);
        // LUN 0 of each medium: a device that answers every LUN has one medium, not eight.
        // A write-once medium is not read blank nor written twice, so it is left out.
        if (t == nullptr || image == nullptr || u.lun != 0 || t->kind == DeviceKind::WriteOnce) {
            continue;
        }
        const std::uint32_t blockSize = image->blockSize();
        // The adapter's limit bounds every request: a unit whose block exceeds it gets none.
        const std::uint64_t limit = std::min<std::uint64_t>(
            {maxBytes / blockSize, setup.maxBlocks, image->blocks(), 0xFFFF});
        if (limit == 0) {
            continue;
        }
        media.push_back({{u.target, u.lun},
                         image,
                         referenceOf(*t),
                         t->kind == DeviceKind::Disk,
                         static_cast<std::uint32_t>(limit)});
        // Creates an empty totals entry so every eligible unit appears in the result even if it is
        // never picked.
        result.units[{u.target, u.lun}];
    }
    if (media.empty()) {
        if (setup.requests > 0) {
            result.note = fmt::format(
                "no unit with a medium takes a request within the adapter's maximum transfer "
                "length and the machine's memory ({} bytes)",
                maxBytes);
        }
        return result;
    }

    // The workload draws from its own generator, so the machine's stream stays the machine's.
    Random pick(seed ^ 0x9E3779B97F4A7C15ull);
    std::uint64_t index = 0;
    auto plan = [&](Medium& m, bool write, bool verify, std::uint32_t lba, std::uint32_t blocks) {
        Planned p{{}, &m, {}};
        // The index runs across every request, verify requests included.
        p.record.index = index++;
        p.record.target = m.unit.first;
        p.record.lun = m.unit.second;
        p.record.write = write;
        p.record.verify = verify;
        p.record.lba = lba;
        p.record.blocks = blocks;
        p.record.bytes = blocks * m.image->blockSize();
        if (write) {
            p.sent.resize(p.record.bytes);
            for (auto& b : p.sent) {
                b = static_cast<std::uint8_t>(pick.below(256));
            }
        }
        return p;
    };
    auto randomRequest = [&] {
        Medium& m = media[pick.below(media.size())];
        // A read is chosen when chance(readRatio) comes up true or the medium is not writable.
        const bool write = m.writable && !pick.chance(setup.readRatio);
        const std::uint32_t low = std::min(setup.minBlocks, m.maxBlocks);
        // Draws a count from low to maxBlocks inclusive; low is clamped so the range never
        // underflows. With minBlocks 8 and maxBlocks 32, below(25) yields 8 through 32.
        const auto blocks = static_cast<std::uint32_t>(low + pick.below(m.maxBlocks - low + 1));
        std::uint64_t lba = 0;
        if (setup.pattern == AccessPattern::Sequential) {
            // Wraps to block 0 when the run would pass the end: with 100 blocks, cursor 96 and 8
            // blocks, the request starts at 0.
            if (m.cursor + blocks > m.image->blocks()) {
                m.cursor = 0;
            }
            lba = m.cursor;
            m.cursor += blocks;
        } else {
            // Picks a start in [0, blocks - n], so the run always fits on the medium.
            lba = pick.below(m.image->blocks() - blocks + 1);
        }
        return plan(m, write, false, static_cast<std::uint32_t>(lba), blocks);
    };

    // Checks one batch in the order its requests ran on their units; the reference follows
    // every write that succeeded, and what landed on each medium is compared after the batch.
    auto check = [&](std::vector<Planned>& batch, std::vector<Outcome>& outcomes) {
        std::vector<std::size_t> order;
        // Writes must reach the reference in the order they reached the medium, or overlapping
        // writes in one batch would leave different final bytes.
        for (int pass = 0; pass < 2; ++pass) {  // requests sent again after UNIT ATTENTION last
            for (std::size_t i = 0; i < batch.size(); ++i) {
                if (outcomes[i].retried == (pass == 1)) {
                    order.push_back(i);
                }
            }
        }
        for (std::size_t i : order) {
            Planned& p = batch[i];
            const Outcome& o = outcomes[i];
            RequestRecord& rec = p.record;
            rec.returned = o.returned;
            rec.srbStatus = o.srbStatus;
            rec.scsiStatus = o.scsiStatus;
            rec.sense = o.sense;
            rec.retried = o.retried;
            rec.simulatedNs = o.simulatedNs;
            rec.interrupts = o.interrupts;
            rec.portAccesses = o.portAccesses;
            rec.stallNs = o.stallNs;
            // A failed request leaves the reference untouched and keeps dataMatches true; it is
            // counted as an error or as lost instead.
            if (!o.ok()) {
                continue;
            }
            if (rec.write) {
                p.medium->reference->write(rec.lba, p.sent);
                p.medium->written = true;
            } else {
                std::vector<std::uint8_t> expected;
                p.medium->reference->read(rec.lba, rec.blocks, expected);
                // A read matches only if the full length came back and every byte equals the
                // reference.
                rec.dataMatches = o.length == rec.bytes && o.data.size() >= rec.bytes &&
                                  std::equal(expected.begin(), expected.end(), o.data.begin());
            }
        }
        // Writes are compared after the whole batch, so each range is checked against its final
        // state on both copies.
        std::vector<std::uint8_t> landed, expected;
        for (Planned& p : batch) {
            if (p.record.write && p.record.ok()) {
                p.medium->image->read(p.record.lba, p.record.blocks, landed);
                p.medium->reference->read(p.record.lba, p.record.blocks, expected);
                p.record.dataMatches = landed == expected;
            }
        }
        // Totals and the hook follow batch order, not the order the requests ran.
        for (const Planned& p : batch) {
            result.units[{p.record.target, p.record.lun}].add(p.record);
            result.total.add(p.record);
            if (hooks.each) {
                hooks.each(p.record);
            }
        }
    };
    auto runBatch = [&](std::vector<Planned>& batch) {
        std::vector<port::Request> requests;
        for (const Planned& p : batch) {
            requests.push_back(requestFor(p));
        }
        auto outcomes = sim.run(std::move(requests));
        check(batch, outcomes);
        batch.clear();
        // Both conditions are checked only between batches, so a batch that has started always
        // completes.
        result.stuck = sim.stuck();
        result.interrupted = hooks.stop != nullptr && hooks.stop->load();
        return !result.stuck && !result.interrupted;
    };

    std::vector<Planned> batch;
    // Batches hold queueDepth requests, with the last one shorter: 10 requests at depth 4 run as
    // 4, 4 and 2.
    for (std::uint32_t n = 0; n < setup.requests; n += setup.queueDepth) {
        for (std::uint32_t k = 0; k < setup.queueDepth && n + k < setup.requests; ++k) {
            batch.push_back(randomRequest());
        }
        if (!runBatch(batch)) {
            return result;
        }
    }
    if (setup.verify) {
        for (Medium& m : media) {
            if (!m.written) {
                continue;
            }
            // Each verify request is sent as a batch of its own, in chunks of maxBlocks. For
            // example, 100 blocks with a cap of 32 are read at 0, 32, 64 and 96, the last chunk
            // holding 4 blocks.
            for (std::uint64_t lba = 0; lba < m.image->blocks(); lba += m.maxBlocks) {
                const auto blocks = static_cast<std::uint32_t>(
                    std::min<std::uint64_t>(m.maxBlocks, m.image->blocks() - lba));
                batch.push_back(plan(m, false, true, static_cast<std::uint32_t>(lba), blocks));
                if (!runBatch(batch)) {
                    return result;
                }
            }
        }
    }
    return result;
}

}  // namespace cbus::cbsim
