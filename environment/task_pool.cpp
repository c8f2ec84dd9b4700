/*
 * Sizes and runs a pool of worker threads and tracks the tasks given to it in groups. The size
 * comes from the affinity mask, cgroup quotas, the number of sharing processes and an environment
 * cap. TaskGroup::submit queues a task, or runs it inline when the pool has no workers; execute
 * runs it, catches its failure and reports to the group, and wait helps with the group's queued
 * tasks before rethrowing. One pool mutex guards the queue and the counters of its groups, and it
 * is released while a task's work runs. Process sharing must be set before run_pool is first
 * called.
 */
#include "environment/task_pool.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>

#include "environment/messages.hpp"
#include "environment/thread_names.hpp"

namespace {

// Restores the calling thread's way of reporting errors after a task.
struct DeferredErrors {
    // The earlier setting is saved because tasks also run on the waiting or submitting thread,
    // which may not defer errors itself and must report normally afterwards.
    DeferredErrors() : before_(thread_defers_errors()) { set_thread_defers_errors(true); }
    ~DeferredErrors() { set_thread_defers_errors(before_); }
    DeferredErrors(const DeferredErrors&) = delete;
    DeferredErrors& operator=(const DeferredErrors&) = delete;

private:
    bool before_;
};

size_t affinity_cpus() {
    cpu_set_t* set = nullptr;
    // Masks larger than the default set are asked for until one fits.
    for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
        set = CPU_ALLOC(cpus);
        if (!set) return 1;
        const size_t bytes = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(bytes, set);
        if (sched_getaffinity(0, bytes, set) == 0) {
            const int count = CPU_COUNT_S(bytes, set);
            CPU_FREE(set);
            return count > 0 ? static_cast<size_t>(count) : 1;
        }
        CPU_FREE(set);
        // EINVAL means the mask is smaller than the kernel's, so a doubled one is tried; other
        // errors would not go away with size and settle for one CPU.
        if (errno != EINVAL) return 1;
    }
    return 1;
}

// The cgroup v2 path of this process ("0::/path" in /proc/self/cgroup).
std::string own_cgroup() {
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("0::", 0) == 0) return line.substr(3);
    }
    return {};
}

// The smallest quota of the cgroup and the groups above it, 0 when none.
size_t quota_cpus() {
    std::string path = own_cgroup();
    if (path.empty() || path[0] != '/') return 0;
    // A quota on a parent group binds its children too, so the walk goes up to the root: for
    // "/a/b" it reads cpu.max in /a/b, /a and /, and keeps the smallest limit. A missing or
    // unlimited file adds nothing.
    size_t least = 0;
    for (;;) {
        std::ifstream in("/sys/fs/cgroup" + path + (path == "/" ? "" : "/") + "cpu.max");
        std::string text;
        if (in && std::getline(in, text)) {
            const size_t cpus = cpus_of_quota(text.c_str());
            if (cpus > 0 && (least == 0 || cpus < least)) least = cpus;
        }
        if (path == "/") break;
        const size_t slash = path.find_last_of('/');
        path = slash == 0 ? "/" : path.substr(0, slash);
    }
    return least;
}

}  // namespace

size_t cpus_of_quota(const char* text) {
    char* end = nullptr;
    if (std::strncmp(text, "max", 3) == 0) return 0;
    errno = 0;
    const unsigned long long quota = std::strtoull(text, &end, 10);
    if (end == text || errno != 0 || quota == 0) return 0;
    const char* rest = end;
    const unsigned long long period = std::strtoull(rest, &end, 10);
    if (end == rest || errno != 0 || period == 0) return 0;
    // Rounds up, so that a fractional quota still gets a thread for its remainder: "150000 100000"
    // gives 249999 / 100000 = 2.
    const unsigned long long cpus = (quota + period - 1) / period;
    return cpus > 0 ? static_cast<size_t>(cpus) : 1;
}

size_t usable_cpus() {
    size_t cpus = affinity_cpus();
    if (const size_t quota = quota_cpus(); quota > 0 && quota < cpus) cpus = quota;
    return cpus;
}

namespace {

size_t cpu_sharers = 1;  // set before any thread starts

}  // namespace

void set_cpu_sharers(size_t sharers) { cpu_sharers = std::max<size_t>(sharers, 1); }

size_t configured_threads() {
    // Rounds up, so each process gets at least one thread: 8 CPUs among 3 sharers give 10 / 3 = 3.
    size_t threads = (usable_cpus() + cpu_sharers - 1) / cpu_sharers;
    if (const char* cap = std::getenv("TVX_MERGE_THREADS")) {
        const char* p = cap;
        unsigned long long value = 0;
        bool valid = *p != '\0';
        for (; *p && valid; ++p) {
            if (*p < '0' || *p > '9') valid = false;
            else if (value < (1ULL << 32)) value = value * 10 + static_cast<unsigned>(*p - '0');
        }
        if (!valid || value == 0) {
            error_exit("TVX_MERGE_THREADS must be a positive integer, not \"%s\"", cap);
        }
        if (value < threads) threads = static_cast<size_t>(value);
    }
    return threads;
}

