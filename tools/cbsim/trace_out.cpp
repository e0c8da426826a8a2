/*
 * Turns the simulation's TraceEvent stream into a readable text trace and a VCD waveform of the
 * SCSI bus. TraceWriter drops events outside the chosen categories, names chip commands, statuses,
 * opcodes and messages, and folds consecutive bus handshakes of one phase and direction into a
 * single line that flush() writes once the run ends. VcdWriter keeps the current value of each
 * signal and writes only changes. It queues the falling edges of REQ, ACK and RST to be drawn
 * later, and holds its text in a buffer until the buffer is large. Both writers flush on finish or
 * destruction, so the last output only appears then.
 */
#include "tools/cbsim/trace_out.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>

#include "platform/sbic/registers.h"
#include "platform/scsi/scsi.h"
#include "tools/cbsim/names.h"

namespace cbus::cbsim {
namespace {

// At most this many bytes of a handshake run are listed in hex before " ...".
constexpr std::size_t kBytesShown = 16;
constexpr std::uint64_t kHandshakeNs = 10;  // REQ/ACK pulse width drawn for a handshake

// Names a chip command by its masked code and appends "(single byte)" when the Sbt bit is set;
// codes not in the table print as hex.
std::string sbicCommandName(std::uint32_t value) {
    using namespace sbic::cmd;
    static constexpr std::array<std::pair<std::uint8_t, const char*>, 23> kNames{{
        {Reset, "Reset"},
        {Abort, "Abort"},
        {AssertAtn, "Assert ATN"},
        {NegateAck, "Negate ACK"},
        {Disconnect, "Disconnect"},
        {Reselect, "Reselect"},
        {SelectAtn, "Select-with-ATN"},
        {Select, "Select-without-ATN"},
        {SelectAtnTransfer, "Select-with-ATN-and-Transfer"},
        {SelectTransfer, "Select-without-ATN-and-Transfer"},
        {ReselectReceive, "Reselect-and-Receive-Data"},
        {ReselectSend, "Reselect-and-Send-Data"},
        {WaitSelectReceive, "Wait-for-Select-and-Receive"},
        {SendStatusCc, "Send-Status-and-Command-Complete"},
        {SendDisconnect, "Send-Disconnect-Message"},
        {SetIdi, "Set-IDI"},
        {ReceiveCommand, "Receive-Command"},
        {SendUnspecifiedIn, "Send-Unspecified-Data-In"},
        {TranslateAddress, "Translate-Address"},
        {TransferPad, "Transfer-Pad"},
        {TransferInfo, "Transfer-Info"},
        {0x11, "Receive-Data"},
        {0x14, "Send-Data"},
    }};
    // Masking drops flag bits such as Sbt, so the single-byte form of a command finds the same
    // name.
    const std::uint8_t code = value & Mask;
    for (const auto& [c, name] : kNames) {
        if (c == code) {
            return std::string(name) + ((value & Sbt) != 0 ? " (single byte)" : "");
        }
    }
    // The raw value is printed with its flag bits included.
    return fmt::format("command {:#04x}", value);
}

// Exact status codes are matched first; the four grouped statuses carry the target's bus phase in
// their low three bits.
std::string chipStatusName(std::uint32_t code) {
    using namespace sbic::status;
    // Built for every code but used only by the grouped statuses.
    const auto phase = static_cast<scsi::Phase>(code & 7);
    const std::string inPhase = fmt::format(", target in {}", scsi::phaseName(phase));
    switch (code) {
        case Reset:
            return "reset done";
        case ResetAdvanced:
            return "reset done, advanced features";
        case ReselectDone:
            return "reselect done";
        case SelectDone:
            return "selection done";
        case TargetDone:
            return "target command done";
        case TranslateDone:
            return "translate done";
        case SelectTransferDone:
            return "select-and-transfer done";
        case MessageInPaused:
            return "message in, ACK held";
        case SaveDataPointer:
            return "SAVE DATA POINTER, ACK held";
        case SelectAborted:
            return "selection aborted";
        case ReselectedWrongNexus:
            return "reselected by another nexus";
        case InvalidCommand:
            return "invalid command";
        case UnexpectedDisconnect:
            return "unexpected disconnect";
        case Timeout:
            return "selection time-out";
        case ParityError:
            return "parity error";
        case ParityErrorAtn:
            return "parity error, ATN asserted";
        case TranslateOverflow:
            return "translate overflow";
        case ReselectedWrongTarget:
            return "reselected during selection";
        case BadStatusByte:
            return "bad status byte";
        case Reselected:
            return "reselected";
        case ReselectedAdvanced:
            return "reselected, IDENTIFY in DATA";
        case Disconnected:
            return "disconnected";
        default:
            break;
    }
    // The upper five bits choose the group and the low three give the phase named in inPhase.
    if ((code & 0xF8) == TransferDone) {
        return "transfer done" + inPhase;
    }
    if ((code & 0xF8) == Aborted) {
        return "aborted" + inPhase;
    }
    if ((code & 0xF8) == UnexpectedPhase) {
        return "terminated: unexpected phase" + inPhase;
    }
    if ((code & 0xF8) == Request) {
        return "service required: REQ" + inPhase;
    }
    // Any other code is shown raw.
    return fmt::format("status {:#04x}", code);
}

// Space-separated two-digit hex of the first `max` bytes, with " ..." when more follow: {0x12,
// 0x00, 0x00} with max 2 gives "12 00 ...".
std::string hexBytes(const std::vector<std::uint8_t>& bytes, std::size_t max) {
    std::string s;
    for (std::size_t i = 0; i < bytes.size() && i < max; ++i) {
        s += fmt::format("{}{:02x}", i == 0 ? "" : " ", bytes[i]);
    }
    if (bytes.size() > max) {
        s += " ...";
    }
    return s;
}

}  // namespace

// Splits on commas, normalizes each name and ORs its bit into the set, so "port,bus" selects both
// and a repeated name does no harm. An empty list gives 0. An unknown name throws
// invalid_argument, which Outputs turns into a usage failure.
unsigned parseTraceCategories(std::string_view list) {
    unsigned out = 0;
    while (!list.empty()) {
        const auto comma = list.find(',');
        const std::string name = normalizedName(list.substr(0, comma));
        // With no comma left the list ends; a trailing comma also ends the loop, because what
        // follows it is empty.
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        if (name == "port") {
            out |= kTracePort;
        } else if (name == "driver") {
            out |= kTraceDriver;
        } else if (name == "chip") {
            out |= kTraceChip;
        } else if (name == "bus") {
            out |= kTraceBus;
        } else if (name == "all") {
            out |= kTraceAll;
        } else {
            throw std::invalid_argument(
                fmt::format("trace category '{}': expected port, driver, chip, bus or all", name));
        }
    }
    return out;
}

// Port events that are calls, returns or error-log entries go to the driver category and other
// port events to port; "bus" and any source starting with "target" go to bus; everything else goes
// to chip.
unsigned traceCategoryOf(const TraceEvent& e) {
    if (e.source == "port") {
        return e.event == "call" || e.event == "return" || e.event == "error-log" ? kTraceDriver
                                                                                  : kTracePort;
    }
    if (e.source == "bus" || e.source.rfind("target", 0) == 0) {
        return kTraceBus;
    }
    return kTraceChip;  // sbic, board, dma, machine (the interrupt line)
}

// Names the bytes of one phase: the opcode in COMMAND, the status in STATUS and each message in
// MESSAGE IN or OUT. Other phases and empty input give an empty string.
std::string describeBytes(std::uint32_t phase, const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty()) {
        return {};
    }
    switch (static_cast<scsi::Phase>(phase)) {
        case scsi::Phase::Command:
            return opcodeName(bytes[0]);
        case scsi::Phase::Status:
            return scsiStatusName(bytes[0]);
        case scsi::Phase::MessageIn:
        case scsi::Phase::MessageOut: {
            std::vector<std::string> parts;
            for (std::size_t i = 0; i < bytes.size();) {
                const std::uint8_t b = bytes[i];
                // An extended message is decoded only when its length and code bytes are both
                // present; otherwise the byte is named on its own.
                if (b == scsi::msg::Extended && i + 2 < bytes.size()) {
                    const std::size_t len = bytes[i + 1];
                    const std::uint8_t code = bytes[i + 2];
                    if (code == scsi::msg::ExtSdtr && len == 3 && i + 4 < bytes.size()) {
                        // The SDTR period byte counts in units of 4 ns, so a byte of 50 prints
                        // "period 200 ns".
                        parts.push_back(fmt::format("SDTR period {} ns offset {}", bytes[i + 3] * 4,
                                                    bytes[i + 4]));
                    } else if (code == scsi::msg::ExtWdtr && len == 2 && i + 3 < bytes.size()) {
                        // The width byte is an exponent: 0 is 8 bits, 1 is 16, 2 is 32.
                        parts.push_back(fmt::format("WDTR width {} bits", 8 << bytes[i + 3]));
                    } else if (code == scsi::msg::ExtModifyDataPointer) {
                        parts.push_back("MODIFY DATA POINTER");
                    } else {
                        parts.push_back(
                            fmt::format("EXTENDED MESSAGE {:#04x} length {}", code, len));
                    }
                    // Steps over the two header bytes and the length; a length of 0 still moves on
                    // by one, so the loop always advances.
                    i += 2 + std::max<std::size_t>(len, 1);
                    continue;
                }
                parts.push_back(messageName(b));
                // Bytes from 0x20 to 0x2F are two-byte messages, so their second byte is skipped.
                i += (b >= 0x20 && b < 0x30) ? 2 : 1;  // two-byte messages
            }
            return fmt::format("{}", fmt::join(parts, ", "));
        }
        default:
            return {};
    }
}

