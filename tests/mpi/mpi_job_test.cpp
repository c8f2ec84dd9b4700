// How the processes of a run are shared out among the ranks of a job.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "merge/mpi/mpi_job.hpp"

TEST(ProcessBlock, ContiguousBlocksInRankOrderRankZeroLighter) {
    struct Case {
        unsigned count;
        int ranks;
    };
    for (const Case& c : {Case{1, 1}, Case{1, 4}, Case{3, 4}, Case{4, 4}, Case{10, 4}, Case{1100, 3},
                          Case{100000, 2}, Case{100000, 8}, Case{4096, 32}, Case{7, 7}, Case{4294967295u, 6}}) {
        SCOPED_TRACE(std::to_string(c.count) + " processes, " + std::to_string(c.ranks) + " ranks");
        const double even = static_cast<double>(c.count) / c.ranks;
        unsigned next = 0, smallest = c.count, largest = 0;
        for (int rank = 0; rank < c.ranks; ++rank) {
            const ProcessBlock block = process_block(c.count, c.ranks, rank);
            EXPECT_EQ(block.first, next);
            ASSERT_GE(block.end, block.first);
            const unsigned size = block.end - block.first;
            // No rank reads much more than an even split gives it.
            EXPECT_LE(size, 1.1 * even + 1.0) << "rank " << rank;
            if (rank == 0) {
                // Rank 0, which unifies and handles the one-sided
                // communication of all, takes less, but at least a process.
                EXPECT_GE(size, 1u);
                EXPECT_LE(size, even + 1.0);
                if (c.ranks > 1) {
                    EXPECT_GE(size, even / 4 - 1.0);
                }
            } else {
                // The others share the rest evenly, the larger blocks first.
                if (rank > 1) {
                    EXPECT_LE(size, largest);
                }
                smallest = std::min(smallest, size);
                largest = std::max(largest, size);
            }
            next = block.end;
        }
        EXPECT_EQ(next, c.count);
        if (c.ranks > 1) {
            EXPECT_LE(largest - smallest, 1u);
        }
    }
}
