/*
 * Stands in for the SCSI port driver around a loaded miniport, running it against a simulated
 * machine. initialize registers the miniport's routines, builds its configuration and calls
 * HwFindAdapter and HwInitialize; scan and clearUnitAttention then go through the same queue as
 * callers' requests. submit places each request in a buffer in simulated RAM and queues it per
 * unit; step and runUntilIdle run due events, time-outs, interrupts and HwStartIo in that order
 * until nothing is outstanding. The miniport's service calls come back through notify,
 * ioMapTransfer and the port and memory accessors, which check each access against live buffers
 * and mappings and record every breach in errors_.
 */
#include "platform/port/sim_port.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "platform/port/driver_image.h"

namespace cbus::port {
namespace {

// NT status values ScsiPortInitialize answers with.
constexpr ULONG kStatusSuccess = 0x00000000;
constexpr ULONG kStatusInvalidParameter = 0xC000000D;
constexpr ULONG kStatusRevisionMismatch = 0xC0000059;
constexpr ULONG kStatusDeviceDoesNotExist = 0xC00000C0;

// Request buffers live in physical memory above the first megabyte (the firmware area and the
// board's window lie below it), so system DMA and the driver's pointer reach the same bytes.
constexpr std::uint32_t kBufferArena = 0x100000;
// Request blocks of completed requests kept for a late second completion to be recognized.
constexpr std::size_t kCompletedBlocksKept = 64;

// 36 bytes is the standard INQUIRY data length; targets are ids 0 to 7.
constexpr std::uint8_t kInquiryLength = 36;
constexpr std::uint8_t kMaxTargets = 8;

// A six-byte command the port driver sends on its own (the scan, clearing UNIT ATTENTION),
// with `allocation` bytes coming in.
Request sixByteCommand(std::uint8_t target, std::uint8_t lun, std::uint8_t opcode,
                       std::uint8_t allocation) {
    Request r;
    r.target = target;
    r.lun = lun;
    // The LUN also goes in bits 5-7 of CDB byte 1, as six-byte commands carry it: LUN 2 gives
    // 0x40.
    r.cdb = {opcode, static_cast<std::uint8_t>(lun << 5), 0, 0, allocation, 0};
    if (allocation != 0) {
        r.flags = SRB_FLAGS_DATA_IN;
        r.length = allocation;
    }
    return r;
}

std::uint8_t srbStatusOf(std::uint8_t status) {
    // For example, 0xC1 (success with both bits set) gives 0x01.
    return status & 0x3F;  // without the queue-frozen and autosense bits
}

}  // namespace

// The buffer arena calls back with the owning request id when bytes of a released buffer are found
// changed, which is reported as an error.
SimPort::SimPort(Machine& machine, SimPortSettings settings)
    : machine_(machine),
      settings_(std::move(settings)),
      binding_(std::make_unique<PortBinding>(*this)),
      buffers_(machine.memory(), kBufferArena, [this](std::uint32_t owner) {
          error(fmt::format("request {}: its buffer was written after it came back", owner));
      }) {
    // Every cycle the DMA controller runs is passed to watchDma to be checked against the request
    // the channel was mapped for.
    machine_.dma().setWatcher(
        [this](int channel, std::uint32_t address, std::uint32_t length, DmaDirection direction) {
            watchDma(channel, address, length, direction);
        });
}

SimPort::~SimPort() {
    // The watcher captures this, so it is removed before the object goes away.
    machine_.dma().setWatcher({});
}

// Errors never stop the run: each is traced and collected for errors() to hand back.
void SimPort::error(std::string what) {
    trace("error", {}, what);
    errors_.push_back(std::move(what));
}

void SimPort::contractViolation(const char* what) {
    error(fmt::format("contract: {}", what));
}

// ---------------------------------------------------------------- driver routines

template <typename F>
auto SimPort::call(const char* routine, F&& f) {
    // Every entry into the miniport goes through here, so each call and its return value are
    // traced and inRoutine_ tells ioMapTransfer whether it was called from inside a routine.
    trace("call", {}, routine);
    inRoutine_ = true;
    auto r = f();
    inRoutine_ = false;
    trace("return", {static_cast<std::uint32_t>(r)}, routine);
    // A DMA start asked for during the routine is carried out only now that it has returned.
    afterRoutine();
    return r;
}

// The real port driver starts a mapped DMA transfer once the routine that asked for it has
// returned: HwDmaStarted is never called from inside the miniport.
void SimPort::afterRoutine() {
    // HwDmaStarted itself runs through call, so a transfer it maps in turn is started as well; the
    // count bounds this loop to 16 repeats.
    for (int n = 0; dmaStartPending_ && n < 16; ++n) {
        dmaStartPending_ = false;
        call("HwDmaStarted", [&] {
            hw_->HwDmaStarted(adapter_.data());
            return 0;
        });
    }
}

ULONG SimPort::load() {
    return loadDriverImage(this, nullptr, {.blockMoveUsable = settings_.blockMoveAvailable});
}

ULONG SimPort::initialize(PVOID, PVOID, const HW_INITIALIZATION_DATA& data, PVOID hwContext) {
    // Checks run in this order: a short registration block is answered with a revision mismatch
    // before any routine pointer is looked at.
    if (data.HwInitializationDataSize < sizeof(HW_INITIALIZATION_DATA)) {
        error("registration: HwInitializationDataSize too small");
        return kStatusRevisionMismatch;
    }
    // Each of these routines is called unconditionally later, and the access ranges must fit in
    // ranges_, which config_ hands the driver.
    if (data.HwInitialize == nullptr || data.HwStartIo == nullptr || data.HwInterrupt == nullptr ||
        data.HwFindAdapter == nullptr || data.HwResetBus == nullptr ||
        data.DeviceExtensionSize == 0 || data.NumberOfAccessRanges == 0 ||
        data.NumberOfAccessRanges > ranges_.size()) {
        error("registration: a routine or a size is missing");
        return kStatusInvalidParameter;
    }
    // hw_ keeps the registration for the routines called after this method returns; unit() also
    // reads the LU extension size from it.
    hw_ = data;
    trace("registered", {data.DeviceExtensionSize, data.SpecificLuExtensionSize,
                         data.SrbExtensionSize, data.NumberOfAccessRanges});

    // The device extension is zero-filled and its size rounded up to whole eight-byte elements: 20
    // bytes gives 3.
    adapter_.assign((data.DeviceExtensionSize + 7) / 8, 0);
    config_ = {};
    ranges_ = {};
    const auto& reg = settings_.registry;
    config_.Length = sizeof(PORT_CONFIGURATION_INFORMATION);
    config_.SystemIoBusNumber = 0;
    config_.AdapterInterfaceType = CBus;
    config_.BusInterruptLevel = reg.interruptLevel;
    config_.InterruptMode = LevelSensitive;
    config_.MaximumTransferLength = SP_UNINITIALIZED_VALUE;
    config_.NumberOfPhysicalBreaks = SP_UNINITIALIZED_VALUE;
    config_.DmaChannel = reg.dmaChannel;
    config_.NumberOfAccessRanges = data.NumberOfAccessRanges;
    config_.AccessRanges = reinterpret_cast<ACCESS_RANGE(*)[]>(ranges_.data());
    config_.NumberOfBuses = 1;
    // A negative own id gives 0xFF, which matches no target id 0-7, so scan then skips no target.
    config_.InitiatorBusId[0] =
        reg.ownId < 0 ? static_cast<UCHAR>(0xFF) : static_cast<UCHAR>(reg.ownId);
    config_.MapBuffers = data.MapBuffers;
    config_.NeedPhysicalAddresses = data.NeedPhysicalAddresses;
    config_.TaggedQueuing = data.TaggedQueuing;
    config_.AutoRequestSense = data.AutoRequestSense;
    config_.MultipleRequestPerLu = data.MultipleRequestPerLu;
    config_.ReceiveEvent = data.ReceiveEvent;
    config_.MaximumNumberOfTargets = kMaxTargets;
    ranges_[0].RangeStart.QuadPart = reg.ioStart;
    ranges_[0].RangeLength = reg.ioLength;

    // The driver lower-cases the options in place: it gets its own writable copy.
    argumentString_.assign(settings_.argumentString.begin(), settings_.argumentString.end());
    // The terminating zero makes the copy a C string for the driver; an empty setting passes a
    // null pointer instead.
    argumentString_.push_back('\0');

    BOOLEAN again = FALSE;
    const ULONG findResult = call("HwFindAdapter", [&] {
        return data.HwFindAdapter(
            adapter_.data(), hwContext, nullptr,
            settings_.argumentString.empty() ? nullptr : argumentString_.data(), &config_, &again);
    });
    // Any answer but SP_RETURN_FOUND means no adapter; found_ stays false, so submit throws and
    // scan returns nothing.
    if (findResult != SP_RETURN_FOUND) {
        trace("no-adapter", {findResult});
        return kStatusDeviceDoesNotExist;
    }
    // The channel the driver settled on is used only if it is set and below 8; otherwise
    // ioMapTransfer and flushDma reject DMA when dmaChannel_ is below zero.
    if (config_.DmaChannel != SP_UNINITIALIZED_VALUE && config_.DmaChannel < 8) {
        dmaChannel_ = static_cast<int>(config_.DmaChannel);
    }
    // The run goes on, but step never polls a level outside the interrupt lines, so no interrupt
    // reaches HwInterrupt.
    if (config_.BusInterruptLevel >= static_cast<ULONG>(InterruptLines::kLines)) {
        error("adapter reported no usable interrupt level");
    }
    const BOOLEAN initialized =
        call("HwInitialize", [&] { return data.HwInitialize(adapter_.data()); });
    if (!initialized) {
        trace("no-adapter", {0});
        return kStatusDeviceDoesNotExist;
    }
    // Only once both driver routines have succeeded can requests be submitted.
    found_ = true;
    return kStatusSuccess;
}

// ---------------------------------------------------------------- scan

const std::vector<ScannedUnit>& SimPort::scan() {
    // Each scan starts from an empty list, and the returned reference stays valid until the next
    // scan.
    units_.clear();
    if (!found_) {
        return units_;
    }
    const std::uint8_t own = config_.InitiatorBusId[0];
    for (std::uint8_t target = 0; target < kMaxTargets; ++target) {
        if (target == own) {
            continue;
        }
        for (std::uint8_t lun = 0; lun < settings_.scanLuns; ++lun) {
            // Each INQUIRY is run to completion before the next, so units are asked one at a time
            // in target, then LUN, order.
            const RequestId id = submit(sixByteCommand(target, lun, 0x12, kInquiryLength));
            run();
            const Result& r = result(id);
            const bool answered = r.completed && srbStatusOf(r.srbStatus) == SRB_STATUS_SUCCESS;
            // A peripheral qualifier of zero (bits 5-7 of byte 0) means a device is present on
            // that LUN; the low five bits give the device type, e.g. 0x05 gives type 5.
            if (answered && r.length > 0 && (r.data[0] >> 5) == 0) {
                // Marked before later requests, so those are no longer submitted as scanning and
                // the unit's record stays available to the driver.
                unit(target, lun).exists = true;
                units_.push_back(
                    {target, lun, static_cast<std::uint8_t>(r.data[0] & 0x1F),
                     std::vector<std::uint8_t>(r.data.begin(), r.data.begin() + r.length)});
                trace("unit", {target, lun, r.data[0]});
            }
            // A target without LUN 0 is not asked about its other LUNs.
            if (lun == 0 && !answered) {
                break;
            }
        }
    }
    return units_;
}

// TEST UNIT READY until the unit stops reporting UNIT ATTENTION (after power-on, a reset), with
// REQUEST SENSE after each CHECK CONDITION, as a class driver does before its first real request.
bool SimPort::clearUnitAttention(std::uint8_t target, std::uint8_t lun) {
    // Each attempt is TEST UNIT READY (opcode 0x00) and, after CHECK CONDITION, REQUEST SENSE
    // (0x03).
    constexpr int kAttempts = 3;
    constexpr std::uint8_t kSenseLength = 18;
    constexpr std::uint8_t kCheckCondition = 0x02;
    constexpr std::uint8_t kUnitAttention = 0x06;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const RequestId id = submit(sixByteCommand(target, lun, 0x00, 0));
        if (!run()) {
            return false;
        }
        // Any status but CHECK CONDITION ends the loop; true only if the SRB itself also
        // succeeded.
        if (result(id).scsiStatus != kCheckCondition) {
            return srbStatusOf(result(id).srbStatus) == SRB_STATUS_SUCCESS;
        }
        const RequestId senseId = submit(sixByteCommand(target, lun, 0x03, kSenseLength));
        if (!run()) {
            return false;
        }
        const Result& s = result(senseId);
        // The sense key is the low nibble of sense byte 2; any key but UNIT ATTENTION ends the
        // attempts with false.
        if (s.length < 3 || (s.data[2] & 0x0F) != kUnitAttention) {
            return false;
        }
    }
    // Three UNIT ATTENTIONs in a row count as failure.
    return false;
}

