// Communicator records (type 11, continued by MPI_COMM_CNT records of type 19):
// each gives a local id and a member bit vector over process numbers. The s-th
// communicator with a membership in one process is the same global
// communicator as the s-th with that membership in every other process. The
// records are queued and written after the last process.

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "environment/messages.hpp"
#include "merge/definitions/definitions_pass.hpp"
#include "merge/definitions/membership.hpp"
#include "record_io/trace_reader.hpp"

namespace {

// Assembles the member bit vector of the communicator record into
// pass.bit_vector, reading its continuation records.
void read_bit_vector(DefinitionsPass& pass, const TraceRecord& record, uint32_t payload_offset, uint32_t n) {
    std::vector<uint8_t>& bits = pass.bit_vector;
    bits.clear();
    uint32_t first = std::min(n, kFirstRecordPayloadMax);
    if (record.length < payload_offset + first) {
        char problem[96];
        std::snprintf(problem, sizeof problem, "communicator record shorter than its %u bit-vector bytes", first);
        damaged_definition(pass, record, problem);
    }
    bits.insert(bits.end(), record.body + payload_offset, record.body + payload_offset + first);

    // The continuations are taken from the reader's buffer where they lie
    // whole in it, without a copy of their own.
    TraceRecord continuation;
    const uint8_t* body = nullptr;
    while (bits.size() < n) {
        if (!next_definition_record_in_place(*pass.process, continuation, body) ||
            continuation.type != kCommContinuation)
            error_exit("MPI_COMM_CNT record expected.");
        uint32_t take = std::min(n - static_cast<uint32_t>(bits.size()), kContinuationPayloadMax);
        if (continuation.length < take) {
            char problem[96];
            std::snprintf(problem, sizeof problem, "MPI_COMM_CNT record shorter than the %u bit-vector bytes due",
                          take);
            damaged_definition(pass, continuation, problem);
        }
        bits.insert(bits.end(), body, body + take);
        free_record(continuation);
    }
}

}  // namespace

// Body: local id, the flag byte (format 1.3 on; its value is not used), the
// vector length n, the first min(n, 246) vector bytes.
void handle_communicator(DefinitionsPass& pass, TraceRecord& record) {
    uint32_t n_offset = pass.comm_flag_byte ? 5 : 4;
    if (record.length < n_offset + 4) {
        char problem[64];
        std::snprintf(problem, sizeof problem, "communicator record shorter than %u bytes", n_offset + 4);
        damaged_definition(pass, record, problem);
    }
    ProcessInput& process = *pass.process;
    Registry& registry = pass.registry;

    uint32_t local_id = record_u32_at(record, 0);
    Registry::CommGroup** memo = nullptr;
    if (local_id < Registry::kMemoLimit) {
        if (registry.comm_memo.size() <= local_id) registry.comm_memo.resize(size_t{local_id} + 1, nullptr);
        memo = &registry.comm_memo[local_id];
    }
    Registry::CommGroup* group = nullptr;
    // A digested membership is looked up by its encoding, and its
    // continuation records are passed over: the digest has read them.
    bool new_bits_read = false;
    if (const DefinitionsDigest::Membership* digested = pass.next_digested_comm()) {
        const std::string_view key = pass.digest->key(*digested);
        if (memo && *memo && (*memo)->first == key) group = *memo;
        if (!group) {
            auto found = registry.comm_groups.find(key);
            if (found == registry.comm_groups.end()) found = registry.comm_groups.emplace(key, CommIdList{}).first;
            group = &*found;
        }
        reader_skip_buffered(*process.definitions_reader, digested->span);
    } else {
        const uint32_t n = record_u32_at(record, n_offset);
        read_bit_vector(pass, record, n_offset + 4, n);
        new_bits_read = true;
        const std::vector<uint8_t>& bits = pass.bit_vector;
        if (memo && *memo && membership_matches((*memo)->first, bits.data(), bits.size())) group = *memo;
        uint64_t bits_hash = 0;
        if (!group) {
            bits_hash = hash_long_bytes(bits.data(), bits.size());
            for (auto [it, end] = registry.comm_groups_by_bits.equal_range(bits_hash); it != end && !group; ++it)
                if (membership_matches(it->second->first, bits.data(), bits.size())) group = it->second;
        }
        if (!group) {
            encode_membership(bits.data(), bits.size(), pass.membership_key);
            auto found = registry.comm_groups.find(std::string_view(pass.membership_key));
            if (found == registry.comm_groups.end())
                found = registry.comm_groups.emplace(pass.membership_key, CommIdList{}).first;
            group = &*found;
            registry.comm_groups_by_bits.emplace(bits_hash, group);
        }
    }
    if (memo) *memo = group;
    CommIdList& ids = group->second;
    uint32_t seen = ++pass.local.group_seen[&ids];

    if (ids.size() >= seen) {
        process.comm_map.set(local_id, ids[seen - 1]);
        return;
    }
    uint32_t global_id = registry.num_comms++;
    ids.push_back(global_id);
    process.comm_map.set(local_id, global_id);
    registry.pending_comms.push_back(&group->first);
    if (!new_bits_read) decode_membership(group->first, pass.bit_vector);
    registry.comm_members.push_back(membership_members(pass.bit_vector.data(), pass.bit_vector.size()));
}
