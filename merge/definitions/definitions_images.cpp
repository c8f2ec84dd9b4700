#include "merge/definitions/definitions_images.hpp"

#include <algorithm>

#include "environment/messages.hpp"
#include "merge/definitions/definitions_pass.hpp"
#include "merge/definitions/window_exit_scans.hpp"

void ByteReader::broken() { error_exit("A message between the ranks of the job is cut short"); }

void put_reader_facts(ByteWriter& out, const TraceReader* reader) {
    out.put<uint8_t>(reader != nullptr);
    if (!reader) return;
    out.put(reader->major_version);
    out.put(reader->minor_version);
    out.put(reader->byte_order);
    out.put<uint64_t>(reader->file_size);
}

// At its end, the reader never opens its file.
std::unique_ptr<TraceReader> reader_from_facts(ByteReader& in, const std::string& path) {
    if (!in.get<uint8_t>()) return nullptr;
    auto reader = std::make_unique<TraceReader>();
    reader->path = path;
    reader->major_version = in.get<uint8_t>();
    reader->minor_version = in.get<uint8_t>();
    reader->byte_order = in.get<uint8_t>();
    reader->file_size = in.get<uint64_t>();
    reader->file_offset = reader->file_size;
    reader->at_end = true;
    return reader;
}

std::unique_ptr<ProcessInput> process_from_facts(ByteReader& in, const std::string& definitions_path,
                                                 const std::string& events_path) {
    auto process = new_process_input();
    process->own_definitions_reader = reader_from_facts(in, definitions_path);
    process->event_reader = reader_from_facts(in, events_path);
    if (!process->event_reader) error_exit("A message between the ranks of the job is cut short");
    process->definitions_reader =
        process->own_definitions_reader ? process->own_definitions_reader.get() : process->event_reader.get();
    return process;
}

uint64_t definitions_image_bound(const ProcessInput& process) {
    const uint64_t events = process.event_reader ? process.event_reader->file_size : 0;
    return process.has_own_definitions() ? process.definitions_reader->file_size + 64 : events + events / 2 + 64;
}

namespace {

void put_image(TraceReader& reader, std::string_view image, bool whole_file) {
    reader.buffer.reset(new uint8_t[image.size() + kReaderSlack]);
    std::memcpy(reader.buffer.get(), image.data(), image.size());
    std::memset(reader.buffer.get() + image.size(), 0, kReaderSlack);
    reader.capacity = image.size();
    reader.begin = 0;
    reader.end = image.size();
    reader.file_offset = whole_file ? kHeaderLength + image.size() : reader.file_size;
    reader.record_offset = kHeaderLength;
    reader.at_end = true;
}

// Error exits of the calling thread throw DeferredError instead of printing,
// for as long as it lives.
struct DeferErrors {
    DeferErrors() : before(thread_defers_errors()) { set_thread_defers_errors(true); }
    ~DeferErrors() { set_thread_defers_errors(before); }
    bool before;
};

// Whether the records of an image (frames of length, type, body) hold a
// window record, whose process's event-trace file the pass then scans.
bool has_window_records(std::string_view image) {
    constexpr uint8_t kWindowRecord = 18;
    for (size_t at = 0; at + 2 <= image.size(); at += 2 + static_cast<uint8_t>(image[at]))
        if (static_cast<uint8_t>(image[at + 1]) == kWindowRecord) return true;
    return false;
}

// Leaves the reader as it was after opening.
void restore_reader(TraceReader& reader) {
    reader_release_buffer(reader);
    rewind_reader(reader);
}

}  // namespace

void put_definitions_image(ByteWriter& out, ProcessInput& process) {
    std::string records;
    std::string_view image;
    bool whole_file = false;
    if (process.has_own_definitions() && reader_read_rest(*process.definitions_reader)) {
        TraceReader& reader = *process.definitions_reader;
        image = std::string_view(reinterpret_cast<const char*>(reader.buffer.get()) + reader.begin,
                                 reader.end - reader.begin);
        whole_file = true;
    }
    out.put<uint8_t>(whole_file);
    bool window_records = false;
    if (whole_file) {
        out.put_text(image);
        window_records = has_window_records(image);
        restore_reader(*process.definitions_reader);
    } else {
        // The records as the pass reads them, each at its offset (written as
        // the gap after the record before it), up to the error that ends the
        // reading, if any.
        std::string offsets;
        ByteWriter offset_out(offsets);
        uint64_t expected = kHeaderLength, count = 0;
        std::string error;
        {
            DeferErrors defer;
            TraceRecord record;
            try {
                while (next_definition_record(process, false, record)) {
                    const uint64_t offset = process.definitions_reader->record_offset;
                    offset_out.put_varint(offset - expected);
                    expected = offset + 2 + record.length;
                    ++count;
                    records.push_back(static_cast<char>(record.length));
                    records.push_back(static_cast<char>(record.type));
                    records.append(reinterpret_cast<const char*>(record.body), record.length);
                    free_record(record);
                }
            } catch (const DeferredError& failure) {
                error = failure.text;
            }
        }
        restore_reader(*process.definitions_reader);
        window_records = has_window_records(records);
        out.put_text(records);
        out.put(count);
        out.put_text(offsets);
        out.put_text(error);
    }
    const bool survey = process.has_own_definitions() && window_records;
    out.put<uint8_t>(survey);
    if (survey) {
        WindowExitSurvey found;
        {
            DeferErrors defer;
            try {
                survey_window_exits(process, found);
            } catch (const DeferredError& failure) {
                found.error = failure.text;
            }
        }
        restore_reader(*process.event_reader);
        out.put(found.count);
        out.put<uint64_t>(found.comms.size());
        for (uint64_t pair : found.comms) out.put(pair);
        out.put_text(found.error);
    }
}

void take_definitions_image(ByteReader& in, ProcessInput& process) {
        auto elsewhere = std::make_unique<ReadElsewhere>();
        const bool whole_file = in.get<uint8_t>() != 0;
        const std::string_view image = in.get_text();
        TraceReader& reader = *process.definitions_reader;
        put_image(reader, image, whole_file);
        if (!whole_file) {
            elsewhere->records_only = true;
            const uint64_t count = in.get<uint64_t>();
            ByteReader offsets(in.get_text());
            elsewhere->record_offsets.reserve(std::min<uint64_t>(count, image.size() / 2));
            uint64_t expected = kHeaderLength;
            size_t at = 0;
            for (uint64_t n = 0; n < count; ++n) {
                const uint64_t offset = expected + offsets.get_varint();
                elsewhere->record_offsets.push_back(offset);
                const size_t length = at < image.size() ? static_cast<uint8_t>(image[at]) : 0;
                expected = offset + 2 + length;
                at += 2 + length;
            }
            elsewhere->read_error = std::string(in.get_text());
        }
        if (in.get<uint8_t>()) {
            WindowExitSurvey& survey = elsewhere->window_exits;
            elsewhere->surveyed = true;
            survey.count = in.get<int32_t>();
            for (uint64_t n = in.count(8); n > 0; --n) survey.comms.push_back(in.get<uint64_t>());
            survey.error = std::string(in.get_text());
        }
        process.read_elsewhere = std::move(elsewhere);
}