// ---------------------------------------------------------------- requests

SimPort::Unit& SimPort::unit(std::uint8_t target, std::uint8_t lun) {
    // Records are created on first use and kept, so the driver's per-LU extension keeps its
    // contents from one request to the next.
    Unit& u = unitRecords_[{target, lun}];
    if (u.record.empty()) {
        // Sized to the driver's SpecificLuExtensionSize, at least one byte, so record.data() is
        // never empty and record.empty() marks a record not yet made.
        const std::size_t size = hw_ ? std::max<std::size_t>(hw_->SpecificLuExtensionSize, 1) : 1;
        u.record.assign(size, 0);
    }
    return u;
}

SimPort::RequestId SimPort::submit(Request request) {
    if (!found_) {
        throw std::logic_error("no adapter: requests cannot be submitted");
    }
    // MaximumTransferLength starts as SP_UNINITIALIZED_VALUE, so unless HwFindAdapter lowered it
    // any length passes.
    if (request.length > config_.MaximumTransferLength) {
        throw std::invalid_argument("request longer than the adapter's maximum transfer length");
    }
    if (request.cdb.size() > 16) {
        throw std::invalid_argument("CDB longer than 16 bytes");
    }
    std::shared_ptr<Pending> victim;
    // An abort must name a request still live or among the last kCompletedBlocksKept completed,
    // whose block is still held; an abort flag on any other function is rejected.
    if (request.abortOf) {
        victim =
            request.function == SRB_FUNCTION_ABORT_COMMAND ? recent(*request.abortOf) : nullptr;
        if (victim == nullptr) {
            throw std::invalid_argument("an abort names an earlier request still held");
        }
    }
    auto p = std::make_shared<Pending>();
    p->id = nextId_;
    p->result.submittedNs = machine_.now();
    // Bytes of dataOut beyond the length are ignored, and a shorter dataOut leaves the rest zero,
    // so data-in requests start from a zeroed buffer.
    p->bufferAddress = request.length > 0 ? buffers_.allocate(request.length) : 0;
    if (request.length > 0) {
        auto buffer = machine_.memory().ram(p->bufferAddress, request.length);
        const std::size_t given = std::min<std::size_t>(request.dataOut.size(), buffer.size());
        std::copy_n(request.dataOut.begin(), given, buffer.begin());
        std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(given), buffer.end(), 0);
    }
    // The buffer holds the bytes now; the copy would only weigh on a long run.
    request.dataOut = {};
    // A request to a unit the scan has not found counts as scanning, which keeps the unit's record
    // visible to getLogicalUnit while it runs.
    p->scanning = !unit(request.target, request.lun).exists;

    SCSI_REQUEST_BLOCK& srb = p->srb;
    srb.Length = sizeof(SCSI_REQUEST_BLOCK);
    srb.Function = request.function;
    srb.PathId = 0;
    srb.TargetId = request.target;
    srb.Lun = request.lun;
    srb.CdbLength = static_cast<UCHAR>(request.cdb.size());
    srb.SrbFlags = request.flags;
    srb.DataTransferLength = request.length;
    srb.TimeOutValue =
        request.timeOutSeconds != 0 ? request.timeOutSeconds : settings_.defaultTimeOutSeconds;
    // DataBuffer points into simulated RAM at bufferAddress, which is how ioMapTransfer and
    // checkDriverBytes turn a driver pointer back into a physical address.
    srb.DataBuffer = request.length > 0
                         ? machine_.memory().ram(p->bufferAddress, request.length).data()
                         : nullptr;
    std::copy(request.cdb.begin(), request.cdb.end(), srb.Cdb);
    // The victim is held by the abort's Pending, so the block NextSrb points at stays alive even
    // if the victim leaves completed_.
    if (victim != nullptr) {
        srb.NextSrb = &victim->srb;
        p->victim = std::move(victim);
    }
    p->request = std::move(request);

    // Requests of one unit queue in submission order; startNext takes only the head of each.
    const UnitKey key{p->request.target, p->request.lun};
    queues_[key].push_back(p->id);
    trace("submit", {p->id, key.first, key.second, p->request.cdb.empty() ? 0u : p->request.cdb[0],
                     p->request.length});
    ++nextId_;
    // The block lives inside the shared Pending, so its address stays fixed and maps a driver's
    // SRB pointer back to the request.
    bySrb_.emplace(&p->srb, p);
    live_.emplace(p->id, std::move(p));
    // The id just given to p.
    return nextId_ - 1;
}

