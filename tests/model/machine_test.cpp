// The machine: clock, event queue, I/O space, memory, interrupt lines, system DMA.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/machine/machine.h"

namespace cbus {
namespace {

TEST(Scheduler, EventsAtTheSameTimeRunInInsertionOrder) {
    Scheduler s;
    std::vector<int> order;
    s.schedule(100, [&] { order.push_back(1); });
    s.schedule(50, [&] { order.push_back(0); });
    s.schedule(100, [&] { order.push_back(2); });
    s.schedule(100, [&] { order.push_back(3); });
    s.advance(100);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(s.now(), 100u);
}

TEST(Scheduler, AdvanceRunsEachEventAtItsOwnTime) {
    Scheduler s;
    std::vector<std::uint64_t> seen;
    s.schedule(30, [&] {
        seen.push_back(s.now());
        s.schedule(10, [&] { seen.push_back(s.now()); });  // chained inside the window
    });
    s.advance(100);
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{30, 40}));
    EXPECT_EQ(s.now(), 100u);
}

TEST(Scheduler, CancelledEventNeverRuns) {
    Scheduler s;
    bool ran = false;
    auto id = s.schedule(10, [&] { ran = true; });
    s.cancel(id);
    EXPECT_FALSE(id);
    s.advance(20);
    EXPECT_FALSE(ran);
    s.cancel(id);  // harmless twice
}

// Accesses at now + i x cost come before an event only while their time is earlier than the
// event's: advance() runs an event due exactly at an access's time ahead of it.
TEST(Scheduler, QuietAccessesStopBeforeTheAccessAnEventWouldPrecede) {
    struct Row {
        std::uint64_t eventAt;  // 0: no event
        std::uint64_t cost;
        std::size_t count;
        std::size_t quiet;
    };
    const Row rows[] = {
        {0, 800, 9, 9},
        {2400, 800, 9, 2},
        {2401, 800, 9, 3},
        {2399, 800, 9, 2},
        {800, 800, 9, 0},
        {801, 800, 9, 1},
        {5000, 800, 3, 3},
        {10, 0, 5, 5},
        {100, 100, 4, 0},
        {1, 800, 4, 0},
        // The whole move right up to the event, and one nanosecond more.
        {2400, 800, 3, 2},
        {2401, 800, 3, 3},
    };
    for (const Row& r : rows) {
        Scheduler s;
        s.advance(100);
        if (r.eventAt != 0) {
            s.scheduleAt(100 + r.eventAt, [] {});
        }
        EXPECT_EQ(s.quietAccesses(r.cost, r.count), r.quiet)
            << "event at +" << r.eventAt << ", cost " << r.cost;
    }
    Scheduler due;  // an event due now: not even the first access is quiet
    due.schedule(0, [] {});
    EXPECT_EQ(due.quietAccesses(0, 4), 0u);
}

TEST(Scheduler, RunUntilStopsAtTheLimit) {
    Scheduler s;
    int n = 0;
    s.schedule(10, [&] { ++n; });
    s.schedule(1000, [&] { ++n; });
    EXPECT_FALSE(s.runUntil([&] { return n == 2; }, 500));
    EXPECT_EQ(n, 1);
    EXPECT_EQ(s.now(), 500u);
    EXPECT_TRUE(s.runUntil([&] { return n == 2; }, 1000));
}

