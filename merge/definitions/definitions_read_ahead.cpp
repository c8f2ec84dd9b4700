#include "merge/definitions/definitions_read_ahead.hpp"

#include <algorithm>

#include "environment/messages.hpp"
#include "record_io/trace_reader.hpp"

namespace {

// Bytes of definitions files read ahead and not yet passed, at most; and the
// bytes and processes a task reads (a file larger than the budget is read
// alone).
constexpr uint64_t kBudget = uint64_t{64} << 20;
constexpr uint64_t kBatchBytes = uint64_t{2} << 20;
constexpr size_t kBatchProcesses = 64;

}  // namespace

DefinitionsReadAhead::DefinitionsReadAhead(const std::vector<std::unique_ptr<ProcessInput>>& processes,
                                           TaskPool& pool, DefinitionsImageSource* images)
    : processes_(processes), slots_(processes.size()), active_(pool.workers() > 0), images_(images), group_(pool) {
    for (size_t p = 0; p < processes.size(); ++p) {
        const ProcessInput& process = *processes[p];
        // Definitions within the event-trace file are read as they come.
        if (active_ && process.has_own_definitions() && !(images && images->provides(p)))
            slots_[p].bytes = std::max<uint64_t>(process.definitions_reader->file_size, 1);
        else
            slots_[p].ready = true;
    }
    queue_more();
}

DefinitionsReadAhead::~DefinitionsReadAhead() {
    cancel_.raise();
    try {
        group_.wait();
    } catch (...) {
        // Reading ahead reports nothing; the tasks throw nothing of their own.
    }
}

void DefinitionsReadAhead::queue_more() {
    while (next_ < slots_.size()) {
        // The next batch: full, or the last processes, or (with nothing in
        // flight) whatever the budget allows; a batch is never handed out
        // part full, or every process passed would wake a worker.
        size_t last = next_;
        uint64_t batch = 0;
        while (last < slots_.size() && last - next_ < kBatchProcesses && batch < kBatchBytes &&
               (in_flight_ + batch == 0 || in_flight_ + batch + slots_[last].bytes <= kBudget)) {
            batch += slots_[last].bytes;
            ++last;
        }
        const bool full = last == slots_.size() || last - next_ == kBatchProcesses || batch >= kBatchBytes;
        if (!full && in_flight_ != 0) return;
        const size_t first = next_;
        next_ = last;
        in_flight_ += batch;
        if (batch != 0) group_.run([this, first, last] { read_batch(first, last); });
    }
}

void DefinitionsReadAhead::read_batch(size_t first, size_t last) {
    for (size_t p = first; p < last; ++p) {
        if (slots_[p].bytes != 0) {
            if (!cancel_.raised()) {
                try {
                    reader_read_rest(*processes_[p]->definitions_reader);
                } catch (const DeferredError&) {
                    // Out of memory, say: the pass reads the file as usual.
                }
            }
        }
        {
            std::lock_guard<std::mutex> guard(lock_);
            slots_[p].ready = true;
        }
        ready_.notify_all();
    }
}

void DefinitionsReadAhead::wait_for(size_t process) {
    queue_more();
    if (images_ && images_->provides(process)) {
        images_->fetch(process);
        return;
    }
    std::unique_lock<std::mutex> guard(lock_);
    ready_.wait(guard, [&] { return slots_[process].ready; });
}

void DefinitionsReadAhead::done_with(size_t process) {
    // (The slot is only read from here on: a task may still read it.)
    in_flight_ -= slots_[process].bytes;
    queue_more();
}