bool SimPort::outstanding() const {
    return !live_.empty();
}

// Blocks of completed requests stay in bySrb_ while held, so a late RequestComplete is found and
// reported as a second completion.
SimPort::Pending* SimPort::findBySrb(PSCSI_REQUEST_BLOCK srb) {
    auto it = bySrb_.find(srb);
    return it == bySrb_.end() ? nullptr : it->second.get();
}

// A live request, or one of the last completed whose block is still held.
std::shared_ptr<SimPort::Pending> SimPort::recent(RequestId id) const {
    if (auto it = live_.find(id); it != live_.end()) {
        return it->second;
    }
    auto it = std::find_if(completed_.begin(), completed_.end(),
                           [&](const auto& p) { return p->id == id; });
    return it == completed_.end() ? nullptr : *it;
}

const Result& SimPort::result(RequestId id) const {
    if (auto it = live_.find(id); it != live_.end()) {
        return it->second->result;
    }
    // Throws std::out_of_range once the result has been taken or pushed out of the kept results.
    return results_.at(id);
}

std::optional<Result> SimPort::take(RequestId id) {
    auto it = results_.find(id);
    if (it == results_.end()) {
        return std::nullopt;
    }
    Result r = std::move(it->second);
    results_.erase(it);
    // Keeps resultOrder_ in step with results_ so that later eviction does not count this id.
    resultOrder_.erase(std::find(resultOrder_.begin(), resultOrder_.end(), id));
    return r;
}

