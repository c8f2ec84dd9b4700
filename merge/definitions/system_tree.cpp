// Machine, node, process, thread and location records (types 3 to 7).
// Machines and nodes are unified by their ids as read and renumbered densely;
// processes and threads keep their ids and are written once each; every
// location is new and gets the next global location id.

#include "merge/definitions/definitions_pass.hpp"
#include "record_io/trace_reader.hpp"

namespace {

// The location-scoped records held for this local location, completed with
// its global id and written right after the location record.
void release_held_records(DefinitionsPass& pass, uint32_t local_location,
                          uint32_t global_location) {
    auto held = pass.local.held_scoped.find(local_location);
    if (held == pass.local.held_scoped.end()) return;
    for (TraceRecord& scoped : held->second) {
        record_put_u32(scoped, 4, global_location);
        write_definition(pass, scoped);
        free_record(scoped);
    }
    pass.local.held_scoped.erase(held);
}

}  // namespace

// Body: machine id, node count, name. A body of 8 bytes has no node count
// (the name follows the id); it keeps that form when rewritten.
void handle_machine(DefinitionsPass& pass, TraceRecord& record) {
    bool short_form = record.length <= 8;
    uint32_t name_offset = short_form ? 4 : 8;
    require_fields(pass, record, name_offset + 4, name_offset + 4);
    Registry& registry = pass.registry;

    uint32_t machine = record_u32_at(record, 0);
    uint32_t name = record_u32_at(record, name_offset);
    if (!registry.defined_machines.insert(machine)) return;

    uint32_t global_id = registry.num_machines++;
    registry.machine_ids.set(machine, global_id);
    record_put_u32(record, 0, global_id);
    if (!short_form && pass.numnodes != -1) record_put_u32(record, 4, static_cast<uint32_t>(pass.numnodes));
    record_put_u32(record, name_offset, pass.process->string_map.translate(name));
    write_definition(pass, record);
}

// Body: node id, machine id, a value copied unchanged, name. A body of 12
// bytes carries the name at offset 8 instead; it keeps that form.
void handle_node(DefinitionsPass& pass, TraceRecord& record) {
    uint32_t name_offset = record.length <= 12 ? 8 : 12;
    require_fields(pass, record, name_offset + 4, name_offset + 4);
    Registry& registry = pass.registry;

    uint32_t node = record_u32_at(record, 0);
    uint32_t machine = record_u32_at(record, 4);
    uint32_t name = record_u32_at(record, name_offset);
    if (!registry.defined_nodes.insert(pack_ids(node, machine))) return;

    uint32_t global_machine = registry.machine_ids.translate(machine);
    uint32_t global_id = registry.num_nodes++;
    // Keyed by the node id alone: a node id met again with another machine
    // is a new node and takes this entry over.
    registry.node_ids.set(node, global_id);
    record_put_u32(record, 0, global_id);
    record_put_u32(record, 4, global_machine);
    record_put_u32(record, name_offset, pass.process->string_map.translate(name));
    write_definition(pass, record);
}

// Body: process id (kept), name.
void handle_process(DefinitionsPass& pass, TraceRecord& record) {
    require_fields(pass, record, 8, 8);
    uint32_t process_id = record_u32_at(record, 0);
    uint32_t name = record_u32_at(record, 4);
    if (!pass.registry.defined_processes.insert(process_id)) return;
    record_put_u32(record, 4, pass.process->string_map.translate(name));
    write_definition(pass, record);
}

// Body: two thread identifiers (kept), name.
void handle_thread(DefinitionsPass& pass, TraceRecord& record) {
    require_fields(pass, record, 12, 12);
    uint32_t first = record_u32_at(record, 0);
    uint32_t second = record_u32_at(record, 4);
    uint32_t name = record_u32_at(record, 8);
    if (!pass.registry.defined_threads.insert(pack_ids(first, second))) return;
    record_put_u32(record, 8, pass.process->string_map.translate(name));
    write_definition(pass, record);
}

// Body: local location id, machine id, node id, process id, thread id.
void handle_location(DefinitionsPass& pass, TraceRecord& record) {
    require_fields(pass, record, 12, 20);
    ProcessInput& process = *pass.process;
    Registry& registry = pass.registry;

    uint32_t local_id = record_u32_at(record, 0);
    uint32_t machine = record_u32_at(record, 4);
    uint32_t node = record_u32_at(record, 8);
    uint32_t process_id = record_u32_at(record, 12);
    uint32_t thread = record_u32_at(record, 16);

    uint32_t global_id = registry.num_locations++;
    process.own_location_id = static_cast<int32_t>(global_id);
    uint32_t global_machine = registry.machine_ids.translate(machine);
    uint32_t global_node = registry.node_ids.translate(node);
    if (thread == 0) registry.process_locations.set(process_id, global_id);
    process.location_map.set(local_id, global_id);

    record_put_u32(record, 0, global_id);
    record_put_u32(record, 4, global_machine);
    record_put_u32(record, 8, global_node);
    write_definition(pass, record);
    release_held_records(pass, local_id, global_id);
}
