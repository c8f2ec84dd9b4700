#include "merge/definitions/definitions_resolution.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "merge/definitions/definition_frames.hpp"
#include "record_io/byte_order.hpp"
#include "record_io/record_catalogue.hpp"

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kAbsent = PublishedDefinitions::kAbsent;

using record_type::kCallSite;
using record_type::kFile;
using record_type::kRegion;
using record_type::kString;

// The states kept below this id at most, and, beyond a first array of this
// many, only while the array stays proportional to the ids defined (so that a
// few huge ids cannot make it large).
constexpr size_t kStateFloor = 4096;
constexpr size_t kStateLimit = size_t{1} << 22;

// Makes room for the state of `id`; false (and `beyond` set) when it is not
// to be kept.
[[gnu::noinline, gnu::cold]] bool grow_states(LocalIdStates& ids, uint32_t id) {
    const size_t limit = std::min(kStateLimit, std::max(kStateFloor, 2 * ids.defined.size() + kStateFloor));
    if (id >= limit) {
        ids.beyond = true;
        return false;
    }
    ids.state.resize(std::min(limit, std::max<size_t>(size_t{id} + 1, 2 * ids.state.size())), 0);
    return true;
}

// Enters what the record defining `id` gives it: `global`, or kAbsent when
// the pass handles the record. (Once per resolved record: inline.)
inline void define(LocalIdStates& ids, uint32_t id, uint32_t global) {
    if (id >= ids.state.size() && !grow_states(ids, id)) return;
    uint32_t& state = ids.state[id];
    if (state == 0) ids.defined.push_back(id);
    state = global < kNone - 1 ? global + 2 : 1;
}

// The translation the process's table gives `id` at this point of the pass;
// false when it is not known here. `keeps_none`: the table translates -1 to
// -1 while it has no entry for it.
bool translate(const LocalIdStates& ids, uint32_t id, bool keeps_none, uint32_t& global) {
    if (id < ids.state.size() && ids.state[id] != 0) {
        if (ids.state[id] == 1) return false;
        global = ids.state[id] - 2;
        return true;
    }
    if (id >= ids.state.size() && ids.beyond) return false;
    global = keeps_none && id == kNone ? kNone : 0;
    return true;
}

void forget(LocalIdStates& ids) {
    for (const uint32_t id : ids.defined) ids.state[id] = 0;
    ids.defined.clear();
    ids.beyond = false;
}

// The keys the handlers of region and call-site records (long enough for
// them) look up, made with the translations known here; false when one of
// them is not known.
bool region_key(const ResolutionScratch& scratch, const uint8_t* body, uint8_t byte_order, IdQuad& key) {
    auto field = [&](uint32_t offset) { return load_u32(body + offset, byte_order); };
    uint32_t name, file;
    if (!translate(scratch.strings, field(4), true, name) || !translate(scratch.files, field(8), true, file))
        return false;
    key = IdQuad{name, file, field(12), field(16)};
    return true;
}
bool call_site_key(const ResolutionScratch& scratch, const uint8_t* body, uint8_t byte_order, IdQuad& key) {
    auto field = [&](uint32_t offset) { return load_u32(body + offset, byte_order); };
    uint32_t file, region, second = field(16);
    if (!translate(scratch.files, field(4), true, file) || !translate(scratch.regions, field(12), false, region) ||
        (second != kNone && !translate(scratch.regions, second, false, second)))
        return false;
    key = IdQuad{file, field(8), region, second};
    return true;
}

// The region the memo holds for the local id with that key, or kAbsent.
uint32_t remembered_region(const ResolutionScratch& scratch, uint32_t local, const IdQuad& key) {
    if (local >= scratch.region_memo.size()) return kAbsent;
    const ResolutionScratch::RegionMemo& memo = scratch.region_memo[local];
    return memo.global_plus_one != 0 && same_quad(memo.key, key) ? memo.global_plus_one - 1 : kAbsent;
}