PSCSI_REQUEST_BLOCK SimPort::srbOf(RequestId id) {
    auto p = recent(id);
    return p == nullptr ? nullptr : &p->srb;
}

void SimPort::keepResult(RequestId id, Result result) {
    results_.insert_or_assign(id, std::move(result));
    resultOrder_.push_back(id);
    // The oldest results are dropped first, and at least one is always kept: resultsKept 0 behaves
    // as 1.
    while (resultOrder_.size() > std::max<std::size_t>(settings_.resultsKept, 1)) {
        results_.erase(resultOrder_.front());
        resultOrder_.pop_front();
    }
}

// Hands the oldest queued request whose unit is idle to HwStartIo, when the driver has asked for
// the next one. An abort does not wait for its unit: it is sent past the unit's queue.
bool SimPort::startNext() {
    // After one HwStartIo the next waits until the driver notifies NextRequest or NextLuRequest,
    // or a bus reset.
    if (!readyForNext_) {
        return false;
    }
    Pending* next = nullptr;
    for (auto& [key, queue] : queues_) {
        for (std::size_t i = 0; i < queue.size(); ++i) {
            Pending* candidate = live_.at(queue[i]).get();
            // Of all eligible requests the one with the lowest id wins, so units are served in
            // submission order across queues.
            const bool eligible =
                bypassesQueue(*candidate) || (i == 0 && busyUnits_.count(key) == 0);
            if (eligible && (next == nullptr || candidate->id < next->id)) {
                next = candidate;
            }
        }
    }
    if (next == nullptr) {
        return false;
    }
    const UnitKey key{next->request.target, next->request.lun};
    auto& queue = queues_[key];
    queue.erase(std::find(queue.begin(), queue.end(), next->id));
    // An abort leaves its unit's busy mark alone, so the aborted request can still be in progress
    // beside it.
    if (!bypassesQueue(*next)) {
        busyUnits_.insert(key);
    }
    if (next->scanning) {
        unit(key.first, key.second).scanning++;
    }
    next->state = State::Started;
    if (next->request.length > 0) {
        liveBuffers_.emplace(next->bufferAddress, next->id);
    }
    // The deadline is counted from the start, not from submission: 10 seconds gives now +
    // 10,000,000,000 ns.
    next->deadline = machine_.now() + std::uint64_t{next->srb.TimeOutValue} * 1'000'000'000ull;
    next->result.startedNs = machine_.now();
    readyForNext_ = false;
    trace("start", {next->id, key.first, key.second});
    call("HwStartIo", [&] { return hw_->HwStartIo(adapter_.data(), &next->srb); });
    return true;
}

