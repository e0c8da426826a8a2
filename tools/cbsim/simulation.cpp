/*
 * Builds a simulated machine from a MachineSetup and is the one route by which verbs reach the
 * simulated port driver. The constructor wires the machine, the SCSI bus, the board and one target
 * per TargetSetup, keeping block media in media_, and creates the port last; load() then starts
 * the driver. scan() should follow a successful load(). run() submits a batch, lets the port run,
 * collects each result, fetches sense after CHECK CONDITION and resends once after UNIT ATTENTION,
 * with lost_ and stuck_ adding up over every run. writeBack() copies changed media back to their
 * image files.
 */
#include "tools/cbsim/simulation.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>

#include "platform/scsi/cdrom.h"
#include "platform/scsi/disk.h"
#include "platform/scsi/stream.h"

namespace cbus::cbsim {
namespace {

// requestSense asks for this many bytes but needs only 14 of them, through the qualifier at byte
// 13.
constexpr std::uint8_t kSenseLength = 18;

// Maps the stream-style device kinds to their SCSI device type; any kind not listed is reported as
// a processor.
scsi::DeviceType streamType(DeviceKind kind) {
    switch (kind) {
        case DeviceKind::Printer:
            return scsi::DeviceType::Printer;
        case DeviceKind::Scanner:
            return scsi::DeviceType::Scanner;
        case DeviceKind::Communications:
            return scsi::DeviceType::Communications;
        default:
            return scsi::DeviceType::Processor;
    }
}

// Only a returned request with CHECK CONDITION and fetched sense whose key is UNIT ATTENTION
// matches; a request without sense never does.
bool isUnitAttention(const Outcome& o) {
    return o.returned && o.scsiStatus == scsi::status::CheckCondition && o.sense &&
           o.sense->key == scsi::sense::UnitAttention;
}

}  // namespace

// Keeps printable ASCII from 0x20 to 0x7E, puts '.' for other bytes, stops at the end of the data
// if the range runs past it, and drops trailing spaces, so "DISK    " becomes "DISK".
std::string inquiryText(const std::vector<std::uint8_t>& inquiry, std::size_t at, std::size_t n) {
    std::string s;
    for (std::size_t i = at; i < at + n && i < inquiry.size(); ++i) {
        s += inquiry[i] >= 0x20 && inquiry[i] < 0x7F ? static_cast<char>(inquiry[i]) : '.';
    }
    while (!s.empty() && s.back() == ' ') {
        s.pop_back();
    }
    return s;
}

Simulation::Simulation(const MachineSetup& setup, Sink sink)
    : setup_(setup), sink_(std::move(sink)), machine_(std::make_unique<Machine>(setup.machine)) {
    // Long runs keep no trace in memory: events go to the sink when there is one, and the
    // trace keeps the hardware's contract breaches whether anybody listens or not.
    machine_->trace().setRecording(false);
    // Without a sink no callback is installed, and events are neither kept nor passed on.
    if (sink_) {
        machine_->trace().setSink([this](const TraceEvent& e) { sink_(e); });
    }
    // Bus and board come before the targets, because each target is built on the bus and attached
    // to it.
    bus_ = std::make_unique<scsi::Bus>(*machine_, setup.bus);
    board_ = std::make_unique<Board>(*machine_, *bus_, setup.board);
    for (const TargetSetup& t : setup.targets) {
        std::shared_ptr<scsi::BlockImage> image;
        // Only block devices get a medium: the named image file (imageBlocks 0 when unset), or
        // else a generated image of t.blocks blocks from patternSeed.
        if (t.blockDevice()) {
            if (t.image) {
                try {
                    image = std::make_shared<scsi::BlockImage>(*t.image, t.mediumBlockSize(),
                                                               t.imageBlocks.value_or(0));
                } catch (const std::exception& e) {
                    throw MachineFileError(
                        fmt::format("{}: image cannot be opened: {}", t.image->string(), e.what()));
                }
            } else {
                image = std::make_shared<scsi::BlockImage>(t.blocks, t.mediumBlockSize(),
                                                           t.patternSeed);
            }
            // Keyed by SCSI id; a later target with the same id replaces the entry.
            media_[t.settings.id] = image;
        }
        std::unique_ptr<scsi::Target> target;
        switch (t.kind) {
            case DeviceKind::Disk:
                target = std::make_unique<scsi::Disk>(*bus_, t.settings, image, t.disk);
                break;
            case DeviceKind::WriteOnce:
                target = std::make_unique<scsi::WriteOnce>(*bus_, t.settings, image, t.disk);
                break;
            case DeviceKind::CdRom:
                target = std::make_unique<scsi::CdRom>(*bus_, t.settings, image, t.cd);
                break;
            case DeviceKind::PhantomLunCdRom:
                target = std::make_unique<scsi::PhantomLunCdRom>(*bus_, t.settings, image, t.cd);
                break;
            // Every other kind becomes a stream device whose SCSI type comes from streamType.
            default: {
                scsi::StreamSettings s = t.stream;
                s.type = streamType(t.kind);
                target = std::make_unique<scsi::StreamDevice>(*bus_, t.settings, s);
                break;
            }
        }
        // Faults from the machine description are armed before the target is attached to the bus.
        for (const FaultEntry& f : t.faults) {
            target->fail(f.fault, f.trigger);
        }
        bus_->attach(*target);
        // targets_ owns every target once it is attached.
        targets_.push_back(std::move(target));
    }
    port_ = std::make_unique<port::SimPort>(*machine_, setup.port);
}

Simulation::~Simulation() = default;

// Reads the contract events the trace keeps even with recording off, each as "source: text".
std::vector<std::string> Simulation::breaches() const {
    std::vector<std::string> out;
    for (const TraceEvent& e : machine_->trace().contracts()) {
        out.push_back(e.source + ": " + e.format());
    }
    return out;
}

bool Simulation::load() {
    // True only when the driver's load returns 0 and the driver found the adapter.
    return port_->load() == 0 && port_->adapterFound();
}

const std::vector<UnitInfo>& Simulation::scan() {
    // A rescan replaces the previous unit list.
    units_.clear();
    for (const port::ScannedUnit& u : port_->scan()) {
        // Standard INQUIRY layout: vendor in bytes 8–15, product in 16–31, revision in 32–35.
        units_.push_back({u.target, u.lun, u.deviceType, inquiryText(u.inquiry, 8, 8),
                          inquiryText(u.inquiry, 16, 16), inquiryText(u.inquiry, 32, 4)});
    }
    // A class driver's first command to a unit: any UNIT ATTENTION left from power-on is
    // taken here, not by the first command that moves data.
    for (const UnitInfo& u : units_) {
        // Each TEST UNIT READY goes through run(), so a UNIT ATTENTION gets its sense fetched and
        // the command is sent once more.
        port::Request tur;
        tur.target = u.target;
        tur.lun = u.lun;
        tur.cdb = {scsi::op::TestUnitReady, 0, 0, 0, 0, 0};
        run(std::move(tur));
    }
    return units_;
}

std::uint32_t Simulation::maxTransferLength() const {
    return port_->configuration().MaximumTransferLength;
}

std::uint32_t Simulation::largestRequest(std::uint32_t together) const {
    // Request buffers live above the first megabyte; leave room for their guard bytes.
    constexpr std::uint64_t kReserved = 0x100000 + 0x10000;
    const std::uint64_t memory = setup_.machine.memorySize;
    // Memory above the reservation is split evenly among requests that run together. With 4 MiB
    // and together 2, (0x400000 − 0x110000) / 2 = 0x178000 bytes, then capped at the adapter's
    // maximum transfer length. A together of 0 counts as 1; memory at or below the reservation
    // gives 0.
    const std::uint64_t room =
        memory > kReserved ? (memory - kReserved) / std::max<std::uint32_t>(together, 1) : 0;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(maxTransferLength(), room));
}

