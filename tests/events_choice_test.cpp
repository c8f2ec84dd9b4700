// The choice of the next event against a plain scan over the heads.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "merge/events/event_choice.hpp"

namespace {

using Heads = std::vector<std::optional<double>>;

// First non-empty head is the candidate; a later one replaces it only when
// strictly smaller.
size_t scan(const Heads& heads) {
    size_t candidate = EventChoice::kNone;
    for (size_t i = 0; i < heads.size(); ++i) {
        if (!heads[i]) continue;
        if (candidate == EventChoice::kNone || *heads[i] < *heads[candidate]) candidate = i;
    }
    return candidate;
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(EventChoice, NamedCases) {
    const struct {
        Heads heads;
        size_t expected;
    } cases[] = {
        {{}, EventChoice::kNone},
        {{std::nullopt, std::nullopt}, EventChoice::kNone},
        {{3.0, 1.0, 1.0}, 1},                   // ties go to the lower number
        {{kNaN, 1.0, -kInf}, 0},                 // a NaN first head is never replaced
        {{std::nullopt, kNaN, -5.0}, 1},        // ... also when earlier heads are empty
        {{2.0, kNaN, 1.0}, 2},                  // a NaN elsewhere is passed over
        {{2.0, kNaN, kNaN}, 0},
        {{0.0, -0.0}, 0},                       // -0.0 is not smaller than 0.0
        {{-0.0, 0.0}, 0},
        {{kInf, kInf, std::nullopt, -kInf}, 3},
        {{std::nullopt, 4.0}, 1},
    };
    for (const auto& c : cases) {
        EventChoice choice(c.heads.size());
        for (size_t i = 0; i < c.heads.size(); ++i) choice.load(i, c.heads[i].has_value(), c.heads[i].value_or(0.0));
        choice.build();
        EXPECT_EQ(choice.choose(), c.expected);
        EXPECT_EQ(scan(c.heads), c.expected);
    }
}

// Runs merges the way the events pass does (take the choice, give that head
// its next value or empty it) and, now and then, changes some other head;
// after every step the choice must be the scan's.
TEST(EventChoice, RandomisedAgainstScan) {
    std::mt19937_64 rng(20240607);
    const double pool[] = {kNaN, -0.0, 0.0, 1.0, 1.0, 2.0, 2.5, 3.0, -kInf, kInf, -1.0, 7.0};
    auto value = [&](int nan_percent) {
        if (static_cast<int>(rng() % 100) < nan_percent) return kNaN;
        return pool[1 + rng() % (std::size(pool) - 1)];
    };
    for (int round = 0; round < 3000; ++round) {
        const size_t n = 1 + rng() % (round % 10 == 0 ? 70 : 9);
        const int nan_percent = static_cast<int>(rng() % 4) * 10;
        Heads heads(n);
        EventChoice choice(n);
        for (size_t i = 0; i < n; ++i) {
            if (rng() % 5 != 0) heads[i] = value(nan_percent);
            choice.load(i, heads[i].has_value(), heads[i].value_or(0.0));
        }
        choice.build();
        // Non-decreasing streams make the fast path (winner wins again) common.
        const bool ascending = rng() % 2 == 0;
        for (int step = 0; step < 200; ++step) {
            const size_t expected = scan(heads);
            ASSERT_EQ(choice.choose(), expected) << "round " << round << " step " << step;
            if (expected == EventChoice::kNone) break;
            size_t i = expected;
            if (rng() % 8 == 0) i = rng() % n;  // any head may change
            if (rng() % 12 == 0) {
                heads[i].reset();
            } else {
                double next = value(nan_percent);
                if (ascending && heads[i] && !std::isnan(*heads[i]) && !std::isnan(next)) {
                    next = *heads[i] + static_cast<double>(rng() % 3);
                }
                heads[i] = next;
            }
            choice.update(i, heads[i].has_value(), heads[i].value_or(0.0));
        }
    }
}

}  // namespace