bool SimPort::bypassesQueue(const Pending& p) {
    return p.request.function == SRB_FUNCTION_ABORT_COMMAND;
}

void SimPort::finish(Pending& p) {
    // The copy keeps the Pending alive after live_.erase until it is placed in completed_.
    const std::shared_ptr<Pending> hold = live_.at(p.id);  // p lives to the end of this routine
    const UnitKey key{p.request.target, p.request.lun};
    p.state = State::Done;
    if (!bypassesQueue(p)) {
        busyUnits_.erase(key);
    }
    if (p.scanning) {
        unit(key.first, key.second).scanning--;
    }
    p.result.completed = true;
    p.result.completedNs = machine_.now();
    p.result.srbStatus = p.srb.SrbStatus;
    p.result.scsiStatus = p.srb.ScsiStatus;
    p.result.length = p.srb.DataTransferLength;
    // The buffer's guard bytes are checked, its contents copied to the result, and only then is it
    // released, under the request's id, so later writes to it can be told apart.
    if (p.request.length > 0) {
        if (!buffers_.guardsKept(p.bufferAddress, p.request.length)) {
            error(fmt::format("request {}: bytes written outside its buffer", p.id));
        }
        auto data = machine_.memory().ram(p.bufferAddress, p.request.length);
        p.result.data.assign(data.begin(), data.end());
        liveBuffers_.erase(p.bufferAddress);
        // Clears the buffer remembered by liveBufferHoldsSlow, since it no longer belongs to a
        // live request.
        lastLiveBuffer_ = {0, 0};
        buffers_.release(p.bufferAddress, p.request.length, p.id);
    }
    trace("complete", {p.id, p.srb.SrbStatus, p.srb.ScsiStatus, p.srb.DataTransferLength});
    // The result moves to the kept results; the held block keeps only its completed flag.
    keepResult(p.id, std::move(p.result));
    p.result = {};
    p.result.completed = true;
    p.victim = nullptr;
    live_.erase(p.id);
    completed_.push_back(hold);
    // Only the last kCompletedBlocksKept blocks stay findable by SRB address or by id for an
    // abort.
    if (completed_.size() > kCompletedBlocksKept) {
        bySrb_.erase(&completed_.front()->srb);
        completed_.pop_front();
    }
}

void SimPort::resetBus() {
    ++portResets_;
    // inPortReset_ is set only while HwResetBus runs.
    inPortReset_ = true;
    call("HwResetBus", [&] { return hw_->HwResetBus(adapter_.data(), 0); });
    inPortReset_ = false;
    // After its own reset the port driver starts its queues again.
    readyForNext_ = true;
    stormMasked_ = false;
}

bool SimPort::checkTimeouts() {
    // Expired requests are gathered first because resetBus and finish change live_ while they run.
    std::vector<std::shared_ptr<Pending>> expired;
    for (const auto& [id, p] : live_) {
        if (p->state == State::Started && machine_.now() >= p->deadline) {
            expired.push_back(p);
        }
    }
    bool acted = false;
    for (auto& p : expired) {
        // A reset for one expired request may already have completed another through
        // RequestComplete.
        if (p->state != State::Started) {
            continue;  // the bus reset of an earlier one ended it
        }
        trace("timeout", {p->id});
        acted = true;
        ++timeOuts_;
        p->result.timedOut = true;
        resetBus();
        // If the driver did not complete the request during the reset, it ends here with
        // SRB_STATUS_TIMEOUT.
        if (p->state != State::Done) {
            p->srb.SrbStatus = SRB_STATUS_TIMEOUT;
            finish(*p);
        }
    }
    return acted;
}

bool SimPort::step() {
    // Device events due by now run first, so time-outs and the interrupt line reflect the current
    // time.
    machine_.scheduler().runDue();
    // Each step does one kind of work, in priority order: time-outs, then an asserted interrupt,
    // then starting a request.
    if (checkTimeouts()) {
        return true;
    }
    const int level = static_cast<int>(config_.BusInterruptLevel);
    if (!stormMasked_ && level >= 0 && level < InterruptLines::kLines &&
        machine_.interrupts().asserted(level)) {
        ++interrupts_;
        const BOOLEAN mine = call("HwInterrupt", [&] { return hw_->HwInterrupt(adapter_.data()); });
        // A FALSE from HwInterrupt with the line still asserted would otherwise make every
        // following step call it again.
        if (!mine && machine_.interrupts().asserted(level)) {
            ++storms_;
            error(fmt::format("interrupt storm: HwInterrupt returned FALSE with level {} asserted",
                              level));
            // The line is masked until the next bus reset, so that time-outs can still end the
            // requests instead of the machine hanging.
            stormMasked_ = true;
        }
        return true;
    }
    // False means nothing happened in this step, so the caller may move time forward.
    return startNext();
}

