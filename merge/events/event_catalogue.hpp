// The events the merge knows: for each event type, the id fields that are
// rewritten from a process's local numbering into the global one, the fields
// that are only read, and the type a moved event is written as.
//
// Offsets are body offsets of an event that carries its location field
// (location 0..3, timestamp 4..11, type-specific part from 12). Fields that
// follow the metric values lie 8 * num_metrics bytes further on.
#pragma once

#include <array>
#include <cstdint>

#include "record_io/record_catalogue.hpp"

// The table an id field is translated through.
// (The readers index an array of tables by these values, in this order.)
enum class IdTable : uint8_t {
    region_map,         // the process's local regions
    call_site_map,      // the process's local call sites
    comm_map,           // the process's local communicators
    window_map,         // the process's local windows
    process_locations,  // a partner's process number -> its thread-0 location (run-wide)
};

struct IdField {
    uint8_t offset = 0;
    bool after_metrics = false;  // shifted by 8 * num_metrics
    IdTable table = IdTable::region_map;
    bool keeps_none = false;  // -1 (no partner) is written back unchanged
};

// A field the merge reads but never stores; a body too short for it is
// malformed input.
struct ReadField {
    uint8_t offset = 0;
    bool after_metrics = false;
    uint8_t width = 0;  // 0: the type has no such field
    // Read only by the window-epoch handling, so not at all in VT mode.
    bool window_handling_only = false;
    const char* what = "";
};

struct EventLayout {
    uint8_t id_field_count = 0;
    IdField id_fields[2];
    ReadField read_field;
    // The type the event is written as after its two location fields are
    // exchanged; 0 for events written at their own location.
    uint8_t moved_type = 0;
};

// The layout of every event type; types the merge does not know have no fields.
extern const std::array<EventLayout, 256> kEventLayouts;
inline const EventLayout& event_layout(uint8_t type) { return kEventLayouts[type]; }

// Body offset of a field once the metric shift is applied.
inline uint32_t field_offset(uint8_t offset, bool after_metrics, uint8_t num_metrics) {
    return uint32_t{offset} + (after_metrics ? 8u * num_metrics : 0u);
}

// Event types the merge and the window-epoch handling treat specially (their
// numbers are those of the record catalogue).
inline constexpr uint8_t kRegionEnter = record_type::kEnter;
inline constexpr uint8_t kCallSiteEnter = record_type::kCallSiteEnter;
inline constexpr uint8_t kRmaLocalTransfer = record_type::kLocalTransfer;
inline constexpr uint8_t kRmaCreated = record_type::kGetValue;
inline constexpr uint8_t kWindowExit = record_type::kWindowExit;  // TVX_MPI_WINEXIT
inline constexpr uint8_t kWindowSync = record_type::kWindowSync;
inline constexpr uint8_t kWindowPartnerSync = record_type::kPartnerSync;
inline constexpr uint8_t kRmaRemoteTransfer = record_type::kPut;
inline constexpr uint8_t kRmaValueTransfer = record_type::kGet;

// Region ids that open window epochs (entered before the epoch's events).
inline constexpr uint32_t kExposureOpeningRegion = epoch_region::kExposureOpen;
inline constexpr uint32_t kAccessOpeningRegion = epoch_region::kAccessOpen;
