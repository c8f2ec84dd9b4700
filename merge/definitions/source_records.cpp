// File, region and call-site records (types 8, 9, 15): unified by content
// after translation: a file by its name, a region by name, file and line
// range, a call site by file, line and its two regions.

#include "merge/definitions/definitions_pass.hpp"
#include "record_io/trace_reader.hpp"

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;

}  // namespace

// Body: local file id, name.
void handle_file(DefinitionsPass& pass, TraceRecord& record) {
    require_fields(pass, record, 8, 8);
    ProcessInput& process = *pass.process;
    Registry& registry = pass.registry;

    uint32_t local_id = record_u32_at(record, 0);
    uint32_t name = process.string_map.translate(record_u32_at(record, 4));
    auto [entry, is_new] = registry.file_ids.try_emplace(name, registry.num_files);
    process.file_map.set(local_id, entry->second);
    if (!is_new) return;
    ++registry.num_files;
    if (pass.published) pass.published->add_file(name, entry->second);
    record_put_u32(record, 0, entry->second);
    record_put_u32(record, 4, name);
    write_definition(pass, record);
}

// Body: local region id, name, file, begin line, end line, description,
// further bytes. The description is not part of the key: the first record
// seen supplies it.
void handle_region(DefinitionsPass& pass, TraceRecord& record) {
    require_fields(pass, record, 24, 24);
    ProcessInput& process = *pass.process;
    Registry& registry = pass.registry;

    uint32_t local_id = record_u32_at(record, 0);
    uint32_t name = process.string_map.translate(record_u32_at(record, 4));
    uint32_t file = process.file_map.translate(record_u32_at(record, 8));
    uint32_t begin_line = record_u32_at(record, 12);
    uint32_t end_line = record_u32_at(record, 16);
    uint32_t description = process.string_map.translate(record_u32_at(record, 20));

    Registry::RegionMemo* memo = nullptr;
    if (local_id < Registry::kMemoLimit) {
        if (registry.region_memo.size() <= local_id) registry.region_memo.resize(size_t{local_id} + 1);
        memo = &registry.region_memo[local_id];
        if (memo->id_plus_one != 0 && memo->name == name && memo->file == file && memo->begin_line == begin_line &&
            memo->end_line == end_line) {
            process.region_map.set(local_id, memo->id_plus_one - 1);
            return;
        }
    }
    const IdQuad key{name, file, begin_line, end_line};
    const auto [global_id, is_new] = registry.region_ids.find_or_add(key, registry.num_regions);
    process.region_map.set(local_id, global_id);
    if (memo) *memo = Registry::RegionMemo{name, file, begin_line, end_line, global_id + 1};
    if (!is_new) return;
    ++registry.num_regions;
    if (pass.published) pass.published->add_region(key, global_id);
    record_put_u32(record, 0, global_id);
    record_put_u32(record, 4, name);
    record_put_u32(record, 8, file);
    record_put_u32(record, 20, description);
    write_definition(pass, record);
}

// Body: local call-site id, file, line, region, second region (-1 for none).
void handle_call_site(DefinitionsPass& pass, TraceRecord& record) {
    require_fields(pass, record, 20, 20);
    ProcessInput& process = *pass.process;
    Registry& registry = pass.registry;

    uint32_t local_id = record_u32_at(record, 0);
    uint32_t file = process.file_map.translate(record_u32_at(record, 4));
    uint32_t line = record_u32_at(record, 8);
    uint32_t region = process.region_map.translate(record_u32_at(record, 12));
    uint32_t second = record_u32_at(record, 16);
    if (second != kNone) second = process.region_map.translate(second);

    const IdQuad key{file, line, region, second};
    const auto [global_id, is_new] = registry.call_site_ids.find_or_add(key, registry.num_call_sites);
    process.call_site_map.set(local_id, global_id);
    if (!is_new) return;
    ++registry.num_call_sites;
    if (pass.published) pass.published->add_call_site(key, global_id);
    record_put_u32(record, 0, global_id);
    record_put_u32(record, 4, file);
    record_put_u32(record, 12, region);
    record_put_u32(record, 16, second);
    write_definition(pass, record);
}