// Each known pair of source and event gets its own sentence; any event not matched falls through
// to the generic form at the end.
std::string describeEvent(const TraceEvent& e) {
    const auto v = [&](std::size_t i) { return e.value(i); };
    if (e.source == "bus") {
        if (e.event == "phase") {
            return fmt::format("phase {}", scsi::phaseName(static_cast<scsi::Phase>(v(0))));
        }
        if (e.event == "select") {
            return fmt::format("select target {}{}", v(0), v(1) != 0 ? " with ATN" : "");
        }
        if (e.event == "connected") {
            return fmt::format("connected to target {}", v(0));
        }
        if (e.event == "reselect") {
            return fmt::format("target {} reselects", v(0));
        }
        if (e.event == "bus-free") {
            return fmt::format("bus free (target {} let go)", v(0));
        }
        if (e.event == "in" || e.event == "out") {
            return fmt::format("{} {} byte{}, first {:#04x}",
                               scsi::phaseName(static_cast<scsi::Phase>(v(0))), v(1),
                               v(1) == 1 ? "" : "s", v(2));
        }
        if (e.event == "arbitration-won") {
            return fmt::format("arbitration won by id {}", v(0));
        }
    } else if (e.source == "sbic") {
        if (e.event == "command") {
            return "command " + sbicCommandName(v(0));
        }
        if (e.event == "interrupt") {
            return fmt::format("interrupt: status {:#04x} {} (command phase {:#04x})", v(0),
                               chipStatusName(v(0)), v(1));
        }
        if (e.event == "block") {
            return fmt::format("block of {} bytes at {} ns a byte, {}", v(0), v(1),
                               scsi::phaseName(static_cast<scsi::Phase>(v(2))));
        }
    } else if (e.source == "port") {
        if (e.event == "submit") {
            return fmt::format("submit request {}: target {} lun {} {} length {}", v(0), v(1), v(2),
                               opcodeName(static_cast<std::uint8_t>(v(3))), v(4));
        }
        if (e.event == "start") {
            return fmt::format("start request {} (target {} lun {})", v(0), v(1), v(2));
        }
        if (e.event == "complete") {
            return fmt::format("request {} complete: {}, {}, length {}", v(0),
                               srbStatusName(static_cast<std::uint8_t>(v(1))),
                               scsiStatusName(static_cast<std::uint8_t>(v(2))), v(3));
        }
        if (e.event == "error-log") {
            return fmt::format("error log: target {} lun {} {} unique id {}: {}", v(0), v(1),
                               errorCodeName(v(2)), v(3), errorSituation(v(3)));
        }
        if (e.event == "call") {
            return fmt::format("call {}", e.text);
        }
        if (e.event == "return") {
            return fmt::format("return {} = {}", e.text, v(0));
        }
        if (e.event == "notify") {
            return fmt::format("notify {}{}", e.text,
                               e.values.size() > 1 ? fmt::format(" request {}", v(1)) : "");
        }
    } else if (e.source.rfind("target", 0) == 0) {
        if (e.event == "command") {
            return fmt::format("command {} lun {} ({} bytes)",
                               opcodeName(static_cast<std::uint8_t>(v(0))), v(1), v(2));
        }
        if (e.event == "status") {
            return fmt::format("status {} lun {}", scsiStatusName(static_cast<std::uint8_t>(v(0))),
                               v(1));
        }
    } else if (e.source == "board" && e.event == "command") {
        // Board command bits 0x01, 0x02 and 0x10 are spelled out; any other bit shows only in the
        // hex value.
        std::vector<const char*> parts;
        if ((v(0) & 0x01) != 0) {
            parts.push_back("connect DMA");
        }
        if ((v(0) & 0x02) != 0) {
            parts.push_back("arm FIFO/window");
        }
        if ((v(0) & 0x10) != 0) {
            parts.push_back("clear end");
        }
        return fmt::format("command {:#04x} ({})", v(0),
                           parts.empty() ? "none" : fmt::format("{}", fmt::join(parts, ", ")));
    } else if (e.source == "machine" && (e.event == "irq-raise" || e.event == "irq-lower")) {
        return fmt::format("interrupt line {} {}", v(0), e.event == "irq-raise" ? "up" : "down");
    }
    // Generic form: the event name, each value in hex, then the text, e.g. event "x", values {1,
    // 2} and text "t" give "x 0x01 0x02  t".
    std::string s = e.event;
    for (auto x : e.values) {
        s += fmt::format(" {:#04x}", x);
    }
    if (!e.text.empty()) {
        s += "  " + e.text;
    }
    return s;
}

