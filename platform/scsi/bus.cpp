/*
 * Models one SCSI bus as a state machine that moves from Free through Arbitration to Selection or
 * Reselection, then Connected, and back to Free. The initiator and targets register their wish for
 * the bus, and a single scheduled arbitration event picks the highest id. A selection answer is
 * delivered by a second scheduled event after the response delay. While connected, a target raises
 * REQ with targetRequest, and the initiator answers with burst() and then receive() or send().
 * setFree ends each connection and, after the bus-free delay, restarts arbitration for anyone
 * still waiting; reset cancels every pending event and restarts every party.
 */
#include "platform/scsi/bus.h"

#include <algorithm>

#include "platform/scsi/target.h"

namespace cbus::scsi {

Bus::Bus(Machine& machine, BusTiming timing) : machine_(machine), timing_(timing) {}

// Only the low three bits are kept, so an id of 9 is stored as 1.
void Bus::attachInitiator(BusInitiator& initiator, std::uint8_t id) {
    initiator_ = &initiator;
    initiatorId_ = id & 7;
}

void Bus::attach(Target& target) {
    // The masked index keeps at() in range, and a second target with the same id replaces the
    // first.
    targets_.at(target.id() & 7) = &target;
}

// ---- arbitration ----

void Bus::arbitrate() {
    // The wish stays set until arbitration is won or cancelled, so a request made while the bus is
    // busy is picked up by setFree's restart.
    initiatorWantsBus_ = true;
    // When an arbitration event is already pending, no second one is scheduled; the pending event
    // reads initiatorWantsBus_ when it fires.
    if (state_ == State::Free && !arbitrationEvent_) {
        startArbitration();
    }
}

void Bus::cancelArbitration() {
    initiatorWantsBus_ = false;
    // Arbitration is stopped only if no target is also waiting; otherwise the pending event still
    // runs for the targets.
    if (state_ == State::Arbitration && targetsWantBus_.empty()) {
        machine_.scheduler().cancel(arbitrationEvent_);
        state_ = State::Free;
    }
}

void Bus::targetArbitrate(Target& t) {
    // A target asking twice keeps a single entry.
    if (std::find(targetsWantBus_.begin(), targetsWantBus_.end(), &t) == targetsWantBus_.end()) {
        targetsWantBus_.push_back(&t);
    }
    if (state_ == State::Free && !arbitrationEvent_) {
        startArbitration();
    }
}

void Bus::startArbitration() {
    state_ = State::Arbitration;
    arbitrationEvent_ =
        machine_.scheduler().schedule(timing_.arbitrationDelayNs, [this] { finishArbitration(); });
}

void Bus::finishArbitration() {
    arbitrationEvent_ = {};
    // The highest id wins, and the initiator's id is the starting best. Because the comparison is
    // strict, a target cannot beat an initiator with an equal id. For example, with initiator 7
    // and targets 3 and 5 waiting, the initiator wins; with initiator 2 and the same targets,
    // target 5 wins.
    int best = -1;
    Target* winner = nullptr;
    if (initiatorWantsBus_) {
        best = initiatorId_;
    }
    for (Target* t : targetsWantBus_) {
        if (t->id() > best) {
            best = t->id();
            winner = t;
        }
    }
    // Every wish was withdrawn while the event was pending, so the bus simply goes back to Free.
    if (best < 0) {
        state_ = State::Free;
        return;
    }
    trace("arbitration-won", {static_cast<std::uint32_t>(best)});
    if (winner == nullptr) {
        // Clearing the wish here stops the end of this connection from arbitrating again for the
        // initiator.
        initiatorWantsBus_ = false;
        state_ = State::Selection;
        initiator_->busArbitrationWon();
    } else {
        // Only the winner leaves the list; the losers stay queued and compete again after the next
        // setFree.
        std::erase(targetsWantBus_, winner);
        state_ = State::Reselection;
        selecting_ = winner;
        winner->arbitrationWon();
    }
}

// ---- selection ----

void Bus::select(std::uint8_t targetId, bool atn) {
    // The state changes even when nobody answers, so the initiator must end a failed selection
    // with abandonSelection.
    state_ = State::Selection;
    atn_ = atn;
    trace("select", {targetId, atn ? 1u : 0u});
    Target* t = targets_.at(targetId & 7);
    if (t == nullptr) {
        return;  // nobody answers: the initiator's timeout ends it
    }
    std::erase(targetsWantBus_, t);  // a target being selected stops trying to reselect
    // A target that does not answer is handled like an absent one: no event is scheduled.
    if (!t->answersSelection()) {
        return;
    }
    selecting_ = t;
    // The handle is cleared first, so a later cancel in abandonSelection or releaseAll finds
    // nothing. ATN is read when the event fires, and it is copied before busSelected so the target
    // sees it as it was before the initiator's callback.
    selectionEvent_ = machine_.scheduler().schedule(timing_.selectionResponseNs, [this, t] {
        selectionEvent_ = {};
        state_ = State::Connected;
        connected_ = t;
        selecting_ = nullptr;
        trace("connected", {t->id()});
        const bool withAtn = atn_;
        initiator_->busSelected();
        t->selected(withAtn);
    });
}

void Bus::abandonSelection() {
    machine_.scheduler().cancel(selectionEvent_);
    selecting_ = nullptr;
    trace("selection-abandoned");
    setFree();
}

void Bus::targetReselect(Target& t, bool putOwnId) {
    state_ = State::Reselection;
    selecting_ = &t;
    trace("reselect", {t.id(), putOwnId ? 1u : 0u});
    // The connection is not made here; it waits until the initiator calls acceptReselection.
    initiator_->busReselected(t.id(), putOwnId);
}

void Bus::acceptReselection() {
    // A late answer, made after the target gave up or the bus changed, is ignored.
    if (state_ != State::Reselection || selecting_ == nullptr) {
        return;
    }
    state_ = State::Connected;
    connected_ = selecting_;
    selecting_ = nullptr;
    trace("connected", {connected_->id()});
    note({.kind = BusNote::Kind::Reselected, .target = connected_->id()});
    connected_->reselectionAccepted();
}

void Bus::targetGiveUpReselection(Target& t) {
    // Only the target that is currently reselecting can end the reselection.
    if (state_ == State::Reselection && selecting_ == &t) {
        selecting_ = nullptr;
        trace("reselection-timeout", {t.id()});
        setFree();
    }
}

// ---- connection ----

void Bus::setFree() {
    // Only the signals of this connection are cleared; phase_ and data_ keep their last values.
    state_ = State::Free;
    connected_ = nullptr;
    garbled_ = false;
    req_ = false;
    ackHeld_ = false;
    atn_ = false;
    // Bumping the counter makes every restart scheduled by an earlier setFree do nothing.
    ++generation_;
    if (initiatorWantsBus_ || !targetsWantBus_.empty()) {
        const auto gen = generation_;
        machine_.scheduler().schedule(timing_.busFreeDelayNs, [this, gen] {
            // The condition is checked again when the event fires, because a reset, a new
            // arbitration or another setFree may have happened during the delay.
            if (gen == generation_ && state_ == State::Free && !arbitrationEvent_ &&
                (initiatorWantsBus_ || !targetsWantBus_.empty())) {
                startArbitration();
            }
        });
    }
}

void Bus::targetRequest(Target& t, Phase phase, std::uint8_t data, bool parityOk) {
    // A request from any target that is not connected is dropped.
    if (&t != connected_) {
        return;
    }
    // A new phase starts ungarbled, so a mismatch spoils only the phase in which it happened.
    if (phase != phase_) {
        garbled_ = false;
    }
    phase_ = phase;
    data_ = data;
    parityOk_ = parityOk;
    req_ = true;
    initiator_->busRequest();
}

void Bus::targetSetPhase(Target& t, Phase phase) {
    if (&t == connected_ && phase != phase_) {
        phase_ = phase;
        garbled_ = false;  // a mismatch spoils the phase it happened in, not the next one
        trace("phase", {static_cast<std::uint32_t>(phase)});
    }
}

void Bus::targetFree(Target& t) {
    if (&t != connected_) {
        return;
    }
    trace("bus-free", {t.id()});
    // busSettle comes before setFree, so the initiator moves its latched bytes while connected_
    // and the data are still in place; busFree comes after.
    initiator_->busSettle();
    setFree();
    initiator_->busFree();
}

void Bus::setAtn(bool on) {
    if (atn_ != on) {
        atn_ = on;
        trace(on ? "atn-on" : "atn-off");
    }
}

Burst Bus::burst(const TransferSetting& initiator, std::size_t wanted) {
    Burst b;
    // With no REQ there is nothing to transfer, and the burst has length 0.
    if (!connected() || !req_ || connected_ == nullptr) {
        return b;
    }
    b.length = std::min(connected_->runLength(), wanted);
    std::uint64_t targetPace = timing_.asyncByteNs;
    if (isDataPhase(phase_)) {
        const SyncAgreement a = connected_->agreement();
        if (a.offset > 0) {
            targetPace = a.periodNs();
        }
        // The initiator may run slower than agreed (a longer period), never faster, and the
        // offsets must be the same: anything else is a cable that loses or garbles bytes.
        const bool mismatch = !initiator.defined || a.offset != initiator.offset ||
                              (a.offset > 0 && initiator.periodNs + 4 < a.periodNs());
        if (mismatch) {
            trace("sync-mismatch", {a.offset, a.periodNs(), initiator.offset, initiator.periodNs});
            // For an inbound phase the length is kept but byte 0 is marked bad and later reads are
            // garbled. For an outbound phase REQ drops and the target is told.
            if (isInbound(phase_)) {
                b.parityError = 0;
                garbled_ = true;
            } else {
                b.length = 0;
                req_ = false;
                connected_->dataOutGarbled();
            }
            b.nsPerByte = std::max<std::uint64_t>(targetPace, initiator.periodNs);
            return b;
        }
    } else {
        // Outside data phases, each burst is a single handshake.
        b.length = std::min<std::size_t>(b.length, 1);
    }
    if (b.length > 0) {
        b.parityError = connected_->runParityError(b.length);
    }
    // The slower side sets the pace: an asynchronous 500 ns against an initiator setting of 200 ns
    // gives 500.
    b.nsPerByte = std::max<std::uint64_t>(targetPace, initiator.periodNs);
    return b;
}

void Bus::receive(std::span<std::uint8_t> bytes, Ack ack) {
    // A call that is refused still zeroes the buffer, as the header promises.
    if (!connected() || !req_ || !isInbound(phase_) || bytes.empty()) {
        std::fill(bytes.begin(), bytes.end(), std::uint8_t{0});
        return;
    }
    // Stream keeps REQ for the next receive of the same burst, and Hold records ACK for negateAck.
    req_ = ack == Ack::Stream;
    ackHeld_ = ack == Ack::Hold;
    // Bytes the target did not drive read 0: if it drives 10 of 16, the last 6 are zero.
    const std::size_t driven = connected_->handshake(bytes, {}, ack);
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(driven), bytes.end(), std::uint8_t{0});
    if (garbled_ && isDataPhase(phase_)) {
        for (auto& b : bytes) {
            b = static_cast<std::uint8_t>(b ^ 0x5A);
        }
    }
    // bytes[0] exists here because an empty span returned earlier.
    trace("in",
          {static_cast<std::uint32_t>(phase_), static_cast<std::uint32_t>(bytes.size()), bytes[0]});
}

