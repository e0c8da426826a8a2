/*
 * Implements a scripted fake of the port host for driver tests. Each port, register and memory
 * read is answered from a per-source Answer (queued values, then a callback, then a stored value)
 * or from a byte queue. Every access is logged as a compact Entry that becomes text only when
 * log() is read. An address-port write at base+0 is held as pending and joined to the next
 * data-port access at base+2. Port, memory, stall, notification, error-log and mapping calls flush
 * a pending address first as a standalone A= entry. Repeated identical entries fold into one entry
 * with a count.
 */
#include "tests/support/recording_host.h"

#include <fmt/format.h>

#include <cstring>

namespace cbus::test {
namespace {

// The controller steps its address register after a data access, except at COMMAND, DATA and
// the auxiliary status; the board's registers are always addressed before each access.
uint8_t nextRegister(uint8_t current) {
    // These registers keep the selection after an access, so reading 0x19 twice reads 0x19 both
    // times. 0x05 steps to 0x06. The >= 0x1F test also stops the uint8_t from wrapping from 0xFF
    // to 0x00.
    if (current == 0x18 || current == 0x19 || current >= 0x1F) {
        return current;
    }
    return static_cast<uint8_t>(current + 1);
}

}  // namespace

// Renders one stored entry in the notation the header describes. The repeat count is not part of
// this text; log() appends it as " xN".
std::string RecordingHost::Entry::words() const {
    switch (kind) {
        case Kind::Text:
            return text;
        case Kind::Address:
            return fmt::format("A={:02X}", a);
        case Kind::Aux:
            return fmt::format("S={:02X}", b);
        case Kind::RegisterRead:
            // A stepped access puts '+' after the letter: register 0x13 read as 0x16 without a
            // preceding address write gives "R+13=16".
            return fmt::format("R{}{:02X}={:02X}", stepped ? "+" : "", a, b);
        case Kind::RegisterWrite:
            return fmt::format("W{}{:02X}={:02X}", stepped ? "+" : "", a, b);
        case Kind::BoardStatus:
            return fmt::format("BS={:02X}", b);
        case Kind::BoardCommand:
            return fmt::format("BC={:02X}", b);
        case Kind::FifoRead:
            return fmt::format("FR={:02X}", b);
        case Kind::FifoWrite:
            return fmt::format("FW={:02X}", b);
        case Kind::FifoReadBuffer:
            // b is the byte count in decimal here, so a 256-byte FIFO move reads "FR*256".
            return fmt::format("FR*{}", b);
        case Kind::FifoWriteBuffer:
            return fmt::format("FW*{}", b);
        case Kind::PortRead:
            // The port number is unpadded hex and the value is two hex digits, giving "P3F0>12".
            return fmt::format("P{:X}>{:02X}", a, b);
        case Kind::PortWrite:
            return fmt::format("P{:X}<{:02X}", a, b);
        case Kind::MemoryRead:
            // a is the access width in bytes and sets the zero-padded digit count 2*a. A width-4
            // write of 0x11223344 at 0xD1000 gives "M4:D1000<11223344", and a width-1 read of 0
            // gives "M1:D1000>00".
            return fmt::format("M{}:{:X}>{:0{}X}", a, b, c, 2 * a);
        case Kind::MemoryWrite:
            return fmt::format("M{}:{:X}<{:0{}X}", a, b, c, 2 * a);
        case Kind::MemoryReadWords:
            // c holds the word count, which the block moves compute as bytes / 4.
            return fmt::format("MR:{:X}*{}", b, c);
        case Kind::MemoryWriteWords:
            return fmt::format("MW:{:X}*{}", b, c);
        case Kind::Stall:
            return fmt::format("stall {}", a);
    }
    // Reached only if kind holds a value outside the enumerators handled above.
    return "?";
}

// Entry equality ignores count, so an equal entry only bumps the last entry's count by one.
// Entries passed in here always carry count 1.
void RecordingHost::keep(Entry entry) {
    if (!log_.empty() && log_.back() == entry) {
        log_.back().count++;
        return;
    }
    log_.push_back(std::move(entry));
}

// Text entries fold only when their whole text matches the last entry.
void RecordingHost::record(std::string text) {
    Entry e;
    e.text = std::move(text);
    keep(std::move(e));
}

// Compares fields in place, so a repeated access builds no Entry at all. The empty-text condition
// mirrors what operator== would require of a non-Text entry.
void RecordingHost::record(Kind kind, uint32_t a, uint64_t b, uint64_t c, bool stepped) {
    if (!log_.empty()) {
        Entry& last = log_.back();
        if (last.kind == kind && last.stepped == stepped && last.a == a && last.b == b &&
            last.c == c && last.text.empty()) {
            last.count++;
            return;
        }
    }
    // A new entry starts with count 1 and no text.
    keep({kind, stepped, a, b, c, {}, 1});
}

// An empty prefix list matches every entry, so this returns the whole log.
std::vector<std::string> RecordingHost::log() const {
    return log({});
}

std::vector<std::string> RecordingHost::log(const std::vector<std::string>& prefixes) const {
    std::vector<std::pair<std::string, uint64_t>> kept;
    for (const Entry& e : log_) {
        std::string text = e.words();
        // The match starts true only when no prefixes were given. Otherwise at least one prefix
        // must match.
        bool match = prefixes.empty();
        for (const std::string& p : prefixes) {
            // rfind(p, 0) == 0 is a starts-with test. An empty prefix in the list therefore
            // matches every entry.
            match = match || text.rfind(p, 0) == 0;
        }
        if (!match) {
            continue;
        }
        // Filtering can make equal texts adjacent, and their counts are then summed. For example,
        // "R37=00 x3", "S=80", "R37=00 x2" filtered by "R" yields "R37=00 x5".
        if (!kept.empty() && kept.back().first == text) {
            kept.back().second += e.count;
        } else {
            kept.emplace_back(std::move(text), e.count);
        }
    }
    std::vector<std::string> out;
    for (const auto& [text, count] : kept) {
        // A count of one is shown bare; larger counts get the " xN" suffix.
        out.push_back(count == 1 ? text : fmt::format("{} x{}", text, count));
    }
    return out;
}

// A null request prints as "none", and a request never passed to name() prints as "srb?".
std::string RecordingHost::nameOf(PSCSI_REQUEST_BLOCK srb) const {
    if (srb == nullptr) {
        return "none";
    }
    auto it = names_.find(srb);
    return it != names_.end() ? it->second : "srb?";
}

// The queue wins, one value per read, and each value is consumed. The callback's result is not
// stored. Only when both are empty is the stored value returned.
uint8_t RecordingHost::answer(Answer& a) {
    if (!a.queue.empty()) {
        uint8_t v = a.queue.front();
        a.queue.pop_front();
        return v;
    }
    if (a.callback) {
        return a.callback();
    }
    return a.value;
}

// A pending address that no data access used is written out once as "A=xx" and then cleared, so it
// cannot be logged twice or joined to a later data access.
void RecordingHost::flushAddress() {
    if (addressPending_) {
        record(Kind::Address, selected_);
        addressPending_ = false;
    }
}

// Keeps a copy of the registration and its arguments for the test to inspect, and returns the
// result the test preset. No pending address is flushed here.
ULONG RecordingHost::initialize(PVOID argument1, PVOID argument2,
                                const HW_INITIALIZATION_DATA& data, PVOID hwContext) {
    registration = data;
    registrationContext = hwContext;
    initializeArgument1 = argument1;
    initializeArgument2 = argument2;
    record("initialize");
    return initializeResult;
}

void RecordingHost::notify(SCSI_NOTIFICATION_TYPE type, PVOID, PSCSI_REQUEST_BLOCK srb) {
    // Flushing first keeps the log order: an unused address write shows before the notification
    // that followed it.
    flushAddress();
    switch (type) {
        case RequestComplete:
            // A null request is stored with status 0 and logged under the name "none".
            completions_.push_back({srb, srb != nullptr ? srb->SrbStatus : UCHAR{0}});
            record(fmt::format("complete {}={:02X}", nameOf(srb),
                               srb != nullptr ? srb->SrbStatus : 0));
            break;
        case NextRequest:
            nextRequests_++;
            record("next");
            break;
        case ResetDetected:
            resetsDetected_++;
            record("reset");
            break;
        // Notification types without their own counter are logged by their numeric value.
        default:
            record(fmt::format("notify {}", static_cast<int>(type)));
            break;
    }
}

// The key order is (path, target, lun). A second call with the same key returns the existing
// record unchanged. A new record is zero-filled once.
PHW_LU_EXTENSION RecordingHost::addUnit(UCHAR target, UCHAR lun, UCHAR path) {
    auto& slot = units_[{path, target, lun}];
    if (!slot) {
        slot = std::make_unique<HW_LU_EXTENSION>();
        std::memset(slot.get(), 0, sizeof(HW_LU_EXTENSION));
    }
    return slot.get();
}

// Every lookup is logged, misses included ("=no"). An unknown unit returns nullptr.
PVOID RecordingHost::getLogicalUnit(PVOID, UCHAR pathId, UCHAR targetId, UCHAR lun) {
    auto it = units_.find({pathId, targetId, lun});
    bool found = it != units_.end();
    record(fmt::format("lun {}:{}:{}={}", pathId, targetId, lun, found ? "yes" : "no"));
    return found ? it->second.get() : nullptr;
}

void RecordingHost::logError(PVOID, PSCSI_REQUEST_BLOCK srb, UCHAR pathId, UCHAR targetId,
                             UCHAR lun, ULONG errorCode, ULONG uniqueId) {
    flushAddress();
    // The error is stored for errors() and also written to the log.
    errors_.push_back({srb, pathId, targetId, lun, errorCode, uniqueId});
    record(fmt::format("log {} {}:{}:{} code={} id={}", nameOf(srb), pathId, targetId, lun,
                       errorCode, uniqueId));
}

// Only logged: no pending address is flushed and nothing is transferred.
void RecordingHost::ioMapTransfer(PVOID, PSCSI_REQUEST_BLOCK srb, PVOID, ULONG length) {
    record(fmt::format("iomap {} len={}", nameOf(srb), length));
}

void RecordingHost::flushDma(PVOID) {
    record("flush");
}

// Every single-byte read counts toward portReads(), the data port included. The offsets are base+0
// auxiliary status, +2 register data, +4 board status and +6 FIFO data.
uint8_t RecordingHost::readPort(uint32_t port) {
    portReads_++;
    // The auxiliary status read does not use the address, so a pending address is flushed as its
    // own A= entry first.
    if (port == ioBase_ + 0) {
        flushAddress();
        uint8_t v = answer(aux_);
        record(Kind::Aux, 0, v);
        return v;
    }
    if (port == ioBase_ + 2) {
        // With no pending address write, the selection came from the previous access's automatic
        // step, and the entry is marked stepped. Clearing the pending flag consumes the address
        // into this R entry instead of a separate A entry.
        uint8_t reg = selected_;
        bool stepped = !addressPending_;
        addressPending_ = false;
        // A register never scripted gets a default Answer here and reads 0.
        uint8_t v = answer(registers_[reg]);
        record(Kind::RegisterRead, reg, v, 0, stepped);
        // After an address write of 0x05, two reads log "R05=.." then "R+06=..".
        selected_ = nextRegister(reg);
        return v;
    }
    // Every other port access leaves the register address unused, so it is flushed here.
    flushAddress();
    if (port == ioBase_ + 4) {
        uint8_t v = answer(boardStatus_);
        record(Kind::BoardStatus, 0, v);
        return v;
    }
    if (port == ioBase_ + 6) {
        // An empty FIFO reads 0xFF.
        uint8_t v = 0xFF;
        if (!fifoIn.empty()) {
            v = fifoIn.front();
            fifoIn.pop_front();
        }
        record(Kind::FifoRead, 0, v);
        return v;
    }
    // An unscripted port gets a default Answer and reads 0 until written.
    uint8_t v = answer(ports_[port]);
    record(Kind::PortRead, port, v);
    return v;
}

void RecordingHost::writePort(uint32_t port, uint8_t value) {
    // An earlier unused address write is flushed before the new one replaces it, so two address
    // writes in a row log the first as A=. The new address is not logged here; it appears in the
    // next data access or in a later flush.
    if (port == ioBase_ + 0) {
        flushAddress();
        selected_ = value;
        addressPending_ = true;
        return;
    }
    if (port == ioBase_ + 2) {
        uint8_t reg = selected_;
        bool stepped = !addressPending_;
        addressPending_ = false;
        // A read-only register keeps its scripted value, but the write still appears in
        // registerWrites() and the log.
        if (readOnly_.count(reg) == 0) {
            // Later reads return the written value, once the register's queue is empty and no
            // callback is set.
            registers_[reg].value = value;
        }
        registerWrites_.push_back({reg, value});
        record(Kind::RegisterWrite, reg, value, 0, stepped);
        selected_ = nextRegister(reg);
        return;
    }
    flushAddress();
    if (port == ioBase_ + 4) {
        record(Kind::BoardCommand, 0, value);
        return;
    }
    if (port == ioBase_ + 6) {
        fifoOut.push_back(value);
        record(Kind::FifoWrite, 0, value);
        return;
    }
    // A write to any other port becomes the value that port answers next.
    ports_[port].value = value;
    record(Kind::PortWrite, port, value);
}

// The flush and the read count happen before the port check, so a rejected call still counts as a
// port read. It leaves the buffer untouched and is reported as a contract violation.
void RecordingHost::readPortBuffer(uint32_t port, std::span<uint8_t> buffer) {
    flushAddress();
    portReads_++;
    if (port != ioBase_ + 6) {
        contractViolation("port buffer read from a port other than the FIFO data port");
        return;
    }
    for (uint8_t& b : buffer) {
        // Bytes beyond what fifoIn holds are filled with 0xFF. The log keeps only the byte count,
        // not the contents.
        b = 0xFF;
        if (!fifoIn.empty()) {
            b = fifoIn.front();
            fifoIn.pop_front();
        }
    }
    record(Kind::FifoReadBuffer, 0, buffer.size());
}

void RecordingHost::writePortBuffer(uint32_t port, std::span<const uint8_t> buffer) {
    flushAddress();
    if (port != ioBase_ + 6) {
        contractViolation("port buffer write to a port other than the FIFO data port");
        return;
    }
    // The buffer's bytes are appended in order after any earlier FIFO writes.
    fifoOut.insert(fifoOut.end(), buffer.begin(), buffer.end());
    record(Kind::FifoWriteBuffer, 0, buffer.size());
}

// Test setup only: bytes are stored at consecutive addresses and nothing is logged.
void RecordingHost::setMemory(uint64_t address, std::vector<uint8_t> bytes) {
    for (size_t i = 0; i < bytes.size(); i++) {
        memory_[address + i] = bytes[i];
    }
}

void RecordingHost::setMemoryWord(uint64_t address, uint16_t value) {
    // Stored low byte first: 0x1234 puts 0x34 at address and 0x12 at address + 1.
    setMemory(address, {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)});
}

