// What each command does when the host writes it.
#include "platform/sbic/sbic.h"

namespace cbus::sbic {

namespace {
// Level II commands are every code but the six listed. Only they set BSY while they run, and only
// they are refused while BSY is set. The six are taken even while a Level II command is running,
// which is how the host can stop or disconnect one.
bool isLevelTwo(std::uint8_t code) {
    switch (code) {
        case cmd::Reset:
        case cmd::Abort:
        case cmd::AssertAtn:
        case cmd::NegateAck:
        case cmd::Disconnect:
        case cmd::SetIdi:
            return false;
        default:
            return true;
    }
}
}  // namespace

// The four selection codes. commandWritten() uses them to tell a selection that lost a race from a
// contract breach, and execute() uses them to drop a selection that a reselection overtook.
bool Sbic::isSelection(std::uint8_t code) {
    return code == cmd::SelectAtn || code == cmd::Select || code == cmd::SelectAtnTransfer ||
           code == cmd::SelectTransfer;
}

// Raises no interrupt of its own, because the host learns what happened from the reselection
// interrupt. Only the select-and-transfer forms had moved COMMAND PHASE, so only they put it back
// to not selected.
void Sbic::dropSelection(std::uint8_t value) {
    const std::uint8_t code = value & cmd::Mask;
    if (code == cmd::SelectAtnTransfer || code == cmd::SelectTransfer) {
        regs_.commandPhase = phase::NotSelected;
    }
    aux_.bsy = false;
    if (settings_.lci == LciRace::DecodeRaceSets) {
        aux_.lci = true;  // written "just before" the interrupt: ignored as one written with it
    }
    trace("select-dropped", {value});
}

// The checks run in order: CIP, then a pending INT, then BSY (which is checked for Level II codes
// only). Each refusal sets LCI and leaves COMMAND as it was. Reset skips all three checks.
void Sbic::commandWritten(std::uint8_t value) {
    const std::uint8_t code = value & cmd::Mask;
    trace("command", {value});
    if (code != cmd::Reset) {
        if (aux_.cip) {
            contract("COMMAND written while CIP", {value});
            aux_.lci = true;
            return;
        }
        if (aux_.intr) {
            // The pending interrupt wins: the command is dropped. A selection that meets a
            // reselection this way is the race every driver has to live with (it can check
            // for INT only before it starts writing the selection's registers), not a fault.
            const std::uint8_t pending = regs_.scsiStatus;
            // A pending Disconnected counts as reselection traffic only while unheardDisconnect_
            // is set, and readReg() clears that flag when the host reads the status.
            const bool reselected = pending == status::Reselected ||
                                    pending == status::ReselectedAdvanced ||
                                    pending == status::ReselectedWrongNexus ||
                                    pending == status::ReselectedWrongTarget ||
                                    (pending == status::Disconnected && unheardDisconnect_);
            if (isSelection(code) && reselected) {
                trace("late-select", {value, regs_.scsiStatus});
            } else {
                contract("COMMAND written while INT", {value, regs_.scsiStatus});
            }
            aux_.lci = true;
            return;
        }
        if (isLevelTwo(code) && aux_.bsy) {
            contract("Level II command while BSY", {value});
            aux_.lci = true;
            return;
        }
    }
    regs_.command = value;
    ++commandSerial_;
    aux_.lci = false;
    aux_.pe = false;
    aux_.cip = true;
    if (isLevelTwo(code)) {
        aux_.bsy = true;
    }
    // After a new command, a DATA read without DBR is reported again.
    dataValidWithoutDbr_ = false;
    // Any reset bumps generation_, so a decode scheduled before the reset does nothing when it
    // fires.
    const auto gen = generation_;
    // Reset passes the CIP check, so a decode may still be pending here. Cancelling it means only
    // the last accepted command executes.
    machine_.scheduler().cancel(decodeEvent_);
    decodeEvent_ = machine_.scheduler().schedule(settings_.cipNs, [this, gen, value] {
        // The handle is cleared first, so a later cancel never targets an event that has already
        // fired.
        decodeEvent_ = {};
        if (gen != generation_) {
            return;
        }
        aux_.cip = false;
        execute(value);
    });
}

// This is the shared teardown for a finished command, including the pending timer. Callers raise
// their interrupt after it, so BSY is already clear when INT appears.
void Sbic::endCommand() {
    running_ = Running::None;
    wait_ = Wait::Nothing;
    aux_.bsy = false;
    machine_.scheduler().cancel(timer_);
}

void Sbic::execute(std::uint8_t value) {
    const std::uint8_t code = value & cmd::Mask;
    const bool sbt = (value & cmd::Sbt) != 0;
    if (isSelection(code) && link_.connected && (aux_.intr || link_.awaitingIdentify)) {
        // Reselected before the host could know (its interrupt still unread, or the IDENTIFY
        // still to come): the host resumes a nexus only after it has seen the reselection.
        dropSelection(value);
        return;
    }
    // Only the pad code chosen in the settings takes this path. The other pad code goes on to the
    // switch below.
    const bool pad =
        (code == cmd::TransferPad && settings_.transferPad == TransferPadCode::Code19) ||
        (code == cmd::TransferPadLinux && settings_.transferPad == TransferPadCode::Code21);
    if (pad) {
        if (!link_.connected) {
            terminate(status::InvalidCommand);
            return;
        }
        startTransferInfo(sbt, true);
        return;
    }
    switch (code) {
        case cmd::Reset:
            softwareReset();
            return;
        case cmd::Abort:
            abort();
            return;
        // While disconnected, AssertAtn is ignored without any interrupt.
        case cmd::AssertAtn:
            if (link_.connected) {
                bus_.setAtn(true);
            }
            return;
        case cmd::NegateAck:
            // Clearing reqReported lets the REQ that follows the released ACK be reported.
            if (link_.connected && bus_.ackHeld()) {
                link_.reqReported = false;
                bus_.negateAck();
            }
            return;
        case cmd::Disconnect:
            disconnectCommand();
            return;
        // This only sets IDI in CONTROL. It raises no interrupt and does not touch BSY.
        case cmd::SetIdi:
            regs_.control |= control::Idi;
            return;
        case cmd::SelectAtn:
        case cmd::Select:
            if (link_.connected) {
                terminate(status::InvalidCommand);
                return;
            }
            startSelect(code == cmd::SelectAtn, false);
            return;
        case cmd::SelectAtnTransfer:
        case cmd::SelectTransfer:
            selectWithAtn_ = code == cmd::SelectAtnTransfer;
            // While connected, for instance after a reselection, the command goes on with the
            // nexus instead of arbitrating again.
            if (link_.connected) {
                resumeSelectAndTransfer();
            } else {
                startSelect(selectWithAtn_, true);
            }
            return;
        case cmd::TransferInfo:
            if (!link_.connected) {
                terminate(status::InvalidCommand);
                return;
            }
            startTransferInfo(sbt, false);
            return;
        case cmd::TranslateAddress:
            if (link_.connected) {
                // Arithmetic for the disconnected or target state only.
                endCommand();
                interrupt(status::InvalidCommand);
                return;
            }
            translateAddress();
            return;
        case cmd::Reselect:
        case cmd::ReselectReceive:
        case cmd::ReselectSend:
            if (link_.connected) {
                terminate(status::InvalidCommand);
                return;
            }
            // Target role: there is no other initiator on this bus to answer the reselection.
            running_ = Running::TargetRole;
            // A TIMEOUT register of 0 schedules no timer, so the command waits until Abort or
            // Reset. Otherwise it ends with Timeout after the selection time-out plus the abort
            // window.
            if (const std::uint64_t t = selectionTimeoutNs()) {
                const auto gen = generation_;
                timer_ = machine_.scheduler().schedule(t + settings_.selectionAbortNs, [this, gen] {
                    if (gen == generation_) {
                        terminate(status::Timeout);
                    }
                });
            }
            return;
        case cmd::WaitSelectReceive:
            // No other initiator will ever select us: the command waits until Abort or Reset.
            running_ = Running::TargetRole;
            return;
        default:
            // Target-mode commands outside the target state, and undefined codes.
            terminate(status::InvalidCommand);
            return;
    }
}

// Example: TIMEOUT 32 with clockKHz 8000 gives 32 × 80000 × 1e6 / 8000 = 320,000,000 ns (320 ms).
// A register value of 0 yields 0, and callers read that as no time-out. Even 255 stays well within
// 64 bits.
std::uint64_t Sbic::selectionTimeoutNs() const {
    // value x 80 / Fclk[MHz] ms, Fclk being the raw input clock
    return std::uint64_t{regs_.timeout} * 80'000 * 1'000'000 / settings_.clockKHz;
}

// For select-and-transfer, COMMAND PHASE, the transfer state and the CDB progress restart here.
// Then the chip waits until the bus reports through busArbitrationWon().
void Sbic::startSelect(bool atn, bool transfer) {
    running_ = transfer ? Running::SelectAndTransfer : Running::Select;
    selectWithAtn_ = atn;
    if (transfer) {
        regs_.commandPhase = phase::NotSelected;
        xfer_ = {};
        cdbSent_ = 0;
    }
    wait_ = Wait::Arbitration;
    bus_.arbitrate();
}

void Sbic::busArbitrationWon() {
    ++busChanges_;
    // The command stopped waiting while arbitration went on (through Abort, Disconnect or a
    // reset), so the bus it won is given back.
    if (wait_ != Wait::Arbitration) {
        bus_.abandonSelection();
        return;
    }
    const std::uint8_t target = regs_.destinationId & destid::IdMask;
    wait_ = Wait::SelectionBsy;
    link_.target = target;
    bus_.select(target, selectWithAtn_);
    if (const std::uint64_t t = selectionTimeoutNs()) {
        const auto gen = generation_;
        timer_ = machine_.scheduler().schedule(t, [this, gen] {
            timer_ = {};
            if (gen == generation_) {
                selectionTimedOut();
            }
        });
    }
}

void Sbic::selectionTimedOut() {
    // A selection that has already been answered or aborted ignores the time-out.
    if (wait_ != Wait::SelectionBsy) {
        return;
    }
    // Ids off the bus, SEL held for the abort window, then everything released.
    wait_ = Wait::SelectionAbort;
    const auto gen = generation_;
    // There are two stages: after the abort window the selection is abandoned, ATN is dropped, and
    // only then does Timeout interrupt.
    timer_ = machine_.scheduler().schedule(settings_.selectionAbortNs, [this, gen] {
        timer_ = {};
        if (gen != generation_) {
            return;
        }
        bus_.abandonSelection();
        bus_.setAtn(false);
        if (running_ == Running::SelectAndTransfer) {
            regs_.commandPhase = phase::NotSelected;
        }
        endCommand();
        interrupt(status::Timeout);
    });
}

void Sbic::busSelected() {
    ++busChanges_;
    // This stops the selection time-out. A plain Select ends here with SelectDone.
    // Select-and-transfer goes on and waits for the target's first REQ.
    machine_.scheduler().cancel(timer_);
    link_.connected = true;
    link_.reqReported = false;
    if (running_ == Running::Select) {
        endCommand();
        interrupt(status::SelectDone);
        return;
    }
    regs_.commandPhase = phase::Selected;
    wait_ = Wait::Req;
}

void Sbic::abort() {
    // What Abort does depends on the stage. A stage not handled here and not transferring or in
    // the target role gets no interrupt at all.
    switch (wait_) {
        case Wait::Arbitration:
            bus_.cancelArbitration();
            endCommand();
            interrupt(status::SelectAborted);
            return;
        // Abort during selection behaves like a time-out: SEL is held for the abort window before
        // SelectAborted.
        case Wait::SelectionBsy: {
            machine_.scheduler().cancel(timer_);
            wait_ = Wait::SelectionAbort;
            const auto gen = generation_;
            timer_ = machine_.scheduler().schedule(settings_.selectionAbortNs, [this, gen] {
                if (gen != generation_) {
                    return;
                }
                bus_.abandonSelection();
                endCommand();
                interrupt(status::SelectAborted);
            });
            return;
        }
        case Wait::Reselection:
            // Select-and-Transfer waiting for its target to come back: the chip is disconnected,
            // so there is no phase to report. The documented outcome of a selection stopped by
            // Abort is the closest the status table has (0x25 is reserved in the datasheet).
            endCommand();
            interrupt(status::SelectAborted);
            return;
        default:
            break;
    }
    if (running_ == Running::TransferInfo || running_ == Running::TransferPad ||
        running_ == Running::SelectAndTransfer) {
        // catchUp() first brings the byte counts up to now. The current block is then trimmed to
        // the bytes actually moved, so the count reflects what crossed the bus.
        catchUp();
        machine_.scheduler().cancel(xfer_.blockEnd);
        if (xfer_.blockLength > xfer_.blockDone) {
            xfer_.blockLength = xfer_.blockDone;
        }
        xfer_.halted = true;
        aux_.dbr = false;
        endCommand();
        interrupt(status::Aborted | static_cast<std::uint8_t>(bus_.phase()));
        // The REQ of the phase just reported in the status is not reported a second time.
        link_.reqReported = true;
        return;
    }
    if (running_ == Running::TargetRole) {
        endCommand();
        interrupt(status::SelectAborted);
    }
}

// This raises no interrupt. It lets go of every bus signal and forgets the nexus, and it marks the
// transfer halted only if one had begun.
void Sbic::disconnectCommand() {
    machine_.scheduler().cancel(xfer_.blockEnd);
    if (wait_ == Wait::Arbitration) {
        bus_.cancelArbitration();
    }
    bus_.releaseAll();
    link_ = {};
    xfer_.halted = xfer_.started;
    aux_.dbr = false;
    endCommand();
}

// The inputs are CDB1 sectors per track, CDB2 heads, CDB3–4 cylinders and CDB5–8 a logical
// address. The results go to CDB9 sector, CDB10 head and CDB11–12 cylinder. Example: 17 sectors, 4
// heads, 600 cylinders, address 1000 gives cylinder 1000/68 = 14, sector 1000 % 17 = 14, head
// (1000/17) % 4 = 2.
void Sbic::translateAddress() {
    const std::uint32_t spt = regs_.cdb[0];
    const std::uint32_t heads = regs_.cdb[1];
    const std::uint32_t cylinders = (std::uint32_t{regs_.cdb[2]} << 8) | regs_.cdb[3];
    const std::uint32_t la = (std::uint32_t{regs_.cdb[4]} << 24) |
                             (std::uint32_t{regs_.cdb[5]} << 16) |
                             (std::uint32_t{regs_.cdb[6]} << 8) | regs_.cdb[7];
    // Zero sectors or heads, or a cylinder at or past the count, gives TranslateOverflow and
    // leaves CDB9–12 untouched.
    if (spt == 0 || heads == 0 || la / (spt * heads) >= cylinders) {
        endCommand();
        interrupt(status::TranslateOverflow);
        return;
    }
    const std::uint32_t cyl = la / (spt * heads);
    regs_.cdb[8] = static_cast<std::uint8_t>(la % spt);
    regs_.cdb[9] = static_cast<std::uint8_t>((la / spt) % heads);
    regs_.cdb[10] = static_cast<std::uint8_t>(cyl >> 8);
    regs_.cdb[11] = static_cast<std::uint8_t>(cyl);
    endCommand();
    interrupt(status::TranslateDone);
}

void Sbic::startTransferInfo(bool sbt, bool pad) {
    running_ = pad ? Running::TransferPad : Running::TransferInfo;
    xfer_ = {};
    // With SBT set or COUNT zero, the transfer is uncounted and COUNT is forced to 1.
    xfer_.counted = !sbt && regs_.count != 0;
    if (!xfer_.counted) {
        regs_.count = 1;
    }
    aux_.dbr = false;
    wait_ = Wait::Req;
    // A REQ already on the bus with ACK free will not be signalled anew, so it is handled now
    // instead of being waited for.
    if (bus_.req() && !bus_.ackHeld()) {
        process([this] { onRequest(); });
    }
}

}  // namespace cbus::sbic
