#include "merge/definitions/definitions_images.hpp"

#include <algorithm>

#include "environment/messages.hpp"
#include "merge/definitions/definitions_pass.hpp"
#include "merge/definitions/window_exit_scans.hpp"
#include "record_io/record_catalogue.hpp"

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

// Makes the reader hold `size` bytes, the first of them copied from `image`
// (at most `size`); the caller fills the rest.
void put_image(TraceReader& reader, std::string_view image, size_t size, bool whole_file) {
    reader.buffer.reset(new uint8_t[size + kReaderSlack]);
    // (An empty image may have no bytes to point at.)
    if (!image.empty()) std::memcpy(reader.buffer.get(), image.data(), std::min(image.size(), size));
    std::memset(reader.buffer.get() + size, 0, kReaderSlack);
    reader.capacity = size;
    reader.begin = 0;
    reader.end = size;
    reader.file_offset = whole_file ? kHeaderLength + size : reader.file_size;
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

// A digest goes as its base, then its strings (offset as the gap after the
// string before it, the leading piece's length, the text's hash), then its
// communicators and their encodings.
void put_digest(ByteWriter& out, const DefinitionsDigest& digest) {
    out.put<uint64_t>(digest.base);
    out.put<uint64_t>(digest.strings.size());
    uint64_t after = 0;
    for (const DefinitionsDigest::Text& text : digest.strings) {
        out.put_varint(text.offset - after);
        out.put_varint(text.lead_length);
        out.put(text.hash);
        after = text.offset;
    }
    out.put<uint64_t>(digest.comms.size());
    for (const DefinitionsDigest::Membership& comm : digest.comms) {
        out.put(comm.offset);
        out.put(comm.span);
        out.put(comm.key_begin);
        out.put(comm.key_length);
    }
    out.put_text(digest.keys);
    out.put<uint64_t>(digest.resolved.size());
    for (const DefinitionsDigest::Resolved& entry : digest.resolved) {
        out.put(entry.local);
        out.put(entry.global);
        out.put(entry.count);
        out.put(entry.type);
        out.put(entry.step);
    }
    out.put<uint64_t>(digest.runs.size());
    for (const DefinitionsDigest::ResolvedRun& run : digest.runs) {
        out.put_varint(run.begin);
        out.put_varint(run.end - run.begin);
        out.put_varint(run.last_record - run.begin);
        out.put_varint(run.first);
        out.put_varint(run.count);
        out.put_varint(run.strings);
        out.put_varint(run.records);
    }
}

// The bytes of a digested image go without the continuation records of its
// digested communicators and without its runs of resolved records: the pass
// passes over both (the memberships are in the digest, the runs' entries
// too), and they are most of the bytes of a run's definitions. The image's
// size goes first, then the gaps (offset, size) in image order (a
// communicator's before a run's at the same offset), then the rest.
void put_image_without_gaps(ByteWriter& out, std::string_view image, const DefinitionsDigest& digest) {
    out.put<uint64_t>(image.size());
    out.put<uint64_t>(digest.comms.size() + digest.runs.size());
    std::string kept;
    size_t at = 0;
    size_t run = 0;
    auto gap_to = [&](size_t gap, size_t span) {
        out.put<uint64_t>(gap);
        out.put<uint64_t>(span);
        kept.append(image.substr(at, gap - at));
        at = gap + span;
    };
    auto runs_before = [&](size_t offset) {
        for (; run < digest.runs.size() && digest.runs[run].begin < offset; ++run)
            gap_to(digest.runs[run].begin, digest.runs[run].end - digest.runs[run].begin);
    };
    for (const DefinitionsDigest::Membership& comm : digest.comms) {
        const size_t gap = comm.offset + 2 + static_cast<uint8_t>(image[comm.offset]);
        runs_before(gap);
        gap_to(gap, comm.span);
    }
    runs_before(image.size() + 1);
    kept.append(image.substr(at));
    out.put_text(kept);
}

// Takes a digest back (what it names is checked against its image as the
// image is taken).
std::unique_ptr<DefinitionsDigest> take_digest(ByteReader& in) {
    auto digest = std::make_unique<DefinitionsDigest>();
    digest->base = in.get<uint64_t>();
    digest->strings.resize(in.count(10));
    uint64_t after = 0;
    for (DefinitionsDigest::Text& text : digest->strings) {
        text.offset = after + in.get_varint();
        const uint64_t lead = in.get_varint();
        text.hash = in.get<uint64_t>();
        if (text.offset < after || lead > kLeadingPieceMax) ByteReader::broken();
        text.lead_length = static_cast<uint32_t>(lead);
        after = text.offset;
    }
    digest->comms.resize(in.count(24));
    for (DefinitionsDigest::Membership& comm : digest->comms) {
        comm.offset = in.get<uint64_t>();
        comm.span = in.get<uint64_t>();
        comm.key_begin = in.get<uint32_t>();
        comm.key_length = in.get<uint32_t>();
    }
    digest->keys = std::string(in.get_text());
    digest->resolved.resize(in.count(12));
    for (DefinitionsDigest::Resolved& entry : digest->resolved) {
        entry.local = in.get<uint32_t>();
        entry.global = in.get<uint32_t>();
        entry.count = in.get<uint16_t>();
        entry.type = in.get<uint8_t>();
        entry.step = in.get<int8_t>();
        const bool table = entry.type == record_type::kString || entry.type == record_type::kFile ||
                           entry.type == record_type::kRegion || entry.type == record_type::kCallSite;
        if (!table || entry.count == 0 || (entry.step != 1 && entry.step != -1)) ByteReader::broken();
    }
    digest->runs.resize(in.count(7));
    uint64_t run_after = 0;
    for (DefinitionsDigest::ResolvedRun& run : digest->runs) {
        run.begin = in.get_varint();
        const uint64_t length = in.get_varint(), last = in.get_varint();
        const uint64_t first = in.get_varint(), count = in.get_varint();
        const uint64_t strings = in.get_varint(), records = in.get_varint();
        // Runs follow each other, each within itself and its entries.
        if (run.begin < run_after || length > UINT64_MAX - run.begin || last >= length || first > digest->resolved.size() ||
            count > digest->resolved.size() - first || strings > records || records > UINT32_MAX)
            ByteReader::broken();
        run.end = run.begin + length;
        run.last_record = run.begin + last;
        run.first = static_cast<uint32_t>(first);
        run.count = static_cast<uint32_t>(count);
        run.strings = static_cast<uint32_t>(strings);
        run.records = static_cast<uint32_t>(records);
        run_after = run.end;
    }
    return digest;
}

// Takes back what put_image_without_gaps put into the reader: the
// image at its full size, its gaps left unwritten (the pass passes over
// them). A digest vouches for the records it covers, so gaps and digest must
// fit the bytes: the image's records at offset 0 of the file's records,
// every gap right after the communicator record the digest names for it or
// exactly one of its runs, in order, and everything within the image and
// its encodings.
void take_image_without_gaps(ByteReader& in, TraceReader& reader, const DefinitionsDigest& digest) {
    const uint64_t size = in.get<uint64_t>();
    const uint64_t gap_count = in.count(16);
    ByteReader gaps(in.take(gap_count * 16));
    const std::string_view kept = in.get_text();
    if (gap_count != digest.comms.size() + digest.runs.size() || digest.base != kHeaderLength ||
        size < kept.size() || size > kept.size() + reader.file_size)
        ByteReader::broken();
    put_image(reader, std::string_view(), size, true);
    uint8_t* image = reader.buffer.get();
    uint64_t at = 0, from = 0;  // in the image, in the kept bytes
    size_t comm_index = 0, run_index = 0;
    for (uint64_t n = 0; n < gap_count; ++n) {
        const uint64_t gap = gaps.get<uint64_t>();
        const uint64_t span = gaps.get<uint64_t>();
        if (gap < at || gap - at > kept.size() - from || span > size - gap) ByteReader::broken();
        std::memcpy(image + at, kept.data() + from, gap - at);
        from += gap - at;
        const uint64_t copied_from = at;
        at = gap + span;
        // The gap after the next communicator record, or the next run.
        if (comm_index < digest.comms.size()) {
            const DefinitionsDigest::Membership& comm = digest.comms[comm_index];
            if (comm.offset >= copied_from && comm.offset + 2 <= gap && comm.offset + 2 + image[comm.offset] == gap &&
                span == comm.span) {
                if (comm.key_begin > digest.keys.size() || comm.key_length > digest.keys.size() - comm.key_begin)
                    ByteReader::broken();
                ++comm_index;
                continue;
            }
        }
        if (run_index < digest.runs.size() && digest.runs[run_index].begin == gap &&
            digest.runs[run_index].end - gap == span) {
            ++run_index;
            continue;
        }
        ByteReader::broken();
    }
    if (size - at != kept.size() - from) ByteReader::broken();
    std::memcpy(image + at, kept.data() + from, size - at);
    for (const DefinitionsDigest::Text& text : digest.strings)
        if (text.offset >= size) ByteReader::broken();
}

// Leaves the reader as it was after opening.
void restore_reader(TraceReader& reader) {
    reader_release_buffer(reader);
    rewind_reader(reader);
}

}  // namespace

