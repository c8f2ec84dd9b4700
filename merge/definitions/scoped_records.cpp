// Communicator-scoped records (type 16), kept once per global communicator
// under a scoped definition id of their own, and location-scoped records
// (type 17), which refer to one through its communicator and are held until
// the location record of their location completes and writes them.

#include "merge/definitions/definitions_pass.hpp"
#include "record_io/trace_reader.hpp"

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;

uint32_t global_communicator(const ProcessInput& process, uint32_t local) {
    return local == kNone ? kNone : process.comm_map.translate(local);
}

}  // namespace

// Body: local communicator (or -1), a field that receives the global
// communicator, further bytes.
void handle_comm_scoped(DefinitionsPass& pass, TraceRecord& record) {
    require_fields(pass, record, 8, 8);
    Registry& registry = pass.registry;
    uint32_t comm = global_communicator(*pass.process, record_u32_at(record, 0));
    auto [entry, is_new] = registry.scoped_ids.try_emplace(comm, registry.num_scoped);
    if (!is_new) return;
    ++registry.num_scoped;
    record_put_u32(record, 0, entry->second);
    record_put_u32(record, 4, comm);
    write_definition(pass, record);
}

// Body: local communicator (or -1), local location id, further bytes.
void handle_location_scoped(DefinitionsPass& pass, TraceRecord& record) {
    require_fields(pass, record, 8, 8);
    ProcessInput& process = *pass.process;
    const Registry& registry = pass.registry;
    uint32_t comm = global_communicator(process, record_u32_at(record, 0));
    uint32_t location = record_u32_at(record, 4);
    auto scoped = registry.scoped_ids.find(comm);
    record_put_u32(record, 0, scoped == registry.scoped_ids.end() ? 0 : scoped->second);
    pass.local.held_scoped[location].push_back(record);
}
