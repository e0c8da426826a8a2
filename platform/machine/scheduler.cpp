/*
 * Implements the clock's event queue: enqueue takes a free slot (or grows the slot table), gives
 * the event the next sequence number and sifts its key into a min-heap ordered by time, then
 * sequence. place keeps each slot's heap position current, so cancel and runOne can remove a key
 * by position through removeAt, after which freeSlot drops the callback and returns the slot to
 * the free list. nextTime_ is refreshed after every heap change, so the inline dueBy check stays
 * one compare. runOne moves the callback out of its slot before running it, so a callback may
 * schedule or cancel events while it runs.
 */
#include "platform/machine/scheduler.h"

namespace cbus {

EventId Scheduler::enqueue(std::uint64_t timeNs) {
    // An event asked for in the past runs at the current time; the clock is never moved back.
    if (timeNs < now_) {
        timeNs = now_;
    }
    std::uint32_t slot = 0;
    if (freeSlots_.empty()) {
        slot = static_cast<std::uint32_t>(slots_.size());
        slots_.emplace_back();
    } else {
        slot = freeSlots_.back();
        freeSlots_.pop_back();
    }
    // Sequences start at 1, so a live id is truthy and a slot sequence of 0 means free; a stale id
    // fails isPending once its slot holds a newer sequence.
    const EventId id{nextSequence_++, slot};
    slots_[slot].sequence = id.sequence;
    // Opens a hole at the end of the heap; siftUp moves parents down into it until the new key's
    // place is found.
    heap_.emplace_back();
    siftUp(heap_.size() - 1, Key{timeNs, id.sequence, slot});
    nextTime_ = heap_.front().time;
    return id;
}

void Scheduler::cancel(EventId& id) {
    // The pending check keeps a stale id from removing whatever event now occupies its reused
    // slot; the id is cleared either way, so a second cancel does nothing.
    if (isPending(id)) {
        removeAt(slots_[id.slot].position);
        freeSlot(id.slot);
    }
    id = {};
}

void Scheduler::freeSlot(std::uint32_t slot) {
    slots_[slot].callback.reset();  // what it captured goes now, as with a run event
    slots_[slot].sequence = 0;
    freeSlots_.push_back(slot);
}

void Scheduler::siftUp(std::size_t position, Key key) {
    while (position > 0) {
        // Parent of position p is (p - 1) / 2: positions 5 and 6 both have parent 2.
        const std::size_t parent = (position - 1) / 2;
        if (!key.before(heap_[parent])) {
            break;
        }
        place(position, heap_[parent]);
        position = parent;
    }
    place(position, key);
}

void Scheduler::siftDown(std::size_t position, Key key) {
    const std::size_t size = heap_.size();
    for (;;) {
        std::size_t child = 2 * position + 1;
        if (child >= size) {
            break;
        }
        // Takes the earlier of the two children; equal times are ordered by sequence.
        if (child + 1 < size && heap_[child + 1].before(heap_[child])) {
            ++child;
        }
        if (!heap_[child].before(key)) {
            break;
        }
        place(position, heap_[child]);
        position = child;
    }
    place(position, key);
}

void Scheduler::removeAt(std::size_t position) {
    const Key last = heap_.back();
    heap_.pop_back();
    // When the removed key was the last one there is no hole to fill.
    if (position < heap_.size()) {
        // The last key fills the hole and moves whichever way restores the order there.
        if (position > 0 && last.before(heap_[(position - 1) / 2])) {
            siftUp(position, last);
        } else {
            siftDown(position, last);
        }
    }
    nextTime_ = heap_.empty() ? kNever : heap_.front().time;
}

std::size_t Scheduler::quietAccesses(std::uint64_t costNs, std::size_t count) const {
    const std::uint64_t next = nextTime();
    // An event is already due, so advance() would run it before the first access.
    if (next <= now_) {
        return 0;
    }
    if (costNs == 0) {
        return count;
    }
    constexpr std::uint64_t kSmall = 0xFFFFFFFFu;  // a product of two stays in 64 bits
    // With now 100, next 1000, cost 300 and count 3, the move needs 900 < 1000, so all three
    // accesses come first.
    if (count <= kSmall && costNs <= kSmall && next - now_ > count * costNs) {
        return count;  // the whole move comes first: no division needed
    }
    // The minus one excludes an access landing exactly on the event's time: now 100, next 1000,
    // cost 300 gives 899 / 300 = 2, since the third access at 1000 lets the event run first.
    const std::uint64_t quiet = (next - now_ - 1) / costNs;
    return quiet < count ? static_cast<std::size_t>(quiet) : count;
}

void Scheduler::runOne() {
    const Key top = heap_.front();
    // The clock stands at the event's time while its callback runs.
    now_ = top.time;
    // Taken before freeSlot, which resets the slot's callback; once the slot is free, the callback
    // may reuse it for a new event.
    Callback callback = std::move(slots_[top.slot].callback);
    removeAt(0);
    freeSlot(static_cast<std::uint32_t>(top.slot));
    ++eventsRun_;
    if (callback) {  // an event queued without one only marks its time
        callback();
    }
}

void Scheduler::runDueSlow() {
    // Loops because a callback may queue more events due now.
    while (dueBy(now_)) {
        runOne();
    }
}

void Scheduler::advanceToSlow(std::uint64_t timeNs) {
    while (dueBy(timeNs)) {
        runOne();
    }
    // Guards against a callback having moved the clock past timeNs.
    if (timeNs > now_) {
        now_ = timeNs;
    }
}

bool Scheduler::runNext() {
    if (heap_.empty()) {
        return false;
    }
    runOne();
    // Events due at the same time as the first run before this returns.
    runDue();
    return true;
}

bool Scheduler::runUntil(const std::function<bool()>& done, std::uint64_t limitNs) {
    const std::uint64_t limit = now_ + limitNs;
    while (!done()) {
        // When nothing more would run within the limit, the clock moves to the limit and done() is
        // asked once more.
        if (heap_.empty() || nextTime() > limit) {
            if (limit > now_) {
                now_ = limit;
            }
            return done();
        }
        runOne();
    }
    return true;
}

}  // namespace cbus
