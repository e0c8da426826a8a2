// What a run shows of itself: the event trace as text (one event a line, simulated time first,
// names decoded, byte handshakes grouped into one line per run of bytes) and the bus signals
// as a VCD file for a waveform viewer.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/trace/trace.h"

namespace cbus::cbsim {

// Trace categories: port driver, driver routines, controller and board, bus and targets.
enum TraceCategory : unsigned {
    kTracePort = 1,
    kTraceDriver = 2,
    kTraceChip = 4,
    kTraceBus = 8,
    kTraceAll = 15,
};

// "port,driver,chip,bus" (any subset, or "all"); throws std::invalid_argument on another name.
unsigned parseTraceCategories(std::string_view list);
unsigned traceCategoryOf(const TraceEvent& e);

class TraceWriter {
  public:
    TraceWriter(std::ostream& out, unsigned categories, bool perByte);
    ~TraceWriter();
    TraceWriter(const TraceWriter&) = delete;
    TraceWriter& operator=(const TraceWriter&) = delete;

    void event(const TraceEvent& e);
    void flush();  // the byte run still open

  private:
    struct Run {
        std::uint64_t time = 0;
        std::uint32_t phase = 0;
        bool inbound = false;
        std::uint64_t count = 0;
        std::uint64_t events = 0;
        std::vector<std::uint8_t> bytes;  // the bytes known (each handshake's first)
        bool partial = false;             // some handshakes moved more than one byte
        std::string note;
    };
    void line(std::uint64_t time, std::string_view source, std::string_view what);

    std::ostream& out_;
    unsigned categories_;
    bool perByte_;
    std::optional<Run> run_;
    std::vector<std::uint8_t> messageIn_;  // a target's message not yet whole
};

// Decoded words for one event ("command Select-with-ATN-and-Transfer", ...), no time or source.
std::string describeEvent(const TraceEvent& e);
// The bytes of one phase in words: CDB, messages, status.
std::string describeBytes(std::uint32_t phase, const std::vector<std::uint8_t>& bytes);

// Writes BSY, SEL, ATN, C/D, I/O, MSG, REQ, ACK, RST, the data lines, the phase and the
// adapter's interrupt line as a value change dump in nanoseconds.
class VcdWriter {
  public:
    explicit VcdWriter(std::ostream& out, std::uint64_t resetHoldNs = 25'000);
    ~VcdWriter();
    VcdWriter(const VcdWriter&) = delete;
    VcdWriter& operator=(const VcdWriter&) = delete;

    void event(const TraceEvent& e);
    void finish();

  private:
    enum Signal { Bsy, Sel, Atn, Cd, Io, Msg, Req, Ack, Rst, Irq, Data, Phase, kSignals };
    struct Change {
        std::uint64_t time;
        Signal signal;
        std::uint32_t value;
    };
    void set(Signal s, std::uint32_t value);
    void later(Change c);
    void advance(std::uint64_t time);
    void setPhase(std::uint32_t phase);
    void release();
    void writeText();

    static constexpr std::size_t kTextFlush = 64 * 1024;
    std::ostream& out_;
    fmt::memory_buffer text_;  // value changes not yet written
    std::uint64_t resetHoldNs_;
    std::uint64_t now_ = 0;
    bool timeWritten_ = false;
    std::uint32_t values_[kSignals]{};
    std::vector<Change> pending_;  // pulse ends, in time order
    bool finished_ = false;
};

}  // namespace cbus::cbsim
