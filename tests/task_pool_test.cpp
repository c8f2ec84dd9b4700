/*
 * Checks how the number of threads is derived from CPU quota, affinity mask, sharing processes and
 * environment, and then how a pool of that kind runs, orders and waits for tasks. The thread-count
 * tests change state that outlives a single call (an environment variable, the thread's affinity,
 * the number of sharers) and put it back before they end. The pool tests submit closures through a
 * group and read the shared results only after its wait or under a mutex. Where an outcome depends
 * on timing, a sleep or a condition variable forces the interleaving under test.
 */
#include "environment/task_pool.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "environment/messages.hpp"
#include "tests/stderr_capture.hpp"
#include "tests/test_support.hpp"

namespace {

// Sets or unsets TVX_MERGE_THREADS for the lifetime of the object.
class ThreadCap {
public:
    explicit ThreadCap(const char* value) {
        // The old value is copied into a string because the pointer from getenv may no longer be
        // valid once setenv changes the variable.
        if (const char* old = std::getenv("TVX_MERGE_THREADS")) {
            had_ = true;
            old_ = old;
        }
        // A null value means the variable is absent, which differs from the empty string, a value
        // that is set but refused.
        if (value) setenv("TVX_MERGE_THREADS", value, 1);
        else unsetenv("TVX_MERGE_THREADS");
    }
    ~ThreadCap() {
        if (had_) setenv("TVX_MERGE_THREADS", old_.c_str(), 1);
        else unsetenv("TVX_MERGE_THREADS");
    }
    // A copy would restore the variable a second time, possibly after a later change.
    ThreadCap(const ThreadCap&) = delete;
    ThreadCap& operator=(const ThreadCap&) = delete;

private:
    bool had_ = false;
    std::string old_;
};

TEST(TaskPool, QuotaTextsGiveTheCpusTheyAllow) {
    // A quota is the allowed time divided by the period, rounded up: 150000 / 100000 is 1.5 and
    // gives 2, 50000 / 100000 is 0.5 and gives 1. A result of 0 stands for no usable limit, as
    // with "max", malformed text or a zero in either place.
    const struct {
        const char* text;
        size_t cpus;
    } cases[] = {
        {"max 100000", 0}, {"200000 100000", 2}, {"150000 100000", 2}, {"50000 100000", 1},
        {"100000 100000\n", 1}, {"", 0}, {"abc", 0}, {"100000", 0}, {"0 100000", 0}, {"100 0", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(cpus_of_quota(c.text), c.cpus) << '"' << c.text << '"';
}

TEST(TaskPool, UsableCpusFollowTheAffinityMask) {
    cpu_set_t old;
    ASSERT_EQ(sched_getaffinity(0, sizeof old, &old), 0);
    int first = 0;
    while (!CPU_ISSET(first, &old)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const size_t pinned = usable_cpus();
    // The full mask returns before the result is checked, so the rest of the test program does not
    // stay pinned to one CPU.
    sched_setaffinity(0, sizeof old, &old);
    EXPECT_EQ(pinned, 1u);
    EXPECT_LE(usable_cpus(), static_cast<size_t>(CPU_COUNT(&old)));
}

TEST(TaskPool, ThreadCapLowersButNeverRaisesTheCount) {
    {
        ThreadCap cap("1");
        EXPECT_EQ(configured_threads(), 1u);
    }
    {
        ThreadCap cap("100000");
        EXPECT_EQ(configured_threads(), usable_cpus());
    }
    ThrowingErrors throwing;
    // The whole text has to be a number: "3 " and "2x" begin with valid digits and are still
    // refused.
    for (const char* bad : {"0", "", "x", "-2", "3 ", "2x"}) {
        ThreadCap cap(bad);
        StderrCapture err;
        EXPECT_THROW(configured_threads(), ErrorExit) << '"' << bad << '"';
        EXPECT_EQ(err.text(), "TRAVEX: TVX_MERGE_THREADS must be a positive integer, not \"" + std::string(bad) + "\"\n");
    }
}

// Processes sharing the CPUs divide them, rounded up, before the cap.
TEST(TaskPool, ProcessesSharingTheCpusDivideThem) {
    const size_t cpus = usable_cpus();
    ThreadCap cap("100000");
    // With 8 CPUs, 3 sharers get (8 + 2) / 3 = 3 threads each, and 17 sharers get (8 + 16) / 17 =
    // 1, so the share never falls to zero.
    for (size_t sharers : {size_t{1}, size_t{2}, size_t{3}, cpus, 2 * cpus + 1}) {
        SCOPED_TRACE(sharers);
        set_cpu_sharers(sharers);
        EXPECT_EQ(configured_threads(), (cpus + sharers - 1) / sharers);
    }
    set_cpu_sharers(2);
    {
        ThreadCap one("1");
        EXPECT_EQ(configured_threads(), 1u);
    }
    // The number of sharers persists between calls, so it goes back to 1 for the tests that
    // follow.
    set_cpu_sharers(1);
    EXPECT_EQ(configured_threads(), cpus);
}

TEST(TaskPool, OneThreadRunsEveryTaskInlineInOrder) {
    // The thread count includes the calling thread, so a pool of one has no workers.
    TaskPool pool(1);
    EXPECT_EQ(pool.workers(), 0u);
    std::vector<int> order;
    TaskGroup group(pool);
    const auto caller = std::this_thread::get_id();
    for (int i = 0; i < 5; ++i) {
        group.run([&order, i, caller] {
            EXPECT_EQ(std::this_thread::get_id(), caller);
            order.push_back(i);
        });
        // Already done when run returns.
        EXPECT_EQ(order.size(), static_cast<size_t>(i + 1));
    }
    group.wait();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(TaskPool, EveryTaskRunsOnceWhateverTheWorkers) {
    for (size_t threads : {1, 2, 4, 9}) {
        TaskPool pool(threads);
        EXPECT_EQ(pool.threads(), threads);
        // Each task increments an element of its own, so the counters need no lock.
        std::vector<int> runs(2000, 0);
        TaskGroup group(pool);
        for (size_t i = 0; i < runs.size(); ++i) group.run([&runs, i] { ++runs[i]; });
        group.wait();
        for (size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i], 1) << threads << " threads, task " << i;
        // The group can be used again after a wait.
        group.run([&runs] { runs[0] = 7; });
        group.wait();
        EXPECT_EQ(runs[0], 7);
    }
}

// The failure reported is the earliest submitted one, not the first to
// happen, and an error exit in a task is carried as its text.
TEST(TaskPool, TheEarliestSubmittedFailureIsReportedToTheWaiter) {
    for (size_t threads : {1, 3}) {
        TaskPool pool(threads);
        TaskGroup group(pool);
        // Guarded by the mutex inside the tasks; the plain read further down is sound because wait
        // has returned by then.
        int finished = 0;
        std::mutex lock;
        for (int i = 0; i < 8; ++i) {
            group.run([i, &finished, &lock] {
                // The delay lets task 6 fail before task 2 when there are several threads, so
                // order of failure and order of submission differ.
                if (i == 2) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(30));
                    error_exit("damaged record in file %d", i);
                }
                if (i == 6) error_exit("damaged record in file %d", i);
                std::lock_guard<std::mutex> guard(lock);
                ++finished;
            });
        }
        try {
            group.wait();
            ADD_FAILURE() << "no failure carried";
        } catch (const DeferredError& error) {
            EXPECT_EQ(error.text, "damaged record in file 2") << threads << " threads";
        }
        // Of the 8 tasks, 2 and 6 leave before the increment. The other 6 still run, so a failure
        // does not cancel the tasks submitted after it.
        EXPECT_EQ(finished, 6);
        // The calling thread reports errors as before.
        EXPECT_FALSE(thread_defers_errors());
        // A later wait has nothing left to report.
        EXPECT_NO_THROW(group.wait());
    }
}

TEST(TaskPool, TasksMayWaitForGroupsOfTheirOwn) {
    for (size_t threads : {1, 2, 4}) {
        TaskPool pool(threads);
        std::mutex lock;
        int leaves = 0;
        TaskGroup outer(pool);
        for (int i = 0; i < 6; ++i) {
            outer.run([&] {
                // With 2 threads, a wait that merely blocked would hang here: the worker would sit
                // in the inner wait and the caller in the outer one, leaving nobody to run the
                // inner tasks. Waiting threads therefore have to run queued tasks themselves.
                TaskGroup inner(pool);
                for (int j = 0; j < 10; ++j) {
                    inner.run([&] {
                        std::lock_guard<std::mutex> guard(lock);
                        ++leaves;
                    });
                }
                inner.wait();
            });
        }
        outer.wait();
        EXPECT_EQ(leaves, 60) << threads << " threads";
    }
}

// A task queued with run_next goes ahead of those already waiting.
TEST(TaskPool, RunNextGoesAheadOfTheWaitingTasks) {
    // Two threads mean one worker beside the caller, so queued tasks are taken one at a time.
    TaskPool pool(2);
    std::mutex lock;
    std::condition_variable opened;
    bool open = false;
    bool busy = false;
    std::vector<char> order;
    TaskGroup group(pool);
    group.run([&] {
        std::unique_lock<std::mutex> guard(lock);
        busy = true;
        opened.notify_all();
        opened.wait(guard, [&] { return open; });
    });
    {
        // The worker holds the first task until the others are queued.
        std::unique_lock<std::mutex> guard(lock);
        // Without this wait the first task might still be queued, and the one added by run_next
        // could overtake it.
        opened.wait(guard, [&] { return busy; });
    }
    auto note = [&](char c) {
        std::lock_guard<std::mutex> guard(lock);
        order.push_back(c);
        // One condition variable serves three conditions (busy, open, both notes taken), so each
        // change wakes all waiters.
        opened.notify_all();
    };
    group.run([&] { note('a'); });
    group.run_next([&] { note('b'); });
    {
        // The worker alone takes them, one after the other.
        std::unique_lock<std::mutex> guard(lock);
        open = true;
        opened.notify_all();
        // Waiting here instead of in the group keeps the calling thread from taking one of the two
        // tasks, which would make the recorded order a race.
        opened.wait(guard, [&] { return order.size() == 2; });
    }
    group.wait();
    EXPECT_EQ(order, (std::vector<char>{'b', 'a'}));
}

}  // namespace
