// The board FIFO's ring: bytes come out in the order they went in across the wrap, and a ring
// pushed past its size grows instead of losing bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <vector>

#include "platform/board/fifo_ring.h"

namespace cbus::board {
namespace {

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
        std::vector<std::uint8_t> out(static_cast<std::size_t>(st.pop));
        ring.pop(out);
        const std::vector<std::uint8_t> expected(model.begin(), model.begin() + st.pop);
        model.erase(model.begin(), model.begin() + st.pop);
        EXPECT_EQ(out, expected) << "after pushing " << st.push;
        EXPECT_EQ(ring.size(), model.size());
    }
    ring.push(std::uint8_t{0xAB});
    EXPECT_EQ(ring.pop(), 0xAB);
    EXPECT_TRUE(ring.empty());
    ring.push(std::vector<std::uint8_t>(5, 1));
    ring.clear();
    EXPECT_TRUE(ring.empty());
}

}  // namespace
}  // namespace cbus::board
