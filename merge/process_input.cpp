/*
 * Turns a range of process numbers into ready inputs in two stages and takes them down again. The
 * first stage builds the file names and opens all the files as one batch, keeping each outcome;
 * the second takes one process's outcomes, gives the messages and hands the readers to a new
 * input. Definitions come from a process's own file or else from its event-trace reader, and the
 * closing code relies on that distinction so that a shared reader is closed once.
 */
#include "merge/process_input.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "environment/file_naming.hpp"
#include "environment/messages.hpp"

namespace {

// With TVX_OPEN_LOG set (by tests that check which inputs a program opens),
// the names of the inputs opened are appended to the file <value>.<pid>, one a
// line.
void log_opened(const std::string* names, size_t count) {
    const char* log = std::getenv("TVX_OPEN_LOG");
    if (!log || !*log) return;
    const std::string path = std::string(log) + "." + std::to_string(getpid());
    if (std::FILE* file = std::fopen(path.c_str(), "a")) {
        for (size_t i = 0; i < count; ++i) std::fprintf(file, "%s\n", names[i].c_str());
        std::fclose(file);
    }
}

}  // namespace

std::vector<ProcessOpening> open_processes_files(const std::string& prefix, unsigned first, unsigned last,
                                                 size_t sharers, size_t keep_limit) {
    // An empty or reversed range gives 0 here; the plain unsigned subtraction would wrap to a huge
    // count.
    const size_t count = last > first ? last - first : 0;
    std::vector<std::string> names;
    names.reserve(2 * count);
    for (unsigned process = first; process < last; ++process) {
        names.push_back(process_file_name(kDefinitionsFile, prefix, process));
        names.push_back(process_file_name(kEventTraceFile, prefix, process));
    }
    // Logged before the opening is tried, so the name of a missing file is listed too.
    log_opened(names.data(), names.size());
    std::vector<ReaderOpening> readers(names.size());
    // Event-trace files small enough are read whole as they open.
    std::unique_ptr<bool[]> keep_whole(new bool[names.size()]);
    // Names alternate, definitions then events: for processes 4 and 5, indexes 0 and 2 are
    // definitions files, 1 and 3 event traces. The loop below pairs the readers by the same
    // layout.
    for (size_t i = 0; i < names.size(); ++i) keep_whole[i] = i % 2 == 1;
    open_readers_quietly(names.data(), names.size(), readers.data(), sharers, keep_whole.get(), keep_limit);
    std::vector<ProcessOpening> openings(count);
    for (size_t i = 0; i < count; ++i) {
        openings[i].process = first + static_cast<unsigned>(i);
        openings[i].definitions = std::move(readers[2 * i]);
        openings[i].events = std::move(readers[2 * i + 1]);
    }
    return openings;
}

std::unique_ptr<ProcessInput> new_process_input() {
    auto input = std::make_unique<ProcessInput>();
    input->offset0 = input->offset1 = input->ltime0 = 0.0;
    input->ltime1 = 1.0;
    input->own_location_id = -1;
    input->string_map.keep_none();
    input->file_map.keep_none();
    return input;
}

std::unique_ptr<ProcessInput> finish_process_input(const std::string& prefix, ProcessOpening&& opening) {
    auto input = new_process_input();

    // The readers know their files' names; the name of a file without a
    // reader is made again for its messages.
    std::string made;
    // The result refers to the reader's own path or to the shared `made`, which the next call may
    // overwrite; so the definitions name must be finished with before the events name is asked
    // for.
    const auto name_of = [&](const ReaderOpening& reader, int type) -> const std::string& {
        return reader.reader ? reader.reader->path : (made = process_file_name(type, prefix, opening.process));
    };

    const std::string& definitions_name = name_of(opening.definitions, kDefinitionsFile);
    report_reader_opening(definitions_name, opening.definitions);
    if (!opening.definitions.reader) {
        warning_message("Cannot open %s file \"%s\"", file_type_name(definitions_name), definitions_name.c_str());
    }
    input->own_definitions_reader = std::move(opening.definitions.reader);

    const std::string& events_name = name_of(opening.events, kEventTraceFile);
    report_reader_opening(events_name, opening.events);
    if (!opening.events.reader) {
        error_exit("Cannot open %s file \"%s\"", file_type_name(events_name), events_name.c_str());
    }
    input->event_reader = std::move(opening.events.reader);

    input->definitions_reader =
        input->own_definitions_reader ? input->own_definitions_reader.get() : input->event_reader.get();
    return input;
}

std::unique_ptr<ProcessInput> create_process_input(const std::string& prefix, unsigned process, size_t keep_limit) {
    return finish_process_input(prefix, std::move(open_processes_files(prefix, process, process + 1, 1, keep_limit)[0]));
}

void close_definitions_reader(ProcessInput& input) {
    // Without a reader of its own the process keeps definitions_reader on the event reader, which
    // must stay open; a second call also ends here.
    if (!input.own_definitions_reader) return;
    std::unique_ptr<TraceReader> reader = std::move(input.own_definitions_reader);
    // The reader is freed on return, so the plain pointer must not outlive it. Being null, it
    // still differs from the event reader, and has_own_definitions() stays true.
    input.definitions_reader = nullptr;
    // A closing that failed is not reported, as close_reader does not.
    if (close_reader_quietly(*reader) == 0) input.closed_definitions_path = std::move(reader->path);
}

void destroy_process_input(std::unique_ptr<ProcessInput> input) {
    if (!input) return;
    // The definitions file is closed, or its earlier closing reported, ahead of the event trace;
    // with neither, only the event reader is left to close.
    if (input->own_definitions_reader) {
        close_reader(std::move(input->own_definitions_reader));
    } else if (!input->closed_definitions_path.empty()) {
        report_reader_closed(input->closed_definitions_path);
    }
    close_reader(std::move(input->event_reader));
    input->definitions_reader = nullptr;
    // The tables (held records included) go with the object.
}