TaskPool::TaskPool(size_t threads) {
    const size_t workers = threads > 1 ? threads - 1 : 0;
    workers_.reserve(workers);
    for (size_t i = 0; i < workers; ++i) {
        workers_.emplace_back([this] {
            name_this_thread("tvx-worker");
            set_thread_defers_errors(true);
            work_loop();
        });
    }
}

TaskPool::~TaskPool() {
    {
        // Set under the lock so that no worker can test the condition, miss the change and then
        // sleep through the notification.
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& worker : workers_) worker.join();
}

void TaskPool::work_loop() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        work_ready_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
        // An empty queue here means the pool is stopping. Tasks still queued at that point are run
        // before the workers leave.
        if (queue_.empty()) return;
        Task task = std::move(queue_.front());
        queue_.pop_front();
        guard.unlock();
        execute(task);
        guard.lock();
    }
}

void TaskPool::execute(Task& task) {
    std::exception_ptr failure;
    {
        DeferredErrors deferred;
        try {
            task.work();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // The task's storage goes before the group may be gone.
    task.work = nullptr;
    TaskGroup& group = *task.group;
    // Held until finished returns, because a waiter needs the same lock to leave wait and destroy
    // the group.
    std::lock_guard<std::mutex> guard(group.pool_.lock_);
    group.finished(task.index, std::move(failure));
}

TaskPool& run_pool() {
    // Joined when the program returns normally, when every group has been
    // waited for and the workers are idle; an error exit ends the process
    // without tearing anything down.
    static TaskPool pool(configured_threads());
    return pool;
}

TaskGroup::~TaskGroup() {
    // Queued tasks point to this group, so it cannot go before they finish. An exception leaving a
    // destructor would end the program, so failures stop here.
    try {
        wait();
    } catch (...) {
    }
}

void TaskGroup::finished(uint64_t index, std::exception_ptr failure) {
    // Keeps the failure with the lowest index whatever the finishing order: if task 5 fails first
    // and then task 2, task 2's is kept.
    if (failure && index < failed_index_) {
        failed_index_ = index;
        failure_ = std::move(failure);
    }
    if (--pending_ == 0) done_.notify_all();
}

void TaskGroup::run(std::function<void()> work) { submit(std::move(work), false); }

void TaskGroup::run_next(std::function<void()> work) { submit(std::move(work), true); }

void TaskGroup::submit(std::function<void()> work, bool ahead) {
    // The index follows submission even for tasks queued ahead, so run_next does not change which
    // failure wins. It is taken without the lock because one thread submits to a group.
    TaskPool::Task task{this, submitted_++, std::move(work)};
    {
        std::lock_guard<std::mutex> guard(pool_.lock_);
        ++pending_;
        if (!pool_.workers_.empty()) {
            if (ahead) pool_.queue_.push_front(std::move(task));
            else pool_.queue_.push_back(std::move(task));
            pool_.work_ready_.notify_one();
            return;
        }
    }
    // Reached only without workers, and after the lock is released, since execute takes that same
    // lock again.
    TaskPool::execute(task);
}

void TaskGroup::wait() {
    std::unique_lock<std::mutex> guard(pool_.lock_);
    while (pending_ > 0) {
        // Queued tasks of this group are run here rather than waited for.
        auto& queue = pool_.queue_;
        auto mine = queue.begin();
        while (mine != queue.end() && mine->group != this) ++mine;
        if (mine != queue.end()) {
            TaskPool::Task task = std::move(*mine);
            queue.erase(mine);
            guard.unlock();
            TaskPool::execute(task);
            guard.lock();
            continue;
        }
        // Nothing of this group is queued any more, so its pending tasks are running on other
        // threads. The loop checks the count again after each wakeup.
        done_.wait(guard);
    }
    // Clearing the failure along with its index leaves the group ready for more tasks after this
    // wait.
    std::exception_ptr failure = std::exchange(failure_, nullptr);
    failed_index_ = UINT64_MAX;
    guard.unlock();
    if (failure) std::rethrow_exception(failure);
}

void for_each_index(TaskPool& pool, size_t count, const std::function<void(size_t)>& body) {
    std::atomic<size_t> next{0};
    // Up to four tasks per thread, but no more than there are indices: with 4 threads, 1000
    // indices make 16 tasks and 10 make 10.
    const size_t tasks = std::min(count, 4 * pool.threads());
    TaskGroup group(pool);
    for (size_t t = 0; t < tasks; ++t) {
        group.run([&] {
            // Relaxed order is enough, as the counter only hands out each index once; results
            // become visible through the pool's lock in wait. A body that throws ends its own
            // task, and the other tasks go on taking indices.
            for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) body(i);
        });
    }
    group.wait();
}
