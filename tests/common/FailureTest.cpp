#include "common/Failure.h"

#include <gtest/gtest.h>

using Qel::Common::Failure;

// EXPECT_EQ(step(), std::nullopt) is only worth more than EXPECT_FALSE when
// a failed expectation shows the message.
TEST(Failure, ShowsItsMessageInTestOutput)
{
    EXPECT_EQ(testing::PrintToString(Failure("Not enough memory.")), "\"Not enough memory.\"");
    EXPECT_EQ(testing::PrintToString(Failure(std::nullopt)), "no failure");
}
