// The definitions pass over images of the later processes' definitions, made
// where their files were read, against the pass over the files themselves:
// the same merged definitions, messages and errors (with their offsets),
// whether a process's definitions lie in a file of their own or in its
// event-trace file, and with window exits whose communicator field moves as
// the metric count grows.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "merge/definitions/definitions_images.hpp"
#include "merge/definitions/definitions_read_ahead.hpp"
#include "merge/definitions/window_exit_scans.hpp"
#include "tests/definitions_harness_test.hpp"
#include "tests/test_support.hpp"

using namespace defs_test;

namespace {

constexpr uint32_t kProcesses = 8;
constexpr uint32_t kMetricFrom = 3;  // the first process that defines a metric
constexpr uint32_t kVictim = 5;      // the process a damage is done to

enum class Damage { none, short_window, string_without_continuations, cut_last_record };

// A window exit with `metrics` metric values before its window and
// communicator fields.
void window_exit_event(TraceFile& f, int metrics, double time, uint32_t window_id, uint32_t comm) {
    Body b = f.body().u32(0).f64(time);
    for (int m = 0; m < metrics; ++m) b.f64(0.25);
    f.record(117, b.u32(window_id).u32(comm).u8(1));
}

// Every process defines a communicator of all processes and one of its own,
// a window on each, and from kMetricFrom on a metric; its events name both
// communicators in window exits written with the metric count it knows, and
// one written with a metric value it does not define. The processes in
// `without` keep their definitions in their event-trace files, after a few
// events.
std::vector<ProcessFiles> windows_run(uint8_t flag, const std::set<uint32_t>& without, Damage damage) {
    std::vector<ProcessFiles> run;
    for (uint32_t p = 0; p < kProcesses; ++p) {
        TraceFile defs(flag), events(flag);
        const bool own = without.count(p) == 0;
        TraceFile& d = own ? defs : events;
        if (!own) {
            for (uint32_t i = 0; i < 20; ++i) events.event(101, 0, 0.5 + i, {1});
        }
        d.string_def(1, "world");
        d.string_def(3, "main.c");
        file_def(d, 0, 3);
        region(d, 0, 1, 0, 10, 20, 3);
        if (p >= kMetricFrom) {
            d.string_def(2, "cycles");
            d.record(10, d.body().u32(0).u32(2).u32(0));
        }
        // Long member vectors, with continuation records.
        communicator(d, 10, members({0, 1, 2, 3, 4, 5, 6, 7}, 600));
        communicator(d, 20 + p, members({p}, 300));
        window(d, 0, 10);
        window(d, 1, 20 + p);
        if (p == kVictim) {
            switch (damage) {
                case Damage::none:
                case Damage::cut_last_record:
                    break;
                case Damage::short_window:
                    d.record(18, d.body().u32(2));
                    break;
                case Damage::string_without_continuations:
                    d.record(1, string_body(d, 3, "announces two more pieces", 2));
                    break;
            }
        }
        const int metrics = p >= kMetricFrom ? 1 : 0;
        for (uint32_t i = 0; i < 300; ++i) {
            const double time = 100.0 + i;
            events.event(101, 0, time, {1});
            if (i % 50 == 7) window_exit_event(events, metrics, time, i % 100 == 7 ? 0 : 1, i % 100 == 7 ? 10 : 20 + p);
        }
        window_exit_event(events, 1 - metrics, 500.0, 1, 20 + p);
        if (p == kVictim && damage == Damage::cut_last_record) (own ? defs : events).raw({9, 1, 0, 0});
        run.push_back({events, own ? std::optional<TraceFile>(defs) : std::nullopt});
    }
    return run;
}

struct PassResult {
    std::string merged;
    std::string messages;
    bool failed = false;
    size_t images_digested = 0;
    size_t resolved = 0;   // records the pass stepped over
    std::string unified;   // the unified definitions, as put for other ranks
};

// Hands over the images made before the pass, in process order.
class PreparedImages : public DefinitionsImageSource {
public:
    PreparedImages(size_t from, std::vector<std::string> images) : from_(from), images_(std::move(images)) {}
    bool provides(size_t process) const override { return process >= from_; }
    const DefinitionsDigest* fetch(size_t process) override {
        ByteReader in(images_[process]);
        take_definitions_image(in, *run->processes[process]);
        images_[process].clear();
        const DefinitionsDigest* digest = run->processes[process]->read_elsewhere->digest.get();
        if (digest) ++digests;
        return digest;
    }
    MergeRun* run = nullptr;
    size_t digests = 0;  // images that came with a digest

private:
    size_t from_;
    std::vector<std::string> images_;
};

// The pass over the files, the processes from `imaged_from` on standing in
// for processes read elsewhere, their images digested where they were read
// when `digested`, and resolved there against `unified` (as put by
// put_unified_definitions) when that is not empty.
PassResult run_pass(const std::vector<ProcessFiles>& files, size_t imaged_from, uint8_t flag, bool digested = false,
                    const std::string& unified = std::string()) {
    PublishedDefinitions published;
    if (!unified.empty()) {
        ByteReader in(unified);
        take_unified_definitions(in, published);
    }
    ScratchDir dir("definitions_images");
    MergeRun run;
    std::vector<std::string> images(files.size());
    for (size_t p = 0; p < files.size(); ++p) {
        auto input = new_process_input();
        const std::string events = dir.file("run." + std::to_string(p) + ".tvx");
        const std::string definitions = dir.file("run." + std::to_string(p) + ".dfx");
        files[p].events.save(events);
        input->event_reader = open_reader_quietly(events).reader;
        if (files[p].definitions) {
            files[p].definitions->save(definitions);
            input->own_definitions_reader = open_reader_quietly(definitions).reader;
        }
        input->definitions_reader =
            input->own_definitions_reader ? input->own_definitions_reader.get() : input->event_reader.get();
        if (p >= imaged_from) {
            // Read where it lies; the pass sees the stand-in only.
            std::string facts;
            ByteWriter facts_out(facts);
            put_reader_facts(facts_out, input->own_definitions_reader.get());
            put_reader_facts(facts_out, input->event_reader.get());
            ByteWriter out(images[p]);
            ImageDigesting digesting;
            if (!unified.empty()) digesting.published = &published;
            put_definitions_image(out, *input, digested ? &digesting : nullptr, p);
            ByteReader in(facts);
            input = process_from_facts(in, definitions, events);
        }
        run.processes.push_back(std::move(input));
    }
    PreparedImages source(imaged_from, std::move(images));
    source.run = &run;
    const std::string output = dir.file("merged.tvx");
    run.output = open_writer(output, flag);
    PassResult result;
    {
        ThrowingErrors throwing;
        StderrCapture capture;
        try {
            merge_definitions(run, -1, LocalTables::released, &source);
        } catch (const ErrorExit&) {
            result.failed = true;
        }
        // The same name for the directory of every run.
        result.messages = capture.text();
        for (size_t at; (at = result.messages.find(dir.path())) != std::string::npos;)
            result.messages.replace(at, dir.path().size(), "<dir>");
    }
    close_writer(std::move(run.output));
    result.merged = read_file(output);
    result.images_digested = source.digests;
    result.resolved = run.registry.resolved_records;
    ByteWriter unified_out(result.unified);
    put_unified_definitions(unified_out, run.registry);
    return result;
}

struct ImageCase {
    const char* name;
    std::set<uint32_t> without_definitions;
    Damage damage;
    const char* expected;  // in the messages of a failing pass; nullptr: the pass succeeds
};

}  // namespace

