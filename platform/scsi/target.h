#pragma once

// A SCSI target: an interpreter that turns each command into a queue of bus actions
// (send data, status, messages; take data; go bus free; wait; reselect), played out by the
// one sequencer every target shares. Device kinds only interpret commands; the SCSI-2
// message rules (IDENTIFY, SDTR, WDTR, disconnect and reselection, rejects, ABORT, BUS DEVICE
// RESET) and every misbehaviour switch live here.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/scsi/bus.h"
#include "platform/scsi/image.h"
#include "platform/scsi/scsi.h"

namespace cbus::scsi {

// Misbehaviour switches, armed with Target::fail().
enum class Fault : std::uint8_t {
    RejectSdtr,        // answer SDTR with MESSAGE REJECT
    CounterOfferSdtr,  // answer SDTR with a longer period and a smaller offset than asked
    SdtrOutOfLimits,   // answer SDTR with a shorter period and a larger offset than asked
    InitiateSdtr,      // start an SDTR after the IDENTIFY (values: FaultTrigger::sdtrPeriod/Offset)
    InitiateWdtr,      // start a WDTR (width 16 bits) after the IDENTIFY
    DisconnectAfterCommand,  // disconnect after the CDB (needs disconnect privilege)
    DisconnectMidData,       // disconnect at FaultTrigger::byte of the data phase, with SAVE DATA
                             // POINTER
    DisconnectMidDataNoSdp,  // the same without SAVE DATA POINTER
    DisconnectNoSdp,         // disconnect after the command with no SAVE DATA POINTER before it
    RestorePointers,  // send RESTORE POINTERS at FaultTrigger::byte of the data phase, then resend
    ModifyDataPointer,  // send MODIFY DATA POINTER (FaultTrigger::argument) at FaultTrigger::byte
    ParityError,  // bad parity on byte FaultTrigger::byte of phase FaultTrigger::phase (MESSAGE IN:
                  // of the first message after the CDB), once per command
    BusFree,      // go bus free at byte FaultTrigger::byte of phase FaultTrigger::phase
    ReselectWithoutIdentify,  // reselect and go straight to the data/status phase, or send
                              // FaultTrigger::message first (a message that is no IDENTIFY)
    ReselectWrongLun,         // reselect with an IDENTIFY for another LUN (FaultTrigger::lun)
    Stall,  // stop for FaultTrigger::durationNs before phase FaultTrigger::phase; in MESSAGE OUT,
            // after its FaultTrigger::byte-th byte (inside the phase, with REQ withheld)
    NoSelectionResponse,    // do not answer selection
    Busy,                   // end the command with BUSY status
    CheckCondition,         // end the command with CHECK CONDITION and FaultTrigger::sense
    ExtendedMessage,        // send extended message FaultTrigger::message (any length byte)
    SurplusMessageBytes,    // send FaultTrigger::message bytes after COMMAND COMPLETE's status
    UnknownMessage,         // send message FaultTrigger::message after the CDB
    InitiateRecovery,       // send INITIATE RECOVERY after the CDB
    LinkedCommandComplete,  // end with LINKED COMMAND COMPLETE instead of COMMAND COMPLETE;
                            // with FaultTrigger::message, its first byte (0x0A or 0x0B) after
                            // an INTERMEDIATE status, as a linked command ends
    ResetBus,               // assert RST when the command arrives
    LoseAgreement,          // power cycle before the command: the synchronous agreement is lost
};
const char* faultName(Fault f);

// When a fault fires, and its arguments.
struct FaultTrigger {
    std::uint32_t skip = 0;                      // eligible commands to let pass first
    std::uint32_t times = 0xFFFFFFFF;            // commands it hits, then it is spent
    std::optional<std::uint8_t> opcode;          // only commands with this operation code
    double probability = 1.0;                    // chance per eligible command (machine's seed)
    Phase phase = Phase::DataIn;                 // ParityError, BusFree, Stall
    std::uint32_t byte = 0;                      // byte index within the phase
    Sense sense{sense::HardwareError, 0x44, 0};  // CheckCondition
    std::vector<std::uint8_t> message;     // ExtendedMessage, SurplusMessageBytes, UnknownMessage,
                                           // ReselectWithoutIdentify, LinkedCommandComplete
    std::int32_t argument = 0;             // ModifyDataPointer
    std::uint8_t lun = 1;                  // ReselectWrongLun
    std::uint64_t durationNs = 1'000'000;  // Stall
    std::uint8_t sdtrPeriod = 50;          // InitiateSdtr
    std::uint8_t sdtrOffset = 8;
};

// Synchronous agreement with the initiator: offset 0 means asynchronous.
struct SyncAgreement {
    std::uint8_t offset = 0;
    std::uint8_t periodFactor = 0;  // period = factor x 4 ns
    std::uint32_t periodNs() const { return periodFactor * 4u; }
    bool operator==(const SyncAgreement&) const = default;
};

struct TargetSettings {
    std::uint8_t id = 0;
    std::vector<std::uint8_t> luns{0};  // LUNs that exist
    std::string vendor = "CBUSSIM";
    std::string product = "VIRTUAL DEVICE";
    std::string revision = "1.0";
    std::uint8_t maxSyncOffset = 8;         // 0: not synchronous-capable (rejects SDTR)
    std::uint8_t minSyncPeriodFactor = 50;  // 25 for a Fast SCSI device
    bool disconnects = true;                // disconnects for slow work when allowed
    std::uint64_t commandOverheadNs = 100'000;
    std::uint64_t reselectDelayNs = 200'000;          // bus free to reselection, at least
    std::uint64_t disconnectThresholdNs = 1'000'000;  // work at least this long disconnects
    // UNIT ATTENTION, POWER ON OR RESET pending on every LUN from power-on, and again after a
    // bus reset, a BUS DEVICE RESET or a power cycle, as on real devices. A test that needs a
    // quiet start turns it off.
    bool unitAttention = true;
    std::string serialNumber;  // INQUIRY page 0x80; empty: made from the id
};

// One command as the target received it.
struct Command {
    std::uint8_t lun = 0;
    std::vector<std::uint8_t> cdb;
    std::uint8_t opcode() const { return cdb.empty() ? 0 : cdb[0]; }
};

class Target {
  public:
    Target(Bus& bus, TargetSettings settings);
    virtual ~Target() = default;
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;