void put_definitions_image(ByteWriter& out, ProcessInput& process, ImageDigesting* digesting, size_t index) {
    std::string records;
    std::string_view image;
    bool whole_file = false;
    uint64_t base = 0;
    if (process.has_own_definitions()) {
        base = process.definitions_reader->file_offset;
        whole_file = reader_read_rest(*process.definitions_reader, digesting ? &digesting->buffer : nullptr);
    }
    if (whole_file) {
        TraceReader& reader = *process.definitions_reader;
        image = std::string_view(reinterpret_cast<const char*>(reader.buffer.get()) + reader.begin,
                                 reader.end - reader.begin);
    }
    out.put<uint8_t>(whole_file);
    bool window_records = false;
    if (whole_file) {
        window_records = has_window_records(image);
        bool digested = false;
        if (digesting) {
            // Out of memory, say: the image goes without a digest.
            DeferErrors defer;
            try {
                const TraceReader& reader = *process.definitions_reader;
                digest_definitions(reader.buffer.get() + reader.begin, reader.end - reader.begin, base,
                                   reader.byte_order, digesting->comm_flag_byte,
                                   digesting->first_process + static_cast<uint32_t>(index), digesting->digest,
                                   digesting->scratch);
                if (digesting->published)
                    resolve_definitions(reader.buffer.get() + reader.begin, reader.end - reader.begin,
                                        reader.byte_order, *digesting->published, digesting->digest,
                                        digesting->resolution);
                digested = true;
            } catch (const DeferredError&) {
            }
        }
        out.put<uint8_t>(digested);
        if (digested) {
            put_digest(out, digesting->digest);
            put_image_without_gaps(out, image, digesting->digest);
        } else {
            out.put_text(image);
        }
        // The buffer serves the next image.
        if (digesting) digesting->buffer = reader_take_buffer(*process.definitions_reader);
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
                survey_window_exits(process, found, digesting ? digesting->keep_limit : 0);
            } catch (const DeferredError& failure) {
                found.error = failure.text;
            }
        }
        // (A file kept whole stays in its reader, rewound.)
        if (!process.event_reader->keeps_whole) restore_reader(*process.event_reader);
        out.put(found.count);
        out.put<uint64_t>(found.comms.size());
        for (uint64_t pair : found.comms) out.put(pair);
        out.put_text(found.error);
    }
}

