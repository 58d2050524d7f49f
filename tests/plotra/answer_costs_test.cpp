// What a call reserves before it asks the service: the estimate of a tool's answers from the costs
// recorded for it, between the floor and the ceiling, forgetting what is no longer recent.
#include "plotra/answer_costs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovrin::plotra {
namespace {

TEST(AnswerCostsTest, EstimatesTheLargestRecentCostWithinTheBounds) {
  const AnswerCosts::Policy policy{.floor = 100, .first = 5000, .ceiling = 10000, .remembered = 3};
  struct Case {
    const char* name;
    std::vector<size_t> recorded;  // for the key, oldest first
    size_t estimate;
  } cases[] = {
      {"nothing recorded yet", {}, 5000},
      {"one answer", {700}, 700},
      {"the largest of the recent ones", {700, 2000, 300}, 2000},
      {"an old large one forgotten", {9000, 200, 300, 400}, 400},
      {"never below the floor", {1, 2}, 100},
      {"never above the ceiling", {50000}, 10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerCosts costs(policy);
    for (size_t bytes : c.recorded) costs.Record("plotra_list_projects", bytes);
    EXPECT_EQ(costs.Estimate("plotra_list_projects"), c.estimate);
    EXPECT_EQ(costs.Estimate("plotra_system_overview"), 5000u) << "keys share their costs";
  }
}

TEST(AnswerCostsTest, KeysPastTheLimitAreEstimatedAsNewAndNotRemembered) {
  AnswerCosts costs({.floor = 1, .first = 5000, .ceiling = 10000, .remembered = 8});
  for (size_t i = 0; i < AnswerCosts::kMaxKeys; ++i) costs.Record("tool" + std::to_string(i), 10);
  costs.Record("one more", 10);
  EXPECT_EQ(costs.Estimate("one more"), 5000u);
  EXPECT_EQ(costs.Estimate("tool0"), 10u);
}

}  // namespace
}  // namespace ovrin::plotra
