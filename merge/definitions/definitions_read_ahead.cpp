#include "merge/definitions/definitions_read_ahead.hpp"

#include <algorithm>

#include "environment/messages.hpp"
#include "merge/definitions/definitions_resolution.hpp"
#include "record_io/trace_reader.hpp"

namespace {

// Bytes of definitions files read ahead and not yet passed, at most; and the
// bytes and processes a task reads (a file larger than the budget is read
// alone). The pass unifies more slowly than the tasks read and digest, so
// a few batches ahead of it keep it fed; a larger budget only holds more
// memory through the pass. With large files (a megabyte is a batch of its
// own) that would be only a file or so for each worker, and the pass would
// wait for the workers as often as they for it: the budget grows with the
// files' mean size, up to kLargestBudget, to hold two files for every worker.
constexpr uint64_t kBudget = uint64_t{16} << 20;
constexpr uint64_t kLargestBudget = uint64_t{32} << 20;
constexpr size_t kFilesPerWorker = 2;
constexpr uint64_t kBatchBytes = uint64_t{1} << 20;
constexpr size_t kBatchProcesses = 64;
// Digests the pass gives back to the tasks at once.
constexpr size_t kDigestsReturned = 16;

}  // namespace

DefinitionsReadAhead::DefinitionsReadAhead(const std::vector<std::unique_ptr<ProcessInput>>& processes,
                                           TaskPool& pool, bool comm_flag_byte, uint32_t first_process,
                                           DefinitionsImageSource* images, const PublishedDefinitions* published)
    : processes_(processes),
      slots_(processes.size()),
      active_(pool.workers() > 0),
      images_(images),
      published_(published),
      comm_flag_byte_(comm_flag_byte),
      first_process_(first_process),
      group_(pool) {
    uint64_t bytes = 0;
    size_t files = 0;
    for (size_t p = 0; p < processes.size(); ++p) {
        const ProcessInput& process = *processes[p];
        // Definitions within the event-trace file are read as they come.
        if (active_ && process.has_own_definitions() && !(images && images->provides(p))) {
            slots_[p].bytes = std::max<uint64_t>(process.definitions_reader->file_size, 1);
            bytes += slots_[p].bytes;
            ++files;
        } else {
            slots_[p].ready.store(true, std::memory_order_relaxed);
        }
    }
    if (files > 0) {
        const uint64_t mean = bytes / files;
        budget_ = std::clamp<uint64_t>(kFilesPerWorker * pool.workers() * mean, kBudget, kLargestBudget);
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
               (in_flight_ + batch == 0 || in_flight_ + batch + slots_[last].bytes <= budget_)) {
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
    DigestScratch scratch;
    // Kept by the thread from batch to batch (its memo is of use across
    // processes; it knows which published definitions it holds).
    thread_local ResolutionScratch resolution;
    std::vector<Spare> spares;
    {
        std::lock_guard<std::mutex> guard(lock_);
        while (spares.size() < last - first && !spare_digests_.empty()) {
            spares.push_back(std::move(spare_digests_.back()));
            spare_digests_.pop_back();
        }
    }
    for (size_t p = first; p < last; ++p) {
        if (slots_[p].bytes != 0) {
            if (!cancel_.raised()) {
                TraceReader& reader = *processes_[p]->definitions_reader;
                const uint64_t base = reader.file_offset;
                try {
                    Spare spare;
                    if (!spares.empty()) {
                        spare = std::move(spares.back());
                        spares.pop_back();
                    }
                    if (reader_read_rest(reader, &spare.buffer)) {
                        // The buffer goes back with the digest once the
                        // pass is done with the process.
                        reader.hands_on_buffer = true;
                        std::unique_ptr<DefinitionsDigest> digest = std::move(spare.digest);
                        if (!digest) digest = std::make_unique<DefinitionsDigest>();
                        const uint8_t* image = reader.buffer.get() + reader.begin;
                        const size_t size = reader.end - reader.begin;
                        digest_definitions(image, size, base, reader.byte_order, comm_flag_byte_,
                                           first_process_ + static_cast<uint32_t>(p), *digest, scratch);
                        if (published_)
                            resolve_definitions(image, size, reader.byte_order, *published_, *digest, resolution);
                        slots_[p].digest = std::move(digest);
                    }
                } catch (const DeferredError&) {
                    // Out of memory, say: the pass reads the file as usual
                    // (read whole or not, without a digest).
                }
            }
        }
        ready_.set(slots_[p].ready);
    }
    if (!spares.empty()) {
        std::lock_guard<std::mutex> guard(lock_);
        for (Spare& spare : spares) spare_digests_.push_back(std::move(spare));
    }
}

const DefinitionsDigest* DefinitionsReadAhead::wait_for(size_t process) {
    queue_more();
    if (images_ && images_->provides(process)) return images_->fetch(process);
    ready_.wait(slots_[process].ready);
    return slots_[process].digest.get();
}

void DefinitionsReadAhead::done_with(size_t process) {
    // (The slot is only read from here on: a task may still read it.)
    in_flight_ -= slots_[process].bytes;
    if (std::unique_ptr<DefinitionsDigest> digest = std::move(slots_[process].digest)) {
        // The file was read ahead: its buffer goes back with the digest.
        returned_.push_back(Spare{std::move(digest), reader_take_buffer(*processes_[process]->definitions_reader)});
    }
    if (returned_.size() >= kDigestsReturned) {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto& digest : returned_) spare_digests_.push_back(std::move(digest));
        returned_.clear();
    }
    queue_more();
}
