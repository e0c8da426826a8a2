#pragma once

// The bus controller model (WD33C93 family). The core knows nothing of the board: it talks
// to its host through SbicHost (interrupt pin, DMA request side, per-target sync value) and
// to the SCSI bus as its initiator.

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/sbic/registers.h"
#include "platform/scsi/bus.h"

namespace cbus::sbic {

enum class Variant : std::uint8_t { WD33C93, WD33C93A, WD33C93B };

// How the chip shows an RST driven on the bus by another device. The documents describe the
// Reset command and the MR pin, never RST arriving from the bus (see README.md).
enum class BusResetSeen : std::uint8_t {
    LikeResetCommand,   // registers cleared, settings kept, INT with 0x00/0x01
    DisconnectOnly,     // no report of the reset: a connection or command ends as on bus free
    LikeHardwareReset,  // as the MR pin: OWN ID and advanced mode lost, INT with 0x00
};
const char* busResetSeenName(BusResetSeen v);

// The Transfer Pad command's code: 0x19 in NetBSD and MAME, 0x21 in Linux, absent from the
// Am33C93A command list. Any other code, this one included where absent, is invalid (0x40).
enum class TransferPadCode : std::uint8_t { Code19, Code21, Absent };

// What the chip does with a bus event (a REQ, a reselection) that arrives while an interrupt is
// still unread. The datasheet only says SCSI STATUS does not change until it is read.
enum class PendingEvents : std::uint8_t {
    Queued,   // taken at once; its interrupt waits in a queue and is latched when STATUS is read
    BusHeld,  // not taken: REQ is not answered and a reselection not responded to until then
};
const char* pendingEventsName(PendingEvents v);

// LCI in the race between a selection and a reselection. The datasheet sets LCI for a command
// written "just before, or at the same time as" a pending interrupt and never says when it clears.
enum class LciRace : std::uint8_t {
    NextCommandClears,  // set for a command written while INT is pending; cleared by the next one
    StatusReadClears,   // set likewise; cleared as well when SCSI STATUS is read
    DecodeRaceSets,     // also set for a selection dropped by a reselection during its decode
};
const char* lciRaceName(LciRace v);

// Which status bytes end Select-and-Transfer with 0x47 ("incorrect status byte"), and what a
// LINKED COMMAND COMPLETE after the status gives. The documents leave both open.
enum class StatusEnd : std::uint8_t {
    LinkedTerminated,  // no 0x47; LINKED COMMAND COMPLETE stops with the byte in DATA (0x4F)
    LinkedCompletes,   // no 0x47; LINKED COMMAND COMPLETE (with or without flag) ends as 0x16
    IntermediateIs47,  // INTERMEDIATE statuses (0x10, 0x14) end with 0x47
    NotGoodIs47,       // every status byte but GOOD ends with 0x47
};
const char* statusEndName(StatusEnd v);

// Whether a reselecting target's first MESSAGE IN byte must have bit 7 set to be taken as its
// IDENTIFY (advanced mode, and inside Select-and-Transfer).
enum class ReselectionIdentify : std::uint8_t {
    AnyByte,   // whatever byte comes is taken as the IDENTIFY (0x81 with it in DATA)
    Bit7Only,  // another byte is not taken: 0x80, then its REQ; inside the sequence 0x4F
};
const char* reselectionIdentifyName(ReselectionIdentify v);

// What Select-and-Transfer does, with EDI set, when the target asserts REQ after COMMAND COMPLETE
// instead of going bus free. The datasheet defers 0x16 "until the target disconnects" and says
// nothing of a REQ meanwhile; its general rule ends the sequence on any phase it does not expect.
enum class RequestAfterComplete : std::uint8_t {
    Terminated,       // the general rule: 0x48 | phase, COMMAND PHASE 0x60, still connected
    WaitsForBusFree,  // the REQ is not answered; the sequence waits for bus free
};
const char* requestAfterCompleteName(RequestAfterComplete v);

struct SbicSettings {
    Variant variant = Variant::WD33C93B;
    BusResetSeen busReset = BusResetSeen::LikeResetCommand;
    TransferPadCode transferPad = TransferPadCode::Code19;
    PendingEvents pendingEvents = PendingEvents::Queued;
    LciRace lci = LciRace::NextCommandClears;
    StatusEnd statusEnd = StatusEnd::LinkedTerminated;
    ReselectionIdentify reselectionIdentify = ReselectionIdentify::AnyByte;
    RequestAfterComplete afterComplete = RequestAfterComplete::Terminated;
    std::uint32_t clockKHz = 20'000;
    std::uint64_t cipNs = 2'000;             // command decode time (CIP)
    std::uint64_t resetNs = 200'000;         // Reset command to INT
    std::uint64_t hardwareResetNs = 20'000;  // MR released to INT
    std::uint64_t selectionAbortNs = 200'000;
};

// What the chip needs from the board it sits on.
class SbicHost {
  public:
    virtual ~SbicHost() = default;
    virtual void sbicIntrq(bool asserted) = 0;
    // DMA request side: bytes the host side can take (inbound: target to host) or give
    // (outbound) right now, its pace, and the moves themselves.
    virtual std::size_t dmaCapacity(bool inbound) = 0;
    virtual std::uint64_t dmaNsPerByte() = 0;
    virtual void dmaToHost(std::span<const std::uint8_t> bytes) = 0;
    // Where the next `n` inbound bytes can be received in place, handed to dmaToHost() as that
    // very span afterwards; empty where the host side has no such place (they are copied).
    virtual std::span<std::uint8_t> dmaToHostInPlace(std::size_t) { return {}; }
    virtual void dmaFromHost(std::span<std::uint8_t> bytes) = 0;
    // The synchronous value to use on the bus for `busId`; nullopt: the chip's own register.
    virtual std::optional<std::uint8_t> syncFor(std::uint8_t) { return std::nullopt; }
};

// Where the data of the current command stands, as the board's data paths see it.
struct DataState {
    bool running = false;         // a command is being decoded or executing
    std::uint64_t serial = 0;     // commands accepted so far (tells a new command from an old one)
    std::uint32_t remaining = 0;  // TRANSFER COUNT: bytes still to move on the SCSI bus
    std::uint64_t resets = 0;     // resets so far (a reset ends any transfer, count or not)
};

class Sbic : public scsi::BusInitiator {
  public:
    Sbic(Machine& machine, scsi::Bus& bus, SbicHost& host, SbicSettings settings = {});

