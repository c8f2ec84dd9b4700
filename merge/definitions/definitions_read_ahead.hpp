// Reading the processes' definitions files ahead of the pass, side by side on
// the task pool: each file is read into memory whole and digested (see
// definitions_digest.hpp), a batch of processes to a task, while the pass
// unifies the processes before it in process order.
// The files read ahead but not yet passed stay within a fixed budget of
// bytes.
//
// Reading ahead reports nothing: a file that cannot be read ahead is read by
// the pass as usual, which meets its error where it lies, so every error
// comes out as it would in one thread. A pool without workers reads nothing
// ahead.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "environment/task_pool.hpp"
#include "merge/definitions/definitions_digest.hpp"
#include "merge/definitions/published_definitions.hpp"
#include "merge/process_input.hpp"
#include "record_io/trace_reader.hpp"

// The images of the definitions of processes whose files are read elsewhere
// (by the other ranks of an MPI job), handed over in process order.
class DefinitionsImageSource {
public:
    virtual ~DefinitionsImageSource() = default;
    // Whether the process's definitions come from here; they are then not
    // read ahead.
    virtual bool provides(size_t process) const = 0;
    // Makes the process's definitions reader hold the image of its
    // definitions (and sets its read_elsewhere). Called in the pass's
    // thread, in process order. Returns the digest of the image made where
    // it was read, or null when there is none.
    virtual const DefinitionsDigest* fetch(size_t process) = 0;
    // The pass has unified the process (any process, in process order).
    virtual void unified(size_t /*process*/) {}
};

class DefinitionsReadAhead {
public:
    // `comm_flag_byte` and `first_process` as the pass has them: whether
    // communicator records carry the flag byte, and the process number of
    // processes[0]. `images`: the source of the processes whose definitions
    // are read elsewhere, if any. `published`: the definitions the pass has
    // unified so far, to resolve the images read ahead against (see
    // definitions_resolution.hpp), if any.
    DefinitionsReadAhead(const std::vector<std::unique_ptr<ProcessInput>>& processes, TaskPool& pool,
                         bool comm_flag_byte, uint32_t first_process, DefinitionsImageSource* images = nullptr,
                         const PublishedDefinitions* published = nullptr);
    // Waits for the tasks still running; those not started read nothing.
    ~DefinitionsReadAhead();
    DefinitionsReadAhead(const DefinitionsReadAhead&) = delete;
    DefinitionsReadAhead& operator=(const DefinitionsReadAhead&) = delete;

    // Returns once the process's definitions reader may be read by the
    // caller: its file is in memory, or was not to be read ahead, or its
    // image has been fetched from the source. Returns the digest of the
    // records in the reader's buffer, or null when there is none.
    const DefinitionsDigest* wait_for(size_t process);
    // The digest of the process when its file is in memory already, else
    // null; does not wait.
    const DefinitionsDigest* digest_if_ready(size_t process) const {
        if (process >= slots_.size() || !slots_[process].ready.load(std::memory_order_acquire)) return nullptr;
        return slots_[process].digest.get();
    }
    // The pass is done with the process: its bytes and its digest leave the
    // budget.
    void done_with(size_t process);

private:
    struct Slot {
        uint64_t bytes = 0;  // the file's size, or 0 when it is not read ahead (set before any task runs)
        std::atomic<bool> ready{false};  // set through ready_ (or before any task runs)
        std::unique_ptr<DefinitionsDigest> digest;  // set by the task before `ready`; null for none
    };

    // Queues batches of the next processes while the budget allows.
    void queue_more();
    void read_batch(size_t first, size_t last);

    const std::vector<std::unique_ptr<ProcessInput>>& processes_;
    std::vector<Slot> slots_;
    size_t next_ = 0;         // the first process not queued yet
    uint64_t in_flight_ = 0;  // bytes queued or read and not passed yet
    uint64_t budget_ = 0;     // of in_flight_ (see kBudget)
    bool active_ = false;
    DefinitionsImageSource* images_ = nullptr;
    const PublishedDefinitions* published_ = nullptr;
    bool comm_flag_byte_ = true;
    uint32_t first_process_ = 0;

    // The slots' `ready` flags, set by the tasks, waited for by the pass.
    DoneSignal ready_;
    // Digests given back by the pass, for the tasks to make the next ones
    // in (under lock_): digests are made by the thousand, each in a task's
    // thread and released in the pass's, and allocating each anew would
    // scatter their blocks over the heaps of the pool's threads. The pass
    // gives them back a few at a time (returned_, the pass's own), and a
    // task takes those for its batch at once.
    // The buffers the files were read into go back and forth with them.
    struct Spare {
        std::unique_ptr<DefinitionsDigest> digest;
        ReaderBuffer buffer;
    };
    std::mutex lock_;
    std::vector<Spare> spare_digests_;
    std::vector<Spare> returned_;
    CancelFlag cancel_;
    TaskGroup group_;      // declared last: waited for first
};