TraceWriter::TraceWriter(std::ostream& out, unsigned categories, bool perByte)
    : out_(out), categories_(categories), perByte_(perByte) {}

// Destroying the writer writes any handshake run still pending.
TraceWriter::~TraceWriter() {
    flush();
}

void TraceWriter::line(std::uint64_t time, std::string_view source, std::string_view what) {
    // Event times are in ns and printed as microseconds with three decimals, right-aligned in 14
    // columns: 1234567 ns prints as "1234.567 us".
    fmt::print(out_, "{:>14.3f} us  {:<8} {}\n", static_cast<double>(time) / 1000.0, source, what);
}

// Bytes of whole messages at the front of `bytes`; the rest is a message still arriving.
static std::size_t wholeMessages(const std::vector<std::uint8_t>& bytes) {
    // Walks message lengths: an extended message is 2 plus its length byte, two-byte messages are
    // 2, and all others 1. It stops at the first message not wholly present, so an extended
    // message with length 3 needs 5 bytes, and 4 of them give 0.
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t length = 1;
        if (bytes[i] == scsi::msg::Extended) {
            if (i + 1 >= bytes.size()) {
                break;
            }
            // A length byte of 0 stands for 256.
            length = 2 + (bytes[i + 1] == 0 ? 256 : bytes[i + 1]);
        } else if (bytes[i] >= 0x20 && bytes[i] < 0x30) {
            length = 2;
        }
        if (i + length > bytes.size()) {
            break;
        }
        i += length;
    }
    return i;
}

