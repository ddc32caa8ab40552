#include "common/Cells.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

// Products of large sides are where int arithmetic would wrap.
TEST(Cells, MultipliesInSizeTWithoutWrapping)
{
    EXPECT_EQ(Qel::Cells(65536, 65536), std::size_t{1} << 32);
    EXPECT_EQ(Qel::Cells(INT_MAX, INT_MAX, 4), std::size_t{INT_MAX} * std::size_t{INT_MAX} * 4u);
    EXPECT_EQ(Qel::Cells(3, std::int64_t{1} << 40), std::size_t{3} << 40);
    EXPECT_EQ(Qel::Cells(0, INT_MAX), 0u);
    EXPECT_EQ(Qel::Cells(), 1u);
}
