// How the bus sequence advances: REQs, bus free, reselection, and Select-and-Transfer's
// walk through its command phases.
#include "platform/sbic/sbic.h"

namespace cbus::sbic {

using scsi::Ack;
using scsi::Phase;

// Each bus event (REQ, bus free, reselection, reset) bumps busChanges_ before it is acted on; a
// REQ then goes straight to the same evaluation as any other.
void Sbic::busRequest() {
    ++busChanges_;
    onRequest();
}

void Sbic::onRequest() {
    // Nothing is latched when the REQ is not acted on here. resumeSelectAndTransfer calls
    // onRequest again for a REQ that is already on the bus.
    if (!link_.connected || !bus_.req() || mode_.resetHeld) {
        return;
    }
    if (holdingBus()) {
        trace("req-held");  // answered once SCSI STATUS has been read
        return;
    }
    const Phase ph = bus_.phase();
    // awaitingIdentify is set only by an advanced-mode reselection outside a command. It is
    // cleared first, so only the first REQ after that reselection takes this branch and later ones
    // go through the command switch.
    if (link_.awaitingIdentify) {
        link_.awaitingIdentify = false;
        if (ph == Phase::MessageIn && takesAsIdentify(bus_.data())) {
            std::uint8_t b = 0;
            // ACK is held so the target cannot move on. The byte is left in DATA and marked
            // readable without DBR for the advanced reselection status.
            bus_.receive(std::span(&b, 1), Ack::Hold);
            regs_.data = b;
            dataValidWithoutDbr_ = true;
            // Marking the REQ reported keeps the Running::None branch from raising a second
            // Request interrupt for the same REQ.
            link_.reqReported = true;
            interrupt(status::ReselectedAdvanced);
        } else {
            // No IDENTIFY came (or a byte not taken for one): report the reselection as such,
            // then the phase, the byte still on the bus.
            interrupt(status::Reselected);
            link_.reqReported = true;
            // The Request status carries the bus phase in its low bits, so the host learns the
            // phase from the status code alone.
            interrupt(status::Request | static_cast<std::uint8_t>(ph));
        }
        return;
    }
    switch (running_) {
        case Running::SelectAndTransfer:
            // REQs that arrive while a block, host byte or bus free is awaited are ignored here.
            // The code waiting for those moves the sequence on.
            if (wait_ == Wait::Req) {
                stRequest(ph);
            } else if (wait_ == Wait::BusFree && regs_.commandPhase == phase::CommandComplete &&
                       settings_.afterComplete == RequestAfterComplete::Terminated) {
                // After Command Complete was taken with EDI set, the chip waits for bus free.
                // Under Terminated, a further REQ ends the command as an unexpected phase. Under
                // the other setting it is simply ignored.
                unexpectedPhase(ph);
            }
            return;
        case Running::TransferInfo:
        case Running::TransferPad:
            if (wait_ == Wait::Req) {
                transferRequest(ph);
            }
            return;
        case Running::None:
            // With no command running, a REQ is reported once. reqReported stays set until a byte
            // actually moves (takeChecked, sendCdbByte and the transfer paths clear it).
            if (!link_.reqReported) {
                link_.reqReported = true;
                interrupt(status::Request | static_cast<std::uint8_t>(ph));
            }
            return;
        default:
            return;
    }
}

void Sbic::terminate(std::uint8_t code) {
    // Cancelling the pending block end keeps finishBlock from running after the command has ended.
    machine_.scheduler().cancel(xfer_.blockEnd);
    // halted is set only for a transfer that started and did not finish.
    if (xfer_.started && !xfer_.done) {
        xfer_.halted = true;
    }
    aux_.dbr = false;
    // endCommand runs before the interrupt, so the status is raised with no command running.
    endCommand();
    link_.reqReported = true;  // a REQ reported with the code is not reported again
    interrupt(code);
}

// Parity is checked before the byte is taken. Without control::Hsp a bad byte only sets PE and is
// taken as usual. With Hsp it is taken with ACK held and left in DATA, the command terminates with
// the parity status (the ATN variant when ATN is asserted), and nullopt tells the caller to stop.
std::optional<std::uint8_t> Sbic::takeChecked(Ack ack) {
    const bool ok = bus_.dataParityOk();
    std::uint8_t b = 0;
    if (!ok) {
        aux_.pe = true;
        if (regs_.control & control::Hsp) {
            bus_.receive(std::span(&b, 1), Ack::Hold);
            regs_.data = b;
            terminate(bus_.atn() ? status::ParityErrorAtn : status::ParityError);
            return std::nullopt;
        }
    }
    bus_.receive(std::span(&b, 1), ack);
    // Cleared so the target's next REQ is evaluated afresh.
    link_.reqReported = false;
    return b;
}

std::size_t Sbic::cdbLength() const {
    // The group code is the top three bits of the opcode. For example, 0x28 >> 5 = 1 gives 10
    // bytes, and 0xA8 >> 5 = 5 gives 12.
    switch (regs_.cdb[0] >> 5) {
        case 0:
            return 6;
        case 1:
            return 10;
        case 5:
            return 12;
        default:
            // Other groups take their size from OWN ID in advanced mode only. There, 0 means 6 and
            // anything above 12 is cut to 12; so for opcode 0x45 (group 2), OWN ID size 10 gives
            // 10.
            if (mode_.advanced) {
                const std::size_t n = regs_.ownId & ownid::CdbSizeMask;
                return n == 0 ? 6 : std::min<std::size_t>(n, 12);
            }
            return 6;
    }
}

void Sbic::sendCdbByte() {
    // cdbSent_ must already index the next byte. Callers set it to 0 or derive it from
    // commandPhase before calling.
    const std::uint8_t b = regs_.cdb[cdbSent_];
    bus_.send(std::span(&b, 1), Ack::Release);
    link_.reqReported = false;
    ++cdbSent_;
    // commandPhase counts bytes sent, e.g. CommandStarted+3 after the third byte. This lets a
    // resumed command pick up where it stopped.
    regs_.commandPhase = static_cast<std::uint8_t>(phase::CommandStarted + cdbSent_);
    wait_ = Wait::Req;
}

void Sbic::stRequest(Phase ph) {
    const std::uint8_t cp = regs_.commandPhase;
    // cdbDone is commandPhase once the whole CDB has gone out, e.g. CommandStarted+10 for a
    // 10-byte CDB.
    const std::uint8_t cdbDone = static_cast<std::uint8_t>(phase::CommandStarted + cdbLength());
    if (link_.wrongNexus) {
        // Advanced mode: another nexus reselected; take its IDENTIFY and hand over.
        link_.wrongNexus = false;
        if (ph != Phase::MessageIn) {
            unexpectedPhase(ph);
            return;
        }
        std::uint8_t b = 0;
        bus_.receive(std::span(&b, 1), Ack::Hold);
        if (!takesAsIdentify(b)) {
            messageLeftInData(b);
            unexpectedPhase(ph);
            return;
        }
        // The reselecting LUN is left in TARGET LUN for the host, with ACK still held on the
        // IDENTIFY byte.
        regs_.targetLun = b & targetlun::LunMask;
        terminate(status::ReselectedWrongNexus);
        return;
    }
    // With ATN the target's first REQ must be MESSAGE OUT.
    if (cp == phase::Selected && selectWithAtn_) {
        if (ph != Phase::MessageOut) {
            unexpectedPhase(ph);
            return;
        }
        // The IDENTIFY byte is bit 7, plus bit 6 (the SCSI disconnect-privilege bit) when SOURCE
        // ID has ER, plus the LUN. Example: ER set and LUN 2 give 0x80|0x40|2 = 0xC2.
        const std::uint8_t identify =
            static_cast<std::uint8_t>(0x80 | ((regs_.sourceId & srcid::Er) ? 0x40 : 0) |
                                      (regs_.targetLun & targetlun::LunMask));
        bus_.setAtn(false);  // dropped for the IDENTIFY, the only message byte sent
        bus_.send(std::span(&identify, 1), Ack::Release);
        link_.reqReported = false;
        regs_.commandPhase = phase::IdentifySent;
        wait_ = Wait::Req;
        return;
    }
    if (cp == phase::Selected || cp == phase::IdentifySent) {
        if (ph != Phase::Command) {
            unexpectedPhase(ph);
            return;
        }
        // The CDB always restarts from byte 0 when entering the command phase from Selected or
        // IdentifySent.
        cdbSent_ = 0;
        regs_.commandPhase = phase::CommandStarted;
        sendCdbByte();
        return;
    }
    if (cp >= phase::CommandStarted && cp < cdbDone) {
        if (ph != Phase::Command) {
            unexpectedPhase(ph);
            return;
        }
        // cdbSent_ is rebuilt from commandPhase. For example, CommandStarted+4 resends from CDB
        // byte 4.
        cdbSent_ = cp - phase::CommandStarted;
        sendCdbByte();
        return;
    }
    // These phases are where the target may go to data, status or message in: CDB complete, after
    // Save Data Pointer, after a reselection's IDENTIFY, or after the data count ran out.
    if (cp == cdbDone || cp == phase::SaveDataPointer || cp == phase::IdentifyReceived ||
        cp == phase::DataDone) {
        stDataStatusOrMessage(ph);
        return;
    }
    if (cp == phase::Reselected) {
        identifyAfterReselection();
        return;
    }
    if (cp == phase::StatusReceived) {
        if (ph != Phase::MessageIn) {
            unexpectedPhase(ph);
            return;
        }
        auto b = takeChecked(Ack::Hold);
        if (!b) {
            return;
        }
        // Under LinkedCompletes a linked-command-complete message ends the sequence just as
        // Command Complete does.
        const bool linkedEnds =
            settings_.statusEnd == StatusEnd::LinkedCompletes && isLinkedComplete(*b);
        if (*b != scsi::msg::CommandComplete && !linkedEnds) {
            messageLeftInData(*b);
            unexpectedPhase(ph);  // terminated with the message byte in DATA, ACK held
            return;
        }
        regs_.commandPhase = phase::CommandComplete;
        // ACK is negated only once the message is accepted; a rejected byte keeps ACK held.
        bus_.negateAck();
        // With EDI the completion is reported by stBusFree when the target leaves the bus, not
        // here.
        if (regs_.control & control::Edi) {
            wait_ = Wait::BusFree;
        } else {
            endCommand();
            link_.reqReported = false;
            interrupt(status::SelectTransferDone);
        }
        return;
    }
    unexpectedPhase(ph);
}

void Sbic::stDataStatusOrMessage(Phase ph) {
    const std::uint8_t cp = regs_.commandPhase;
    switch (ph) {
        case Phase::DataIn:
        case Phase::DataOut: {
            // A data phase is unexpected once the count is used up, or when the count is zero and
            // no transfer has begun.
            if (cp == phase::DataDone || (regs_.count == 0 && !xfer_.started)) {
                unexpectedPhase(ph);
                return;
            }
            const bool dpdIn = (regs_.destinationId & destid::Dpd) != 0;
            // In advanced mode, DPD in DESTINATION ID must agree with the bus direction: set means
            // data in.
            if (mode_.advanced && dpdIn != (ph == Phase::DataIn)) {
                unexpectedPhase(ph);
                return;
            }
            transferRequest(ph);
            return;
        }
        case Phase::Status: {
            if (regs_.count > 0 && cp != phase::DataDone) {
                unexpectedPhase(ph);  // status before the data count was used up
                return;
            }
            // StatusStarted is set before the byte is taken. If takeChecked terminates on parity,
            // commandPhase shows the status phase.
            regs_.commandPhase = phase::StatusStarted;
            auto b = takeChecked(Ack::Release);
            if (!b) {
                return;
            }
            // The status byte is left in TARGET LUN for the host.
            regs_.targetLun = *b;
            regs_.commandPhase = phase::StatusReceived;
            if (incorrectStatus(*b)) {
                // The sequence stops after the status byte, still connected; the target's next
                // REQ (MESSAGE IN) is reported on its own.
                endCommand();
                link_.reqReported = false;
                interrupt(status::BadStatusByte);
                return;
            }
            // The MESSAGE IN that follows is handled by the StatusReceived branch of stRequest.
            wait_ = Wait::Req;
            return;
        }
        case Phase::MessageIn: {
            auto b = takeChecked(Ack::Hold);
            if (b) {
                stMessageIn(*b);
            }
            return;
        }
        default:
            unexpectedPhase(ph);
            return;
    }
}

void Sbic::stMessageIn(std::uint8_t byte) {
    switch (byte) {
        case scsi::msg::SaveDataPointer:
            // ACK is left asserted. resumeSelectAndTransfer negates it when the command is resumed
            // from SaveDataPointer.
            regs_.commandPhase = phase::SaveDataPointer;
            endCommand();
            link_.reqReported = true;
            interrupt(status::SaveDataPointer);  // ACK stays asserted
            return;
        case scsi::msg::Disconnect:
            regs_.commandPhase = phase::DisconnectReceived;
            bus_.negateAck();
            // stBusFree turns DisconnectReceived into Disconnected once the bus goes free.
            wait_ = Wait::BusFree;
            return;
        default:
            messageLeftInData(byte);
            unexpectedPhase(Phase::MessageIn);
            return;
    }
}

void Sbic::identifyAfterReselection() {
    // The phase is read from the bus here rather than passed in, since the caller only knows
    // commandPhase is Reselected.
    if (bus_.phase() != Phase::MessageIn) {
        unexpectedPhase(bus_.phase());
        return;
    }
    auto b = takeChecked(Ack::Hold);
    if (!b) {
        return;
    }
    if (!takesAsIdentify(*b)) {
        messageLeftInData(*b);
        unexpectedPhase(Phase::MessageIn);
        return;
    }
    // Only the LUN bits are compared; the other IDENTIFY bits are not checked against TARGET LUN.
    if ((*b & targetlun::LunMask) == (regs_.targetLun & targetlun::LunMask)) {
        regs_.commandPhase = phase::IdentifyReceived;
        bus_.negateAck();
        wait_ = Wait::Req;
        return;
    }
    if (mode_.advanced) {
        regs_.targetLun = *b & targetlun::LunMask;
        terminate(status::ReselectedWrongNexus);
    } else {
        messageLeftInData(*b);
        unexpectedPhase(Phase::MessageIn);
    }
}

void Sbic::busFree() {
    ++busChanges_;
    // A block in flight is abandoned: its end event is cancelled and a Block wait becomes Nothing,
    // so blockBytesDueBy reports nothing more due.
    machine_.scheduler().cancel(xfer_.blockEnd);
    if (wait_ == Wait::Block) {
        wait_ = Wait::Nothing;
    }
    const bool wasConnected = link_.connected;
    // A target that reselected and left before its IDENTIFY: the host never heard of it.
    const bool unheard = link_.awaitingIdentify;
    // The link state is cleared before dispatching, so stBusFree, terminate and the host all see a
    // disconnected chip.
    link_.connected = false;
    link_.awaitingIdentify = false;
    link_.reqReported = false;
    aux_.dbr = false;
    switch (running_) {
        case Running::SelectAndTransfer:
            stBusFree();
            return;
        case Running::TransferInfo:
        case Running::TransferPad:
            terminate(status::UnexpectedDisconnect);
            return;
        case Running::None:
            if (wasConnected) {
                // unheardDisconnect_ records whether the host ever saw the reselection that just
                // ended.
                unheardDisconnect_ = unheard;
                interrupt(status::Disconnected);
            }
            return;
        default:
            return;
    }
}

void Sbic::stBusFree() {
    const std::uint8_t cp = regs_.commandPhase;
    // A Disconnect message was taken. With IDI the host hears of it now; otherwise the command
    // stays running and busReselected picks up the target's return.
    if (cp == phase::DisconnectReceived) {
        regs_.commandPhase = phase::Disconnected;
        if (regs_.control & control::Idi) {
            endCommand();
            unheardDisconnect_ = false;
            interrupt(status::Disconnected);
        } else {
            wait_ = Wait::Reselection;  // the chip waits for the target itself
        }
        return;
    }
    if (cp == phase::CommandComplete) {
        endCommand();
        interrupt(status::SelectTransferDone);
        return;
    }
    // Bus free in any other command phase ends the sequence as an unexpected disconnect.
    terminate(status::UnexpectedDisconnect);
}

void Sbic::busReselected(std::uint8_t targetId, bool idValid) {
    ++busChanges_;
    // With the chip held in reset, or ER clear in SOURCE ID, the chip does not respond to
    // reselection at all.
    if (mode_.resetHeld || (regs_.sourceId & srcid::Er) == 0) {
        trace("reselection-ignored", {targetId});
        return;
    }
    if (holdingBus()) {
        // Not responded to: the target waits (or times out and tries again) until SCSI STATUS
        // has been read.
        heldReselection_ = HeldReselection{targetId, idValid};
        trace("reselection-held", {targetId});
        return;
    }
    // Computed before the decode drop below, so it reflects the state when the reselection
    // arrived.
    const bool arbitrating = wait_ == Wait::Arbitration && (running_ == Running::Select ||
                                                            running_ == Running::SelectAndTransfer);
    if (aux_.cip && isSelection(regs_.command & cmd::Mask)) {
        // Reselected while a selection was still being decoded: dropped as in arbitration.
        machine_.scheduler().cancel(decodeEvent_);
        decodeEvent_ = {};
        aux_.cip = false;
        dropSelection(regs_.command);
    }
    if (arbitrating) {
        // Reselected before our arbitration was won: the select is dropped.
        bus_.cancelArbitration();
        if (running_ == Running::SelectAndTransfer) {
            // NotSelected tells the host the selection never took place.
            regs_.commandPhase = phase::NotSelected;
        }
        endCommand();
    }
    const bool waitingInCommand =
        running_ == Running::SelectAndTransfer && wait_ == Wait::Reselection;
    // Any other command still running makes the chip ignore the reselection, after the accepting
    // steps above are skipped.
    if (running_ != Running::None && !waitingInCommand) {
        trace("reselection-ignored", {targetId});
        return;
    }
    bus_.acceptReselection();
    link_.connected = true;
    link_.target = targetId;
    link_.reqReported = false;
    // The upper four bits of SOURCE ID are kept. The low bits take SIV plus the target ID when
    // valid, and are zero otherwise. For example, target 3 valid gives upper|Siv|3.
    regs_.sourceId = static_cast<std::uint8_t>((regs_.sourceId & 0xF0) |
                                               (idValid ? (srcid::Siv | targetId) : 0));
    if (waitingInCommand) {
        // Only the target ID part of DESTINATION ID is compared.
        if (targetId == (regs_.destinationId & destid::IdMask)) {
            regs_.commandPhase = phase::Reselected;
            wait_ = Wait::Req;
        } else if (mode_.advanced) {
            link_.wrongNexus = true;
            wait_ = Wait::Req;
        } else {
            terminate(status::ReselectedWrongTarget);
        }
        return;
    }
    // Advanced mode defers the report to the first REQ, where onRequest checks for an IDENTIFY.
    if (mode_.advanced) {
        link_.awaitingIdentify = true;
    } else {
        link_.reqReported = false;
        interrupt(status::Reselected);
    }
}

void Sbic::busReset() {
    ++busChanges_;
    trace("bus-reset");
    machine_.scheduler().cancel(xfer_.blockEnd);
    // Under DisconnectOnly (reset not held) the running command is left for busFree to end and
    // report, so it is not ended here.
    const bool reported = !mode_.resetHeld && settings_.busReset == BusResetSeen::DisconnectOnly;
    if (running_ != Running::None && !reported) {
        xfer_.halted = xfer_.started;
        endCommand();
    }
    // A reset the board drives while it holds the chip in hardware reset needs no report.
    if (mode_.resetHeld) {
        // The link state and DBR are cleared with no interrupt.
        link_ = {};
        aux_.dbr = false;
        return;
    }
    switch (settings_.busReset) {
        case BusResetSeen::LikeResetCommand:
            // Cleared as by the Reset command, keeping the settings in effect (OWN ID may hold a
            // CDB size by now), and reported with the reset status.
            link_ = {};
            aux_.dbr = false;
            softwareReset(false);
            return;
        case BusResetSeen::DisconnectOnly: {
            // Captured before busFree runs, since busFree may change what the chip waits for.
            const bool arbitrating = wait_ == Wait::Arbitration;
            if (link_.connected || running_ != Running::None) {
                busFree();
            }
            // A command that survives the bus free was still arbitrating, so arbitration starts
            // over.
            if (arbitrating && running_ != Running::None) {
                bus_.arbitrate();  // the reset took the arbitration away; the chip tries again
            }
            return;
        }
        case BusResetSeen::LikeHardwareReset: {
            hardwareResetState();
            ++resets_;
            wait_ = Wait::ResetComplete;
            // The generation is captured. If generation_ differs when the timer fires, the
            // callback only clears timer_ and neither ends the wait nor reports.
            const auto gen = generation_;
            timer_ = machine_.scheduler().schedule(settings_.hardwareResetNs, [this, gen] {
                timer_ = {};
                if (gen == generation_) {
                    wait_ = Wait::Nothing;
                    interrupt(status::Reset);
                }
            });
            return;
        }
    }
}

const char* busResetSeenName(BusResetSeen v) {
    switch (v) {
        case BusResetSeen::LikeResetCommand:
            return "LikeResetCommand";
        case BusResetSeen::DisconnectOnly:
            return "DisconnectOnly";
        case BusResetSeen::LikeHardwareReset:
            return "LikeHardwareReset";
    }
    // Any value outside the enum yields "?".
    return "?";
}

bool Sbic::incorrectStatus(std::uint8_t statusByte) const {
    // The mask keeps bits 1 to 5. For example, Check Condition 0x02 masks to 0x02, which
    // NotGoodIs47 treats as incorrect and IntermediateIs47 does not.
    const std::uint8_t code = statusByte & 0x3E;  // the status code bits (SCSI-2)
    switch (settings_.statusEnd) {
        case StatusEnd::IntermediateIs47:
            return code == scsi::status::Intermediate ||
                   code == scsi::status::IntermediateConditionMet;
        case StatusEnd::NotGoodIs47:
            return code != scsi::status::Good;
        // Under both linked settings no status byte stops the sequence here; LinkedCompletes
        // instead decides at the following message.
        case StatusEnd::LinkedTerminated:
        case StatusEnd::LinkedCompletes:
            return false;
    }
    return false;
}

const char* pendingEventsName(PendingEvents v) {
    // Any value other than Queued names BusHeld.
    return v == PendingEvents::Queued ? "Queued" : "BusHeld";
}

const char* lciRaceName(LciRace v) {
    switch (v) {
        case LciRace::NextCommandClears:
            return "NextCommandClears";
        case LciRace::StatusReadClears:
            return "StatusReadClears";
        case LciRace::DecodeRaceSets:
            return "DecodeRaceSets";
    }
    return "?";
}

const char* statusEndName(StatusEnd v) {
    switch (v) {
        case StatusEnd::LinkedTerminated:
            return "LinkedTerminated";
        case StatusEnd::LinkedCompletes:
            return "LinkedCompletes";
        case StatusEnd::IntermediateIs47:
            return "IntermediateIs47";
        case StatusEnd::NotGoodIs47:
            return "NotGoodIs47";
    }
    return "?";
}

const char* reselectionIdentifyName(ReselectionIdentify v) {
    // Any value other than AnyByte names Bit7Only.
    return v == ReselectionIdentify::AnyByte ? "AnyByte" : "Bit7Only";
}

const char* requestAfterCompleteName(RequestAfterComplete v) {
    // Any value other than Terminated names WaitsForBusFree.
    return v == RequestAfterComplete::Terminated ? "Terminated" : "WaitsForBusFree";
}

}  // namespace cbus::sbic