// Addresses never set read 0.
uint8_t RecordingHost::memory(uint64_t address) const {
    auto it = memory_.find(address);
    return it != memory_.end() ? it->second : 0;
}

// Only one window exists; a later call replaces the earlier range.
void RecordingHost::setMemoryPort(uint64_t address, uint64_t length) {
    memoryPort_ = {address, length};
}

bool RecordingHost::inMemoryPort(uint64_t address) const {
    // The range is half-open, [address, address + length), so a zero length matches nothing.
    return memoryPort_ && address >= memoryPort_->first &&
           address < memoryPort_->first + memoryPort_->second;
}

// Reads inside the window take bytes from windowIn and never consult memory_.
uint8_t RecordingHost::readMemoryByte(uint64_t address) {
    if (inMemoryPort(address)) {
        uint8_t v = 0xFF;
        if (!windowIn.empty()) {
            v = windowIn.front();
            windowIn.pop_front();
        }
        return v;
    }
    return memory(address);
}

// Writes inside the window go to windowOut and leave memory_ unchanged.
void RecordingHost::writeMemoryByte(uint64_t address, uint8_t value) {
    if (inMemoryPort(address)) {
        windowOut.push_back(value);
        return;
    }
    memory_[address] = value;
}

// Bytes are assembled low byte first: width 2 over 0x34 at address and 0x12 at address + 1 returns
// 0x1234. Whether the address stays fixed depends only on the start address.
uint32_t RecordingHost::readMemory(uint64_t address, int width) {
    flushAddress();
    uint32_t v = 0;
    for (int i = 0; i < width; i++) {
        // A port range hands out consecutive bytes whatever the address inside it.
        uint64_t at = inMemoryPort(address) ? address : address + i;
        v |= static_cast<uint32_t>(readMemoryByte(at)) << (8 * i);
    }
    // The log keeps the width, the start address and the assembled value.
    record(Kind::MemoryRead, static_cast<uint32_t>(width), address, v);
    return v;
}

