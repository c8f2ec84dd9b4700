#include "merge/definitions/window_exit_scans.hpp"

#include <algorithm>

#include "environment/messages.hpp"
#include "merge/definitions/definitions_pass.hpp"
#include "merge/definitions/hashing.hpp"
#include "record_io/trace_reader.hpp"

namespace {

// Buffer of a reader while it is scanned: reads large enough that their
// cost is the copy, small enough that a scan on every thread of the pool at
// once adds little to the merge's peak memory.
constexpr size_t kScanBufferSize = size_t{256} << 10;
// Scans handed to the pool as one task: at most this many, and no more once
// their event-trace files hold this many bytes. Handing small files out one
// by one would wake a worker for every process; handing large ones out 32
// to a task left a run of 64 processes of 4 MiB each to two threads, the
// scans then taking longer than the rest of the definitions pass.
constexpr size_t kScansPerTask = 32;
constexpr uint64_t kScanTaskBytes = uint64_t{4} << 20;

// The distinct ids met, in order of first sight, with an open-addressing set
// beside them (slots hold id + 1, 0 when free).
template <typename Id>
class DistinctIds {
public:
    explicit DistinctIds(std::vector<Id>& ids) : ids_(ids) {}

    void add(Id id) {
        if (!ids_.empty() && ids_.back() == id) return;
        if (2 * (ids_.size() + 1) > slots_.size()) grow();
        if (insert(id)) ids_.push_back(id);
    }

private:
    // Slots hold the index of the id in ids_ + 1, 0 when free.
    bool insert(Id id) {
        const size_t mask = slots_.size() - 1;
        for (size_t i = mix_bits(id) & mask;; i = (i + 1) & mask) {
            if (slots_[i] == 0) {
                slots_[i] = ids_.size() + 1;
                return true;
            }
            if (ids_[slots_[i] - 1] == id) return false;
        }
    }

    void grow() {
        slots_.assign(std::max<size_t>(16, 2 * slots_.size()), 0);
        for (size_t k = 0; k < ids_.size(); ++k) {
            const size_t mask = slots_.size() - 1;
            size_t i = mix_bits(ids_[k]) & mask;
            while (slots_[i] != 0) i = (i + 1) & mask;
            slots_[i] = k + 1;
        }
    }

    std::vector<Id>& ids_;
    std::vector<size_t> slots_;
};

// The reader reads with the scan's buffer size and gets its own back
// afterwards (releasing the buffer if the scan did not reach the end); or
// it reads the whole file, small enough to be kept for the events pass,
// and is rewound within it afterwards.
class ScanBuffer {
public:
    ScanBuffer(TraceReader& reader, size_t keep_limit) : reader_(reader), saved_(reader.buffer_size) {
        if (keep_limit > 0 && reader_keep_whole(reader_, keep_limit)) {
            kept_ = true;
            return;
        }
        // The events pass reads the file again: it keeps its descriptor.
        reader_.read_again = true;
        // No larger than the file: most event-trace files of a large run are
        // far smaller than the scan's buffer.
        const uint64_t rest = reader.file_size > reader.file_offset ? reader.file_size - reader.file_offset : 0;
        reader_set_buffer_size(reader_, static_cast<size_t>(std::min<uint64_t>(kScanBufferSize, rest + 1)));
    }
    ~ScanBuffer() {
        if (kept_) {
            rewind_reader(reader_);
            return;
        }
        reader_.read_again = false;
        reader_set_buffer_size(reader_, saved_);
    }
    ScanBuffer(const ScanBuffer&) = delete;
    ScanBuffer& operator=(const ScanBuffer&) = delete;

private:
    TraceReader& reader_;
    size_t saved_;
    bool kept_ = false;
};

}  // namespace

size_t kept_scan_limit(size_t processes) { return 2 * reader_events_share(processes); }

void find_window_exits(ProcessInput& process, uint8_t num_metrics, WindowExitFindings& findings,
                       const CancelFlag* cancel, size_t keep_limit) {
    findings = WindowExitFindings{};
    if (process.read_elsewhere && process.read_elsewhere->surveyed) {
        take_window_exits(process.read_elsewhere->window_exits, num_metrics, findings);
        return;
    }
    if (!process.event_reader) return;
    ScanBuffer buffer(*process.event_reader, keep_limit);
    DistinctIds comms(findings.local_comms);
    // The communicator field follows the location, the timestamp, the metric
    // values and the window id.
    const uint32_t offset = 16 + 8 * uint32_t{num_metrics};
    TraceRecord record;
    while (next_definition_record(process, true, record)) {
        if (cancel && cancel->raised()) return;
        if (record.type != kWindowExitEvent) continue;
        if (findings.count < INT32_MAX) ++findings.count;
        if (offset + 4 <= record.length) comms.add(record_u32_at(record, offset));
    }
}