const TargetSetup* Simulation::targetSetup(std::uint8_t id) const {
    for (const auto& t : setup_.targets) {
        if (t.settings.id == id) {
            return &t;
        }
    }
    return nullptr;
}

scsi::Target* Simulation::target(std::uint8_t id) const {
    // Ids beyond the bus's range give null without asking the bus.
    return id < scsi::Bus::kIds ? bus_->target(id) : nullptr;
}

scsi::BlockImage* Simulation::medium(std::uint8_t id) const {
    auto it = media_.find(id);
    // Null for devices without a medium and for ids with no target.
    return it != media_.end() ? it->second.get() : nullptr;
}

std::string Simulation::agreedTransfer(std::uint8_t id) const {
    const scsi::Target* t = target(id);
    // No target, a zero offset or a zero period all count as asynchronous.
    if (t == nullptr || t->agreement().offset == 0 || t->agreement().periodNs() == 0) {
        return "asynchronous";
    }
    // One byte per period, so MB/s is 1000 divided by the period in ns: a 200 ns period prints 5.0
    // MB/s.
    return fmt::format("synchronous {:.1f} MB/s offset {}",
                       1000.0 / static_cast<double>(t->agreement().periodNs()),
                       t->agreement().offset);
}

// The one place requests meet the port driver: submit, run until all are back, take results.
Outcome Simulation::collect(port::SimPort::RequestId id) {
    // A request the driver never completed adds to lost_ and comes back with returned false and
    // every other field at its default.
    const port::Result& r = port_->result(id);
    Outcome o;
    o.returned = r.completed;
    if (!r.completed) {
        ++lost_;
        return o;
    }
    o.srbStatus = r.srbStatus;
    o.scsiStatus = r.scsiStatus;
    o.length = r.length;
    o.data = r.data;
    return o;
}

std::vector<Outcome> Simulation::run(std::vector<port::Request> requests) {
    // The public form always allows the single UNIT ATTENTION resend.
    return run(std::move(requests), true);
}

