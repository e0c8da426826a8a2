/*
 * Runs one emulated SCSI target through its connections: selection, command, data, status and
 * message phases, disconnection and reselection. Each step the target will take is queued as an
 * Action (send, receive, bus free, wait, reselect, callback). run() works through the queue and
 * stops whenever it must wait for a REQ/ACK handshake, a timer or arbitration; handshake and
 * ackNegated move the bytes and resume it. A generation counter makes callbacks scheduled before
 * abandonNexus return without touching the queue. Armed faults are sampled once per command into
 * firing_, and dataIn, dataOut, complete and disconnectHere consult that set to cut, repeat or
 * mark what they queue.
 */
#include "platform/scsi/target.h"

#include <algorithm>

#include <fmt/format.h>

namespace cbus::scsi {

namespace {
// The most a phase's receive buffer takes at its first byte; longer phases grow as they come.
constexpr std::size_t kReserveAtMost = std::size_t{1} << 20;
}  // namespace

// Gives each Fault the hyphenated name the trace records. A value outside the listed enumerators
// falls through to "?".
const char* faultName(Fault f) {
    switch (f) {
        case Fault::RejectSdtr:
            return "reject-sdtr";
        case Fault::CounterOfferSdtr:
            return "counter-offer-sdtr";
        case Fault::SdtrOutOfLimits:
            return "sdtr-out-of-limits";
        case Fault::InitiateSdtr:
            return "initiate-sdtr";
        case Fault::InitiateWdtr:
            return "initiate-wdtr";
        case Fault::DisconnectAfterCommand:
            return "disconnect-after-command";
        case Fault::DisconnectMidData:
            return "disconnect-mid-data";
        case Fault::DisconnectMidDataNoSdp:
            return "disconnect-mid-data-no-sdp";
        case Fault::DisconnectNoSdp:
            return "disconnect-no-sdp";
        case Fault::RestorePointers:
            return "restore-pointers";
        case Fault::ModifyDataPointer:
            return "modify-data-pointer";
        case Fault::ParityError:
            return "parity-error";
        case Fault::BusFree:
            return "bus-free";
        case Fault::ReselectWithoutIdentify:
            return "reselect-without-identify";
        case Fault::ReselectWrongLun:
            return "reselect-wrong-lun";
        case Fault::Stall:
            return "stall";
        case Fault::NoSelectionResponse:
            return "no-selection-response";
        case Fault::Busy:
            return "busy";
        case Fault::CheckCondition:
            return "check-condition";
        case Fault::ExtendedMessage:
            return "extended-message";
        case Fault::SurplusMessageBytes:
            return "surplus-message-bytes";
        case Fault::UnknownMessage:
            return "unknown-message";
        case Fault::InitiateRecovery:
            return "initiate-recovery";
        case Fault::LinkedCommandComplete:
            return "linked-command-complete";
        case Fault::ResetBus:
            return "reset-bus";
        case Fault::LoseAgreement:
            return "lose-agreement";
    }
    return "?";
}

// Unit attention is raised at construction. With settings_.unitAttention on, the first eligible
// command to each LUN gets CHECK CONDITION with a power-on reset, just as after powerCycle.
Target::Target(Bus& bus, TargetSettings settings)
    : bus_(bus), machine_(bus.machine()), settings_(std::move(settings)) {
    raiseUnitAttention();
}

// Sets the flag for every LUN index 0-7, including ones absent from settings_.luns.
// answerUnitAttention passes over those through lunExists.
void Target::raiseUnitAttention() {
    if (settings_.unitAttention) {
        unitAttention_.fill(true);
    }
}

// The source name is "target" followed by the id, for example "target3".
void Target::record(const char* event, std::initializer_list<std::uint32_t> values,
                    std::string_view text) {
    machine_.trace().record(fmt::format("target{}", settings_.id), event, values, text);
}

// With nothing pending it returns a function-local static NoSense, so the returned reference
// always refers to a living object.
const Sense& Target::pendingSense(std::uint8_t lun) const {
    static const Sense none{};
    auto it = sense_.find(lun);
    return it == sense_.end() ? none : it->second;
}

// ---------------------------------------------------------------- faults

void Target::fail(Fault fault, FaultTrigger trigger) {
    // Arming again replaces the trigger and zeroes both counters, so skip and times count from the
    // newest arming.
    faults_[fault] = Armed{std::move(trigger), 0, 0};
}
void Target::clearFault(Fault fault) {
    faults_.erase(fault);
}
void Target::clearFaults() {
    faults_.clear();
}

// The checks run in order: armed and not held, opcode filter, times budget, skip, then the
// probability draw. A fault that fails the opcode filter or has spent its budget does not advance
// eligibleSeen. A failed draw does advance it. With skip 2 and times 1, the first two eligible
// chances return false at the skip test, the third fires, and later ones stop at fired >= times.
bool Target::fires(Fault f) {
    auto it = faults_.find(f);
    if (it == faults_.end() || faultsHeld_) {
        return false;
    }
    Armed& a = it->second;
    // When command_ holds no CDB, the opcode filter is passed over entirely.
    if (a.trigger.opcode && !command_.cdb.empty() && *a.trigger.opcode != command_.opcode()) {
        return false;
    }
    if (a.fired >= a.trigger.times) {
        return false;
    }
    if (++a.eligibleSeen <= a.trigger.skip) {
        return false;
    }
    // A probability of 1.0 or more skips the random draw altogether, so certain faults take
    // nothing from machine_.random().
    if (a.trigger.probability < 1.0 && !machine_.random().chance(a.trigger.probability)) {
        return false;
    }
    ++a.fired;
    trace("fault", {static_cast<std::uint32_t>(f)}, faultName(f));
    bus_.note({.kind = BusNote::Kind::Fault,
               .target = settings_.id,
               .lun = command_.lun,
               .code = static_cast<std::uint8_t>(f)});
    return true;
}

// Decides once per command which per-command faults fire, so every active() query during that
// command sees the same answer. Selection and SDTR/WDTR faults are not in the list: fires()
// samples them at their own moment. firing_ keeps a copy of each firing fault's trigger.
void Target::armFaultsForCommand() {
    static constexpr Fault kPerCommand[] = {
        Fault::DisconnectAfterCommand,
        Fault::DisconnectMidData,
        Fault::DisconnectMidDataNoSdp,
        Fault::DisconnectNoSdp,
        Fault::RestorePointers,
        Fault::ModifyDataPointer,
        Fault::ParityError,
        Fault::BusFree,
        Fault::ReselectWithoutIdentify,
        Fault::ReselectWrongLun,
        Fault::Stall,
        Fault::Busy,
        Fault::CheckCondition,
        Fault::ExtendedMessage,
        Fault::SurplusMessageBytes,
        Fault::UnknownMessage,
        Fault::InitiateRecovery,
        Fault::LinkedCommandComplete,
        Fault::ResetBus,
        Fault::LoseAgreement,
    };
    firing_.clear();
    for (Fault f : kPerCommand) {
        // A stall inside MESSAGE OUT fires where it stops, not with the command.
        const bool elsewhere = f == Fault::Stall && faults_.count(f) != 0 &&
                               faults_.at(f).trigger.phase == Phase::MessageOut;
        if (!elsewhere && fires(f)) {
            firing_[f] = faults_.at(f).trigger;
        }
    }
}

// nullptr means the fault does not fire for this command. spendParityError removes the parity
// entry mid-command, so later checks see it gone.
const FaultTrigger* Target::active(Fault f) const {
    auto it = firing_.find(f);
    return it == firing_.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------- action queue

void Target::pushFront(std::vector<Action> actions) {
    for (auto it = actions.rbegin(); it != actions.rend(); ++it) {
        queue_.push_front(std::move(*it));
    }
}

void Target::sendBytes(Phase phase, std::vector<std::uint8_t> bytes) {
    Action a;
    a.kind = Action::Kind::Send;
    a.phase = phase;
    a.count = bytes.size();
    a.bytes = std::move(bytes);
    push(std::move(a));
}

// disconnectTail marks the actions messageRejected removes when the initiator refuses DISCONNECT.
// The parity fault lands on byte s->byte of this message only if the message is that long. It is
// then spent, so a resend after MESSAGE PARITY ERROR goes out clean.
void Target::sendMessageIn(std::vector<std::uint8_t> bytes, bool disconnectTail) {
    Action a;
    a.kind = Action::Kind::Send;
    a.phase = Phase::MessageIn;
    a.count = bytes.size();
    a.bytes = std::move(bytes);
    a.isMessage = true;
    a.disconnectTail = disconnectTail;
    if (const FaultTrigger* s = active(Fault::ParityError);
        s && s->phase == Phase::MessageIn && s->byte < a.count) {
        a.badParity = s->byte;
        spendParityError();
    }
    push(std::move(a));
}

// A parity error hits one byte of the command: a message or status sent again after the
// initiator's complaint goes out clean.
void Target::spendParityError() {
    firing_.erase(Fault::ParityError);
}

void Target::freeBus(bool disconnectTail) {
    Action a;
    a.kind = Action::Kind::Free;
    a.disconnectTail = disconnectTail;
    push(std::move(a));
}

void Target::waitFor(std::uint64_t ns, bool disconnectTail) {
    Action a;
    a.kind = Action::Kind::Wait;
    a.ns = ns;
    a.disconnectTail = disconnectTail;
    push(std::move(a));
}

void Target::receiveBytes(Phase phase, std::size_t count,
                          std::function<void(std::vector<std::uint8_t>)> done) {
    Action a;
    a.kind = Action::Kind::Receive;
    a.phase = phase;
    a.count = count;
    a.received = std::move(done);
    push(std::move(a));
}

void Target::reselect(bool disconnectTail) {
    Action r;
    r.kind = Action::Kind::Reselect;
    r.disconnectTail = disconnectTail;
    push(std::move(r));
}

void Target::call(std::function<void()> fn) {
    Action a;
    a.kind = Action::Kind::Call;
    a.call = std::move(fn);
    push(std::move(a));
}

// Kicks made before the zero-delay callback runs collapse into one run(). abandonNexus bumps
// generation_ and clears kicked_, so a pending callback is dropped and a new kick can be
// scheduled.
void Target::kick() {
    if (kicked_) {
        return;
    }
    kicked_ = true;
    const auto gen = generation_;
    machine_.scheduler().schedule(0, [this, gen] {
        if (gen != generation_) {
            return;
        }
        kicked_ = false;
        run();
    });
}

// Loops until it must wait on the bus, a timer or arbitration, and then returns with waiting_ set.
// Free and Call steps continue in the same pass. Any bus step while disconnected abandons the
// whole nexus.
void Target::run() {
    if (waiting_ != Wait::Nothing) {
        return;
    }
    while (!queue_.empty()) {
        Action& a = queue_.front();
        const bool busAction = a.kind == Action::Kind::Send || a.kind == Action::Kind::Receive ||
                               a.kind == Action::Kind::ReceiveCommand ||
                               a.kind == Action::Kind::ReceiveMessage ||
                               a.kind == Action::Kind::Free;
        if (busAction && !connected_) {
            abandonNexus("not connected");
            return;
        }
        // ATN: go to Message Out at a phase boundary, or at once inside a message. A script
        // that takes Message Out bytes itself is already going there.
        const bool takesMessageOut =
            a.kind == Action::Kind::ReceiveMessage ||
            (a.kind == Action::Kind::Receive && a.phase == Phase::MessageOut);
        // ATN is honoured only before an action's first byte or in the middle of a message; a data
        // run is never cut. The inserted MessageOut action asks for one byte, and ackNegated
        // stretches it while ATN stays asserted.
        if (busAction && bus_.atn() && !takesMessageOut &&
            (a.pos == 0 || (a.isMessage && a.pos < a.count))) {
            if (a.pos != 0) {
                // The rest of an interrupted message is dropped; a MESSAGE REJECT now refers
                // to it, not to the message before.
                noteMessageSent(a);
                queue_.pop_front();
            }
            Action m;
            m.kind = Action::Kind::ReceiveMessage;
            m.phase = Phase::MessageOut;
            m.count = 1;
            queue_.push_front(std::move(m));
            continue;
        }
        switch (a.kind) {
            case Action::Kind::Send:
            case Action::Kind::Receive:
            case Action::Kind::ReceiveCommand:
            case Action::Kind::ReceiveMessage: {
                // A zero-count action, or one whose last byte was just handshaked, ends here
                // without another REQ.
                if (a.pos >= a.count) {
                    completeAction();
                    continue;
                }
                // The longer phase-change delay applies to the first byte of a new phase and to
                // every message, since each message starts a phase afresh. Later bytes wait only
                // asyncByteNs.
                const bool newPhase = a.pos == 0 && (bus_.phase() != a.phase || a.isMessage);
                bus_.targetSetPhase(*this, a.phase);
                waiting_ = Wait::Req;
                const auto gen = generation_;
                // The callback looks up the front action again, because the queue may have emptied
                // while it waited. For a send it reads the byte at pos without moving pos;
                // handshake advances pos when the initiator takes the byte.
                timer_ = machine_.scheduler().schedule(
                    newPhase ? bus_.timing().phaseChangeNs : bus_.timing().asyncByteNs,
                    [this, gen] {
                        timer_ = {};
                        if (gen != generation_ || queue_.empty()) {
                            return;
                        }
                        Action& f = queue_.front();
                        std::uint8_t byte = 0;
                        if (f.kind == Action::Kind::Send) {
                            sendFrom(f, std::span(&byte, 1));
                        }
                        // badParity holds one index within the action, so exactly one byte goes
                        // out with bad parity.
                        const bool parityOk = !(f.badParity && *f.badParity == f.pos);
                        bus_.targetRequest(*this, f.phase, byte, parityOk);
                    });
                return;
            }
            // A bus free not announced by COMMAND COMPLETE or DISCONNECT (freeAnnounced_) is
            // counted in unexpectedFrees_ and noted on the bus as TargetLetGo.
            case Action::Kind::Free: {
                queue_.pop_front();
                if (!freeAnnounced_) {
                    ++unexpectedFrees_;
                    bus_.note({.kind = BusNote::Kind::TargetLetGo,
                               .target = settings_.id,
                               .lun = command_.lun});
                }
                connected_ = false;
                bus_.targetFree(*this);
                continue;
            }
            // The Wait action stays at the front while its timer runs, and only the callback pops
            // it. A selection that suspends the queue therefore keeps the wait, and
            // restoreSuspended runs it again in full.
            case Action::Kind::Wait: {
                waiting_ = Wait::Timer;
                const auto gen = generation_;
                timer_ = machine_.scheduler().schedule(a.ns, [this, gen] {
                    timer_ = {};
                    if (gen != generation_) {
                        return;
                    }
                    waiting_ = Wait::Nothing;
                    queue_.pop_front();
                    run();
                });
                return;
            }
            // The Reselect action stays queued until reselectionAccepted pops it, so a timed-out
            // attempt finds it still at the front and arbitrates again.
            case Action::Kind::Reselect: {
                waiting_ = Wait::Bus;
                bus_.targetArbitrate(*this);
                return;
            }
            // The callback is moved out and popped before it is called, so it may clear or refill
            // the queue, as the bus-free faults do, without leaving a dangling reference.
            case Action::Kind::Call: {
                auto fn = std::move(a.call);
                queue_.pop_front();
                fn();
                continue;
            }
        }
    }
}

// What this target said last belongs to one connection: a MESSAGE REJECT or an SDTR in the
// next one answers nothing from before.
void Target::forgetMessages() {
    lastMessageSent_ = kNoMessage;
    lastMessageBytes_.clear();
}

// Extended messages are recorded by their code: SDTR and WDTR become kSdtrSent and kWdtrSent, so
// messageOutReceived can tell an answer from an offer. Any other extended message is recorded as
// 0x01. The whole message is kept for a possible resend.
void Target::noteMessageSent(const Action& a) {
    if (!a.isMessage || a.bytes.empty()) {
        return;
    }
    lastMessageSent_ = a.bytes[0];
    if (a.bytes[0] == msg::Extended && a.bytes.size() > 2) {
        lastMessageSent_ = a.bytes[2] == msg::ExtSdtr   ? kSdtrSent
                           : a.bytes[2] == msg::ExtWdtr ? kWdtrSent
                                                        : a.bytes[0];
    }
    lastMessageBytes_ = a.bytes;
}

// The action is moved out and popped first, because the callbacks below may push or clear queue
// actions.
void Target::completeAction() {
    Action a = std::move(queue_.front());
    queue_.pop_front();
    // A bus free is announced by COMMAND COMPLETE or DISCONNECT; a data, status or command
    // phase after it leaves the initiator expecting more.
    if (a.isMessage && !a.bytes.empty()) {
        if (a.bytes[0] == msg::CommandComplete || a.bytes[0] == msg::Disconnect) {
            freeAnnounced_ = true;
        }
    } else if (isDataPhase(a.phase) || a.phase == Phase::Status || a.phase == Phase::Command) {
        freeAnnounced_ = false;
    }
    switch (a.kind) {
        case Action::Kind::Send:
            noteMessageSent(a);
            // When the action holds the last reference to its deferred read, the read's storage is
            // taken back. DataIn storage is kept in spareDataIn_ only if it has more capacity than
            // what is there already, so the largest buffer seen is the one reused.
            if (a.deferred && a.deferred.use_count() == 1) {
                a.bytes = a.deferred->takeStorage();
            }
            if (a.phase == Phase::DataIn && a.bytes.capacity() > spareDataIn_.capacity()) {
                spareDataIn_ = std::move(a.bytes);
            }
            break;
        case Action::Kind::Receive:
            if (a.received) {
                a.received(std::move(a.bytes));
            }
            break;
        case Action::Kind::ReceiveCommand:
            commandReceived(std::move(a.bytes));
            break;
        case Action::Kind::ReceiveMessage:
            trace("message-out",
                  {static_cast<std::uint32_t>(a.bytes.size()), a.bytes.empty() ? 0u : a.bytes[0]});
            messageOutReceived(a.bytes);
            break;
        default:
            break;
    }
}

// Returns how many bytes were driven into `in` for a send. A receive returns zero and appends
// `out` instead. Stream keeps REQ up for a burst, Hold waits for ackNegated, and anything else
// finishes the byte at once.
std::size_t Target::handshake(std::span<std::uint8_t> in, std::span<const std::uint8_t> out,
                              Ack ack) {
    if (queue_.empty() || waiting_ != Wait::Req) {
        return 0;
    }
    Action& a = queue_.front();
    std::size_t driven = 0;
    if (a.kind == Action::Kind::Send) {
        // Clamped to what is left: an initiator offering a 512-byte window to an action with 100
        // bytes to go gets 100.
        driven = std::min(in.size(), a.count - a.pos);
        sendFrom(a, in.first(driven));
        a.pos += driven;
    } else {
        if (a.bytes.capacity() == 0) {
            // One allocation for the whole phase instead of one per growth step as its bytes
            // come in piece by piece (bounded: a count is only what the command announced).
            a.bytes.reserve(std::min<std::size_t>(a.count, kReserveAtMost));
        }
        a.bytes.insert(a.bytes.end(), out.begin(), out.end());
        a.pos += out.size();
        // A command phase starts with count 1. Once the opcode arrives, count becomes its CDB
        // length; for example, 0x28 makes it 10, so nine more bytes are requested.
        if (a.kind == Action::Kind::ReceiveCommand && a.pos >= 1 && a.count == 1) {
            a.count = cdbLength(a.bytes[0]);
        }
    }
    if (ack == Ack::Stream) {
        return driven;  // REQ stays: the initiator goes on with the same burst
    }
    if (ack == Ack::Hold) {
        waiting_ = Wait::AckNegate;
        return driven;
    }
    ackNegated();
    return driven;
}

// In MESSAGE OUT, count is recomputed after each byte: pos + 1 while ATN is asserted, pos once it
// drops. With ATN dropped after the third byte, count becomes 3 and the next run() completes the
// action.
void Target::ackNegated() {
    if (queue_.empty()) {
        waiting_ = Wait::Nothing;
        return;
    }
    Action& a = queue_.front();
    if (a.kind == Action::Kind::ReceiveMessage) {
        // Message Out lasts while the initiator keeps ATN asserted.
        a.count = bus_.atn() ? a.pos + 1 : a.pos;
        if (a.pos < a.count && stallsInMessageOut(a.pos)) {
            // Inside the phase: the next REQ comes only after the stall.
            waiting_ = Wait::Timer;
            const auto gen = generation_;
            timer_ = machine_.scheduler().schedule(faults_.at(Fault::Stall).trigger.durationNs,
                                                   [this, gen] {
                                                       timer_ = {};
                                                       if (gen == generation_) {
                                                           waiting_ = Wait::Nothing;
                                                           run();
                                                       }
                                                   });
            return;
        }
    }
    waiting_ = Wait::Nothing;
    kick();
}

// Phase and byte are checked before fires(), so the stall's skip and times count only the chosen
// byte of a MESSAGE OUT, not every byte of it.
bool Target::stallsInMessageOut(std::size_t bytesTaken) {
    auto it = faults_.find(Fault::Stall);
    return it != faults_.end() && it->second.trigger.phase == Phase::MessageOut &&
           it->second.trigger.byte == bytesTaken && fires(Fault::Stall);
}

// Returns the bytes still to go in the current action while a REQ is pending. It gives zero when
// no REQ is pending, the queue is empty or the target is not connected.
std::size_t Target::runLength() const {
    if (waiting_ != Wait::Req || queue_.empty() || !connected_) {
        return 0;
    }
    const Action& a = queue_.front();
    return a.count - a.pos;
}

// Clearing the queue drops the pending DataOut receive, so its done callback never runs. The
// command then ends with CHECK CONDITION and a SCSI parity error.
void Target::dataOutGarbled() {
    if (queue_.empty() || queue_.front().phase != Phase::DataOut) {
        return;
    }
    trace("garbled-data-out");
    // The bytes arrive with the wrong timing: the target gives up the phase and reports it.
    queue_.clear();
    machine_.scheduler().cancel(timer_);
    waiting_ = Wait::Nothing;
    checkCondition(kScsiParityError);
    kick();
}

// ---------------------------------------------------------------- connection

bool Target::answersSelection() {
    return !fires(Fault::NoSelectionResponse);
}

// Resets the state that belongs to one connection. With identified_ false, the LUN comes from the
// CDB unless an IDENTIFY arrives in MESSAGE OUT first.
void Target::selected(bool atn) {
    (void)atn;  // ATN is seen on the bus at the first phase boundary
    connected_ = true;
    identified_ = false;
    disconnectAllowed_ = false;
    freeAnnounced_ = false;
    forgetMessages();
    initiatorId_ = bus_.initiatorId();
    trace("selected", {atn ? 1u : 0u});
    if (!queue_.empty()) {
        // A nexus is still waiting to reselect: this target takes one command at a time and
        // answers the new one with BUSY once it has it.
        machine_.scheduler().cancel(timer_);
        waiting_ = Wait::Nothing;
        // command_ is copied aside because the new command overwrites it; restoreSuspended puts
        // the saved command back.
        suspended_ = std::move(queue_);
        suspendedCommand_ = command_;
        queue_.clear();
    }
    onSelected();
    kick();
}

// A count of 1 takes only the opcode; handshake then widens it to the CDB length.
void Target::onSelected() {
    Action a;
    a.kind = Action::Kind::ReceiveCommand;
    a.phase = Phase::Command;
    a.count = 1;
    push(std::move(a));
}

// The reselection timeout starts before the bus is asked to reselect, and reselectionAccepted
// cancels it.
void Target::arbitrationWon() {
    const auto gen = generation_;
    reselectTimeout_ =
        machine_.scheduler().schedule(bus_.timing().reselectionTimeoutNs, [this, gen] {
            reselectTimeout_ = {};
            if (gen == generation_) {
                reselectTimedOut();
            }
        });
    bus_.targetReselect(*this, true);
}

// Pops the Reselect action only if it is still first, then resumes the queue. The IDENTIFY that
// disconnectHere queued after it goes out next.
void Target::reselectionAccepted() {
    machine_.scheduler().cancel(reselectTimeout_);
    connected_ = true;
    waiting_ = Wait::Nothing;
    freeAnnounced_ = false;
    if (!queue_.empty() && queue_.front().kind == Action::Kind::Reselect) {
        queue_.pop_front();
    }
    forgetMessages();
    trace("reselected");
    kick();
}

// After giving up, it retries 1,000,000 ns later. The Reselect action is still at the front, so
// run() arbitrates again.
void Target::reselectTimedOut() {
    bus_.targetGiveUpReselection(*this);
    // Try again a little later, as a target does after a reselection time-out.
    waiting_ = Wait::Nothing;
    const auto gen = generation_;
    timer_ = machine_.scheduler().schedule(1'000'000, [this, gen] {
        if (gen == generation_) {
            run();
        }
    });
}

void Target::initiatorLeft() {
    trace("initiator-left");
    abandonNexus("initiator released the bus");
}

// Bumping generation_ makes every callback already scheduled return without effect.
// restoreSuspended then revives any nexus a selection set aside.
void Target::abandonNexus(const char* why) {
    trace("nexus-abandoned", {}, why);
    ++generation_;
    kicked_ = false;
    machine_.scheduler().cancel(timer_);
    machine_.scheduler().cancel(reselectTimeout_);
    queue_.clear();
    waiting_ = Wait::Nothing;
    connected_ = false;
    restoreSuspended();
}

// Acts only when idle and disconnected. command_ is restored so status, sense and faults refer to
// the suspended command's LUN.
void Target::restoreSuspended() {
    if (queue_.empty() && !suspended_.empty() && !connected_) {
        queue_ = std::move(suspended_);
        suspended_.clear();
        command_ = suspendedCommand_;
        // A suspended wait starts over; a reselection is tried again.
        kick();
    }
}

// suspended_ is cleared before abandonNexus so nothing is revived. The agreement drops to
// asynchronous, and agreementFresh_ lets the next command count a fresh start.
void Target::busReset() {
    trace("bus-reset");
    forgetMessages();
    suspended_.clear();
    abandonNexus("bus reset");
    agreement_ = {};
    agreementFresh_ = true;
    raiseUnitAttention();
}

// Counts each agreement reset once, at the first command after it.
void Target::noteFreshStart() {
    if (agreementFresh_) {
        agreementFresh_ = false;
        ++freshStarts_;
    }
}

// Unlike busReset, it leaves the queue and the connection alone. It clears pending sense, resets
// the agreement and raises unit attention.
void Target::powerCycle() {
    trace("power-cycle");
    agreement_ = {};
    agreementFresh_ = true;
    sense_.clear();
    stopped_.fill(false);  // the unit spins up again with the power
    raiseUnitAttention();
}

// ---------------------------------------------------------------- messages

bool Target::offersSdtr(const std::vector<std::uint8_t>& bytes) {
    for (std::size_t i = 0; i + 2 < bytes.size(); ++i) {
        if (bytes[i] == msg::Extended && bytes[i + 1] == 3 && bytes[i + 2] == msg::ExtSdtr) {
            return true;
        }
    }
    return false;
}

// Parses the bytes as a sequence of messages and collects replies, which go ahead of everything
// queued, so the MESSAGE IN answers come before the rest of the command. ABORT, BUS DEVICE RESET
// and INITIATOR DETECTED ERROR return early and discard replies gathered so far.
void Target::messageOutReceived(const std::vector<std::uint8_t>& bytes) {
    std::vector<Action> replies;
    auto reply = [&](std::vector<std::uint8_t> m) {
        Action a;
        a.kind = Action::Kind::Send;
        a.phase = Phase::MessageIn;
        a.count = m.size();
        a.bytes = std::move(m);
        a.isMessage = true;
        replies.push_back(std::move(a));
    };
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t b = bytes[i];
        if (b & msg::Identify) {
            command_.lun = b & 7;
            disconnectAllowed_ = (b & msg::IdentifyDiscPriv) != 0;
            identified_ = true;
            ++i;
            // A target starts its own SDTR only when the initiator has not just offered one:
            // the initiator's, in the same MESSAGE OUT, is answered instead.
            if (!offersSdtr(bytes) && fires(Fault::InitiateSdtr)) {
                const FaultTrigger& s = faults_.at(Fault::InitiateSdtr).trigger;
                reply({msg::Extended, 3, msg::ExtSdtr, s.sdtrPeriod, s.sdtrOffset});
                // The target's own offer is adopted at once. An SDTR answer from the initiator
                // later overwrites it through the kSdtrSent branch.
                agreement_ = {s.sdtrOffset, s.sdtrPeriod};
            }
            if (fires(Fault::InitiateWdtr)) {
                reply({msg::Extended, 2, msg::ExtWdtr, 1});
            }
            continue;
        }
        if (b == msg::Extended) {
            // A truncated or zero-length extended message is rejected and parsing stops, since
            // without a usable length the remaining bytes cannot be split into messages.
            if (i + 1 >= bytes.size() || i + 2 + bytes[i + 1] > bytes.size() || bytes[i + 1] == 0) {
                reply({msg::MessageReject});
                break;
            }
            const std::uint8_t len = bytes[i + 1];
            const std::uint8_t code = bytes[i + 2];
            if (code == msg::ExtSdtr && len == 3) {
                ++sdtrReceived_;
                const std::uint8_t period = bytes[i + 3];
                const std::uint8_t offset = bytes[i + 4];
                // The first SDTR after the target's own offer in this command is taken as the
                // answer. Its values are agreed as given, and no reply is sent.
                if (lastMessageSent_ == kSdtrSent && !pendingSdtrAnswered_) {
                    // The initiator's answer to our own SDTR.
                    agreement_ = {offset, period};
                    pendingSdtrAnswered_ = true;
                } else if (fires(Fault::RejectSdtr) || settings_.maxSyncOffset == 0) {
                    reply({msg::MessageReject});
                    agreement_ = {};
                } else {
                    // Clamps the offer toward the target's limits. Offered period 12 and offset 15
                    // against limits 25 and 8 give 25 and 8. An offset of 0 (asynchronous) keeps
                    // the offered period unchanged.
                    std::uint8_t p = std::max(period, settings_.minSyncPeriodFactor);
                    std::uint8_t o = std::min(offset, settings_.maxSyncOffset);
                    if (offset == 0) {
                        p = period;
                    }
                    if (fires(Fault::CounterOfferSdtr)) {
                        // The counter-offer is 25 slower with half the offset. For example, 25/8
                        // becomes 50/4, an offset of 1 stays 1, and the period saturates at 255.
                        p = static_cast<std::uint8_t>(std::min(255, p + 25));
                        o = static_cast<std::uint8_t>(o > 1 ? o / 2 : o);
                    } else if (fires(Fault::SdtrOutOfLimits)) {
                        // Built from the initiator's offer, not the clamped values: period 25,
                        // offset 8 becomes 13 and 12. A period of 12 or less becomes 1.
                        p = static_cast<std::uint8_t>(period > 12 ? period - 12 : 1);
                        o = static_cast<std::uint8_t>(offset + 4);
                    }
                    agreement_ = {o, p};
                    reply({msg::Extended, 3, msg::ExtSdtr, p, o});
                }
                trace("sdtr", {period, offset, agreement_.periodFactor, agreement_.offset});
            } else if (code == msg::ExtWdtr && len == 2) {
                // Narrow device: answer 8-bit; a width exchange leaves the transfer async. The
                // initiator's answer to our own WDTR closes the exchange and is not answered.
                agreement_ = {};
                if (lastMessageSent_ == kWdtrSent) {
                    lastMessageSent_ = msg::Extended;
                } else {
                    reply({msg::Extended, 2, msg::ExtWdtr, 0});
                }
            } else {
                reply({msg::MessageReject});
            }
            // Skips the whole extended message (two bytes plus its length), so an unknown code's
            // bytes are never read as separate messages.
            i += 2u + len;
            continue;
        }
        ++i;
        switch (b) {
            case msg::Abort:
                trace("abort");
                freeAnnounced_ = true;  // the initiator asked for the bus free
                queue_.clear();
                // The disconnected command of the same nexus is aborted too, not resumed later.
                if (!suspended_.empty() && suspendedCommand_.lun == command_.lun) {
                    suspended_.clear();
                }
                // freeAnnounced_ was set just above, so this bus free is not counted as
                // unexpected.
                freeBus();
                return;
            case msg::BusDeviceReset:
                trace("bus-device-reset");
                freeAnnounced_ = true;
                queue_.clear();
                suspended_.clear();
                agreement_ = {};
                agreementFresh_ = true;
                raiseUnitAttention();
                freeBus();
                return;
            case msg::MessageReject:
                messageRejected();
                break;
            case msg::NoOperation:
                break;
            case msg::InitiatorDetectedError:
                // The initiator saw a bad byte: give up the command and say why.
                queue_.clear();
                checkCondition(kInitiatorDetectedError);
                return;
            case msg::MessageParityError:
                // Resends the last complete message this connection sent. With nothing recorded,
                // the complaint gets no reply.
                if (!lastMessageBytes_.empty()) {
                    reply(lastMessageBytes_);
                }
                break;
            default:
                // Every other one-byte message is rejected, SAVE DATA POINTER and RESTORE POINTERS
                // included.
                reply({msg::MessageReject});
                break;
        }
    }
    pushFront(std::move(replies));
}

// Only a rejected SDTR or DISCONNECT changes anything. For DISCONNECT, it removes the
// disconnectTail run at the front of the queue (bus free, wait, reselect, IDENTIFY), so the
// command carries on connected.
void Target::messageRejected() {
    trace("rejected", {lastMessageSent_});
    if (lastMessageSent_ == kSdtrSent) {
        agreement_ = {};  // a refused SDTR means asynchronous
    } else if (lastMessageSent_ == msg::Disconnect) {
        freeAnnounced_ = false;
        // Not allowed to disconnect: drop the disconnect and carry on connected.
        while (!queue_.empty() && queue_.front().disconnectTail) {
            queue_.pop_front();
        }
    }
}

// ---------------------------------------------------------------- commands

void Target::commandReceived(std::vector<std::uint8_t> cdb) {
    command_.cdb = std::move(cdb);
    if (!identified_) {
        // Without IDENTIFY, the LUN is taken from bits 7-5 of CDB byte 1; for example, 0x40 gives
        // LUN 2.
        command_.lun = command_.cdb.size() > 1 ? command_.cdb[1] >> 5 : 0;
        disconnectAllowed_ = false;  // no IDENTIFY, no disconnection
    }
    pendingSdtrAnswered_ = false;
    ++commandsSeen_;
    noteFreshStart();
    trace("command",
          {command_.opcode(), command_.lun, static_cast<std::uint32_t>(command_.cdb.size())});
    // A command met by UNIT ATTENTION is not carried out: no misbehaviour is spent on it.
    if (suspended_.empty() && answerUnitAttention()) {
        return;
    }
    // Faults are armed even for the BUSY reply below, so status-phase stall, bus-free and parity
    // faults can hit it.
    armFaultsForCommand();
    if (!suspended_.empty()) {
        complete(status::Busy);
        return;
    }
    // The reset is queued as a call, so it happens when run() reaches it rather than inside the
    // completion of this command phase.
    if (active(Fault::ResetBus)) {
        call([this] { bus_.targetReset(*this); });
        return;
    }
    // Acts as a power cycle just before this command, which then meets the unit attention the
    // power cycle raised.
    if (active(Fault::LoseAgreement)) {
        powerCycle();
        noteFreshStart();  // this command comes after the power cycle
        if (answerUnitAttention()) {
            return;
        }
    }
    // The fault messages below are queued after the command overhead and before any disconnection.
    waitFor(settings_.commandOverheadNs);
    if (const FaultTrigger* s = active(Fault::UnknownMessage)) {
        sendMessageIn(s->message.empty() ? std::vector<std::uint8_t>{0x7E} : s->message);
    }
    if (const FaultTrigger* s = active(Fault::ExtendedMessage)) {
        sendMessageIn(s->message.empty() ? std::vector<std::uint8_t>{msg::Extended, 0}
                                         : s->message);
    }
    if (active(Fault::InitiateRecovery)) {
        sendMessageIn({msg::InitiateRecovery});
    }
    if (active(Fault::DisconnectAfterCommand)) {
        disconnectHere(true, 0);
    } else if (active(Fault::DisconnectNoSdp)) {
        disconnectHere(false, 0);
    }
    if (active(Fault::Busy)) {
        complete(status::Busy);
        return;
    }
    if (const FaultTrigger* s = active(Fault::CheckCondition)) {
        checkCondition(s->sense);
        return;
    }
    if (!lunExists(command_.lun)) {
        if (command_.opcode() == op::Inquiry) {
            std::vector<std::uint8_t> data(36, 0);
            // Byte 4 is the additional length, 36 - 5. The reply is cut to the allocation length
            // in CDB byte 4; an allocation of 0 sends no data but still ends GOOD.
            data[0] = 0x7F;  // peripheral qualifier 3: no unit here
            data[4] = 31;
            data.resize(std::min<std::size_t>(data.size(), command_.cdb[4]));
            if (!data.empty()) {
                dataIn(std::move(data));
            }
            good();
        } else if (command_.opcode() == op::RequestSense) {
            // The one way a host learns why: sense data, not another CHECK CONDITION.
            sense_[command_.lun] = kLunNotSupported;
            executeCommon(command_);
        } else {
            checkCondition(kLunNotSupported);
        }
        return;
    }
    if (!executeCommon(command_)) {
        execute(command_);
    }
}

// Without disconnect privilege, it only waits out the work, still connected. Otherwise it queues
// SAVE DATA POINTER (optional), DISCONNECT, bus free, a wait of at least reselectDelayNs,
// reselection and IDENTIFY. Everything but SAVE DATA POINTER is flagged disconnectTail, so a
// rejected DISCONNECT removes it. For example, 2 ms of work with a 5 ms delay waits 5 ms.
void Target::disconnectHere(bool saveDataPointer, std::uint64_t workNs) {
    if (!disconnectAllowed_) {
        if (workNs > 0) {
            waitFor(workNs);
        }
        return;
    }
    if (saveDataPointer) {
        sendMessageIn({msg::SaveDataPointer});
    }
    sendMessageIn({msg::Disconnect}, true);
    freeBus(true);
    waitFor(std::max(workNs, settings_.reselectDelayNs), true);
    reselect(true);
    // No IDENTIFY follows the reselection; the trigger's message, if any, goes in its place.
    if (const FaultTrigger* s = active(Fault::ReselectWithoutIdentify)) {
        if (!s->message.empty()) {
            sendMessageIn(s->message, true);  // a message other than IDENTIFY comes first
        }
        return;
    }
    std::uint8_t lun = command_.lun;
    if (const FaultTrigger* s = active(Fault::ReselectWrongLun)) {
        lun = s->lun & 7;
    }
    sendMessageIn({static_cast<std::uint8_t>(msg::Identify | lun)}, true);
}

void Target::work(std::uint64_t ns) {
    // Disconnects only when the settings allow it, the initiator granted privilege and the work
    // reaches the threshold. SAVE DATA POINTER is sent only if data has already moved in this
    // command.
    if (settings_.disconnects && disconnectAllowed_ && ns >= settings_.disconnectThresholdNs) {
        disconnectHere(dataMoved_, ns);
    } else if (ns > 0) {
        waitFor(ns);
    }
}

namespace {
// Clamps both ends to v and keeps `to` at or above `from`, so slice(v, 5, 2) of 10 bytes is empty
// and slice(v, 8, 20) gives the last 2.
std::vector<std::uint8_t> slice(const std::vector<std::uint8_t>& v, std::size_t from,
                                std::size_t to) {
    from = std::min(from, v.size());
    to = std::min(std::max(to, from), v.size());
    return {v.begin() + static_cast<std::ptrdiff_t>(from),
            v.begin() + static_cast<std::ptrdiff_t>(to)};
}
}  // namespace

void Target::dataIn(std::shared_ptr<BlockImage::DeferredRead> read) {
    // Any firing fault sends the bytes down the buffer path, copied out now. Otherwise a single
    // Send carries the deferred read, and its bytes are pulled at handshake time.
    if (!firing_.empty()) {
        // Faults cut, repeat and mark the bytes: they work on a buffer.
        std::vector<std::uint8_t> bytes = dataInBuffer();
        bytes.resize(read->size());
        read->read(0, bytes);
        dataIn(std::move(bytes));
        return;
    }
    if (read->size() > 0) {
        Action a;
        a.kind = Action::Kind::Send;
        a.phase = Phase::DataIn;
        a.count = read->size();
        a.deferred = std::move(read);
        push(std::move(a));
    }
    dataMoved_ = true;
}

void Target::dataIn(std::vector<std::uint8_t> bytes) {
    const std::size_t n = bytes.size();
    if (const FaultTrigger* s = active(Fault::Stall); s && s->phase == Phase::DataIn) {
        waitFor(s->durationNs);
    }
    auto piece = [&](std::size_t from, std::size_t to) {
        if (to > from) {
            sendBytes(Phase::DataIn, slice(bytes, from, to));
        }
    };
    // The cut point is taken from the first active fault in this list and clamped to n. Byte 100
    // of a 512-byte transfer sends 100 bytes before the fault's message or bus free.
    const std::size_t k = std::min<std::size_t>(n, [&] {
        for (Fault f : {Fault::DisconnectMidData, Fault::DisconnectMidDataNoSdp, Fault::BusFree,
                        Fault::RestorePointers, Fault::ModifyDataPointer}) {
            if (const FaultTrigger* s = active(f)) {
                return s->byte;
            }
        }
        return static_cast<std::uint32_t>(n);
    }());
    if (active(Fault::DisconnectMidData) || active(Fault::DisconnectMidDataNoSdp)) {
        const bool save = active(Fault::DisconnectMidData) != nullptr;
        piece(0, k);
        dataMoved_ = dataMoved_ || k > 0;
        disconnectHere(save, 0);
        // The reselection implies RESTORE POINTERS: without a save, the data starts over.
        piece(save ? k : 0, n);
    } else if (const FaultTrigger* s = active(Fault::BusFree); s && s->phase == Phase::DataIn) {
        piece(0, k);
        // The call runs after the first piece is sent; it drops the status and everything else
        // queued, then frees the bus.
        call([this] {
            queue_.clear();
            freeBus();
        });
        return;
    } else if (active(Fault::RestorePointers)) {
        piece(0, k);
        sendMessageIn({msg::RestorePointers});
        piece(0, n);  // back to the saved pointer: the start of this transfer
    } else if (const FaultTrigger* m = active(Fault::ModifyDataPointer)) {
        piece(0, k);
        // The offset is sent as a 32-bit big-endian two's complement value, so -16 goes out as FF
        // FF FF F0. Transfer resumes at k + argument when that lies within 0..n: with k 100 and
        // -16, it resumes at 84. Otherwise it resumes at k.
        const auto d = static_cast<std::uint32_t>(m->argument);
        sendMessageIn({msg::Extended, 5, msg::ExtModifyDataPointer,
                       static_cast<std::uint8_t>(d >> 24), static_cast<std::uint8_t>(d >> 16),
                       static_cast<std::uint8_t>(d >> 8), static_cast<std::uint8_t>(d)});
        const std::int64_t next = static_cast<std::int64_t>(k) + m->argument;
        piece(
            next >= 0 && next <= static_cast<std::int64_t>(n) ? static_cast<std::size_t>(next) : k,
            n);
    } else if (n > 0) {
        sendBytes(Phase::DataIn, std::move(bytes));  // the whole transfer in one piece
    }
    // base counts bytes of earlier DataIn sends in the queue. With pieces of 100 and 412 bytes,
    // byte 150 lands in the second piece at index 50.
    if (const FaultTrigger* s = active(Fault::ParityError); s && s->phase == Phase::DataIn) {
        // Mark the chosen byte in whichever data action carries it.
        std::size_t base = 0;
        for (auto& a : queue_) {
            if (a.kind == Action::Kind::Send && a.phase == Phase::DataIn) {
                if (s->byte >= base && s->byte < base + a.count) {
                    a.badParity = s->byte - base;
                    spendParityError();
                    break;
                }
                base += a.count;
            }
        }
    }
    dataMoved_ = true;
}

void Target::dataOut(std::size_t count, std::function<void(std::vector<std::uint8_t>)> done) {
    if (const FaultTrigger* s = active(Fault::Stall); s && s->phase == Phase::DataOut) {
        waitFor(s->durationNs);
    }
    // collected is shared by the parts' callbacks and handed to done once, when the last part
    // arrives. A lone part is moved in whole.
    auto collected = std::make_shared<std::vector<std::uint8_t>>();
    auto receivePart = [&](std::size_t n, bool last) {
        Action a;
        a.kind = Action::Kind::Receive;
        a.phase = Phase::DataOut;
        a.count = n;
        a.received = [collected, last, done](std::vector<std::uint8_t> bytes) {
            if (collected->empty()) {
                *collected = std::move(bytes);  // the usual single part: no copy
            } else {
                collected->insert(collected->end(), bytes.begin(), bytes.end());
            }
            if (last) {
                done(std::move(*collected));
            }
        };
        push(std::move(a));
    };
    std::size_t k = count;
    if (const FaultTrigger* s = active(Fault::DisconnectMidData)) {
        k = std::min<std::size_t>(s->byte, count);
    } else if (const FaultTrigger* s2 = active(Fault::DisconnectMidDataNoSdp)) {
        k = std::min<std::size_t>(s2->byte, count);
    }
    // The first s->byte bytes are taken but never reach done, because that part is not last. The
    // call then drops the rest and frees the bus.
    if (const FaultTrigger* s = active(Fault::BusFree); s && s->phase == Phase::DataOut) {
        if (s->byte > 0) {
            receivePart(std::min<std::size_t>(s->byte, count), false);
        }
        call([this] {
            queue_.clear();
            freeBus();
        });
        return;
    }
    // A cut at 0 or at count means no cut, and the whole transfer is received as one part.
    if (k < count && k > 0) {
        const bool save = active(Fault::DisconnectMidData) != nullptr;
        if (save) {
            receivePart(k, false);
        } else {
            // The reselection implies RESTORE POINTERS: the bytes taken so far are taken again.
            receiveBytes(Phase::DataOut, k, [](std::vector<std::uint8_t>) {});
        }
        disconnectHere(save, 0);
        // With a save, the remaining count - k bytes follow; without one, all count bytes come
        // again after the reselection.
        receivePart(save ? count - k : count, true);
    } else {
        receivePart(count, true);
    }
    dataMoved_ = true;
}

// Queues the ending in order: status-phase stall or bus free, the status byte, the counter call,
// message-phase stall or bus free, the closing message, surplus bytes, bus free, then cleanup. A
// bus-free fault ends the queue early with no further steps.
void Target::complete(std::uint8_t statusByte) {
    if (const FaultTrigger* s = active(Fault::Stall); s && s->phase == Phase::Status) {
        waitFor(s->durationNs);
    }
    if (const FaultTrigger* s = active(Fault::BusFree); s && s->phase == Phase::Status) {
        call([this] {
            queue_.clear();
            freeBus();
        });
        return;
    }
    // GOOD clears the LUN's sense. REQUEST SENSE is excluded because executeCommon clears the
    // sense itself.
    if (statusByte == status::Good && command_.opcode() != op::RequestSense) {
        sense_.erase(command_.lun);  // sense belongs to the command that raised it
    }
    // A linked ending named by its message is sent as a linked command's is: GOOD becomes
    // INTERMEDIATE, CONDITION MET becomes INTERMEDIATE-CONDITION MET.
    const FaultTrigger* linked = active(Fault::LinkedCommandComplete);
    const bool linkedAsIs = linked != nullptr && !linked->message.empty();
    // GOOD 0x00 becomes 0x10 and CONDITION MET 0x04 becomes 0x14; any other status is sent
    // unchanged.
    if (linkedAsIs && (statusByte == status::Good || statusByte == status::ConditionMet)) {
        statusByte = static_cast<std::uint8_t>(statusByte | status::Intermediate);
    }
    sendBytes(Phase::Status, {statusByte});
    if (const FaultTrigger* s = active(Fault::ParityError); s && s->phase == Phase::Status) {
        // back() is the status action just pushed, and its only byte is index 0.
        queue_.back().badParity = 0;
        spendParityError();
    }
    const std::uint8_t lun = command_.lun;
    // commandsDone_ counts only once the status byte has been taken, when run() reaches this call.
    call([this, statusByte, lun] {
        ++commandsDone_;
        trace("status", {statusByte, lun});
    });
    if (const FaultTrigger* s = active(Fault::Stall); s && s->phase == Phase::MessageIn) {
        waitFor(s->durationNs);
    }
    if (const FaultTrigger* s = active(Fault::BusFree); s && s->phase == Phase::MessageIn) {
        call([this] {
            queue_.clear();
            freeBus();
        });
        return;
    }
    // A trigger message sends its first byte as the closing message. A linked fault without one
    // sends LINKED COMMAND COMPLETE. Otherwise COMMAND COMPLETE is sent.
    sendMessageIn({linkedAsIs ? linked->message.front()
                   : linked   ? msg::LinkedCommandComplete
                              : msg::CommandComplete});
    if (const FaultTrigger* s = active(Fault::SurplusMessageBytes)) {
        sendMessageIn(s->message.empty() ? std::vector<std::uint8_t>{msg::NoOperation}
                                         : s->message);
    }
    freeBus();
    // dataMoved_ is reset and a suspended nexus revived only after the bus free has run.
    call([this] {
        dataMoved_ = false;
        restoreSuspended();
    });
}

namespace {
// Commands a stopped unit cannot serve.
bool needsMedium(std::uint8_t opcode) {
    switch (opcode) {
        case op::TestUnitReady:
        case op::Read6:
        case op::Write6:
        case op::Read10:
        case op::Write10:
        case op::WriteAndVerify10:
        case op::Verify10:
        case op::Read12:
        case op::Write12:
        case op::ReadCapacity:
        case op::Seek6:
        case op::Seek10:
        case op::RezeroUnit:
        case op::FormatUnit:
        case op::SynchronizeCache:
        case op::ReadToc:
            return true;
        default:
            return false;
    }
}
}  // namespace

// Builds the header, an optional 8-byte block descriptor, then the asked-for pages in the order of
// `pages` (0x3F asks for all). Page control 3 (saved values) is refused. Page control 1 zeroes
// each page past its first two bytes. A page not in the list gives invalid field in CDB.
void Target::modeSense(const Command& cmd, std::uint32_t descriptorBlocks, std::uint32_t blockSize,
                       const std::vector<std::uint8_t>& pages,
                       const std::function<std::vector<std::uint8_t>(std::uint8_t)>& page) {
    const auto& c = cmd.cdb;
    const bool ten = cmd.opcode() == op::ModeSense10;
    const std::uint8_t control = c[2] >> 6;
    const std::uint8_t code = c[2] & 0x3F;
    const bool dbd = (c[1] & 0x08) != 0;
    if (control == 3) {
        checkCondition(kSavingNotSupported);
        return;
    }
    const bool all = code == 0x3F;
    if (!all && std::find(pages.begin(), pages.end(), code) == pages.end()) {
        checkCondition(kInvalidFieldInCdb);
        return;
    }
    const std::size_t header = ten ? 8 : 4;
    std::vector<std::uint8_t> d(header, 0);
    if (!dbd) {
        d[header - 1] = 8;  // block descriptor length
        std::vector<std::uint8_t> bd(8, 0);
        for (int i = 0; i < 3; ++i) {
            // Both fields are three big-endian bytes: a block size of 512 gives 00 02 00, and a
            // value above 24 bits loses its top byte.
            bd[1 + i] = static_cast<std::uint8_t>(descriptorBlocks >> (16 - 8 * i));
            bd[5 + i] = static_cast<std::uint8_t>(blockSize >> (16 - 8 * i));
        }
        d.insert(d.end(), bd.begin(), bd.end());
    }
    for (const std::uint8_t p : pages) {
        if (!all && p != code) {
            continue;
        }
        std::vector<std::uint8_t> bytes = page(p);
        if (control == 1) {
            std::fill(bytes.begin() + std::min<std::ptrdiff_t>(2, std::ssize(bytes)), bytes.end(),
                      0);
        }
        d.insert(d.end(), bytes.begin(), bytes.end());
    }
    std::size_t allocation = c[4];
    if (ten) {
        // The mode data length excludes its own field: two bytes for the ten-byte form, one byte
        // for the six-byte form. The allocation length of the ten-byte form is the 16 bits in CDB
        // bytes 7-8.
        const std::size_t length = d.size() - 2;
        d[0] = static_cast<std::uint8_t>(length >> 8);
        d[1] = static_cast<std::uint8_t>(length);
        allocation = (std::size_t{c[7]} << 8) | c[8];
    } else {
        d[0] = static_cast<std::uint8_t>(d.size() - 1);
    }
    // Truncated to the allocation length. An allocation of 0 sends no data, but the command still
    // ends GOOD.
    d.resize(std::min(d.size(), allocation));
    if (!d.empty()) {
        dataIn(std::move(d));
    }
    good();
}

// UNIT ATTENTION is reported once, to the first command to an existing LUN that is not INQUIRY
// or REQUEST SENSE; those two leave it pending.
bool Target::answerUnitAttention() {
    const std::uint8_t lun = command_.lun & 7;
    const std::uint8_t opcode = command_.opcode();
    if (!unitAttention_[lun] || !lunExists(command_.lun) || opcode == op::Inquiry ||
        opcode == op::RequestSense) {
        return false;
    }
    unitAttention_[lun] = false;
    // firing_ still holds the previous command's faults at this point, because arming comes later.
    // Clearing it keeps them off this CHECK CONDITION.
    firing_.clear();
    checkCondition(kPowerOnReset);
    return true;
}

void Target::startStopUnit(const Command& cmd) {
    // The start bit is bit 0 of CDB byte 4. A CDB too short to have byte 4 counts as a stop.
    const bool start = cmd.cdb.size() > 4 && (cmd.cdb[4] & 0x01) != 0;
    stopped_[cmd.lun & 7] = !start;
    good();
}

bool Target::notReady(const Command& cmd) {
    // A stopped LUN refuses only the medium commands; INQUIRY, REQUEST SENSE, MODE SENSE and the
    // like still run.
    if (!stopped_[cmd.lun & 7] || !needsMedium(cmd.opcode())) {
        return false;
    }
    checkCondition(kInitializingCommandRequired);
    return true;
}

void Target::checkCondition(Sense s) {
    sense_[command_.lun] = s;
    complete(status::CheckCondition);
}

std::vector<std::uint8_t> Target::inquiryData(std::uint8_t) {
    // 36 bytes, space-filled, so vendor, product and revision come out space-padded or truncated
    // to 8, 16 and 4 bytes. Byte 4 is the additional length, 36 - 5.
    std::vector<std::uint8_t> d(36, ' ');
    d[0] = static_cast<std::uint8_t>(deviceType());
    d[1] = removable() ? 0x80 : 0x00;
    d[2] = 0x02;  // SCSI-2
    d[3] = 0x02;  // response data format
    d[4] = 31;
    d[5] = 0;
    d[6] = 0;
    d[7] = settings_.maxSyncOffset > 0 ? 0x10 : 0x00;  // Sync
    auto put = [&](std::size_t at, std::size_t len, const std::string& s) {
        for (std::size_t i = 0; i < len; ++i) {
            d[at + i] = i < s.size() ? static_cast<std::uint8_t>(s[i]) : ' ';
        }
    };
    put(8, 8, settings_.vendor);
    put(16, 16, settings_.product);
    put(32, 4, settings_.revision);
    return d;
}

// INQUIRY with EVPD: the supported-pages list and the unit serial number; empty for any other page.
std::vector<std::uint8_t> Target::vitalProductData(std::uint8_t page) {
    const auto type = static_cast<std::uint8_t>(deviceType());
    switch (page) {
        case 0x00:
            // Page 0 lists two pages (0x00 and 0x80), so its length byte is 2.
            return {type, 0x00, 0, 2, 0x00, 0x80};
        case 0x80: {
            // With no configured serial, it is "CBUS" and the id in four digits; id 3 gives
            // "CBUS0003".
            const std::string serial = settings_.serialNumber.empty()
                                           ? fmt::format("CBUS{:04}", settings_.id)
                                           : settings_.serialNumber;
            std::vector<std::uint8_t> d{type, 0x80, 0, static_cast<std::uint8_t>(serial.size())};
            d.insert(d.end(), serial.begin(), serial.end());
            return d;
        }
        default:
            return {};
    }
}

bool Target::lunExists(std::uint8_t lun) const {
    return std::find(settings_.luns.begin(), settings_.luns.end(), lun) != settings_.luns.end();
}

// Returns true when it has ended the command (errors included), and false to leave the opcode to
// execute().
bool Target::executeCommon(const Command& cmd) {
    switch (cmd.opcode()) {
        case op::TestUnitReady:
            if (!notReady(cmd)) {
                good();
            }
            return true;
        case op::Inquiry: {
            const bool evpd = (cmd.cdb[1] & 0x01) != 0;
            const std::uint8_t page = cmd.cdb[2];
            std::vector<std::uint8_t> data;
            if (evpd) {
                data = vitalProductData(page);
            } else if (page == 0) {
                data = inquiryData(cmd.lun);
            }
            if (data.empty()) {
                checkCondition(kInvalidFieldInCdb);
                return true;
            }
            data.resize(std::min<std::size_t>(data.size(), cmd.cdb[4]));
            if (!data.empty()) {
                dataIn(std::move(data));
            }
            good();
            return true;
        }
        case op::RequestSense: {
            Sense s = pendingSense(cmd.lun);
            // Pending sense takes priority, and unit attention then stays raised. Only with
            // nothing pending is the attention reported and cleared here.
            if (s == Sense{} && unitAttention_[cmd.lun & 7]) {
                s = kPowerOnReset;  // reported here, and so cleared
                unitAttention_[cmd.lun & 7] = false;
            }
            std::vector<std::uint8_t> data(18, 0);
            // Fixed-format sense: byte 7 gives 10 more bytes, 18 in all. The sense is erased even
            // when the allocation length is 0 and nothing is sent.
            data[0] = 0x70;
            data[2] = s.key;
            data[7] = 10;
            data[12] = s.asc;
            data[13] = s.ascq;
            data.resize(std::min<std::size_t>(data.size(), cmd.cdb[4]));
            sense_.erase(cmd.lun);
            if (!data.empty()) {
                dataIn(std::move(data));
            }
            good();
            return true;
        }
        default:
            return false;
    }
}

}  // namespace cbus::scsi
