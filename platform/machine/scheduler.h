#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace cbus {

// Handle of a scheduled event; a default-constructed one refers to nothing.
struct EventId {
    std::uint64_t sequence = 0;  // 0: no event
    std::uint32_t slot = 0;
    explicit operator bool() const { return sequence != 0; }
};

// The machine's one clock, in nanoseconds, and its event queue. Events due at the same time
// run in the order they were scheduled, so every run is reproducible.
//
// The queue is a binary heap of (time, sequence) keys over a table of reused slots that hold
// the callbacks: in the steady state scheduling and running an event allocate nothing, and a
// slot knows its place in the heap, so cancelling removes the event at once.
class Scheduler {
  public:
    using Callback = std::function<void()>;

    std::uint64_t now() const { return now_; }

    EventId schedule(std::uint64_t delayNs, Callback callback) {
        return scheduleAt(now_ + delayNs, std::move(callback));
    }
    EventId scheduleAt(std::uint64_t timeNs, Callback callback);
    // Cancelling an event that already ran (or a null id) is harmless.
    void cancel(EventId& id);
    bool isPending(EventId id) const {
        return id && id.slot < slots_.size() && slots_[id.slot].sequence == id.sequence;
    }

    // Runs every event due at or before now.
    void runDue() {
        if (dueBy(now_)) {
            runDueSlow();
        }
    }
    // Moves the clock forward by `ns`, running each event on the way at its own time. Every
    // port access comes here; with no event due on the way it only moves the clock.
    void advance(std::uint64_t ns) { advanceTo(now_ + ns); }
    void advanceTo(std::uint64_t timeNs) {
        if (dueBy(timeNs)) {
            advanceToSlow(timeNs);
        } else if (timeNs > now_) {
            now_ = timeNs;
        }
    }
    // Jumps to the next event and runs it (and any due with it); false when none is queued.
    bool runNext();
    // Runs events until `done()` holds or the clock would pass `limitNs` from now.
    // Returns done() at the end.
    bool runUntil(const std::function<bool()>& done, std::uint64_t limitNs);

    std::size_t pending() const { return heap_.size(); }
    std::uint64_t eventsRun() const { return eventsRun_; }
    // Time of the next event, or UINT64_MAX.
    std::uint64_t nextTime() const { return nextTime_; }
    // Whether an event is due by an access `costNs` from now: that access lets it run first,
    // so no run of accesses can start there (quietAccesses() would find none).
    bool dueWithin(std::uint64_t costNs) const { return dueBy(now_ + costNs); }
    // How many of `count` accesses, the i-th made after advance(i * costNs) from now, come
    // before any event runs: advance() runs an event due at or before an access's time first.
    std::size_t quietAccesses(std::uint64_t costNs, std::size_t count) const;

  private:
    struct Key {
        std::uint64_t time;
        std::uint64_t sequence;
        // A whole word, though a slot number fits in 32 bits: a key is built in registers and
        // copied as words, and a narrower field made each copy read back a part-written word.
        std::uint64_t slot;
        bool before(const Key& o) const {
            return time < o.time || (time == o.time && sequence < o.sequence);
        }
    };
    struct Slot {
        Callback callback;
        std::uint64_t sequence = 0;  // of the event it holds; 0: free
        std::size_t position = 0;    // in heap_
    };
    static constexpr std::uint64_t kNever = ~std::uint64_t{0};

    void runOne();
    void runDueSlow();
    void advanceToSlow(std::uint64_t timeNs);
    bool dueBy(std::uint64_t timeNs) const { return nextTime_ <= timeNs; }
    // Takes the key at `position` out of the heap (its slot is the caller's to free).
    void removeAt(std::size_t position);
    void place(std::size_t position, const Key& key) {
        heap_[position] = key;
        slots_[key.slot].position = position;
    }
    void siftUp(std::size_t position, Key key);
    void siftDown(std::size_t position, Key key);
    void freeSlot(std::uint32_t slot);

    std::uint64_t now_ = 0;
    std::uint64_t nextTime_ = kNever;  // heap_'s first time, kept for the per-access check
    std::uint64_t nextSequence_ = 1;
    std::uint64_t eventsRun_ = 0;
    std::vector<Key> heap_;
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> freeSlots_;
};

}  // namespace cbus
