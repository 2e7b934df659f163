// The solver registry: one row for every named method id, under its name,
// none for the automatic ids, and the endings the entry relies on.
#include <gtest/gtest.h>

#include <utility>

#include "entry/solver_registry.h"

using namespace tlm;

namespace {

TEST(SolverRegistry, EveryNamedIdHasOneRowAndTheAutomaticIdsNone) {
    const std::pair<int, const char*> named[] = {
        {ALGO_ORIS, "oris"},
        {ALGO_RAKING, "raking"},
        {ALGO_SINKHORN, "sinkhorn"},
        {ALGO_CHEBYSHEV, "chebyshev"},
        {ALGO_GREG, "greg"},
        {ALGO_ORIS_SOFT, "oris_soft"},
        {ALGO_GREENKHORN, "greenkhorn"},
        {ALGO_LOGIT, "logit"},
        {ALGO_NEWTON_KL, "newton_kl"},
    };
    for (const auto& [id, name] : named) {
        const solver_entry* row = find_solver(id);
        ASSERT_NE(row, nullptr) << id;
        EXPECT_EQ(row->id, id);
        EXPECT_STREQ(row->name, name);
        EXPECT_STREQ(algorithm_name(id), name);
        EXPECT_NE(row->run, nullptr);
    }
    for (const int id :
         {int{ALGO_AUTO}, int{ALGO_AUTO_NO_RETRY_2}, int{ALGO_AUTO_NO_RETRY_7}, -1, 12}) {
        EXPECT_EQ(find_solver(id), nullptr) << id;
        EXPECT_STREQ(algorithm_name(id), "auto");
    }
    // The endings the entry relies on for the automatic choice and its retry.
    EXPECT_TRUE(find_solver(ALGO_RAKING)->has(FINAL_BLOCK));
    EXPECT_TRUE(find_solver(ALGO_ORIS)->has(FINAL_BLOCK));
    EXPECT_TRUE(find_solver(ALGO_ORIS)->has(COPY_EXTENSION));
    EXPECT_FALSE(find_solver(ALGO_NEWTON_KL)->has(FINAL_BLOCK));
}

}  // namespace
