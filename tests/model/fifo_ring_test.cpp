// The board FIFO's ring: bytes come out in the order they went in across the wrap, and a ring
// pushed past its size grows instead of losing bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "platform/board/fifo_ring.h"

namespace cbus::board {
namespace {

// Pops `count` bytes and checks they are the oldest the model holds, then drops them from it.
void popAndCompare(FifoRing& ring, std::deque<std::uint8_t>& model, int count, int pushed) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(count));
    ring.pop(out);
    const std::vector<std::uint8_t> expected(model.begin(), model.begin() + count);
    model.erase(model.begin(), model.begin() + count);
    EXPECT_EQ(out, expected) << "after pushing " << pushed;
    EXPECT_EQ(ring.size(), model.size());
}

TEST(FifoRing, KeepsOrderAcrossTheWrapAndWhenItGrows) {
    struct Step {
        int push;  // bytes pushed, then
        int pop;   // bytes popped
    };
    // A ring of 16: runs that end exactly at the wrap, straddle it, fill it, and overfill it.
    const Step steps[] = {{10, 6}, {6, 0}, {4, 14}, {16, 16}, {13, 3}, {9, 1}, {30, 40}, {5, 13}};
    FifoRing ring(16);
    std::deque<std::uint8_t> model;
    std::uint8_t next = 0;
    for (const Step& st : steps) {
        std::vector<std::uint8_t> in(static_cast<std::size_t>(st.push));
        for (auto& b : in) {
            b = next++;
        }
        ring.push(in);
        model.insert(model.end(), in.begin(), in.end());
        ASSERT_EQ(ring.size(), model.size());
        popAndCompare(ring, model, st.pop, st.push);
    }
    ring.push(std::uint8_t{0xAB});
    EXPECT_EQ(ring.pop(), 0xAB);
    EXPECT_TRUE(ring.empty());
    ring.push(std::vector<std::uint8_t>(5, 1));
    ring.clear();
    EXPECT_TRUE(ring.empty());
}

// Bytes written in place behind the last one (where the controller receives them) come out
// in order with copied ones; where they would wrap or overfill the ring there is no place.
TEST(FifoRing, TakesBytesWrittenInPlaceOnlyWhereTheyFitWithoutAWrap) {
    struct Step {
        int push;
        int pop;
        bool placed;  // tailSpace() offers the room
    };
    // A ring of 16: in place from the start, refused across the wrap, in place up to full,
    // refused past full (the copy grows the ring to 32), then in place up to its new end.
    const Step steps[] = {{12, 8, true}, {6, 0, false}, {6, 0, true}, {1, 0, false},
                          {4, 10, true}, {11, 0, true}, {3, 20, true}};
    FifoRing ring(16);
    std::deque<std::uint8_t> model;
    std::uint8_t next = 0;
    for (const Step& st : steps) {
        const auto n = static_cast<std::size_t>(st.push);
        const std::span<std::uint8_t> place = ring.tailSpace(n);
        ASSERT_EQ(place.size(), st.placed ? n : 0u) << "pushing " << st.push;
        std::vector<std::uint8_t> in(n);
        for (auto& b : in) {
            b = next++;
        }
        if (st.placed) {
            std::copy(in.begin(), in.end(), place.begin());
            ring.push(place);
        } else {
            ring.push(in);
        }
        model.insert(model.end(), in.begin(), in.end());
        ASSERT_EQ(ring.size(), model.size());
        popAndCompare(ring, model, st.pop, st.push);
    }
    std::vector<std::uint8_t> rest(model.size());
    ring.pop(rest);
    EXPECT_EQ(rest, std::vector<std::uint8_t>(model.begin(), model.end()));
}

}  // namespace
}  // namespace cbus::board
