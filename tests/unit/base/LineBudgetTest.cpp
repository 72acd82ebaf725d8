#include "base/LineBudget.h"

#include "base/Log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tessaron;

namespace {

// Each source has its own budget: one that floods holds back none of
// another's lines, and what it had held back is told once, by its count.
TEST(LineBudget, EachSourceHasItsOwnBudget) {
    LogCapture logs;
    LineBudget budget(3, std::chrono::hours(1), [](const std::string& source, unsigned count) {
        return "held back " + std::to_string(count) + " of " + source;
    });
    for (int i = 0; i < 1000; ++i) budget.error("loud", "loud " + std::to_string(i));
    budget.error("quiet", "quiet 0");
    EXPECT_TRUE(budget.flush().has_value()); // both windows still open: nothing is told yet
    budget.flush(true);

    std::vector<std::string> messages;
    for (const auto& line : logs.lines()) {
        EXPECT_TRUE(line.error);
        messages.push_back(line.message);
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"loud 0", "loud 1", "loud 2", "quiet 0", "held back 997 of loud"}));
}

} // namespace