// Against a plain list kept in (time, scheduling order): events scheduled and cancelled in a
// mixed order, some cancelled from inside other events, run exactly in that order at their own
// times, and the queue's size and next time agree with the list at every step.
TEST(Scheduler, MixedSchedulesAndCancelsKeepTheOrderOfTimeThenScheduling) {
    struct Row {
        std::uint32_t seed;
        int events;
        int cancelEvery;  // every n-th operation cancels a pending event
    };
    const Row rows[] = {{1, 40, 3}, {7, 200, 2}, {99, 300, 5}, {12345, 64, 1000}};
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "seed " << row.seed);
        std::uint32_t x = row.seed;
        auto next = [&x](std::uint32_t bound) {
            x = x * 1664525u + 1013904223u;
            return (x >> 8) % bound;
        };
        struct Expected {
            std::uint64_t time;
            int tag;
            EventId id;
        };
        Scheduler s;
        std::vector<Expected> expected;  // pending, in the order they must run
        std::vector<std::pair<int, std::uint64_t>> ran;
        auto add = [&](std::uint64_t at, int tag) {
            const EventId id =
                s.scheduleAt(at, [&ran, &s, tag] { ran.emplace_back(tag, s.now()); });
            const auto pos =
                std::upper_bound(expected.begin(), expected.end(), at,
                                 [](std::uint64_t t, const Expected& e) { return t < e.time; });
            expected.insert(pos, {at, tag, id});
        };
        auto cancelOne = [&] {
            if (expected.empty()) {
                return;
            }
            const auto victim =
                expected.begin() + next(static_cast<std::uint32_t>(expected.size()));
            EventId id = victim->id;
            EXPECT_TRUE(s.isPending(id));
            s.cancel(id);
            EXPECT_FALSE(id);
            expected.erase(victim);
        };
        for (int i = 0; i < row.events; ++i) {
            add(next(50) * 10, i);  // few distinct times: many ties
            if (i % row.cancelEvery == 0) {
                cancelOne();
            }
            ASSERT_EQ(s.pending(), expected.size());
            ASSERT_EQ(s.nextTime(), expected.empty() ? UINT64_MAX : expected.front().time);
        }
        std::vector<std::pair<int, std::uint64_t>> want;
        for (const Expected& e : expected) {
            want.emplace_back(e.tag, e.time);
        }
        s.advance(1000);
        EXPECT_EQ(ran, want);
        EXPECT_EQ(s.pending(), 0u);
    }
}

TEST(Scheduler, AnIdOfARunOrCancelledEventNeverReachesTheEventThatReusedItsSlot) {
    for (const bool cancelFirst : {false, true}) {
        Scheduler s;
        int firstRan = 0;
        int secondRan = 0;
        EventId first = s.schedule(10, [&] { ++firstRan; });
        const EventId kept = first;
        if (cancelFirst) {
            s.cancel(first);
        } else {
            s.advance(10);
        }
        EventId second = s.schedule(10, [&] { ++secondRan; });
        EXPECT_FALSE(s.isPending(kept));
        EXPECT_TRUE(s.isPending(second));
        EventId stale = kept;
        s.cancel(stale);  // harmless: its event is gone
        EXPECT_TRUE(s.isPending(second));
        s.advance(10);
        EXPECT_EQ(firstRan, cancelFirst ? 0 : 1);
        EXPECT_EQ(secondRan, 1);
    }
}

TEST(Scheduler, AnEventCancelsAnotherDueAtTheSameTime) {
    Scheduler s;
    std::vector<int> order;
    EventId later;
    s.schedule(5, [&] {
        order.push_back(0);
        s.cancel(later);
        s.schedule(0, [&] { order.push_back(2); });  // due now: runs in this advance
    });
    later = s.schedule(5, [&] { order.push_back(1); });
    s.advance(5);
    EXPECT_EQ(order, (std::vector<int>{0, 2}));
    EXPECT_EQ(s.pending(), 0u);
}

