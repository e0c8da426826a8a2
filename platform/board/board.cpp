#include "platform/board/board.h"

#include <algorithm>
#include <limits>

namespace cbus {

using namespace board;

namespace {
constexpr std::array<int, 8> kInterruptLevels{3, 5, 6, 9, -1, 12, 15, -1};
constexpr int kIrqSource = 0;
}  // namespace

Board::Board(Machine& machine, scsi::Bus& bus, BoardSettings settings)
    : machine_(machine), bus_(bus), settings_(settings), chip_(machine, bus, *this, settings.chip) {
    bus.attachInitiator(chip_, settings_.ownId & 7);
    machine_.io().map(settings_.ioBase, 8, *this, machine_.costs().ioPortNs);
    machine_.memory().mapDevice(windowBase(), WindowSize, *this, machine_.costs().windowWordNs);
    if (settings_.firmwareInitialized) {
        regs_.control = ControlFirmware;
        for (std::uint8_t i = 0; i < 8; ++i) {
            regs_.idMap[i] = i;
        }
        regs_.targetSync = settings_.firmwareSync;
        regs_.fifoStatus = settings_.kind == BoardKind::Window ? WindowPath : FifoPortPath;
    }
    if (settings_.firmwareData) {
        machine_.memory().ram(0x4BC, 1)[0] = settings_.firmwareBlock;
        auto word =
            machine_.memory().ram(std::uint32_t{settings_.firmwareBlock} * 4096 + 0x1800, 2);
        word[0] = static_cast<std::uint8_t>(settings_.ioBase);
        word[1] = static_cast<std::uint8_t>(settings_.ioBase >> 8);
    }
}

int Board::interruptLevel() const {
    return kInterruptLevels[settings_.interruptIndex & 7];
}

std::uint32_t Board::windowBase() const {
    return WindowBase + std::uint32_t{settings_.windowSelect & 7u} * 0x2000;
}

void Board::contract(const char* what, std::initializer_list<std::uint32_t> values) {
    machine_.trace().contract(TraceCategory::Board, "board", values, what);
}

// ---------------------------------------------------------------- ports

// A host that reads past the data after the controller stopped early cannot know how many bytes
// the FIFO still held (the ready indication promised only "some"): it gets 0xFF, as from the
// hardware, and a trace entry. Reading an empty FIFO while the transfer still runs is the host
// ignoring the ready indication: a contract event.
void Board::emptyRead(const char* what) {
    if (progress().halted) {
        if (machine_.trace().on(TraceCategory::Board)) {
            machine_.trace().record("board", "read-past-data", {}, what);
        }
    } else {
        contract(what);
    }
}

std::uint8_t Board::ioRead(std::uint16_t offset) {
    if (offset != PortControl) {
        ++changes_;  // a status read keeps what it found
    }
    switch (offset) {
        case PortAddress:
            return chip_.readAuxStatus();
        case PortData:
            return boardSelected_ ? boardRead(address_) : chip_.readRegister();
        case PortControl:
            return boardStatus();
        case PortFifo: {
            if (settings_.kind == BoardKind::Plain) {
                return 0xFF;
            }
            if (!fifoPortSelected()) {
                contract("FIFO port read while the window path is selected");
                return 0xFF;
            }
            chip_.catchUp();
            if (fifo_.empty()) {
                emptyRead("FIFO read while empty");
                return 0xFF;
            }
            return fifoPop();
        }
        default:
            return 0xFF;
    }
}

void Board::ioWrite(std::uint16_t offset, std::uint8_t value) {
    ++changes_;
    switch (offset) {
        case PortAddress:
            address_ = value;
            boardSelected_ = value >= 0x20;
            if (!boardSelected_) {
                chip_.writeAddress(value);
            }
            return;
        case PortData:
            if (boardSelected_) {
                boardWrite(address_, value);
            } else {
                chip_.writeRegister(value);
            }
            return;
        case PortControl:
            command(value);
            return;
        case PortFifo: {
            if (settings_.kind == BoardKind::Plain) {
                return;
            }
            if (!fifoPortSelected()) {
                contract("FIFO port written while the window path is selected", {value});
                return;
            }
            chip_.catchUp();
            const Progress p = progress();
            if (p.halted) {
                if (machine_.trace().on(TraceCategory::Board)) {
                    machine_.trace().record("board", "fifo-dropped", {value});
                }
                return;
            }
            if (fifo_.size() >= FifoSize) {
                contract("FIFO written while full", {value});
                return;
            }
            fifoPush(value);
            return;
        }
        default:
            return;
    }
}

void Board::command(std::uint8_t value) {
    chip_.settleOwed();  // the bytes owed go where the path sent them until now
    if (machine_.trace().on(TraceCategory::Board)) {
        machine_.trace().record("board", "command", {value});
    }
    switch (value) {
        case CmdConnectDma:
            path_.dmaConnected = true;
            chip_.hostPathReady();
            return;
        case CmdArm:
            chip_.catchUp();
            fifo_.clear();
            path_.armed = true;
            path_.armSerial = chip_.dataState().serial;
            path_.armResets = chip_.dataState().resets;
            return;
        case CmdClearEnd:
            path_.dmaConnected = false;
            path_.armed = false;
            return;
        default:
            contract("unknown board command", {value});
            return;
    }
}

// ---------------------------------------------------------------- board registers

std::uint8_t Board::boardRead(std::uint8_t reg) {
    switch (reg) {
        case RegControl:
            return regs_.control;
        case RegWindowSelect:
            return settings_.windowSelect & 7;
        case RegEcho:
            return static_cast<std::uint8_t>(~regs_.echo);
        case RegConfig:
            return static_cast<std::uint8_t>(((settings_.interruptIndex & 7) << 3) |
                                             (settings_.ownId & 7));
        case RegFifoStatus:
            return fifoStatus();
        case RegBurst:
            return regs_.burst;
        default:
            if (reg >= RegIdMap && reg < RegIdMap + 8) {
                return regs_.idMap[reg - RegIdMap];
            }
            if (reg >= RegTargetSync && reg < RegTargetSync + 8) {
                return regs_.targetSync[reg - RegTargetSync];
            }
            return 0xFF;
    }
}

void Board::boardWrite(std::uint8_t reg, std::uint8_t value) {
    chip_.settleOwed();
    chip_.hostSettingsChanged();  // the target sync table, among others
    switch (reg) {
        case RegControl: {
            const std::uint8_t before = regs_.control;
            regs_.control =
                static_cast<std::uint8_t>((value & ~ControlFirmware) | (before & ControlFirmware));
            const bool reset = (regs_.control & ControlChipReset) != 0;
            if (reset != ((before & ControlChipReset) != 0)) {
                if (reset) {
                    // The reset line also drives the SCSI bus reset.
                    chip_.setResetPin(true);
                    bus_.reset();
                } else {
                    chip_.setResetPin(false);
                }
            }
            updateInterrupt();
            return;
        }
        case RegEcho:
            regs_.echo = value;
            return;
        case RegFifoStatus:
            if (settings_.kind != BoardKind::Plain) {
                regs_.fifoStatus = value & 0xFC;
            }
            return;
        case RegBurst:
            regs_.burst = value;
            return;
        default:
            if (reg >= RegIdMap && reg < RegIdMap + 8) {
                regs_.idMap[reg - RegIdMap] = value;
            } else if (reg >= RegTargetSync && reg < RegTargetSync + 8) {
                regs_.targetSync[reg - RegTargetSync] = value;
            }
            return;  // read-only and undefined registers ignore writes
    }
}

// ---------------------------------------------------------------- interrupt

void Board::sbicIntrq(bool asserted) {
    ++changes_;
    chipIntrq_ = asserted;
    updateInterrupt();
}

void Board::updateInterrupt() {
    const bool level = chipIntrq_ && (regs_.control & ControlEnable) != 0;
    machine_.interrupts().drive(interruptLevel(), kIrqSource, level);
}

// ---------------------------------------------------------------- data paths

Board::Progress Board::progress(std::size_t owed) {
    const sbic::DataState d = chip_.dataState();
    Progress p;
    p.remaining = d.remaining - static_cast<std::uint32_t>(owed);
    const bool started = path_.armed && d.serial > path_.armSerial;
    // A controller reset since the arm ends the transfer however far it got (the reset also
    // clears the count, so the count alone would read as "all moved").
    p.halted =
        (path_.armed && d.resets != path_.armResets) || (started && !d.running && p.remaining > 0);
    p.over = started && p.remaining == 0;
    return p;
}

std::uint8_t Board::fifoStatus() {
    if (settings_.kind == BoardKind::Plain) {
        return 0xFF;
    }
    std::uint8_t v = regs_.fifoStatus & 0xFC;
    const auto [size, p] = statusView();
    if (!path_.armed) {
        return v;
    }
    if (chip_.dataInbound()) {
        if (size >= 256 || (size > 0 && (p.remaining == 0 || p.halted))) {
            v |= FifoReady;
        }
        if (p.halted && size == 0) {
            v |= FifoStopped;
        }
    } else {
        const std::size_t room = FifoSize - size;
        const std::size_t toWrite = p.remaining > size ? p.remaining - size : 0;
        if (p.halted) {
            v |= FifoStopped;
        } else if (room >= 256 || room >= toWrite) {
            v |= FifoReady;
        }
    }
    return v;
}

bool Board::movesTraced() const {
    return machine_.trace().on(TraceCategory::Bus) || machine_.trace().on(TraceCategory::Dma);
}

// The FIFO's level and the transfer's progress for a status read, as a catch-up now leaves
// them. While nobody traces the moves, bytes due into or out of the FIFO stay owed and only
// count; the next data access or settleOwed() moves them, and whatever looks afterwards sees
// what the eager catch-up would have left. System DMA is always caught up: it touches memory.
Board::StatusView Board::statusView() {
    const auto flow = chip_.block();
    if (movesTraced() || !flow || !flow->hostSide || path_.dmaConnected) {
        chip_.catchUp();
        return {fifo_.size(), progress()};
    }
    const std::size_t owed = chip_.catchUpLater();
    std::size_t level = fifo_.size();
    level = flow->inbound ? level + owed : level - std::min(owed, level);
    return {level, progress(owed)};
}

bool Board::fifoPortSelected() const {
    return (regs_.fifoStatus & FifoPortPath) != 0;
}

bool Board::windowSelected() const {
    return settings_.kind == BoardKind::Window && !fifoPortSelected() &&
           (regs_.fifoStatus & WindowPath) == WindowPath;
}

bool Board::windowTransferArmed() const {
    return settings_.kind == BoardKind::Window && path_.armed &&
           (regs_.burst == BurstRead || regs_.burst == BurstWrite);
}

std::uint8_t Board::boardStatus() {
    if (!windowTransferArmed()) {
        return settings_.dmaChannel & StatusDmaMask;
    }
    const Scheduler& clock = machine_.scheduler();
    if (kept_.until != 0 && clock.now() < kept_.until && kept_.changes == changes_ &&
        kept_.events == clock.eventsRun() && kept_.busChanges == chip_.busChanges() &&
        !movesTraced()) {
        chip_.oweDueBytes();  // the poll still makes the bytes due by now owed
        return kept_.value;
    }
    kept_.until = 0;
    const auto [size, p] = statusView();
    const std::uint8_t v = burstStatus(size, p);
    if (regs_.burst == BurstRead && !p.halted && !p.over && p.remaining > 0 && size < 2048) {
        keepStatus(v, size, p.remaining);
    }
    return v;
}

// Only an inbound block into the FIFO, its bytes owed, changes a kept read status by time
// alone: the level grows by one per byte due and the count falls by one. Ready and ended
// cannot change before the level reaches the threshold or the count reaches zero; from an
// empty FIFO, the next byte is looked at again.
void Board::keepStatus(std::uint8_t value, std::size_t level, std::size_t remaining) {
    const auto flow = chip_.block();
    if (movesTraced() || !flow || !flow->hostSide || !flow->inbound || path_.dmaConnected) {
        return;
    }
    const std::size_t owed = level - fifo_.size();
    const std::size_t changesAt = level == 0 ? 1 : std::min(2048 - level, remaining);
    kept_ = {value, chip_.blockTimeOwing(owed + changesAt), changes_,
             machine_.scheduler().eventsRun(), chip_.busChanges()};
}

std::uint8_t Board::burstStatus(std::size_t size, const Progress& p) const {
    std::uint8_t v = settings_.dmaChannel & StatusDmaMask;
    if (regs_.burst == BurstRead) {
        if (size >= 2048 || (size > 0 && (p.remaining == 0 || p.halted))) {
            v |= StatusBurstReady;
        }
        if ((p.over || p.halted) && size == 0) {
            v |= StatusEnded;
        }
    } else {
        const std::size_t room = FifoSize - size;
        const std::size_t toWrite = p.remaining > size ? p.remaining - size : 0;
        if (!p.halted && (room >= 2048 || room >= toWrite)) {
            v |= StatusBurstReady;
        }
        if (p.halted || p.over) {
            v |= StatusEnded;
        }
    }
    return v;
}

std::uint8_t Board::fifoPop() {
    const std::uint8_t b = fifo_.pop();
    hostPathChanged();
    return b;
}

void Board::fifoPush(std::uint8_t b) {
    fifo_.push(b);
    hostPathChanged();
}

void Board::hostPathChanged() {
    // A controller waiting for room or data retries at every byte the host moves. A retry that
    // still finds none, after a try whose setting was good and unchanged since, repeats that
    // try to no effect and is left out, as in a run of accesses; traced runs make every try.
    const auto waiting = chip_.idleHostPathWait();
    if (waiting && !movesTraced() && capacity(*waiting) == 0) {
        return;
    }
    chip_.hostPathReady();
}

std::size_t Board::dmaCapacity(bool inbound) {
    ++changes_;
    return capacity(inbound);
}

std::size_t Board::capacity(bool inbound) const {
    if (path_.dmaConnected) {
        const int ch = settings_.dmaChannel & 3;
        const auto want = inbound ? DmaDirection::FromDevice : DmaDirection::ToDevice;
        return machine_.dma().direction(ch) == want ? machine_.dma().remaining(ch) : 0;
    }
    if (!path_.armed || settings_.kind == BoardKind::Plain ||
        !(fifoPortSelected() || windowSelected())) {
        return 0;  // no path connected: no byte moves
    }
    const std::size_t available = fifoAvailable(inbound);
    return available >= capacityNeed() ? available : 0;
}

// The chip resumes only once a useful amount can move, so a slow host does not turn the
// transfer into one event per byte.
std::size_t Board::capacityNeed() const {
    return std::clamp<std::size_t>(chip_.dataState().remaining, 1, 512);
}

std::size_t Board::fifoAvailable(bool inbound) const {
    return inbound ? FifoSize - fifo_.size() : fifo_.size();
}

// How many FIFO moves toward a controller that waits for the host path (pops while it waits
// for room, pushes while it waits for data) leave dmaCapacity() at zero after each one.
std::size_t Board::movesWithoutCapacity(bool inbound) {
    if (path_.dmaConnected) {
        return 0;
    }
    if (!path_.armed || settings_.kind == BoardKind::Plain ||
        !(fifoPortSelected() || windowSelected())) {
        return std::numeric_limits<std::size_t>::max();
    }
    const std::size_t available = fifoAvailable(inbound);
    const std::size_t need = capacityNeed();
    return available >= need ? 0 : need - available - 1;
}

std::uint64_t Board::dmaNsPerByte() {
    ++changes_;
    return path_.dmaConnected ? machine_.dma().nsPerByte() : 0;
}

void Board::dmaToHost(std::span<const std::uint8_t> bytes) {
    ++changes_;
    if (path_.dmaConnected) {
        machine_.dma().toMemory(settings_.dmaChannel & 3, bytes);
        return;
    }
    fifo_.push(bytes);
}

// Bytes for the FIFO are received straight into it where they fit without a wrap; bytes for
// system DMA straight into the channel's memory, which it watches before they are written.
std::span<std::uint8_t> Board::dmaToHostInPlace(std::size_t n) {
    return path_.dmaConnected ? machine_.dma().toMemoryInPlace(settings_.dmaChannel & 3, n)
                              : fifo_.tailSpace(n);
}

void Board::dmaFromHost(std::span<std::uint8_t> bytes) {
    ++changes_;
    if (path_.dmaConnected) {
        machine_.dma().fromMemory(settings_.dmaChannel & 3, bytes);
        return;
    }
    // Past what the FIFO holds the controller reads the floating bus.
    const std::size_t held = std::min(bytes.size(), fifo_.size());
    fifo_.pop(bytes.first(held));
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(held), bytes.end(), std::uint8_t{0xFF});
}

