#pragma once

#include <cstdint>

struct MergeRun;
class DefinitionsImageSource;

// Whether the run's communicator records carry the flag byte (format 1.3 on):
// the first process's event-trace file decides for every process.
bool communicators_have_flag_byte(const MergeRun& run);

// What becomes of the tables that only a process's own definitions read (its
// string and file translations, location-scoped records whose location it
// never defined): released when the process is closed out, or kept for a
// look at them after the pass.
enum class LocalTables { released, kept };

// The definitions pass: reads every process's definitions in process order,
// writes the unified definition section of the merged file and fills every
// process's translation tables (equal tables of different processes share
// one copy). `images`, when given, hands over the definitions of the
// processes whose files are read elsewhere (see definitions_read_ahead.hpp).
void merge_definitions(MergeRun& run, int32_t numnodes, LocalTables local_tables = LocalTables::released,
                       DefinitionsImageSource* images = nullptr);