// Callbacks are held three ways (plain bytes, a callable moved by its own constructor, a heap
// cell): each must run once with what it captured, survive the slot table growing under it,
// and let its captures go when it runs or is cancelled.
TEST(Scheduler, WhatAnEventCapturedGoesWhenItRunsOrIsCancelledHoweverItIsHeld) {
    struct Large {
        std::array<std::uint64_t, 8> words{};
    };
    using Make = std::function<Scheduler::Callback(std::shared_ptr<int>, int*)>;
    const std::pair<const char*, Make> kinds[] = {
        {"shared pointer in place",
         [](std::shared_ptr<int> held, int* sum) {
             return Scheduler::Callback([held, sum] { *sum += *held; });
         }},
        {"large, on the heap",
         [](std::shared_ptr<int> held, int* sum) {
             Large large;
             large.words[7] = 1;
             return Scheduler::Callback(
                 [held, sum, large] { *sum += *held * static_cast<int>(large.words[7]); });
         }},
        {"a std::function inside",
         [](std::shared_ptr<int> held, int* sum) {
             std::function<void()> f = [held, sum] { *sum += *held; };
             return Scheduler::Callback([f] { f(); });
         }},
    };
    for (const auto& [name, make] : kinds) {
        SCOPED_TRACE(name);
        for (const bool cancel : {false, true}) {
            Scheduler s;
            auto held = std::make_shared<int>(3);
            int sum = 0;
            std::vector<EventId> ids;
            // Enough events that the slot table moves its callbacks more than once.
            for (int i = 0; i < 100; ++i) {
                ids.push_back(s.schedule(static_cast<std::uint64_t>(i), make(held, &sum)));
            }
            // Plain bytes beside them, moved the same way.
            int plain = 0;
            s.schedule(5, [&plain, seven = 7] { plain += seven; });
            EXPECT_EQ(held.use_count(), 101);
            if (cancel) {
                for (EventId& id : ids) {
                    s.cancel(id);
                }
                EXPECT_EQ(held.use_count(), 1);
            }
            s.advance(200);
            EXPECT_EQ(sum, cancel ? 0 : 300);
            EXPECT_EQ(plain, 7);
            EXPECT_EQ(held.use_count(), 1);
            EXPECT_EQ(s.pending(), 0u);
        }
    }
}

struct Latch : IoDevice {
    std::uint8_t value = 0;
    std::uint64_t readAt = 0;
    Scheduler* s = nullptr;
    std::uint8_t ioRead(std::uint16_t offset) override {
        readAt = s->now();
        return static_cast<std::uint8_t>(value + offset);
    }
    void ioWrite(std::uint16_t, std::uint8_t v) override { value = v; }
};

TEST(IoSpace, AccessChargesCostAndRunsDueEventsFirst) {
    Machine m;
    Latch dev;
    dev.s = &m.scheduler();
    m.io().map(0xCC0, 8, dev, 800);
    m.scheduler().schedule(500, [&] { dev.value = 0x40; });  // falls inside the access cost
    EXPECT_EQ(m.io().read(0xCC2), 0x42);
    EXPECT_EQ(dev.readAt, 800u);
    EXPECT_EQ(m.now(), 800u);
    m.io().write(0xCC0, 7);
    EXPECT_EQ(dev.value, 7);
    EXPECT_EQ(m.now(), 1600u);
}