bool SimPort::run() {
    return runUntilIdle();
}

const std::vector<std::string>& SimPort::errors() {
    // A driver (or anybody else) that wrote to a buffer after its request came back has done so
    // by now.
    buffers_.sweep();
    return errors_;
}

bool SimPort::runUntilIdle() {
    // The run is bounded both in simulated time from now and in the number of steps.
    const std::uint64_t limit = machine_.now() + settings_.runLimitNs;
    for (std::uint64_t steps = 0; steps < settings_.runStepLimit; ++steps) {
        if (!outstanding()) {
            return true;
        }
        if (step()) {
            continue;
        }
        // Nothing to do: the processor waits for the next event or the next time-out.
        std::uint64_t next = machine_.scheduler().nextTime();
        for (const auto& [id, p] : live_) {
            if (p->state == State::Started) {
                next = std::min(next, p->deadline);
            }
        }
        // No event and no started request means queued requests that nothing can start.
        if (next == std::numeric_limits<std::uint64_t>::max()) {
            error("requests outstanding with nothing left to happen");
            return false;
        }
        if (next > limit) {
            error("run limit reached");
            return false;
        }
        machine_.scheduler().advanceTo(next);
    }
    error("step limit reached");
    return false;
}

// ---------------------------------------------------------------- services

void SimPort::notify(SCSI_NOTIFICATION_TYPE type, PVOID, PSCSI_REQUEST_BLOCK srb) {
    switch (type) {
        case RequestComplete: {
            // The SRB pointer the driver hands back is matched to its request through bySrb_.
            Pending* p = findBySrb(srb);
            if (p == nullptr) {
                error("RequestComplete for a request never handed over");
                return;
            }
            trace("notify", {static_cast<std::uint32_t>(type), p->id}, "RequestComplete");
            // A block already finished but still held lands here, and the second completion is
            // reported instead of being acted on.
            if (p->state != State::Started) {
                error(fmt::format("request {} completed twice", p->id));
                return;
            }
            finish(*p);
            return;
        }
        // Both notifications mean the same here: one more request may be started, on any unit.
        case NextRequest:
        case NextLuRequest:
            trace("notify", {static_cast<std::uint32_t>(type)}, "NextRequest");
            readyForNext_ = true;
            return;
        case ResetDetected:
            trace("notify", {static_cast<std::uint32_t>(type)}, "ResetDetected");
            ++resetsDetected_;
            return;
        default:
            error(fmt::format("notification {} not served", static_cast<int>(type)));
            return;
    }
}

PVOID SimPort::getLogicalUnit(PVOID, UCHAR pathId, UCHAR targetId, UCHAR lun) {
    // Only path 0 exists: submit always sets PathId to 0.
    if (pathId != 0) {
        return nullptr;
    }
    auto it = unitRecords_.find({targetId, lun});
    // A record is given out only for a unit the scan has found, or while a scanning request to it
    // is running.
    if (it == unitRecords_.end() || (!it->second.exists && it->second.scanning == 0)) {
        return nullptr;
    }
    return it->second.record.data();
}

void SimPort::logError(PVOID, PSCSI_REQUEST_BLOCK srb, UCHAR, UCHAR targetId, UCHAR lun,
                       ULONG errorCode, ULONG uniqueId) {
    trace("error-log", {targetId, lun, errorCode, uniqueId});
    // The last field records whether the entry named a request block.
    errorLog_.push_back({targetId, lun, errorCode, uniqueId, srb != nullptr});
}

void SimPort::ioMapTransfer(PVOID, PSCSI_REQUEST_BLOCK srb, PVOID logicalAddress, ULONG length) {
    Pending* p = findBySrb(srb);
    // The SRB must belong to a request handed to HwStartIo and not yet completed.
    if (p == nullptr || p->state != State::Started) {
        error("ScsiPortIoMapTransfer for a request the driver does not hold");
        return;
    }
    if (dmaChannel_ < 0) {
        error("ScsiPortIoMapTransfer on an adapter without a DMA channel");
        return;
    }
    const auto start = reinterpret_cast<std::uintptr_t>(srb->DataBuffer);
    const auto at = reinterpret_cast<std::uintptr_t>(logicalAddress);
    // The range must lie within the request's buffer: with a 512-byte buffer, offset 256 and
    // length 512 end at 768 and are refused.
    if (at < start || at - start + length > p->request.length) {
        error(fmt::format("request {}: DMA mapping outside its buffer", p->id));
        return;
    }
    const bool in = (srb->SrbFlags & SRB_FLAGS_DATA_IN) != 0;
    trace("iomap", {p->id, static_cast<std::uint32_t>(at - start), length});
    // Records which request the channel now serves, so watchDma can check each cycle, and allows
    // one new breach report for this mapping.
    dmaOwner_ = p->id;
    dmaBreachTold_ = false;
    machine_.dma().program(dmaChannel_, p->bufferAddress + static_cast<std::uint32_t>(at - start),
                           length, in ? DmaDirection::FromDevice : DmaDirection::ToDevice);
    // The transfer is programmed now but started with HwDmaStarted only after the current routine
    // returns, or at once when no routine is running.
    dmaStartPending_ = true;
    if (!inRoutine_) {
        afterRoutine();
    }
}

