/*
 * Tests the random helpers by sampling: 2000 ids and 500 integers per range, checked for form,
 * bounds and spread. The spread checks rest on chance, with enough draws that an even generator
 * practically cannot miss a value.
 */
#include "dudovozi/random.h"

#include <gtest/gtest.h>

#include <cctype>
#include <limits>
#include <set>
#include <string>

namespace {

TEST(Random, UuidsHaveTheVersionFourForm) {
    std::set<std::string> seen;
    std::set<char> variants;
    for (int i = 0; i < 2000; ++i) {
        const std::string id = dudovozi::create_uuid();
        ASSERT_EQ(id.size(), 36u);
        for (size_t p = 0; p < id.size(); ++p) {
            if (p == 8 || p == 13 || p == 18 || p == 23) {
                ASSERT_EQ(id[p], '-') << id;
            } else {
                ASSERT_TRUE(std::isxdigit(static_cast<unsigned char>(id[p])) && !std::isupper(id[p])) << id;
            }
        }
        ASSERT_EQ(id[14], '4') << id;
        // The variant fixes the top two bits of this digit at 10, which leaves 8, 9, a and b.
        ASSERT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        variants.insert(id[19]);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 2000u);
    EXPECT_EQ(variants.size(), 4u);
}

TEST(Random, IntegersStayInTheClosedRange) {
    struct Case {
        int32_t low, high;
    } cases[] = {{0, 15}, {8, 11}, {-5, 5}, {7, 7},
                 {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.low) + ".." + std::to_string(c.high));
        std::set<int32_t> values;
        for (int i = 0; i < 500; ++i) {
            int32_t v = dudovozi::os::random::gen_int(c.low, c.high);
            ASSERT_GE(v, c.low);
            ASSERT_LE(v, c.high);
            values.insert(v);
        }
        // Widening to 64 bits keeps the full int32_t range from overflowing. Only narrow ranges
        // must show each value: -5..5 needs 11.
        if (static_cast<int64_t>(c.high) - c.low < 20) {
            EXPECT_EQ(values.size(), static_cast<size_t>(c.high - c.low + 1));
        }
    }
    // A reversed range gives its first argument.
    EXPECT_EQ(dudovozi::os::random::gen_int(9, 3), 9);
}

}  // namespace