// The region of that key: remembered for the local id, or looked up (and
// remembered, within the ids whose states are kept).
uint32_t find_region(ResolutionScratch& scratch, const PublishedDefinitions& published, uint32_t local,
                     const IdQuad& key) {
    const uint32_t remembered = remembered_region(scratch, local, key);
    if (remembered != kAbsent) return remembered;
    const uint32_t found = published.find_region(key);
    if (found != kAbsent && found < kNone - 1 && local < scratch.regions.state.size()) {
        if (scratch.region_memo.size() < scratch.regions.state.size())
            scratch.region_memo.resize(scratch.regions.state.size());
        scratch.region_memo[local] = ResolutionScratch::RegionMemo{key, found + 1};
    }
    return found;
}

// Collects the resolved records into runs.
class Runs {
public:
    explicit Runs(DefinitionsDigest& digest) : digest_(digest) {}

    // A resolved record, taken from the frames; `before`: the image offset
    // after the pass's record before it.
    void add(const ImageFrames& frames, size_t before, uint32_t local, uint32_t global) {
        if (!open_) {
            run_ = DefinitionsDigest::ResolvedRun{before, 0, 0, static_cast<uint32_t>(digest_.resolved.size()), 0, 0, 0};
            open_ = true;
        }
        run_.end = frames.end();
        run_.last_record = frames.offset;
        run_.strings += frames.type == kString;
        ++run_.records;
        if (run_.count > 0) {
            DefinitionsDigest::Resolved& last = digest_.resolved.back();
            if (last.type == frames.type && last.count < UINT16_MAX && local == last.local + last.count) {
                const int64_t step = int64_t{global} - int64_t{last.global};
                if (last.count == 1 && (step == 1 || step == -1)) {
                    last.step = static_cast<int8_t>(step);
                    last.count = 2;
                    return;
                }
                if (last.count > 1 && step == int64_t{last.step} * last.count) {
                    ++last.count;
                    return;
                }
            }
        }
        digest_.resolved.push_back(DefinitionsDigest::Resolved{local, global, 1, frames.type, 1});
        ++run_.count;
    }
    // A record the pass handles.
    void close() {
        if (!open_) return;
        digest_.runs.push_back(run_);
        open_ = false;
    }

private:
    DefinitionsDigest& digest_;
    DefinitionsDigest::ResolvedRun run_{};
    bool open_ = false;
};

// A cursor some records ahead of the resolution, fetching into the caches
// what the look-ups of its records will read: first their tables' slots,
// and some records later (the slots fetched by then) the entries those
// hold. Keys are made with the translations known when the cursor passes;
// one made too early fetches a wrong slot, which costs nothing but time.
class FetchAhead {
public:
    using Table = PublishedDefinitions::Table;
    // Records between the cursor and the resolution, and between the
    // fetching of a record's slot and that of its entry.
    static constexpr size_t kAhead = 16;
    static constexpr size_t kEntryDelay = 8;

    FetchAhead(const uint8_t* image, size_t size) : frames_(image, size) {}

    // One record further: its slot is fetched, and the entry of the record
    // kEntryDelay before it.
    void step(uint8_t byte_order, const DefinitionsDigest& digest, const ResolutionScratch& scratch,
              const PublishedDefinitions& published) {
        Pending& pending = ring_[stepped_ % kRing];
        pending = look_up(byte_order, digest, scratch);
        published.fetch(pending.table, pending.hash, false);
        ++stepped_;
        if (stepped_ > kEntryDelay) {
            const Pending& earlier = ring_[(stepped_ - 1 - kEntryDelay) % kRing];
            published.fetch(earlier.table, earlier.hash, true);
        }
    }

private:
    struct Pending {
        Table table = Table::none;
        uint64_t hash = 0;
    };
    static constexpr size_t kRing = 32;

