// The close-out after each process's definitions and the finalisation after
// the last process, which ends the definition section of the merged file.

#include <optional>

#include "environment/configuration.hpp"
#include "environment/messages.hpp"
#include "merge/definitions/definitions_pass.hpp"
#include "merge/definitions/membership.hpp"
#include "record_io/trace_reader.hpp"

void close_out_process(DefinitionsPass& pass) {
    ProcessInput& process = *pass.process;
    Registry& registry = pass.registry;
    WindowExitScans& scans = pass.window_exit_scans;
    // A process whose definitions came from its event-trace file has had its
    // window-exit events dispatched already.
    if (process.has_own_definitions() && pass.local.win_records > 0) {
        if (verbose_enabled()) {
            // The scan's count is printed here, so the scan runs here (after
            // the earlier processes' scans, whose errors come first).
            scans.collect_all(registry);
            int index = static_cast<int>(pass.process_index);
            info_message("Found %d TVX_MPI_WIN records in definitions file %d", pass.local.win_records, index);
            WindowExitFindings findings;
            find_window_exits(process, registry.num_metrics, findings, nullptr, scans.keep_limit());
            mark_window_exits(registry, process, findings);
            info_message("Found %d TVX_MPI_WINEXIT records in event trace file %d", findings.count, index);
        } else {
            // The metric count may still grow with later processes; the
            // scan reads the events with the count of this point.
            scans.start(process, registry.num_metrics);
        }
    }
    scans.collect_finished(registry);
    pass.local = ProcessPassState{};
    release_definition_tables(pass, process);
}

void follow_earlier_tables(DefinitionsPass& pass, ProcessInput& process, ProcessInput* previous) {
    if (previous) {
        process.region_map.follow(previous->region_map);
        process.call_site_map.follow(previous->call_site_map);
        process.comm_map.follow(previous->comm_map);
        process.window_map.follow(previous->window_map);
    }
    if (!pass.keep_local_tables) {
        process.string_map.follow(pass.previous_strings);
        process.file_map.follow(pass.previous_files);
    } else if (previous) {
        process.string_map.follow(previous->string_map);
        process.file_map.follow(previous->file_map);
    }
}

void release_definition_tables(DefinitionsPass& pass, ProcessInput& process) {
    // Read by the events pass (or by a window-exit scan still to be
    // collected): kept, one copy for equal tables. (Location tables are
    // never equal: every process's locations are new global ones.)
    for (IdMap* map : {&process.region_map, &process.call_site_map, &process.comm_map, &process.window_map})
        pass.sharing.share(*map);
    pass.registry.shared_tables = pass.sharing.shared_count();
    pass.registry.distinct_tables = pass.sharing.distinct_count();
    // Only this process's own definitions read these; location-scoped
    // records still held name a location it never defined, so they are
    // never written.
    process.string_map.stop_following();
    process.file_map.stop_following();
    if (pass.keep_local_tables) return;
    // Kept only as what the next process's tables follow.
    pass.previous_strings = std::move(process.string_map);
    pass.previous_files = std::move(process.file_map);
    pass.local.held_scoped.clear();
}

void finalise_definitions(DefinitionsPass& pass) {
    Registry& registry = pass.registry;
    TraceWriter& output = pass.output;
    pass.window_exit_scans.collect_all(registry);

    // Communicators, in global id order, flagged when a window exit names
    // them. Their member vectors may be most of the definitions' bytes (a
    // run's vectors are about as long as each other): a task then writes
    // what is buffered while the next are composed. Fewer bytes are written
    // at once, without the buffers that takes.
    {
        constexpr uint64_t kWrittenAside = uint64_t{16} << 20;
        std::vector<uint8_t>& bits = pass.bit_vector;
        std::optional<BackgroundWriting> background;
        if (pass.pool.workers() > 0 && !registry.pending_comms.empty()) {
            decode_membership(*registry.pending_comms[0], bits);
            if (registry.pending_comms.size() * uint64_t{bits.size()} > kWrittenAside)
                background.emplace(output, pass.pool);
        }
        for (uint32_t comm = 0; comm < registry.pending_comms.size(); ++comm) {
            decode_membership(*registry.pending_comms[comm], bits);
            uint8_t flag = comm < registry.winexit_comms.size() ? registry.winexit_comms[comm] : 0;
            write_comm_record(output, comm, flag, static_cast<uint32_t>(bits.size()), bits.data());
        }
        if (background) background->finish();
    }
    registry.pending_comms.clear();

    for (const TraceRecord& window : registry.pending_windows) write_record(output, window);
    registry.pending_windows.clear();

    // From here on the member lists hold locations instead of process numbers.
    for (std::vector<uint32_t>& members : registry.comm_members)
        for (uint32_t& member : members) member = registry.process_locations.translate(member);

    if (output.event_count_position == -1) write_num_event(output, 0);

    TraceRecord& end = output.compose;
    end.type = kEndOfDefinitions;
    end.length = 0;
    end.cursor = 0;
    write_record(output, end);
}