// A string move is one access per byte, each charged before it reaches the device, so events
// due in the middle of the move land between the bytes they fall between.
TEST(IoSpace, StringMoveChargesEachByteAndSeesEventsBetweenThem) {
    Machine m;
    Latch dev;
    dev.s = &m.scheduler();
    m.io().map(0xCC0, 8, dev, 800);
    m.scheduler().schedule(1700, [&] { dev.value = 0x10; });  // during the third access
    std::vector<std::uint8_t> in(4);
    m.io().readString(0xCC1, in);
    EXPECT_EQ(in, (std::vector<std::uint8_t>{0x01, 0x01, 0x11, 0x11}));
    EXPECT_EQ(m.now(), 3200u);
    EXPECT_EQ(m.io().accesses(), 4u);
    const std::vector<std::uint8_t> out{5, 6};
    m.io().writeString(0xCC0, out);
    EXPECT_EQ(dev.value, 6);
    EXPECT_EQ(m.now(), 4800u);
    std::vector<std::uint8_t> floating(3);
    m.io().readString(0x300, floating);  // nothing decodes the port
    EXPECT_EQ(floating, (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(m.now(), 4800u + 3 * m.costs().ioPortNs);
}

// A port that serves string reads in runs of at most two bytes, every other time it is asked,
// charging each byte as a single access would; single reads return 0x01.
struct RunPort : IoDevice {
    Scheduler* s = nullptr;
    int asked = 0;
    std::uint8_t next = 0x20;
    std::uint8_t ioRead(std::uint16_t) override { return 0x01; }
    void ioWrite(std::uint16_t, std::uint8_t) override {}
    std::size_t ioReadRun(std::uint16_t, std::span<std::uint8_t> buffer,
                          std::uint64_t costNs) override {
        if (asked++ % 2 != 0) {
            return 0;
        }
        const std::size_t n = std::min<std::size_t>(2, buffer.size());
        s->advance(n * costNs);
        for (std::size_t i = 0; i < n; ++i) {
            buffer[i] = next++;
        }
        return n;
    }
};

// A string move takes the runs the device serves and makes the other accesses one by one; each
// byte is counted and charged once either way.
TEST(IoSpace, StringMoveMixesDeviceRunsWithSingleAccesses) {
    Machine m;
    RunPort dev;
    dev.s = &m.scheduler();
    m.io().map(0xCC0, 8, dev, 800);
    std::vector<std::uint8_t> in(7);
    m.io().readString(0xCC6, in);
    EXPECT_EQ(in, (std::vector<std::uint8_t>{0x20, 0x21, 0x01, 0x22, 0x23, 0x01, 0x24}));
    EXPECT_EQ(m.io().accesses(), 7u);
    EXPECT_EQ(m.now(), 7 * 800u);
}

// A window of 8 bytes whose words read as their offset; writes are kept.
struct Window : MemoryDevice {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> written;
    std::uint32_t memRead(std::uint32_t offset, int) override { return 0xA0000000u | offset; }
    void memWrite(std::uint32_t offset, std::uint32_t value, int) override {
        written.emplace_back(offset, value);
    }
};

// Block moves charge each window word and fall back to plain RAM past the window's end.
TEST(PhysicalMemory, WordMovesChargeEachWindowWordAndCrossIntoRam) {
    MachineSettings settings;
    settings.memorySize = 1u << 20;
    Machine m(settings);
    Window w;
    m.memory().mapDevice(0x8000, 8, w, 800);
    m.memory().write(0x8008, 0x11223344u, 4);
    std::vector<std::uint8_t> in(12);
    m.memory().readWords(0x8000, in);
    EXPECT_EQ(in,
              (std::vector<std::uint8_t>{0, 0, 0, 0xA0, 4, 0, 0, 0xA0, 0x44, 0x33, 0x22, 0x11}));
    EXPECT_EQ(m.now(), 1600u);
    const std::vector<std::uint8_t> out{1, 2, 3, 4, 5, 6, 7, 8, 9};  // a trailing partial word
    m.memory().writeWords(0x8004, out);
    EXPECT_EQ(w.written, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{4, 0x04030201u}}));
    EXPECT_EQ(m.memory().read32(0x8008), 0x08070605u);
    EXPECT_EQ(m.memory().read8(0x800C), 0);
    EXPECT_EQ(m.now(), 2400u);
}

TEST(IoSpace, UnmappedPortReadsAllOnes) {
    Machine m;
    EXPECT_EQ(m.io().read(0x300), 0xFF);
    EXPECT_EQ(m.now(), m.costs().ioPortNs);
}

TEST(PhysicalMemory, RamIsLittleEndianAndOutsideReadsAllOnes) {
    MachineSettings settings;
    settings.memorySize = 1u << 20;
    Machine m(settings);
    m.memory().write(0x4BC, 0xC8, 1);
    m.memory().write(0x1000, 0x12345678, 4);
    EXPECT_EQ(m.memory().read8(0x4BC), 0xC8);
    EXPECT_EQ(m.memory().read16(0x1000), 0x5678);
    EXPECT_EQ(m.memory().read32(0xFFFFE), 0xFFFF0000u);  // two bytes past the end
}

