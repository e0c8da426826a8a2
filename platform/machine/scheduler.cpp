#include "platform/machine/scheduler.h"

#include <limits>

namespace cbus {

EventId Scheduler::schedule(std::uint64_t delayNs, Callback callback) {
    return scheduleAt(now_ + delayNs, std::move(callback));
}

EventId Scheduler::scheduleAt(std::uint64_t timeNs, Callback callback) {
    if (timeNs < now_) {
        timeNs = now_;
    }
    EventId id{timeNs, nextSequence_++};
    queue_.emplace(Key{id.time, id.sequence}, std::move(callback));
    return id;
}

void Scheduler::cancel(EventId& id) {
    if (id) {
        queue_.erase(Key{id.time, id.sequence});
    }
    id = {};
}

bool Scheduler::isPending(EventId id) const {
    return id && queue_.count(Key{id.time, id.sequence}) != 0;
}

std::uint64_t Scheduler::nextTime() const {
    return queue_.empty() ? std::numeric_limits<std::uint64_t>::max() : queue_.begin()->first.first;
}

std::size_t Scheduler::quietAccesses(std::uint64_t costNs, std::size_t count) const {
    const std::uint64_t next = nextTime();
    if (next <= now_) {
        return 0;
    }
    if (costNs == 0) {
        return count;
    }
    const std::uint64_t quiet = (next - now_ - 1) / costNs;
    return quiet < count ? static_cast<std::size_t>(quiet) : count;
}

void Scheduler::runOne() {
    auto it = queue_.begin();
    now_ = it->first.first;
    Callback callback = std::move(it->second);
    queue_.erase(it);
    ++eventsRun_;
    callback();
}

void Scheduler::runDueSlow() {
    while (dueBy(now_)) {
        runOne();
    }
}

void Scheduler::advanceToSlow(std::uint64_t timeNs) {
    while (dueBy(timeNs)) {
        runOne();
    }
    if (timeNs > now_) {
        now_ = timeNs;
    }
}

bool Scheduler::runNext() {
    if (queue_.empty()) {
        return false;
    }
    runOne();
    runDue();
    return true;
}

bool Scheduler::runUntil(const std::function<bool()>& done, std::uint64_t limitNs) {
    const std::uint64_t limit = now_ + limitNs;
    while (!done()) {
        if (queue_.empty() || nextTime() > limit) {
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