std::vector<Outcome> Simulation::run(std::vector<port::Request> requests, bool retry) {
    std::vector<Outcome> out;
    // An empty batch returns at once, before any counter is read or the port runs.
    if (requests.empty()) {
        return out;
    }
    // Counters are read before submitting, so their differences cover this batch alone.
    const std::uint64_t t0 = machine_->now();
    const std::uint64_t irq0 = port_->interruptsServed();
    const std::uint64_t access0 = port_->portAccesses();
    const std::uint64_t stall0 = port_->stallNs();
    std::vector<port::SimPort::RequestId> ids;
    for (const auto& r : requests) {
        ids.push_back(port_->submit(r));
    }
    // Every request is submitted before the port runs, so they can be in flight together; stuck_
    // stays set once any run ends with requests outstanding.
    const bool ran = port_->run();
    stuck_ = stuck_ || !ran;
    const std::uint64_t n = ids.size();
    for (auto id : ids) {
        Outcome o = collect(id);
        // Requests that ran together share the batch's time and accesses evenly.
        o.simulatedNs = (machine_->now() - t0) / n;
        o.interrupts = (port_->interruptsServed() - irq0) / n;
        o.portAccesses = (port_->portAccesses() - access0) / n;
        o.stallNs = (port_->stallNs() - stall0) / n;
        out.push_back(std::move(o));
    }
    // Sense is fetched only after every outcome is collected, one REQUEST SENSE per CHECK
    // CONDITION; requests[i] matches out[i] because both follow submission order.
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i].returned && out[i].scsiStatus == scsi::status::CheckCondition) {
            out[i].sense = requestSense(requests[i].target, requests[i].lun);
        }
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
        // The resend runs with retry false, so a second UNIT ATTENTION is kept rather than sent
        // again; nothing is resent once the machine is stuck.
        if (retry && !stuck_ && isUnitAttention(out[i])) {
            std::vector<port::Request> again{requests[i]};
            Outcome second = std::move(run(std::move(again), false).front());
            second.retried = true;
            out[i] = std::move(second);
        }
    }
    return out;
}

Outcome Simulation::run(port::Request request) {
    std::vector<port::Request> one;
    one.push_back(std::move(request));
    // The batch form returns one outcome per request it is given, so front() exists here.
    return std::move(run(std::move(one)).front());
}

std::optional<scsi::Sense> Simulation::requestSense(std::uint8_t target, std::uint8_t lun) {
    port::Request r;
    r.target = target;
    r.lun = lun;
    // The LUN also goes in bits 5–7 of CDB byte 1, the older SCSI way of addressing it; byte 4 is
    // the allocation length.
    r.cdb = {scsi::op::RequestSense, static_cast<std::uint8_t>(lun << 5), 0, 0, kSenseLength, 0};
    r.flags = SRB_FLAGS_DATA_IN;
    r.length = kSenseLength;
    const auto id = port_->submit(std::move(r));
    // Sense is fetched outside run(), so it adds nothing to the batch's counters and is never
    // resent.
    const bool ran = port_->run();
    stuck_ = stuck_ || !ran;
    const Outcome o = collect(id);
    // Fixed-format sense data: the key is the low four bits of byte 2, the additional sense code
    // is byte 12 and its qualifier byte 13.
    if (!o.ok() || o.length < 14 || o.data.size() < 14) {
        return std::nullopt;
    }
    return scsi::Sense{static_cast<std::uint8_t>(o.data[2] & 0x0F), o.data[12], o.data[13]};
}

std::vector<std::string> Simulation::writeBack() {
    std::vector<std::string> written;
    for (const TargetSetup& t : setup_.targets) {
        scsi::BlockImage* image = medium(t.settings.id);
        // Only targets marked write-back that have both an image file and a medium are written.
        if (!t.writeBack || !t.image || image == nullptr) {
            continue;
        }
        // Only targets that are Disk objects and took at least one write are written back; other
        // device kinds are skipped.
        const auto* disk = dynamic_cast<const scsi::Disk*>(target(t.settings.id));
        if (disk == nullptr || disk->writes() == 0) {
            continue;
        }
        // Opened for reading and writing without truncation, so any bytes of the file beyond the
        // medium stay as they were.
        std::fstream file(*t.image, std::ios::in | std::ios::out | std::ios::binary);
        if (!file) {
            throw MachineFileError(fmt::format("{}: cannot be written back", t.image->string()));
        }
        std::vector<std::uint8_t> block;
        // Every block is copied, one at a time, to offset lba × block size, whether or not it
        // changed.
        for (std::uint64_t lba = 0; lba < image->blocks(); ++lba) {
            image->read(lba, 1, block);
            file.seekp(static_cast<std::streamoff>(lba * image->blockSize()));
            file.write(reinterpret_cast<const char*>(block.data()),
                       static_cast<std::streamsize>(block.size()));
        }
        written.push_back(t.image->string());
    }
    return written;
}

std::vector<std::string> Simulation::portErrors() const {
    return port_->errors();
}

// Counts driver errors whose text says a request was completed twice or never handed over.
std::uint64_t Simulation::doubled() const {
    return static_cast<std::uint64_t>(
        std::count_if(port_->errors().begin(), port_->errors().end(), [](const std::string& e) {
            return e.find("completed twice") != std::string::npos ||
                   e.find("never handed over") != std::string::npos;
        }));
}

}  // namespace cbus::cbsim