// RAM is mapped lazily: every byte nobody wrote still reads zero, wherever it lies, and a
// second machine does not see the first one's writes.
TEST(PhysicalMemory, UntouchedRamReadsZeroAndEachMachineHasItsOwn) {
    Machine a;
    const std::uint32_t size = a.memory().size();
    ASSERT_EQ(size, MachineSettings{}.memorySize);
    a.memory().write(size - 4, 0xA5A5A5A5u, 4);
    a.memory().ram(0x200000, 3)[1] = 0x77;
    for (std::uint32_t at : {0u, 0x1FFFFFu, 0x200000u, 0x200002u, 0x800000u, size - 5}) {
        EXPECT_EQ(a.memory().read8(at), 0) << std::hex << at;
    }
    EXPECT_EQ(a.memory().read8(0x200001), 0x77);
    EXPECT_EQ(a.memory().read32(size - 4), 0xA5A5A5A5u);
    const auto tail = a.memory().ram(size - 4096, 4096);
    EXPECT_EQ(std::count(tail.begin(), tail.end(), 0), 4092);

    Machine b;
    EXPECT_EQ(b.memory().read32(size - 4), 0u);
    EXPECT_EQ(b.memory().read8(0x200001), 0);
}

// Nobody listening: no event is kept or built, yet the hardware's contract breaches are.
// Listening again (a sink, or recording) brings every enabled category back.
TEST(Trace, ReportsOnlyWhileSomebodyListensButAlwaysKeepsContractBreaches) {
    Machine m;
    Trace& t = m.trace();
    EXPECT_TRUE(t.on(TraceCategory::Machine));
    t.setRecording(false);
    EXPECT_FALSE(t.on(TraceCategory::Machine));
    m.interrupts().drive(9, 0, true);
    t.contract(TraceCategory::Board, "board", {7}, "FIFO written while full");
    EXPECT_EQ(t.events().size(), 0u);
    ASSERT_EQ(t.contracts().size(), 1u);
    EXPECT_EQ(t.contracts()[0].source, "board");
    EXPECT_EQ(t.contracts()[0].event, "contract");
    EXPECT_EQ(t.contracts()[0].value(0), 7u);
    EXPECT_EQ(t.contracts()[0].text, "FIFO written while full");

    std::vector<std::string> seen;
    t.setSink([&](const TraceEvent& e) { seen.push_back(e.source + "/" + e.event); });
    EXPECT_TRUE(t.on(TraceCategory::Board));
    t.setEnabled(TraceCategory::Machine, false);
    m.interrupts().drive(9, 0, false);  // a lowered line, but the category is off
    t.contract(TraceCategory::Board, "board", {}, "window written while not armed");
    EXPECT_EQ(seen, std::vector<std::string>{"board/contract"});
    EXPECT_EQ(t.contracts().size(), 2u);

    t.setSink({});
    t.setRecording(true);
    t.setEnabled(TraceCategory::Machine, true);
    m.interrupts().drive(9, 0, true);
    EXPECT_EQ(t.count("machine", "irq-raise"), 1u);
}

TEST(InterruptLines, SharedLineStaysAssertedWhileAnyDriverHoldsIt) {
    Machine m;
    m.interrupts().drive(9, 0, true);
    m.interrupts().drive(9, 1, true);
    m.interrupts().drive(9, 0, false);
    EXPECT_TRUE(m.interrupts().asserted(9));
    m.interrupts().drive(9, 1, false);
    EXPECT_FALSE(m.interrupts().asserted(9));
    EXPECT_EQ(m.trace().count("machine", "irq-raise"), 1u);
    m.interrupts().drive(255, 0, true);  // "no interrupt" level: nothing happens
    EXPECT_EQ(m.interrupts().highestPriorityPending(), -1);
}