    std::uint8_t id() const { return settings_.id; }
    const TargetSettings& settings() const { return settings_; }
    SyncAgreement agreement() const { return agreement_; }
    void setAgreement(SyncAgreement a) { agreement_ = a; }
    bool connected() const { return connected_; }
    // Commands completed (status sent) since attach: lets a test wait for the target.
    std::uint64_t commandsDone() const { return commandsDone_; }
    // Times this target went bus free with a connection open and neither COMMAND COMPLETE nor
    // DISCONNECT as its last message (nor an ABORT or BUS DEVICE RESET from the initiator);
    // the bus tells its watcher of each one.
    std::uint64_t unexpectedFrees() const { return unexpectedFrees_; }
    // SDTR messages received from the initiator, and the commands that were the first after
    // power-on, a bus reset, a BUS DEVICE RESET or a power cycle (each a fresh start without
    // a synchronous agreement).
    std::uint64_t sdtrReceived() const { return sdtrReceived_; }
    std::uint64_t freshStarts() const { return freshStarts_; }
    const Sense& pendingSense(std::uint8_t lun) const;
    // A UNIT ATTENTION condition waits for the next command to `lun`.
    bool unitAttentionPending(std::uint8_t lun) const { return unitAttention_[lun & 7]; }

    // Arms a misbehaviour switch; a second call for the same fault replaces it.
    void fail(Fault fault, FaultTrigger trigger = {});
    void clearFault(Fault fault);
    void clearFaults();
    // While held, no switch fires and none is drawn for: a test's own requests between its
    // episodes of misbehaviour leave the switches as they were.
    void holdFaults(bool on) { faultsHeld_ = on; }

    // ---- bus side: called by Bus only ----
    bool answersSelection();
    void selected(bool atn);
    void reselectionAccepted();
    void arbitrationWon();
    // Returns how many bytes of `in` the target drove (the rest it left alone).
    std::size_t handshake(std::span<std::uint8_t> in, std::span<const std::uint8_t> out, Ack ack);
    void ackNegated();
    void initiatorLeft();
    void busReset();
    // Bytes the current REQ starts without a pause, and the first bad-parity index among them.
    std::size_t runLength() const;
    std::optional<std::size_t> runParityError(std::size_t length) const;
    // The initiator drove a data phase with a setting this target did not agree to.
    void dataOutGarbled();