TEST(DefinitionsImages, PassOverImagesEqualsPassOverFiles) {
    const std::vector<ImageCase> cases = {
        {"own files", {}, Damage::none, nullptr},
        {"definitions in event files", {2, 4, 5, 7}, Damage::none, nullptr},
        {"short window record", {}, Damage::short_window, "window record shorter than 8 bytes"},
        {"short window record in an event file", {5}, Damage::short_window, "window record shorter than 8 bytes"},
        {"string cut short", {}, Damage::string_without_continuations, "announces 2 continuation records"},
        // There the next record (a window exit) is taken for its continuation.
        {"string cut short in an event file", {5}, Damage::string_without_continuations,
         "cannot continue a string record"},
        {"last record cut", {}, Damage::cut_last_record, nullptr},
        {"last record cut in an event file", {5}, Damage::cut_last_record, nullptr},
    };
    for (const ImageCase& c : cases) {
        for (uint8_t flag : {kLittleEndianFlag, kBigEndianFlag}) {
            for (const char* verbose : {"0", "1"}) {
                SCOPED_TRACE(std::string(c.name) + (flag == kBigEndianFlag ? ", big-endian" : "") +
                             (verbose[0] == '1' ? ", verbose" : ""));
                Verbosity verbosity(verbose);
                const std::vector<ProcessFiles> files = windows_run(flag, c.without_definitions, c.damage);
                const PassResult reference = run_pass(files, kProcesses, flag);
                ASSERT_EQ(reference.failed, c.expected != nullptr) << reference.messages;
                if (c.expected) {
                    EXPECT_NE(reference.messages.find(c.expected), std::string::npos) << reference.messages;
                }
                for (size_t imaged_from : {size_t{1}, size_t{kVictim}}) {
                    // Plain images, digested ones, and digested ones resolved
                    // against what the processes before them unified (their
                    // runs' records left out of the images).
                    const std::vector<ProcessFiles> before(files.begin(), files.begin() + imaged_from);
                    const std::string unified = run_pass(before, imaged_from, flag).unified;
                    for (int mode = 0; mode < 3; ++mode) {
                        const bool digested = mode > 0;
                        SCOPED_TRACE("imaged from process " + std::to_string(imaged_from) +
                                     (digested ? ", digested" : "") + (mode == 2 ? ", resolved" : ""));
                        const PassResult imaged =
                            run_pass(files, imaged_from, flag, digested, mode == 2 ? unified : "");
                        EXPECT_EQ(imaged.failed, reference.failed);
                        EXPECT_EQ(imaged.messages, reference.messages);
                        EXPECT_TRUE(imaged.merged == reference.merged) << "the merged definitions differ";
                        // Processes with a whole definitions file come with a digest.
                        if (digested && c.without_definitions.empty()) {
                            EXPECT_GT(imaged.images_digested, 0u);
                        }
                        if (mode == 2 && c.without_definitions.empty() && !reference.failed) {
                            EXPECT_GT(imaged.resolved, 0u);
                        }
                    }
                }
            }
        }
    }
}