    // ---- host port (A0 = 0: address / aux status; A0 = 1: the addressed register) ----
    std::uint8_t readAuxStatus();
    void writeAddress(std::uint8_t address);
    std::uint8_t readRegister();
    void writeRegister(std::uint8_t value);
    std::uint8_t address() const { return address_; }

    // MR pin: held in reset while true; INT with status 0x00 follows the release.
    void setResetPin(bool asserted);

    // ---- DMA side, for the board ----
    // Moves the bytes of the running block whose time has come (before the board looks).
    void catchUp();
    // A catch-up whose bytes may move later, for a status read while nobody traces the moves:
    // the bytes due now are owed and their number returned; they move with the next catch-up,
    // or with settleOwed(), which the host side calls before it ends or redirects the block. A
    // move that would end the block is made at once (it releases ACK, which the target sees).
    std::size_t catchUpLater();
    void settleOwed();
    // The host side has more room or data than before: a waiting transfer goes on.
    void hostPathReady();
    // Something the transfer setting comes from (a register of the controller or of its host)
    // was written: the next retry is a real one, whatever the last found.
    void hostSettingsChanged() { xfer_.idleRetry = false; }
    // For the board's runs of accesses: whether the transfer waits for the host path (a FIFO
    // move would restart it), the block under way if one is, and how many of its bytes
    // catchUp() at `timeNs` would move.
    struct BlockFlow {
        bool inbound = false;
        bool hostSide = true;  // false: a pad, its bytes never reach the host path
    };
    bool waitingForHostPath() const { return wait_ == Wait::HostPath; }
    // Waiting for the host path, and a retry that still finds no capacity repeats the last try
    // without an effect (the setting was good): the direction. The board may then move FIFO
    // bytes that leave the capacity at zero without letting the controller retry each time.
    std::optional<bool> idleHostPathWait() const {
        return wait_ == Wait::HostPath && xfer_.idleRetry ? std::optional(xfer_.inbound)
                                                          : std::nullopt;
    }
    std::optional<BlockFlow> block() const {
        if (wait_ != Wait::Block) {
            return std::nullopt;
        }
        return BlockFlow{xfer_.inbound, running_ != Running::TransferPad};
    }
    std::size_t blockBytesDueBy(std::uint64_t timeNs) const;
    // The earliest time at which catchUp() would find `owed` more bytes due than it moved so
    // far in the running block (past the block's end: when the block ends).
    std::uint64_t blockTimeOwing(std::size_t owed) const {
        return xfer_.blockStart +
               std::min(xfer_.blockDone + owed, xfer_.blockLength) * xfer_.nsPerByte;
    }
    // catchUpLater() for a poll at a time before the block's end, which its caller knows (the
    // block's end is an event, and every access runs the events due by its time first): the
    // bytes due by now are owed, none of them the final one, so nothing moves and no division
    // finds how many they are.
    void oweDueBytes() { xfer_.owedUntil = machine_.now(); }
    // Counts whatever the bus told the controller and every reset: a change of state that came
    // neither from the host side nor from a scheduled event.
    std::uint64_t busChanges() const { return busChanges_; }
    // Every status poll asks: plain register reads, inline.
    DataState dataState() const {
        return {aux_.cip || running_ != Running::None, commandSerial_, regs_.count, resets_};
    }
    // Direction of the data phase (known or expected); it asks the bus, so only when needed.
    bool dataInbound() const;
    bool dmaMode() const { return (regs_.control & control::DmaMask) != 0; }