void TraceWriter::flush() {
    // Nothing is written while no run is pending.
    if (!run_) {
        return;
    }
    const Run& r = *run_;
    const auto phase = static_cast<scsi::Phase>(r.phase);
    // Bursts of several bytes leave only their first byte in the trace: a run of them shows
    // its size and first byte, a run of single handshakes shows its bytes.
    std::string what =
        r.partial
            ? fmt::format("{} {} bytes in {} bursts, first byte {:02x}", scsi::phaseName(phase),
                          r.count, r.events, r.bytes.empty() ? 0 : r.bytes[0])
            : fmt::format("{} {} byte{}: {}", scsi::phaseName(phase), r.count,
                          r.count == 1 ? "" : "s", hexBytes(r.bytes, kBytesShown));
    // Words are added only to runs of single handshakes, because bursts keep only their first
    // byte.
    if (!r.partial) {
        std::string words;
        if (phase == scsi::Phase::MessageIn) {
            // A target's message arrives a byte per interrupt: words once it is whole.
            messageIn_.insert(messageIn_.end(), r.bytes.begin(), r.bytes.end());
            // Whole messages are described and removed from the buffer; an incomplete tail waits
            // for the next MESSAGE IN run.
            const std::size_t whole = wholeMessages(messageIn_);
            if (whole > 0) {
                words = describeBytes(
                    r.phase,
                    {messageIn_.begin(), messageIn_.begin() + static_cast<std::ptrdiff_t>(whole)});
                messageIn_.erase(messageIn_.begin(),
                                 messageIn_.begin() + static_cast<std::ptrdiff_t>(whole));
            } else {
                words = fmt::format("message continues, {} bytes so far", messageIn_.size());
            }
        } else {
            words = describeBytes(r.phase, r.bytes);
        }
        if (!words.empty()) {
            what += "  (" + words + ")";
        }
    }
    if (!r.note.empty()) {
        what += "; " + r.note;
    }
    run_.reset();
    line(r.time, "bus", what);
}

