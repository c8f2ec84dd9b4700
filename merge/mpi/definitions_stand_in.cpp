// The opening and the definitions pass done in full by every rank: each rank
// opens every process and runs the one-machine definitions pass (rank 0 into
// the merged file, the others, silenced, into a file that stores nothing),
// then keeps the inputs of its own block only. Every rank meets the same
// errors at the same step, so the run ends alike everywhere.
#include <memory>
#include <string>
#include <vector>

#include "environment/file_naming.hpp"
#include "environment/messages.hpp"
#include "merge/definitions/merge_definitions.hpp"
#include "merge/driver.hpp"
#include "merge/merge_run.hpp"
#include "merge/mpi/definitions_stand_in.hpp"
#include "merge/process_input.hpp"
#include "record_io/trace_writer.hpp"

void distribute_definitions(MergeRun& run, const MergeCommand& command, const ProcessBlock& block) {
    // Rank 0's block is the only one that begins with process 0.
    const bool writes = block.first == 0;
    run.processes.reserve(command.count);
    open_processes(run, command.prefix, 0, command.count);
    const uint8_t flag = run.processes[0]->event_reader->byte_order;
    check_byte_orders(run, flag);
    check_output_is_no_input(run, command.output_name);

    const std::string name = writes ? command.output_name : std::string("/dev/null");
    run.output = open_writer(name, flag);
    if (!run.output) error_exit("Cannot create %s file \"%s\"", file_type_name(name), name.c_str());
    {
        MessageFlushHook hook(*run.output);
        merge_definitions(run, command.numnodes);
        writer_flush(*run.output);
    }
    if (!writes) run.output.reset();

    // The inputs of the other blocks go, without a word: their closing is
    // reported at the end, in process order, by the ranks that keep them.
    std::vector<std::unique_ptr<ProcessInput>> kept;
    {
        SilencedMessages silenced;
        for (unsigned p = 0; p < command.count; ++p) {
            if (p >= block.first && p < block.end) kept.push_back(std::move(run.processes[p]));
            else destroy_process_input(std::move(run.processes[p]));
        }
    }
    run.processes = std::move(kept);
    run.first_process = block.first;
}