  protected:
    // A device kind interprets a command whose LUN exists: queue actions with the calls below.
    virtual void execute(const Command& cmd) = 0;
    virtual DeviceType deviceType() const = 0;
    virtual bool removable() const { return false; }
    // Bytes of a standard INQUIRY answer (the base fills in the common layout).
    virtual std::vector<std::uint8_t> inquiryData(std::uint8_t lun);
    // Whether the device kind answers every LUN (the phantom-LUN CD-ROM does).
    virtual bool lunExists(std::uint8_t lun) const;

    // ---- interpreter vocabulary ----
    // Work that takes `ns` before the data or status: a disconnect point when it is long enough
    // and the initiator allowed it, else the target stays connected and waits.
    void work(std::uint64_t ns);
    void dataIn(std::vector<std::uint8_t> bytes);
    // The same for a medium read whose bytes go out straight from the medium. A data-in fault
    // firing on this command takes its bytes into a buffer first, as above.
    void dataIn(std::shared_ptr<BlockImage::DeferredRead> read);
    // A buffer for the next dataIn(): the storage of the last one sent, so that a medium read
    // neither allocates nor clears its bytes again. Its contents are stale; the caller sizes and
    // fills it.
    std::vector<std::uint8_t> dataInBuffer() { return std::move(spareDataIn_); }
    void dataOut(std::size_t count, std::function<void(std::vector<std::uint8_t>)> done);
    // Status, then COMMAND COMPLETE, then bus free. Sense is kept for REQUEST SENSE.
    void complete(std::uint8_t statusByte);
    void good() { complete(status::Good); }
    void checkCondition(Sense s);
    // Common commands every device kind answers: TEST UNIT READY, INQUIRY, REQUEST SENSE.
    // Returns false when the operation code is not one of them.
    bool executeCommon(const Command& cmd);
    // MODE SENSE(6) or (10): header, block descriptor (unless DBD) and the pages asked for.
    // `pages` lists the supported page codes in the order of an all-pages answer; `page(code)`
    // gives a page's current bytes (code, length, parameters). Changeable values come back as
    // a mask of what MODE SELECT may change (nothing here); saved values are not supported.
    void modeSense(const Command& cmd, std::uint32_t descriptorBlocks, std::uint32_t blockSize,
                   const std::vector<std::uint8_t>& pages,
                   const std::function<std::vector<std::uint8_t>(std::uint8_t)>& page);
    // START STOP UNIT: a stopped unit answers medium access with NOT READY until started.
    void startStopUnit(const Command& cmd);
    // NOT READY, INITIALIZING COMMAND REQUIRED for a stopped unit; false when it is running.
    bool notReady(const Command& cmd);

    // ---- raw sequencer actions (scripted targets) ----
    // What a fresh selection queues; the default takes a command (after any message out).
    virtual void onSelected();
    void sendBytes(Phase phase, std::vector<std::uint8_t> bytes);
    void sendMessageIn(std::vector<std::uint8_t> bytes, bool disconnectTail = false);
    void receiveBytes(Phase phase, std::size_t count,
                      std::function<void(std::vector<std::uint8_t>)> done);
    void freeBus(bool disconnectTail = false);
    void waitFor(std::uint64_t ns, bool disconnectTail = false);
    void reselect(bool disconnectTail = false);
    void call(std::function<void()> fn);

    Bus& bus_;
    Machine& machine_;
    TargetSettings settings_;
    const Command& current() const { return command_; }
    void trace(const char* event, std::initializer_list<std::uint32_t> values = {},
               std::string_view text = {}) {
        if (machine_.trace().on(TraceCategory::Target)) {
            record(event, values, text);
        }
    }
    void record(const char* event, std::initializer_list<std::uint32_t> values,
                std::string_view text);

  private:
    struct Action {
        enum class Kind {
            Send,
            Receive,
            ReceiveCommand,
            ReceiveMessage,
            Free,
            Wait,
            Reselect,
            Call
        };
        Kind kind = Kind::Call;
        Phase phase = Phase::MessageIn;
        std::vector<std::uint8_t> bytes;                     // to send, or received so far
        std::shared_ptr<BlockImage::DeferredRead> deferred;  // to send instead of bytes
        std::size_t count = 0;                               // bytes to move
        std::size_t pos = 0;
        std::optional<std::size_t> badParity;  // byte index sent with bad parity
        bool disconnectTail = false;           // part of a disconnect that a reject cancels
        bool isMessage = false;
        std::uint64_t ns = 0;
        std::function<void(std::vector<std::uint8_t>)> received;
        std::function<void()> call;
    };
    enum class Wait { Nothing, Run, Req, AckNegate, Timer, Bus };

