// The run's threads: one pool of workers, started once, that every piece of
// parallel work is handed to as tasks.
//
// Its size is the number of CPUs the process may use (its affinity mask,
// lowered by a cgroup CPU quota), capped by TVX_MERGE_THREADS. The calling
// thread counts as one of them, so a pool of one thread has no worker at all
// and runs every task inline, at once, in the order it is given: a run on
// one CPU is the plain sequential program.
//
// Tasks run with errors deferred: an error exit inside a task does not end
// the run but is carried to the thread that waits for the task's group, which
// reports it where the sequential run would.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// CPUs this process may run on: its affinity mask, lowered by a cgroup v2
// cpu.max quota of this process's cgroup or any above it. At least 1.
size_t usable_cpus();

// Reads a cgroup v2 cpu.max text ("max 100000" or "<quota> <period>"): the
// CPUs the quota allows, rounded up, or 0 when it sets no limit.
size_t cpus_of_quota(const char* cpu_max_text);

// Threads a run uses, the calling one included: usable_cpus() divided among
// the processes that share them (rounded up), capped by the environment
// variable TVX_MERGE_THREADS. A value that is not a positive integer ends
// the run with an error.
size_t configured_threads();

// How many processes run side by side on this process's CPUs, itself
// included (the ranks of an MPI job on one machine): they divide the CPUs
// among them. Set before the run's pool starts; 1 unless set.
void set_cpu_sharers(size_t sharers);

class TaskGroup;

class TaskPool {
public:
    // `threads` counts the calling thread: threads - 1 workers are started.
    explicit TaskPool(size_t threads);
    // Stops and joins the workers; every group must have been waited for.
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    size_t threads() const { return workers_.size() + 1; }
    size_t workers() const { return workers_.size(); }

private:
    friend class TaskGroup;
    struct Task {
        TaskGroup* group;
        uint64_t index;  // order of submission within the group
        std::function<void()> work;
    };

    void work_loop();
    // Runs one task with errors deferred and records its outcome.
    static void execute(Task& task);

    std::mutex lock_;
    std::condition_variable work_ready_;  // workers wait here for tasks
    std::deque<Task> queue_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

// The run's one pool, started on first use with configured_threads(); its
// workers are joined when the program returns.
TaskPool& run_pool();

// A set of tasks waited for together. Not shared between threads: the thread
// that runs tasks into a group waits for it.
class TaskGroup {
public:
    explicit TaskGroup(TaskPool& pool) : pool_(pool) {}
    // Waits for the group's tasks; their errors are then dropped.
    ~TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Queues a task for a worker; with no workers it runs at once.
    void run(std::function<void()> work);
    // The same, queued ahead of every task waiting: for work that others
    // wait on (writing out, the next step of a chain).
    void run_next(std::function<void()> work);

    // Returns once every task run so far has finished, running queued tasks
    // of this group meanwhile. Then rethrows the failure of the earliest
    // submitted task that failed, if any (an error exit as DeferredError),
    // so that errors come out in the same order however the tasks ran.
    void wait();

private:
    friend class TaskPool;
    void finished(uint64_t index, std::exception_ptr failure);
    void submit(std::function<void()> work, bool ahead);

    TaskPool& pool_;
    uint64_t submitted_ = 0;
    // Under the pool's lock:
    uint64_t pending_ = 0;
    uint64_t failed_index_ = UINT64_MAX;
    std::exception_ptr failure_;
    std::condition_variable done_;
};

// Runs body(i) for every i below `count` on the pool: a few tasks per thread
// each take the next index until none is left, so the queue stays short
// however large the count. Errors come out as from TaskGroup::wait (the
// earliest submitted task's, which need not be the lowest index's).
void for_each_index(TaskPool& pool, size_t count, const std::function<void(size_t)>& body);

// Flags that tasks set when a piece of work is done and one other thread
// waits for, flag by flag. A flag is set without a lock: a task takes the
// lock only to wake the thread while it waits, so that neither waits for
// the other's lock piece by piece. One thread waits at a time.
class DoneSignal {
public:
    // Sets the flag (after everything it stands for), waking the waiting
    // thread if it waits.
    void set(std::atomic<bool>& flag) {
        flag.store(true, std::memory_order_seq_cst);
        if (waiting_.load(std::memory_order_seq_cst)) {
            std::lock_guard<std::mutex> guard(lock_);
            done_.notify_all();
        }
    }
    // Returns once the flag is set; what was done before it is visible.
    void wait(const std::atomic<bool>& flag) {
        if (flag.load(std::memory_order_acquire)) return;
        // Either the task sees waiting_ set after its flag, and wakes this
        // thread, or this thread sees the flag here.
        std::unique_lock<std::mutex> guard(lock_);
        waiting_.store(true, std::memory_order_seq_cst);
        done_.wait(guard, [&] { return flag.load(std::memory_order_seq_cst); });
        waiting_.store(false, std::memory_order_relaxed);
    }

private:
    std::mutex lock_;
    std::atomic<bool> waiting_{false};
    std::condition_variable done_;
};

// A flag that one thread raises and tasks on other threads look at, to stop
// work that is no longer wanted.
class CancelFlag {
public:
    void raise() { raised_.store(true, std::memory_order_relaxed); }
    bool raised() const { return raised_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> raised_{false};
};
