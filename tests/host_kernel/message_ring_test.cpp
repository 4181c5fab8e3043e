#include "message_ring.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>

namespace {

using host_kernel::MessageRing;
using host_kernel::W;

std::string pop(MessageRing& ring) {
    std::string out(static_cast<std::size_t>(ring.front_size()), '\0');
    ring.pop(out.data());
    return out;
}

void push(MessageRing& ring, const std::string& message) {
    ring.push(message.data(), static_cast<W>(message.size()));
}

TEST(MessageRing, MessageAcrossTheEndComesBackWhole) {
    MessageRing ring(16);
    push(ring, "abcde");
    push(ring, "0123456");
    EXPECT_EQ(pop(ring), "abcde");
    // Starts at offset 12: four bytes before the end, five after it.
    ASSERT_TRUE(ring.fits(9));
    push(ring, "ABCDEFGHI");
    EXPECT_EQ(ring.used(), 16);
    EXPECT_FALSE(ring.fits(1));
    EXPECT_EQ(pop(ring), "0123456");
    EXPECT_EQ(pop(ring), "ABCDEFGHI");
    EXPECT_TRUE(ring.empty());
    EXPECT_EQ(ring.used(), 0);
}

TEST(MessageRing, CountsMessageBytesOnly) {
    // A ring of n bytes holds messages that add up to exactly n.
    MessageRing ring(8);
    push(ring, "12345678");
    EXPECT_FALSE(ring.fits(1));
    EXPECT_EQ(pop(ring), "12345678");
    for (char c : std::string("abcdefgh")) {
        push(ring, std::string(1, c));
    }
    EXPECT_EQ(ring.count(), 8);
    EXPECT_FALSE(ring.fits(1));
}

TEST(MessageRing, ZeroCapacityHoldsNothing) {
    MessageRing ring(0);
    EXPECT_FALSE(ring.fits(1));
    EXPECT_TRUE(ring.empty());
}

// Against a plain queue: random sizes, random order of pushes and pops, so that messages
// start and end at every offset and wrap in every way.
TEST(MessageRing, KeepsFifoOrderThroughManyWraps) {
    for (W capacity : {1, 7, 64, 1000, host_kernel::MAX_MESSAGE}) {
        MessageRing ring(capacity);
        std::deque<std::string> model;
        std::mt19937 random(static_cast<unsigned>(capacity));
        std::uniform_int_distribution<W> size(1, capacity < 300 ? capacity : 300);
        int counter = 0;
        for (int step = 0; step < 20000; ++step) {
            if (random() % 2 == 0) {
                std::string message(static_cast<std::size_t>(size(random)), '\0');
                for (char& c : message) {
                    c = static_cast<char>(counter++ * 7 + 3);
                }
                if (ring.fits(static_cast<W>(message.size()))) {
                    push(ring, message);
                    model.push_back(message);
                }
            } else if (!model.empty()) {
                ASSERT_EQ(pop(ring), model.front()) << "capacity " << capacity << " step " << step;
                model.pop_front();
            }
            ASSERT_EQ(ring.count(), static_cast<int>(model.size()));
        }
    }
}

}  // namespace