    // sequencer
    void kick();
    void run();
    void push(Action a) { queue_.push_back(std::move(a)); }
    // The bytes of a Send action from its position on, as many as `out` holds.
    static void sendFrom(Action& a, std::span<std::uint8_t> out) {
        if (a.deferred) {
            a.deferred->read(a.pos, out);
        } else {
            std::copy_n(a.bytes.begin() + static_cast<std::ptrdiff_t>(a.pos), out.size(),
                        out.begin());
        }
    }
    void pushFront(std::vector<Action> actions);
    // DISCONNECT (after SAVE DATA POINTER if asked), bus free, `workNs` (at least the
    // reselection delay), reselection and IDENTIFY; nothing but the wait without privilege.
    void disconnectHere(bool saveDataPointer, std::uint64_t workNs);
    void restoreSuspended();
    void completeAction();
    void abandonNexus(const char* why);
    void reselectTimedOut();

    // protocol
    void messageOutReceived(const std::vector<std::uint8_t>& bytes);
    void commandReceived(std::vector<std::uint8_t> cdb);
    void sdtrReceived(std::uint8_t period, std::uint8_t offset);
    void messageRejected();
    void powerCycle();
    void noteFreshStart();
    void raiseUnitAttention();
    bool answerUnitAttention();
    std::vector<std::uint8_t> vitalProductData(std::uint8_t page);

    // faults
    bool fires(Fault f);
    void armFaultsForCommand();
    void spendParityError();
    void noteMessageSent(const Action& a);
    void forgetMessages();
    static bool offersSdtr(const std::vector<std::uint8_t>& bytes);
    const FaultTrigger* active(Fault f) const;
    bool stallsInMessageOut(std::size_t bytesTaken);

    Command command_;
    std::deque<Action> queue_;
    std::vector<std::uint8_t> spareDataIn_;  // see dataInBuffer()
    Wait waiting_ = Wait::Nothing;
    EventId timer_;
    EventId reselectTimeout_;
    bool connected_ = false;
    bool kicked_ = false;
    bool inMessageOut_ = false;
    bool identified_ = false;
    bool disconnectAllowed_ = false;
    bool reselectWithoutIdentify_ = false;
    static constexpr std::uint8_t kSdtrSent = 0xFE;  // lastMessageSent_ for an extended SDTR
    static constexpr std::uint8_t kWdtrSent = 0xFD;  // and for an extended WDTR
    static constexpr std::uint8_t kNoMessage = 0xFF;
    std::uint8_t lastMessageSent_ = kNoMessage;
    bool pendingSdtrAnswered_ = false;
    bool dataMoved_ = false;
    std::deque<Action> suspended_;  // a disconnected nexus while another selection is served
    Command suspendedCommand_;
    std::vector<std::uint8_t> lastMessageBytes_;
    std::uint8_t initiatorId_ = 7;
    SyncAgreement agreement_;
    std::map<std::uint8_t, Sense> sense_;
    std::array<bool, 8> unitAttention_{};
    std::array<bool, 8> stopped_{};
    std::uint64_t commandsDone_ = 0;
    std::uint64_t commandsSeen_ = 0;
    bool freeAnnounced_ = false;  // the last message sent in this connection announced bus free
    std::uint64_t unexpectedFrees_ = 0;
    std::uint64_t sdtrReceived_ = 0;
    bool agreementFresh_ = true;  // no command since power-on or the last agreement loss
    std::uint64_t freshStarts_ = 0;

    struct Armed {
        FaultTrigger trigger;
        std::uint32_t eligibleSeen = 0;
        std::uint32_t fired = 0;
    };
    std::map<Fault, Armed> faults_;
    bool faultsHeld_ = false;
    std::map<Fault, FaultTrigger> firing_;  // faults hitting the current command
    std::uint64_t generation_ = 0;          // bumped when a nexus is abandoned
};

// Inline: the bus asks at every burst, and an optional returned across a call is written in
// parts and read back whole, which stalls the processor on each return.
inline std::optional<std::size_t> Target::runParityError(std::size_t length) const {
    if (queue_.empty()) {
        return std::nullopt;
    }
    const Action& a = queue_.front();
    if (a.badParity && *a.badParity >= a.pos && *a.badParity < a.pos + length) {
        return *a.badParity - a.pos;
    }
    return std::nullopt;
}

}  // namespace cbus::scsi