std::optional<std::uint8_t> Board::syncFor(std::uint8_t busId) {
    ++changes_;
    if (settings_.kind == BoardKind::Window) {
        return regs_.targetSync[busId & 7];
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- memory window

std::uint32_t Board::memRead(std::uint32_t offset, int width) {
    ++changes_;
    if (settings_.kind != BoardKind::Window) {
        return width == 4 ? 0xFFFFFFFFu : (width == 2 ? 0xFFFFu : 0xFFu);
    }
    if (offset < WindowDataOffset) {
        return 0;  // firmware area
    }
    if (windowTransferArmed() && regs_.burst == BurstRead) {
        if (!windowSelected()) {
            contract("window read while the FIFO port path is selected", {offset});
            return width == 4 ? 0xFFFFFFFFu : (width == 2 ? 0xFFFFu : 0xFFu);
        }
        chip_.catchUp();
        std::uint32_t v = 0;
        for (int i = 0; i < width; ++i) {
            std::uint32_t b = 0xFF;
            if (fifo_.empty()) {
                emptyRead("window read while FIFO empty");
            } else {
                b = fifoPop();
            }
            v |= b << (8 * i);
        }
        return v;
    }
    std::uint32_t v = 0;
    for (int i = 0; i < width; ++i) {
        const std::uint32_t at = offset + i;
        std::uint32_t b = 0;
        if (at == WindowDataOffset + 2) {
            b = settings_.ioBase & 0xFF;
        } else if (at == WindowDataOffset + 3) {
            b = settings_.ioBase >> 8;
        }
        v |= b << (8 * i);
    }
    return v;
}

void Board::memWrite(std::uint32_t offset, std::uint32_t value, int width) {
    ++changes_;
    if (settings_.kind != BoardKind::Window || offset < WindowDataOffset) {
        return;
    }
    if (!(windowTransferArmed() && regs_.burst == BurstWrite)) {
        contract("window written while not armed for writing", {offset});
        return;
    }
    if (!windowSelected()) {
        contract("window written while the FIFO port path is selected", {offset});
        return;
    }
    chip_.catchUp();
    if (progress().halted) {
        return;
    }
    for (int i = 0; i < width; ++i) {
        if (fifo_.size() >= FifoSize) {
            contract("window written while FIFO full");
            return;
        }
        fifo_.push(static_cast<std::uint8_t>(value >> (8 * i)));
    }
    hostPathChanged();
}

// ---------------------------------------------------------------- runs of accesses

// A string or block move is served in one step where that changes nothing the machine shows:
// the accesses that come before the next scheduled event, as many as the FIFO holds data (or
// room) for, each charged on the clock, with one catch-up at the last access's time instead of
// one per access. The controller moves the same bytes at the same times either way; only the
// size of its moves differs, and the bus trace shows each move, so while that category is on,
// every access goes alone. Whatever would restart the transfer, meet an empty or full FIFO,
// or reach system DMA also goes one access at a time.

bool Board::windowDataAccess(std::uint32_t offset, std::uint8_t burst) const {
    return offset >= WindowDataOffset && windowTransferArmed() && regs_.burst == burst &&
           windowSelected();
}

std::size_t Board::fifoReadRun(std::span<std::uint8_t> out, std::size_t unit,
                               std::uint64_t costNs) {
    // A controller waiting for room retries at every pop: only pops that leave it without
    // room, and only while its retries change nothing, go in a run.
    const auto waiting = chip_.idleHostPathWait();
    if (movesTraced() || (chip_.waitingForHostPath() && !(waiting && *waiting))) {
        return 0;
    }
    const auto flow = chip_.block();
    if (flow && (!flow->inbound || !flow->hostSide || path_.dmaConnected)) {
        return 0;
    }
    Scheduler& clock = machine_.scheduler();
    const std::size_t quiet = clock.quietAccesses(costNs, out.size() / unit);
    std::size_t n = std::min(quiet, waiting ? movesWithoutCapacity(true) / unit : quiet);
    // Access i finds its bytes if i x unit <= held + (bytes due by its time): the bytes the
    // controller brings in meanwhile serve the later accesses as well. The margin, held +
    // due(i) - i x unit, either only falls (a bus no faster than the accesses) or rises and
    // then falls (once the block's end caps it), so it is never lower between 1 and i than at
    // both ends: the accesses up to i all find their bytes when the first and the i-th do, and
    // the longest run is found by halving.
    const std::size_t held = fifo_.size();
    const std::uint64_t now = clock.now();
    auto served = [&](std::size_t i) {
        return i * unit <= held + chip_.blockBytesDueBy(now + i * costNs);
    };
    if (n == 0) {
        return 0;
    }
    const bool fromHeld = n * unit <= held;
    if (!fromHeld) {
        if (!served(1)) {
            return 0;
        }
        if (!served(n)) {
            std::size_t lo = 1;  // served
            std::size_t hi = n;  // not served
            while (hi - lo > 1) {
                const std::size_t mid = lo + (hi - lo) / 2;
                (served(mid) ? lo : hi) = mid;
            }
            n = lo;
        }
    }
    clock.advance(n * costNs);
    // The FIFO holds every byte the run takes: the bytes due meanwhile queue behind them either
    // way, so they stay owed, as a status read leaves them, and move in one step with the next
    // catch-up. The run ends before the next event, so the block's final byte is not due yet.
    if (fromHeld) {
        chip_.oweDueBytes();
        ++runsFromHeld_;
    } else {
        chip_.catchUp();
    }
    fifo_.pop(out.first(n * unit));
    accessesInRuns_ += n;
    return n;
}

std::size_t Board::fifoWriteRun(std::span<const std::uint8_t> in, std::size_t unit,
                                std::uint64_t costNs) {
    // As for reads: pushes to a controller waiting for data go in a run while they leave it
    // waiting and its retries change nothing.
    const auto waiting = chip_.idleHostPathWait();
    if (movesTraced() || (chip_.waitingForHostPath() && !(waiting && !*waiting))) {
        return 0;
    }
    const auto flow = chip_.block();
    if (flow && (flow->inbound || !flow->hostSide || path_.dmaConnected)) {
        return 0;
    }
    const std::size_t held = fifo_.size();
    if (held >= FifoSize || progress().halted) {
        return 0;
    }
    Scheduler& clock = machine_.scheduler();
    std::size_t n =
        std::min(clock.quietAccesses(costNs, in.size() / unit), (FifoSize - held) / unit);
    if (waiting) {
        n = std::min(n, movesWithoutCapacity(false) / unit);
    }
    // The controller must take only bytes held before the run: the pushed ones queue behind.
    if (n == 0 || chip_.blockBytesDueBy(clock.now() + n * costNs) > held) {
        return 0;
    }
    clock.advance(n * costNs);
    chip_.catchUp();
    fifo_.push(in.first(n * unit));
    accessesInRuns_ += n;
    return n;
}

std::size_t Board::ioReadRun(std::uint16_t offset, std::span<std::uint8_t> buffer,
                             std::uint64_t costNs) {
    ++changes_;
    if (offset != PortFifo || settings_.kind == BoardKind::Plain || !fifoPortSelected()) {
        return 0;
    }
    return fifoReadRun(buffer, 1, costNs);
}

std::size_t Board::ioWriteRun(std::uint16_t offset, std::span<const std::uint8_t> buffer,
                              std::uint64_t costNs) {
    ++changes_;
    if (offset != PortFifo || settings_.kind == BoardKind::Plain || !fifoPortSelected()) {
        return 0;
    }
    return fifoWriteRun(buffer, 1, costNs);
}

std::size_t Board::memReadRun(std::uint32_t offset, std::span<std::uint8_t> words,
                              std::uint64_t costNs) {
    ++changes_;
    return windowDataAccess(offset, BurstRead) ? fifoReadRun(words, 4, costNs) : 0;
}

std::size_t Board::memWriteRun(std::uint32_t offset, std::span<const std::uint8_t> words,
                               std::uint64_t costNs) {
    ++changes_;
    return windowDataAccess(offset, BurstWrite) ? fifoWriteRun(words, 4, costNs) : 0;
}

}  // namespace cbus