    // ---- for tests and tools ----
    std::uint8_t peek(std::uint8_t reg) const;  // register value without side effects
    bool intrq() const { return aux_.intr; }
    std::uint32_t transferCount() const { return regs_.count; }

    // ---- scsi::BusInitiator ----
    void busArbitrationWon() override;
    void busSelected() override;
    void busRequest() override;
    void busFree() override;
    void busReselected(std::uint8_t targetId, bool idValid) override;
    void busReset() override;
    void busSettle() override { settleOwed(); }

  private:
    // What the running command waits for.
    enum class Wait {
        Nothing,
        CommandDecode,  // CIP: the command is being taken up
        ResetComplete,
        Arbitration,
        SelectionBsy,    // SEL asserted, the target's BSY not seen yet
        SelectionAbort,  // ids dropped, SEL held for the abort window
        Req,             // the next REQ from the target
        HostByte,        // DBR: the host reads or writes DATA
        Block,           // a block of handshakes is under way
        HostPath,        // the DMA side has no room or no data
        BusFree,
        Reselection,  // Select-and-Transfer: the disconnected target coming back
    };
    enum class Running {
        None,
        Select,
        SelectAndTransfer,
        TransferInfo,
        TransferPad,
        Translate,
        TargetRole
    };

    struct Registers {
        std::uint8_t ownId = 0;
        std::uint8_t control = 0;
        std::uint8_t timeout = 0;
        std::array<std::uint8_t, 12> cdb{};
        std::uint8_t targetLun = 0;
        std::uint8_t commandPhase = 0;
        std::uint8_t sync = 0;
        std::uint32_t count = 0;  // 24 bits
        std::uint8_t destinationId = 0;
        std::uint8_t sourceId = 0;
        std::uint8_t scsiStatus = 0;
        std::uint8_t command = 0;
        std::uint8_t data = 0;
        std::uint8_t queueTag = 0;
    };
    struct AuxStatus {
        bool intr = false;  // INT: a status is latched
        bool lci = false;   // last command ignored
        bool bsy = false;   // a Level II command runs
        bool cip = false;   // the command register is being decoded
        bool pe = false;    // parity error seen
        bool dbr = false;   // data buffer ready
    };
    struct Mode {
        bool advanced = false;  // EAF latched by the last Reset
        std::uint8_t divisor = 2;
        std::uint8_t busId = 0;  // the SCSI id latched by the last Reset
        bool resetHeld = false;
    };
    struct Link {
        bool connected = false;
        std::uint8_t target = 0;
        bool reqReported = false;       // the current REQ has been reported or taken up
        bool awaitingIdentify = false;  // advanced-mode reselection: IDENTIFY not yet taken
        bool wrongNexus = false;        // Select-and-Transfer reselected by another nexus
    };
    // The command's transfer (Transfer Info, the data phase of Select-and-Transfer, pads).
    struct Transfer {
        bool started = false;
        bool pio = false;     // through DATA with DBR
        bool counted = true;  // false with SBT or a zero count: one byte
        bool inbound = false;
        scsi::Phase phase = scsi::Phase::DataOut;
        bool halted = false;
        bool done = false;
        std::uint8_t pending = 0;  // outbound byte written by the host, not yet on the bus
        bool hasPending = false;
        // block under way
        std::uint64_t blockStart = 0;
        std::uint64_t nsPerByte = 0;
        std::size_t blockLength = 0;
        std::size_t blockDone = 0;
        std::optional<std::size_t> blockParity;
        EventId blockEnd;
        std::uint64_t owedUntil = 0;  // bytes due by this time are owed (catchUpLater)
        bool idleRetry = false;       // see idleHostPathWait()
    };

    // io
    std::uint8_t readReg(std::uint8_t r);
    void writeReg(std::uint8_t r, std::uint8_t v);
    void contract(const char* what, std::initializer_list<std::uint32_t> values = {});
    void trace(const char* event, std::initializer_list<std::uint32_t> values = {},
               std::string_view text = {}) {
        if (machine_.trace().on(TraceCategory::Sbic)) {
            machine_.trace().record("sbic", event, values, text);
        }
    }
    void interrupt(std::uint8_t code);
    void latchNext();
    // SCSI STATUS was read and nothing else is latched: a bus event held off is taken now.
    void takeHeldEvents();
    bool holdingBus() const {
        return aux_.intr && settings_.pendingEvents == PendingEvents::BusHeld;
    }
    // The Reset command's work. takeOwnId: OWN ID's settings take effect (the Reset command);
    // otherwise the settings in effect stay (a reset from the bus).
    void softwareReset(bool takeOwnId = true);
    void hardwareResetState();
    void clearAuxStatus();
    bool hasQueueTag() const { return settings_.variant == Variant::WD33C93B; }