void TraceWriter::event(const TraceEvent& e) {
    // Events outside the chosen categories are dropped before they can end or join a run, so they
    // never split one.
    if ((traceCategoryOf(e) & categories_) == 0) {
        return;
    }
    const bool handshake = e.source == "bus" && (e.event == "in" || e.event == "out");
    // ATN changes inside a message-out run (dropped before the last byte) stay on its line.
    if (run_ && !perByte_ && e.source == "bus" && (e.event == "atn-off" || e.event == "atn-on")) {
        run_->note =
            fmt::format("ATN {} after byte {}", e.event == "atn-on" ? "on" : "off", run_->count);
        return;
    }
    // Any phase other than MESSAGE IN discards a partly received message, so its bytes are never
    // joined to a later one.
    if (e.source == "bus" && e.event == "phase" &&
        static_cast<scsi::Phase>(e.value(0)) != scsi::Phase::MessageIn) {
        messageIn_.clear();
    }
    if (handshake && !perByte_) {
        const bool inbound = e.event == "in";
        // A change of phase or direction ends the current run before this handshake starts a new
        // one.
        if (run_ && (run_->phase != e.value(0) || run_->inbound != inbound)) {
            flush();
        }
        if (!run_) {
            // A new run starts at this event's time and phase, with no bytes counted yet.
            run_ = Run{e.time, e.value(0), inbound, 0, 0, {}, false, {}};
        }
        run_->count += e.value(1);
        ++run_->events;
        // One handshake that moved anything other than exactly one byte marks the whole run as
        // bursts.
        run_->partial = run_->partial || e.value(1) != 1;
        // Keeps up to kBytesShown + 1 bytes, one more than hexBytes prints, so that it knows to
        // append " ...".
        if (run_->bytes.size() <= kBytesShown) {
            run_->bytes.push_back(static_cast<std::uint8_t>(e.value(2)));
        }
        return;
    }
    // Any other event first writes the pending run, which keeps the lines in time order.
    flush();
    line(e.time, e.source, describeEvent(e));
}