void take_definitions_image(ByteReader& in, ProcessInput& process) {
        auto elsewhere = std::make_unique<ReadElsewhere>();
        const bool whole_file = in.get<uint8_t>() != 0;
        if (whole_file && in.get<uint8_t>()) elsewhere->digest = take_digest(in);
        const std::string_view image = elsewhere->digest ? std::string_view() : in.get_text();
        TraceReader& reader = *process.definitions_reader;
        if (whole_file && elsewhere->digest) {
            take_image_without_gaps(in, reader, *elsewhere->digest);
        } else {
            put_image(reader, image, image.size(), whole_file);
        }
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

void put_unified_definitions(ByteWriter& out, const Registry& registry) {
    const StringTable& strings = registry.strings;
    out.put<uint64_t>(strings.size());
    for (uint32_t id = 0; id < strings.size(); ++id) out.put_text(strings.text(id));
    out.put<uint64_t>(registry.file_ids.size());
    for (const auto& [name, id] : registry.file_ids) {
        out.put(name);
        out.put(id);
    }
    for (const IdQuadTable* table : {&registry.region_ids, &registry.call_site_ids}) {
        out.put<uint64_t>(table->size());
        table->for_each([&](const IdQuad& key, uint32_t id) {
            for (const uint32_t part : key) out.put(part);
            out.put(id);
        });
    }
}

void take_unified_definitions(ByteReader& in, PublishedDefinitions& published) {
    const uint64_t strings = in.count(8);
    for (uint64_t id = 0; id < strings; ++id) {
        const std::string_view text = in.get_text();
        published.add_string(text, hash_text(text), static_cast<uint32_t>(id));
    }
    for (uint64_t n = in.count(8); n > 0; --n) {
        const uint32_t name = in.get<uint32_t>();
        published.add_file(name, in.get<uint32_t>());
    }
    for (auto add : {&PublishedDefinitions::add_region, &PublishedDefinitions::add_call_site}) {
        for (uint64_t n = in.count(20); n > 0; --n) {
            IdQuad key;
            for (uint32_t& part : key) part = in.get<uint32_t>();
            (published.*add)(key, in.get<uint32_t>());
        }
    }
}
