#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace cbus {

// What an event runs. Nearly every event captures a model and a generation or two: such a
// callable is held in place and moved as plain bytes, with no call through a manager to move,
// copy or destroy it (a std::function makes two or three per event). Anything else is held as
// itself, in place when it fits and can move without throwing, else on the heap.
class EventCallback {
  public:
    EventCallback() = default;
    template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, EventCallback> &&
             std::invocable<std::remove_cvref_t<F>&>)
        EventCallback(F&& f) {  // NOLINT(google-explicit-constructor): a lambda is a callback
        build(std::forward<F>(f));
    }
    EventCallback(EventCallback&& o) noexcept { take(o); }
    EventCallback& operator=(EventCallback&& o) noexcept {
        if (this != &o) {
            reset();
            take(o);
        }
        return *this;
    }
    EventCallback(const EventCallback&) = delete;
    EventCallback& operator=(const EventCallback&) = delete;
    ~EventCallback() { reset(); }

    // Holds `f` from now on, built where it is held.
    template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, EventCallback> &&
             std::invocable<std::remove_cvref_t<F>&>) void emplace(F&& f) {
        reset();
        build(std::forward<F>(f));
    }
    void emplace(EventCallback&& o) { *this = std::move(o); }

    // Whether holding `F` can throw: a heap cell, or a capture whose copy may throw.
    template <class F>
    static constexpr bool holdsWithoutThrowing() {
        using T = std::remove_cvref_t<F>;
        return fitsInPlace<T>() && std::is_nothrow_constructible_v<T, F&&>;
    }

    explicit operator bool() const { return invoke_ != nullptr; }
    void operator()() { invoke_(storage_); }
    // Drops what it holds (and what that captured).
    void reset() {
        if (ops_ != nullptr) {
            ops_->destroy(storage_);
        }
        invoke_ = nullptr;
        ops_ = nullptr;
    }

  private:
    static constexpr std::size_t kInPlace = 32;
    struct Ops {
        void (*moveTo)(void* from, void* to);  // moves, then ends the one moved from
        void (*destroy)(void* at);
    };
    template <class T>
    static constexpr bool fitsInPlace() {
        return sizeof(T) <= kInPlace && alignof(T) <= alignof(std::max_align_t) &&
               std::is_nothrow_move_constructible_v<T>;
    }
    template <class F>
    void build(F&& f) {
        using T = std::remove_cvref_t<F>;
        if constexpr (fitsInPlace<T>()) {
            ::new (static_cast<void*>(storage_)) T(std::forward<F>(f));
            invoke_ = [](void* at) { (*std::launder(static_cast<T*>(at)))(); };
            if constexpr (!std::is_trivially_copyable_v<T>) {
                ops_ = &kOpsOf<T>;
            }
        } else {
            using Held = std::unique_ptr<T>;
            ::new (static_cast<void*>(storage_)) Held(std::make_unique<T>(std::forward<F>(f)));
            invoke_ = [](void* at) { (**std::launder(static_cast<Held*>(at)))(); };
            ops_ = &kOpsOf<Held>;
        }
    }
    template <class T>
    static constexpr Ops kOpsOf = {
        [](void* from, void* to) {
            T* f = std::launder(static_cast<T*>(from));
            ::new (to) T(std::move(*f));
            f->~T();
        },
        [](void* at) { std::launder(static_cast<T*>(at))->~T(); },
    };
    void take(EventCallback& o) noexcept {
        if (o.ops_ != nullptr) {
            o.ops_->moveTo(o.storage_, storage_);
        } else {
            std::memcpy(storage_, o.storage_, kInPlace);
        }
        invoke_ = o.invoke_;
        ops_ = o.ops_;
        o.invoke_ = nullptr;
        o.ops_ = nullptr;
    }

    alignas(std::max_align_t) unsigned char storage_[kInPlace];
    void (*invoke_)(void*) = nullptr;
    const Ops* ops_ = nullptr;  // null: the bytes are the callable (or nothing)
};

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
    using Callback = EventCallback;

    std::uint64_t now() const { return now_; }

    // The callable is built in its slot: a callback built first and then moved there would be
    // read back whole just after its parts were written, which the processor cannot forward.
    template <class F>
    EventId schedule(std::uint64_t delayNs, F&& callback) {
        return scheduleAt(now_ + delayNs, std::forward<F>(callback));
    }
    template <class F>
    EventId scheduleAt(std::uint64_t timeNs, F&& callback) {
        if constexpr (Callback::holdsWithoutThrowing<F>()) {
            const EventId id = enqueue(timeNs);
            slots_[id.slot].callback.emplace(std::forward<F>(callback));
            return id;
        } else {
            // Built before it is queued, so that a throw leaves no event without a callback.
            Callback held(std::forward<F>(callback));
            const EventId id = enqueue(timeNs);
            slots_[id.slot].callback.emplace(std::move(held));
            return id;
        }
    }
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

    // Queues an event at `timeNs` (never before now) with an empty slot for its callback.
    EventId enqueue(std::uint64_t timeNs);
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
