// The hosts' gathering of output blocks into larger writes: the bytes come
// out whole and in order, in writes of the room's size but for the last,
// and without room every block is one write, as the engine handed it over.
#include "host/output_gather.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

TEST(OutputGather, WritesEveryByteInRoomSizedPieces) {
    // Blocks of the engine's sizes: full ones, a short last one, and odd
    // ones that straddle any room's end.
    const std::vector<size_t> blocks = {10240, 10240, 7, 1, 10240, 3000, 10240, 10240, 10240, 17};
    for (const size_t roomSize : {size_t{0}, size_t{1}, size_t{7}, size_t{10240}, size_t{65536}, size_t{1} << 20}) {
        SCOPED_TRACE(roomSize);
        std::vector<uint8_t> room(roomSize);
        OutputGather gather{room, 0};
        std::vector<uint8_t> in, out;
        std::vector<size_t> writes;
        const auto write = [&](std::span<const uint8_t> bytes) {
            out.insert(out.end(), bytes.begin(), bytes.end());
            writes.push_back(bytes.size());
        };
        for (const size_t n : blocks) {
            std::vector<uint8_t> block(n);
            for (uint8_t& b : block) b = static_cast<uint8_t>(in.size() * 7 + (&b - block.data()) * 13 + n);
            in.insert(in.end(), block.begin(), block.end());
            GatherBlock(gather, block, write);
        }
        FlushGathered(gather, write);
        FlushGathered(gather, write);  // nothing more to write
        EXPECT_EQ(out, in);
        if (roomSize == 0) {
            EXPECT_EQ(writes, blocks);
        } else {
            ASSERT_FALSE(writes.empty());
            for (size_t i = 0; i + 1 < writes.size(); ++i) EXPECT_EQ(writes[i], roomSize) << "write " << i;
            EXPECT_GE(writes.back(), 1u);
            EXPECT_LE(writes.back(), roomSize);
            EXPECT_EQ(writes.size(), (in.size() + roomSize - 1) / roomSize);
        }
    }
}

}  // namespace