void Bus::send(std::span<const std::uint8_t> bytes, Ack ack) {
    // A send is accepted only in an outbound phase.
    if (!connected() || !req_ || isInbound(phase_) || bytes.empty()) {
        return;
    }
    req_ = ack == Ack::Stream;
    ackHeld_ = ack == Ack::Hold;
    trace("out",
          {static_cast<std::uint32_t>(phase_), static_cast<std::uint32_t>(bytes.size()), bytes[0]});
    connected_->handshake({}, bytes, ack);
}

void Bus::negateAck() {
    // Only an ACK left held by Ack::Hold is released; otherwise the target is not told.
    if (ackHeld_ && connected_ != nullptr) {
        ackHeld_ = false;
        connected_->ackNegated();
    }
}

void Bus::releaseAll() {
    initiatorWantsBus_ = false;
    if (state_ == State::Arbitration && targetsWantBus_.empty()) {
        machine_.scheduler().cancel(arbitrationEvent_);
        state_ = State::Free;
    }
    if (state_ == State::Connected || state_ == State::Selection) {
        machine_.scheduler().cancel(selectionEvent_);
        // The target is captured before setFree clears connected_. During Selection it is null, so
        // no target is told.
        Target* t = connected_;
        trace("released");
        setFree();
        if (t != nullptr) {
            t->initiatorLeft();
        }
    }
    // ATN is dropped even when nothing was connected.
    atn_ = false;
}

void Bus::reset() {
    ++initiatorResets_;
    note({.kind = BusNote::Kind::InitiatorReset});
    assertReset();
}

void Bus::targetReset(Target& t) {
    ++targetResets_;
    note({.kind = BusNote::Kind::TargetReset, .target = t.id()});
    assertReset();
}

void Bus::assertReset() {
    trace("reset");
    // The initiator settles before any target resets, while the data is still driven.
    if (initiator_ != nullptr) {
        initiator_->busSettle();
    }
    machine_.scheduler().cancel(arbitrationEvent_);
    machine_.scheduler().cancel(selectionEvent_);
    // With every wish cleared, setFree schedules no arbitration restart.
    targetsWantBus_.clear();
    initiatorWantsBus_ = false;
    selecting_ = nullptr;
    for (Target* t : targets_) {
        if (t != nullptr) {
            t->busReset();
        }
    }
    setFree();
    // The initiator hears of the reset last, after every target has reset and the bus is free.
    if (initiator_ != nullptr) {
        initiator_->busReset();
    }
}

}  // namespace cbus::scsi