// Writes the value low byte first, with the same fixed-address rule as readMemory for a window
// start.
void RecordingHost::writeMemory(uint64_t address, uint32_t value, int width) {
    flushAddress();
    for (int i = 0; i < width; i++) {
        uint64_t at = inMemoryPort(address) ? address : address + i;
        writeMemoryByte(at, static_cast<uint8_t>(value >> (8 * i)));
    }
    record(Kind::MemoryWrite, static_cast<uint32_t>(width), address, value);
}

// Moves the buffer one byte at a time. The logged count is the size divided by 4, truncated, so
// 512 bytes log as "MR:...*128".
void RecordingHost::readMemoryWords(uint64_t address, std::span<uint8_t> buffer) {
    flushAddress();
    for (size_t i = 0; i < buffer.size(); i++) {
        buffer[i] = readMemoryByte(inMemoryPort(address) ? address : address + i);
    }
    record(Kind::MemoryReadWords, 0, address, buffer.size() / 4);
}

void RecordingHost::writeMemoryWords(uint64_t address, std::span<const uint8_t> buffer) {
    flushAddress();
    for (size_t i = 0; i < buffer.size(); i++) {
        writeMemoryByte(inMemoryPort(address) ? address : address + i, buffer[i]);
    }
    record(Kind::MemoryWriteWords, 0, address, buffer.size() / 4);
}