void SimPort::flushDma(PVOID) {
    if (dmaChannel_ < 0) {
        error("ScsiPortFlushDma on an adapter without a DMA channel");
        return;
    }
    machine_.dma().flush(dmaChannel_);
}

// Every DMA cycle must move bytes of the live request the channel was mapped for, inside its
// buffer: a mapping outlives neither its request nor its buffer.
void SimPort::watchDma(int, std::uint32_t address, std::uint32_t length, DmaDirection direction) {
    // Only the first stray cycle of a mapping is reported; ioMapTransfer allows the next report.
    if (dmaBreachTold_) {
        return;
    }
    auto owner = dmaOwner_ ? live_.find(*dmaOwner_) : live_.end();
    // The cycle must fall wholly inside the buffer of the mapped request while it is still
    // started; 64-bit sums keep the end from wrapping.
    const bool owned =
        owner != live_.end() && owner->second->state == State::Started &&
        address >= owner->second->bufferAddress &&
        std::uint64_t{address} + length <=
            std::uint64_t{owner->second->bufferAddress} + owner->second->request.length;
    if (!owned) {
        dmaBreachTold_ = true;
        error(fmt::format("DMA {} {} bytes at {:#x}, memory no live request owns{}",
                          direction == DmaDirection::FromDevice ? "writes" : "reads", length,
                          address,
                          dmaOwner_ ? fmt::format(" (mapped for request {})", *dmaOwner_)
                                    : std::string(" (never mapped)")));
    }
}

bool SimPort::liveBufferHoldsSlow(std::uint32_t address, std::uint32_t length) const {
    // liveBuffers_ is ordered by start address, so the buffer that could hold the address is the
    // last one starting at or below it.
    auto it = liveBuffers_.upper_bound(address);
    if (it == liveBuffers_.begin()) {
        return false;
    }
    --it;
    // The end is compared too: with buffers at 0x100000 (512 bytes) and 0x100400, 16 bytes at
    // 0x100100 fit, but 16 at 0x1001F8 run past 0x100200.
    const Pending& p = *live_.at(it->second);
    if (std::uint64_t{address} + length > std::uint64_t{p.bufferAddress} + p.request.length) {
        return false;
    }
    // The match is remembered for repeated accesses to the same buffer.
    lastLiveBuffer_ = {p.bufferAddress, p.request.length};
    return true;
}

void SimPort::checkDriverBytes(const std::uint8_t* bytes, std::size_t length, const char* what) {
    const auto ram = machine_.memory().ram(0, machine_.memory().size());
    const auto at = reinterpret_cast<std::uintptr_t>(bytes);
    const auto base = reinterpret_cast<std::uintptr_t>(ram.data());
    // Only bytes inside simulated RAM are checked; a pointer elsewhere is the driver's own memory.
    if (length == 0 || at < base || at - base >= ram.size()) {
        return;  // the driver's own memory (its records, its stack)
    }
    const auto address = static_cast<std::uint32_t>(at - base);
    // A string or block transfer into RAM must stay inside a buffer of a started request.
    if (!liveBufferHolds(address, static_cast<std::uint32_t>(length))) {
        error(fmt::format("{} {} bytes at {:#x}, memory no live request owns", what, length,
                          address));
    }
}

bool SimPort::ioMappedSlow(std::uint32_t port) const {
    const auto it = std::find_if(mappings_.begin(), mappings_.end(), [port](const Mapping& m) {
        // A port is mapped if it lies in [address, address + length) of an I/O mapping; the found
        // mapping is remembered for the next lookup.
        return m.io && port >= m.address && port - m.address < m.length;
    });
    if (it == mappings_.end()) {
        return false;
    }
    lastIoMapping_ = *it;
    return true;
}

bool SimPort::memoryMappedSlow(std::uint64_t address, std::uint32_t length) const {
    const auto it = std::find_if(mappings_.begin(), mappings_.end(), [&](const Mapping& m) {
        // The whole access, not only its first byte, must fit within one memory mapping.
        return !m.io && address >= m.address && address - m.address + length <= m.length;
    });
    if (it == mappings_.end()) {
        return false;
    }
    lastMemoryMapping_ = *it;
    return true;
}

uint8_t SimPort::readPort(uint32_t port) {
    ++portAccesses_;
    // An unmapped port is still read from the machine after the violation is recorded.
    if (!ioMapped(port)) {
        contractViolation("port read outside any mapping");
    }
    // Device events due by now run before the access, so the driver sees the device's state at the
    // current time.
    machine_.scheduler().runDue();
    return machine_.io().read(static_cast<std::uint16_t>(port));
}