TEST(Dma, StopsAtTerminalCountAndFlushReturnsResidual) {
    Machine m;
    m.dma().program(3, 0x2000, 10, DmaDirection::FromDevice);
    std::vector<std::uint8_t> bytes(32, 0xAB);
    EXPECT_EQ(m.dma().toMemory(3, std::span(bytes).first(4)), 4u);
    EXPECT_FALSE(m.dma().terminalCount(3));
    EXPECT_EQ(m.dma().remaining(3), 6u);
    EXPECT_EQ(m.dma().toMemory(3, std::span(bytes).first(16)), 6u);  // only what the count allows
    EXPECT_TRUE(m.dma().terminalCount(3));
    EXPECT_EQ(m.memory().read8(0x2009), 0xAB);
    EXPECT_EQ(m.memory().read8(0x200A), 0x00);
    EXPECT_EQ(m.dma().toMemory(3, bytes), 0u);

    m.dma().program(3, 0x3000, 100, DmaDirection::FromDevice);
    m.dma().toMemory(3, std::span(bytes).first(30));
    EXPECT_EQ(m.dma().flush(3), 70u);
    EXPECT_EQ(m.dma().toMemory(3, bytes), 0u);  // flushed channel moves nothing
}

// A device that writes its bytes in place: the memory cycles are watched once, when the span is
// handed out, and only a span the channel can take whole is handed out at all.
TEST(Dma, InPlaceSpanIsWatchedOnceAndCountedWhenDelivered) {
    Machine m;
    std::vector<std::uint32_t> watched;  // address, length
    m.dma().setWatcher([&](int, std::uint32_t address, std::uint32_t length, DmaDirection) {
        watched.insert(watched.end(), {address, length});
    });
    m.dma().program(2, 0x4000, 8, DmaDirection::FromDevice);
    auto at = m.dma().toMemoryInPlace(2, 6);
    ASSERT_EQ(at.size(), 6u);
    EXPECT_EQ(watched, (std::vector<std::uint32_t>{0x4000, 6}));
    std::fill(at.begin(), at.end(), std::uint8_t{0x5C});
    EXPECT_EQ(m.dma().toMemory(2, at), 6u);
    EXPECT_EQ(watched.size(), 2u);  // not watched again
    EXPECT_EQ(m.dma().remaining(2), 2u);
    EXPECT_EQ(m.dma().address(2), 0x4006u);
    EXPECT_EQ(m.memory().read8(0x4005), 0x5C);

    // More than the count, the wrong direction or a flushed channel: nothing is handed out.
    EXPECT_TRUE(m.dma().toMemoryInPlace(2, 3).empty());
    EXPECT_TRUE(m.dma().toMemoryInPlace(2, 0).empty());
    m.dma().program(1, 0x5000, 16, DmaDirection::ToDevice);
    EXPECT_TRUE(m.dma().toMemoryInPlace(1, 4).empty());
    EXPECT_EQ(watched.size(), 2u);

    // A span handed out before the channel was programmed again is copied like any other: its
    // bytes go to the new address, watched there.
    at = m.dma().toMemoryInPlace(2, 2);
    ASSERT_EQ(at.size(), 2u);
    std::fill(at.begin(), at.end(), std::uint8_t{0x77});
    m.dma().program(2, 0x6000, 4, DmaDirection::FromDevice);
    EXPECT_EQ(m.dma().toMemory(2, at), 2u);
    EXPECT_EQ(m.memory().read8(0x6001), 0x77);
    EXPECT_EQ(watched, (std::vector<std::uint32_t>{0x4000, 6, 0x4006, 2, 0x6000, 2}));
}

TEST(Dma, WrongDirectionMovesNothing) {
    Machine m;
    m.memory().write(0x5000, 0x11223344, 4);
    m.dma().program(1, 0x5000, 4, DmaDirection::ToDevice);
    std::vector<std::uint8_t> in(4, 0);
    EXPECT_EQ(m.dma().toMemory(1, in), 0u);
    EXPECT_EQ(m.dma().fromMemory(1, in), 4u);
    EXPECT_EQ(in, (std::vector<std::uint8_t>{0x44, 0x33, 0x22, 0x11}));
}

}  // namespace
}  // namespace cbus