    // commands
    void commandWritten(std::uint8_t value);
    void execute(std::uint8_t value);
    void endCommand();
    static bool isSelection(std::uint8_t code);
    // A selection that lost to a reselection: not started, not a resume of the reselecting nexus.
    void dropSelection(std::uint8_t value);
    void startSelect(bool atn, bool transfer);
    void startTransferInfo(bool sbt, bool pad);
    void resumeSelectAndTransfer();
    void translateAddress();
    void abort();
    void disconnectCommand();
    std::uint64_t selectionTimeoutNs() const;
    void selectionTimedOut();

    // sequencer
    void onRequest();
    void stRequest(scsi::Phase ph);
    void stDataStatusOrMessage(scsi::Phase ph);
    void stMessageIn(std::uint8_t byte);
    void stBusFree();
    void reselectedIdle(std::uint8_t targetId, bool idValid);
    void identifyAfterReselection();
    // Whether the byte a reselecting target offers may be taken as its IDENTIFY.
    bool takesAsIdentify(std::uint8_t byte) const {
        return (byte & 0x80) != 0 || settings_.reselectionIdentify == ReselectionIdentify::AnyByte;
    }
    // Whether a status byte ends Select-and-Transfer with 0x47.
    bool incorrectStatus(std::uint8_t statusByte) const;
    static bool isLinkedComplete(std::uint8_t message) {
        return message == scsi::msg::LinkedCommandComplete ||
               message == scsi::msg::LinkedCommandCompleteWithFlag;
    }
    void terminate(std::uint8_t code);
    // A message byte the sequence took but does not act on: it waits in DATA, ACK held, and
    // the host may read it there although DBR is not set.
    void messageLeftInData(std::uint8_t byte) {
        regs_.data = byte;
        dataValidWithoutDbr_ = true;
    }
    void unexpectedPhase(scsi::Phase ph) {
        terminate(status::UnexpectedPhase | static_cast<std::uint8_t>(ph));
    }
    std::size_t cdbLength() const;
    void sendCdbByte();
    std::uint8_t takeByte(scsi::Ack ack, bool* parityOk = nullptr);
    // Runs `fn` as the sequencer's next step, at the current time, unless a reset comes first.
    // A template, so that the step's capture is held in the event itself.
    template <class F>
    void process(F fn) {
        const auto gen = generation_;
        machine_.scheduler().schedule(0, [this, gen, fn = std::move(fn)] {
            if (gen == generation_) {
                fn();
            }
        });
    }

    // transfer
    void transferRequest(scsi::Phase ph);
    void startBlock();
    void finishBlock();
    void moveBlockBytes(std::size_t n);
    void byteMoved();
    void sendPending();
    std::optional<std::uint8_t> takeChecked(scsi::Ack ack);
    void pioRequest();
    void hostReadData();
    void hostWriteData(std::uint8_t v);
    void transferCompleted();
    scsi::TransferSetting transferSetting();
    std::uint8_t maxSyncOffset() const;
    std::uint32_t tcycNs() const;

    Machine& machine_;
    scsi::Bus& bus_;
    SbicHost& host_;
    SbicSettings settings_;

    Registers regs_;
    AuxStatus aux_;
    Mode mode_;
    std::array<std::uint32_t, 5> tcycByDivisor_{};  // Tcyc by mode_.divisor (2 to 4)
    Link link_;
    Transfer xfer_;
    std::uint8_t address_ = 0;
    Wait wait_ = Wait::Nothing;
    Running running_ = Running::None;
    std::uint8_t runningCode_ = 0;
    bool selectWithAtn_ = false;
    bool dataValidWithoutDbr_ = false;  // 0x81: DATA holds the IDENTIFY
    bool unheardDisconnect_ = false;    // the last 0x85 ended a reselection the host never saw
    std::size_t cdbSent_ = 0;
    std::uint64_t commandSerial_ = 0;
    std::uint64_t resets_ = 0;
    std::uint64_t busChanges_ = 0;
    bool holdAtBlockEnd_ = false;
    std::vector<std::uint8_t> blockBytes_;  // the bytes of one block move, reused
    std::deque<std::uint8_t> queued_;       // interrupts waiting for SCSI STATUS to be read
    struct HeldReselection {
        std::uint8_t target = 0;
        bool idValid = false;
    };
    std::optional<HeldReselection> heldReselection_;  // not responded to while INT is pending
    EventId timer_;
    EventId decodeEvent_;
    std::uint64_t generation_ = 0;  // bumped by resets: stale events ignore themselves
};

}  // namespace cbus::sbic
