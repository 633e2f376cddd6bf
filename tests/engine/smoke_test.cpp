/*
 * Packs a short repeating text and feeds the packed bytes straight back to the expander, requiring
 * both a sound result and exactly the same text.
 */
#include "engine/buffer_codec.h"

#include <gtest/gtest.h>

#include <string_view>

TEST(BufferCodec, RoundTripsText) {
    constexpr std::string_view text = "abcabcabcabc";
    const std::span<const uint8_t> plain(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    const auto packed = CompressBuffer(plain);
    const auto expanded = ExpandBuffer(packed);
    EXPECT_TRUE(expanded.sound);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(expanded.plain.data()), expanded.plain.size()), text);
}