// Writes the VCD header: each bus line, the 8-bit data and 3-bit phase vectors and the adapter
// IRQ, all at zero at time 0.
VcdWriter::VcdWriter(std::ostream& out, std::uint64_t resetHoldNs)
    : out_(out), resetHoldNs_(resetHoldNs) {
    out_ << "$date simulated $end\n$version cbsim $end\n$timescale 1 ns $end\n"
            "$scope module scsi $end\n"
            "$var wire 1 b BSY $end\n$var wire 1 s SEL $end\n$var wire 1 a ATN $end\n"
            "$var wire 1 c C_D $end\n$var wire 1 i I_O $end\n$var wire 1 m MSG $end\n"
            "$var wire 1 r REQ $end\n$var wire 1 k ACK $end\n$var wire 1 t RST $end\n"
            "$var wire 8 d DATA [7:0] $end\n$var wire 3 p PHASE [2:0] $end\n"
            "$upscope $end\n$scope module adapter $end\n$var wire 1 q IRQ $end\n$upscope $end\n"
            "$enddefinitions $end\n#0\n$dumpvars\n0b\n0s\n0a\n0c\n0i\n0m\n0r\n0k\n0t\n"
            "b00000000 d\nb000 p\n0q\n$end\n";
    // The header already wrote #0, so changes at time 0 need no timestamp of their own.
    timeWritten_ = true;
}

VcdWriter::~VcdWriter() {
    finish();
}

void VcdWriter::advance(std::uint64_t time) {
    // Pulse ends due before this moment come first, in order.
    while (!pending_.empty() && pending_.front().time <= time) {
        // Each due change is applied at its own time: the recursive advance moves now_ there first
        // and drains only entries that are due by then.
        const Change c = pending_.front();
        pending_.erase(pending_.begin());
        advance(c.time);
        set(c.signal, c.value);
    }
    // Time never goes back; the new timestamp is written by the first change made at that time, so
    // quiet stretches write nothing.
    if (time > now_) {
        now_ = time;
        timeWritten_ = false;
    }
}

void VcdWriter::set(Signal s, std::uint32_t value) {
    // An unchanged value writes nothing, so repeated events add no output.
    if (values_[s] == value) {
        return;
    }
    values_[s] = value;
    auto to = std::back_inserter(text_);
    if (!timeWritten_) {
        fmt::format_to(to, "#{}\n", now_);
        timeWritten_ = true;
    }
    // VCD identifier characters in Signal order, matching the ones declared in the header.
    static constexpr char kIds[kSignals] = {'b', 's', 'a', 'c', 'i', 'm',
                                            'r', 'k', 't', 'q', 'd', 'p'};
    if (s == Data) {
        // Multi-bit vectors use the b-prefixed binary form with a space before the identifier.
        fmt::format_to(to, "b{:08b} d\n", value & 0xFF);
    } else if (s == Phase) {
        fmt::format_to(to, "b{:03b} p\n", value & 7);
    } else {
        fmt::format_to(to, "{}{}\n", value != 0 ? '1' : '0', kIds[s]);
    }
    // A long run changes signals millions of times: the text goes out in large pieces.
    if (text_.size() >= kTextFlush) {
        writeText();
    }
}

void VcdWriter::writeText() {
    out_.write(text_.data(), static_cast<std::streamsize>(text_.size()));
    text_.clear();
}