void SimPort::writePort(uint32_t port, uint8_t value) {
    ++portAccesses_;
    if (!ioMapped(port)) {
        contractViolation("port write outside any mapping");
    }
    machine_.scheduler().runDue();
    machine_.io().write(static_cast<std::uint16_t>(port), value);
}

void SimPort::readPortBuffer(uint32_t port, std::span<uint8_t> buffer) {
    portAccesses_ += buffer.size();  // one string-instruction access per byte
    if (!ioMapped(port)) {
        contractViolation("port read outside any mapping");
    }
    checkDriverBytes(buffer.data(), buffer.size(), "port string read into");
    machine_.scheduler().runDue();
    machine_.io().readString(static_cast<std::uint16_t>(port), buffer);
}

void SimPort::writePortBuffer(uint32_t port, std::span<const uint8_t> buffer) {
    portAccesses_ += buffer.size();
    if (!ioMapped(port)) {
        contractViolation("port write outside any mapping");
    }
    checkDriverBytes(buffer.data(), buffer.size(), "port string write from");
    machine_.scheduler().runDue();
    machine_.io().writeString(static_cast<std::uint16_t>(port), buffer);
}

uint32_t SimPort::readMemory(uint64_t address, int width) {
    ++portAccesses_;
    if (!memoryMapped(address, static_cast<std::uint32_t>(width))) {
        contractViolation("memory read outside any mapping");
        // An unmapped memory read does not reach the machine and answers all ones.
        return 0xFFFFFFFF;
    }
    return machine_.memory().read(static_cast<std::uint32_t>(address), width);
}

void SimPort::writeMemory(uint64_t address, uint32_t value, int width) {
    ++portAccesses_;
    if (!memoryMapped(address, static_cast<std::uint32_t>(width))) {
        contractViolation("memory write outside any mapping");
        return;
    }
    machine_.memory().write(static_cast<std::uint32_t>(address), value, width);
}

void SimPort::readMemoryWords(uint64_t address, std::span<uint8_t> buffer) {
    // Accesses are counted per started 32-bit word: 10 bytes count as 3.
    portAccesses_ += (buffer.size() + 3) / 4;  // one access per 32-bit word
    if (!memoryMapped(address, static_cast<std::uint32_t>(buffer.size()))) {
        contractViolation("block move outside any mapping");
        return;
    }
    checkDriverBytes(buffer.data(), buffer.size(), "block move into");
    machine_.memory().readWords(static_cast<std::uint32_t>(address), buffer);
}

void SimPort::writeMemoryWords(uint64_t address, std::span<const uint8_t> buffer) {
    portAccesses_ += (buffer.size() + 3) / 4;
    if (!memoryMapped(address, static_cast<std::uint32_t>(buffer.size()))) {
        contractViolation("block move outside any mapping");
        return;
    }
    checkDriverBytes(buffer.data(), buffer.size(), "block move from");
    machine_.memory().writeWords(static_cast<std::uint32_t>(address), buffer);
}

void SimPort::stall(uint32_t microseconds) {
    // The stall is counted and also advances the machine's time, so device events can fall due
    // during it.
    stallNs_ += std::uint64_t{microseconds} * 1000;
    machine_.stall(std::uint64_t{microseconds} * 1000);
}

std::optional<uint64_t> SimPort::mapDeviceBase(INTERFACE_TYPE busType, uint32_t busNumber,
                                               uint64_t address, uint32_t length, bool inIoSpace) {
    // The range must fit in the 64 KiB I/O space or the 4 GiB memory space: I/O at 0xFFF0 with
    // length 0x20 ends at 0x10010 and is refused.
    const std::uint64_t spaceEnd = inIoSpace ? 0x10000 : 0x100000000ull;
    if (busType != CBus || busNumber != 0 || length == 0 || address + length > spaceEnd) {
        trace("map-refused", {static_cast<std::uint32_t>(address), length, inIoSpace ? 1u : 0u});
        return std::nullopt;
    }
    // The address comes back unchanged; freeDeviceBase turns a mapped pointer back into it.
    mappings_.push_back({address, length, inIoSpace});
    trace("map", {static_cast<std::uint32_t>(address), length, inIoSpace ? 1u : 0u});
    return address;
}

void SimPort::freeDeviceBase(PVOID mappedAddress) {
    // The pointer's kind decides which space is searched, so an I/O and a memory mapping at the
    // same address are told apart.
    const bool memory = isMemoryAddress(mappedAddress);
    const std::uint64_t address = memory ? physicalOf(mappedAddress) : portOf(mappedAddress);
    auto it = std::find_if(mappings_.begin(), mappings_.end(), [&](const Mapping& m) {
        return m.address == address && m.io == !memory;
    });
    if (it == mappings_.end()) {
        contractViolation("ScsiPortFreeDeviceBase of an address no mapping gave");
        return;
    }
    trace("unmap", {static_cast<std::uint32_t>(address), memory ? 0u : 1u});
    mappings_.erase(it);
    // Both remembered mappings are cleared so a removed mapping can no longer match.
    lastIoMapping_ = {0, 0, true};
    lastMemoryMapping_ = {0, 0, false};
}

}  // namespace cbus::port