TEST(DefinitionsImages, SurveyGivesTheScanOfEveryMetricCount) {
    // Window exits written with 0, 1 and 2 metric values, one too short for
    // any communicator field.
    TraceFile events;
    for (uint32_t i = 0; i < 40; ++i) {
        events.event(101, 0, 1.0 + i, {1});
        window_exit_event(events, static_cast<int>(i % 3), 1.0 + i, 0, 30 + i % 7);
    }
    events.record(117, events.body().u32(0).f64(99.0).u32(0));
    ScratchDir dir("definitions_images_survey");
    events.save(dir.file("run.0.tvx"));
    auto process = new_process_input();
    process->event_reader = open_reader(dir.file("run.0.tvx"));
    process->definitions_reader = process->event_reader.get();
    WindowExitSurvey survey;
    survey_window_exits(*process, survey);
    EXPECT_EQ(survey.count, 41);
    for (uint8_t metrics = 0; metrics <= 4; ++metrics) {
        SCOPED_TRACE("metrics " + std::to_string(metrics));
        rewind_reader(*process->event_reader);
        WindowExitFindings scanned, taken;
        find_window_exits(*process, metrics, scanned);
        take_window_exits(survey, metrics, taken);
        EXPECT_EQ(taken.count, scanned.count);
        EXPECT_EQ(std::set<uint32_t>(taken.local_comms.begin(), taken.local_comms.end()),
                  std::set<uint32_t>(scanned.local_comms.begin(), scanned.local_comms.end()));
        if (metrics <= 2) {
            EXPECT_FALSE(scanned.local_comms.empty());
        }
    }
}