// Only accumulates the requested time for totalStall(); no real waiting happens.
void RecordingHost::stall(uint32_t microseconds) {
    flushAddress();
    totalStall_ += microseconds;
    record(Kind::Stall, microseconds);
}

// A mapping fails if failMapping registered this address for this space, or if it is an I/O
// address of 0. On success the address is returned unchanged. The bus type and number are ignored.
std::optional<uint64_t> RecordingHost::mapDeviceBase(INTERFACE_TYPE, uint32_t, uint64_t address,
                                                     uint32_t length, bool inIoSpace) {
    flushAddress();
    bool fails = failedMaps_.count({address, inIoSpace}) != 0 || (inIoSpace && address == 0);
    record(fmt::format("map {} {:X}+{}={}", inIoSpace ? "io" : "mem", address, length,
                       fails ? "fail" : "ok"));
    if (fails) {
        return std::nullopt;
    }
    return address;
}

// The port:: helpers decide whether the pointer stands for memory or an I/O port, and the log line
// uses the matching conversion.
void RecordingHost::freeDeviceBase(PVOID mappedAddress) {
    if (port::isMemoryAddress(mappedAddress)) {
        record(fmt::format("unmap mem {:X}", port::physicalOf(mappedAddress)));
    } else {
        record(fmt::format("unmap io {:X}", port::portOf(mappedAddress)));
    }
}

// The violation is stored for violations() and logged; the call then simply returns to the caller.
void RecordingHost::contractViolation(const char* what) {
    violations_.emplace_back(what);
    record(fmt::format("violation {}", what));
}

}  // namespace cbus::test