void VcdWriter::later(Change c) {
    // Inserted after any change due at the same time, so changes at equal times keep the order
    // they were scheduled in.
    const auto at = std::upper_bound(pending_.begin(), pending_.end(), c.time,
                                     [](std::uint64_t t, const Change& x) { return t < x.time; });
    pending_.insert(at, c);
}

// Bit 0 of the phase drives I/O, bit 1 C/D and bit 2 MSG; the 3-bit PHASE vector shows all three
// together.
void VcdWriter::setPhase(std::uint32_t phase) {
    set(Phase, phase & 7);
    set(Io, phase & 1);
    set(Cd, (phase >> 1) & 1);
    set(Msg, (phase >> 2) & 1);
}

// Lowers every control line and clears data and phase; RST and IRQ are left as they are.
void VcdWriter::release() {
    for (Signal s : {Bsy, Sel, Atn, Cd, Io, Msg, Req, Ack}) {
        set(s, 0);
    }
    set(Data, 0);
    set(Phase, 0);
}

void VcdWriter::event(const TraceEvent& e) {
    // Events after finish() are ignored, because the closing timestamp has already been written.
    if (finished_) {
        return;
    }
    advance(e.time);
    // From the machine only the interrupt line is drawn, and any source other than the machine and
    // the bus is ignored.
    if (e.source == "machine") {
        if (e.event == "irq-raise" || e.event == "irq-lower") {
            set(Irq, e.event == "irq-raise" ? 1 : 0);
        }
        return;
    }
    if (e.source != "bus") {
        return;
    }
    const std::string& ev = e.event;
    // Arbitration raises BSY and puts the winner's id bit on data; selection adds the target's
    // bit, raises SEL, sets ATN from the event and drops BSY.
    if (ev == "arbitration-won") {
        set(Bsy, 1);
        set(Data, 1u << (e.value(0) & 7));
    } else if (ev == "select") {
        set(Data, values_[Data] | (1u << (e.value(0) & 7)));
        set(Sel, 1);
        set(Atn, e.value(1));
        set(Bsy, 0);
    } else if (ev == "reselect") {
        set(Bsy, 1);
        set(Sel, 1);
        set(Io, 1);
        set(Bsy, 0);
    } else if (ev == "connected") {
        set(Bsy, 1);
        set(Sel, 0);
        set(Data, 0);
    } else if (ev == "phase") {
        setPhase(e.value(0));
    } else if (ev == "in" || ev == "out") {
        // A handshake sets phase and data and raises REQ and ACK; REQ falls kHandshakeNs later and
        // ACK falls twice that later.
        setPhase(e.value(0));
        set(Data, e.value(2));
        set(Req, 1);
        set(Ack, 1);
        later({e.time + kHandshakeNs, Req, 0});
        later({e.time + 2 * kHandshakeNs, Ack, 0});
    } else if (ev == "atn-on" || ev == "atn-off") {
        set(Atn, ev == "atn-on" ? 1 : 0);
    } else if (ev == "bus-free" || ev == "released" || ev == "selection-abandoned") {
        // Pending edges are dropped because release lowers REQ and ACK at once.
        pending_.clear();
        release();
    } else if (ev == "reset") {
        pending_.clear();
        release();
        set(Rst, 1);
        // RST stays asserted for resetHoldNs_ after the reset event.
        later({e.time + resetHoldNs_, Rst, 0});
    }
}

void VcdWriter::finish() {
    if (finished_) {
        return;
    }
    // Plays out the pending edges up to the last one scheduled and writes the buffered text. A
    // final timestamp one ns later gives the last change a visible width.
    advance(pending_.empty() ? now_ : pending_.back().time);
    writeText();
    out_ << '#' << now_ + 1 << '\n';
    out_.flush();
    finished_ = true;
}

}  // namespace cbus::cbsim