    Pending look_up(uint8_t byte_order, const DefinitionsDigest& digest, const ResolutionScratch& scratch) {
        if (!live_ || !frames_.next()) {
            live_ = false;
            return {};
        }
        const uint8_t* body = frames_.body;
        auto field = [&](uint32_t offset) { return load_u32(body + offset, byte_order); };
        uint32_t name = 0;
        IdQuad key;
        switch (frames_.type) {
            case kString:
                while (next_string_ < digest.strings.size() && digest.strings[next_string_].offset < frames_.offset)
                    ++next_string_;
                if (next_string_ < digest.strings.size() && digest.strings[next_string_].offset == frames_.offset)
                    return {Table::strings, digest.strings[next_string_].hash};
                return {};
            case kFile:
                if (frames_.length < 8 || !translate(scratch.strings, field(4), true, name)) return {};
                return {Table::files, IdQuadHash{}(IdQuad{name, 0, 0, 0})};
            case kRegion: {
                if (frames_.length < 24) return {};
                // A local id with a remembered region most likely has that
                // region again: nothing to fetch.
                const uint32_t local = field(0);
                if (local < scratch.region_memo.size() && scratch.region_memo[local].global_plus_one != 0) return {};
                if (!region_key(scratch, body, byte_order, key)) return {};
                return {Table::regions, IdQuadHash{}(key)};
            }
            case kCallSite:
                if (frames_.length < 20 || !call_site_key(scratch, body, byte_order, key)) return {};
                return {Table::call_sites, IdQuadHash{}(key)};
            default:
                return {};
        }
    }

    ImageFrames frames_;
    bool live_ = true;
    size_t next_string_ = 0;
    size_t stepped_ = 0;
    Pending ring_[kRing];
};

}  // namespace

void resolve_definitions(const uint8_t* image, size_t size, uint8_t byte_order, const PublishedDefinitions& published,
                         DefinitionsDigest& digest, ResolutionScratch& scratch) {
    digest.resolved.clear();
    digest.runs.clear();
    if (scratch.memo_serial != published.serial()) {
        scratch.region_memo.clear();
        scratch.memo_serial = published.serial();
    }
    LocalIdStates& strings = scratch.strings;
    LocalIdStates& files = scratch.files;
    LocalIdStates& regions = scratch.regions;
    Runs runs(digest);
    size_t next_string = 0;  // in digest.strings
    size_t next_comm = 0;    // in digest.comms
    ImageFrames frames(image, size);
    FetchAhead ahead(image, size);
    for (size_t k = 0; k < FetchAhead::kAhead; ++k) ahead.step(byte_order, digest, scratch, published);
    for (;;) {
        ahead.step(byte_order, digest, scratch, published);
        const size_t before = frames.end();
        if (!frames.next()) break;
        const uint8_t* body = frames.body;
        auto field = [&](uint32_t offset) { return load_u32(body + offset, byte_order); };
        uint32_t global = kAbsent;  // kept for a record the pass handles
        uint32_t local = 0;
        IdQuad key;
        if (frames.type == kString) {
            // The digest covers the records up to its first string or
            // communicator it could not vouch for; so does the resolution.
            if (next_string >= digest.strings.size() || digest.strings[next_string].offset != frames.offset) break;
            const DefinitionsDigest::Text& text = digest.strings[next_string++];
            local = field(0);
            const uint32_t continuations = body[4];
            if (continuations == 0) {
                global = published.find_string(
                    std::string_view(reinterpret_cast<const char*>(body + kLeadingPieceOffset), text.lead_length),
                    text.hash);
            } else {
                // Its continuations are the pass's to read (whatever their type).
                for (uint32_t k = 0; k < continuations; ++k) frames.next();
            }
            define(strings, local, global);
        } else if (frames.type == kCommRecord) {
            if (next_comm >= digest.comms.size() || digest.comms[next_comm].offset != frames.offset) break;
            ++next_comm;
        } else if (frames.type == kFile && frames.length >= 8) {
            local = field(0);
            uint32_t name;
            if (translate(strings, field(4), true, name)) global = published.find_file(name);
            define(files, local, global);
        } else if (frames.type == kRegion && frames.length >= 24) {
            local = field(0);
            if (region_key(scratch, body, byte_order, key)) global = find_region(scratch, published, local, key);
            define(regions, local, global);
        } else if (frames.type == kCallSite && frames.length >= 20) {
            local = field(0);
            if (call_site_key(scratch, body, byte_order, key)) global = published.find_call_site(key);
        } else if (frames.type == kFile || frames.type == kRegion || frames.type == kCallSite) {
            // Too short for its handler, which ends the run there.
            break;
        }
        if (global != kAbsent) {
            runs.add(frames, before, local, global);
        } else {
            runs.close();
        }
    }
    runs.close();
    forget(strings);
    forget(files);
    forget(regions);
}