void survey_window_exits(ProcessInput& process, WindowExitSurvey& survey, size_t keep_limit) {
    survey = WindowExitSurvey{};
    if (!process.event_reader) return;
    ScanBuffer buffer(*process.event_reader, keep_limit);
    DistinctIds pairs(survey.comms);
    TraceRecord record;
    while (next_definition_record(process, true, record)) {
        if (record.type != kWindowExitEvent) continue;
        if (survey.count < INT32_MAX) ++survey.count;
        // The communicator field after m metric values, for every m the
        // event has room for.
        for (uint64_t m = 0; 16 + 8 * m + 4 <= record.length; ++m)
            pairs.add((m << 32) | record_u32_at(record, static_cast<uint32_t>(16 + 8 * m)));
    }
}

void take_window_exits(const WindowExitSurvey& survey, uint8_t num_metrics, WindowExitFindings& findings) {
    if (!survey.error.empty()) error_exit_text(survey.error);
    findings = WindowExitFindings{};
    findings.count = survey.count;
    for (uint64_t pair : survey.comms)
        if (pair >> 32 == num_metrics) findings.local_comms.push_back(static_cast<uint32_t>(pair));
}

void mark_window_exits(Registry& registry, const ProcessInput& process, const WindowExitFindings& findings) {
    std::vector<uint8_t>& marks = registry.winexit_comms;
    for (uint32_t local : findings.local_comms) {
        uint32_t comm = process.comm_map.translate(local);
        if (marks.size() <= comm) marks.resize(size_t{comm} + 1, 0);
        marks[comm] = 1;
    }
}

WindowExitScans::~WindowExitScans() {
    cancel_.raise();
    batch_.clear();
    try {
        group_.wait();
    } catch (...) {
        // The scans' errors are collected by the pass; on unwinding they are dropped.
    }
}

void WindowExitScans::start(ProcessInput& process, uint8_t num_metrics) {
    auto scan = std::make_unique<Scan>();
    scan->process = &process;
    scan->num_metrics = num_metrics;
    if (process.read_elsewhere) process.read_elsewhere->scan_queued = true;
    batch_.push_back(scan.get());
    scans_.push_back(std::move(scan));
    if (process.event_reader) batch_bytes_ += process.event_reader->file_size;
    if (inline_ || batch_.size() >= kScansPerTask || batch_bytes_ >= kScanTaskBytes) submit_batch();
}

void WindowExitScans::submit_batch() {
    if (batch_.empty()) return;
    std::vector<Scan*> batch;
    batch.swap(batch_);
    batch_bytes_ = 0;
    group_.run([this, batch = std::move(batch)] { run_batch(batch); });
}

void WindowExitScans::collect_finished(Registry& registry) {
    while (!scans_.empty() && scans_.front()->done.load(std::memory_order_acquire)) {
        collect(registry, *scans_.front());
        scans_.pop_front();
    }
}

void WindowExitScans::collect_all(Registry& registry) {
    submit_batch();
    while (!scans_.empty()) {
        Scan& scan = *scans_.front();
        scan_done_.wait(scan.done);
        collect(registry, scan);
        scans_.pop_front();
    }
}

void WindowExitScans::collect(Registry& registry, Scan& scan) {
    if (scan.exception) std::rethrow_exception(scan.exception);
    if (scan.failed) error_exit_text(scan.error);
    mark_window_exits(registry, *scan.process, scan.findings);
    // Nothing reads what came with an image from elsewhere any more.
    scan.process->read_elsewhere.reset();
}

void WindowExitScans::run_batch(const std::vector<Scan*>& batch) {
    // Errors here are handed to the pass's thread, which reports them in
    // process order.
    for (Scan* scan : batch) {
        if (!cancel_.raised()) {
            try {
                find_window_exits(*scan->process, scan->num_metrics, scan->findings, &cancel_, keep_limit_);
            } catch (const DeferredError& error) {
                scan->failed = true;
                scan->error = error.text;
            } catch (...) {
                scan->exception = std::current_exception();
            }
        }
        scan_done_.set(scan->done);
    }
}
