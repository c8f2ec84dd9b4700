// Resolving a process's definitions ahead of the pass: in the thread that read
// and digested its image, each string, file, region and call-site record
// whose definition the pass has unified already (found in the published
// tables) is given the global id the pass's handler would give it. The pass
// then enters those translations and steps over the records' bytes, and
// handles only the others, in their place in the order of the file.
//
// A record is resolved only when its handler's result is certain: its text
// or key is found, and every local id its key refers to translates as the
// process's tables would translate it at that point of the pass (an id the
// process defined before by a resolved record, or one it has not defined:
// that reads as 0, or -1 for a string or file id of -1). Anything else (a
// record too short for its handler, a string with continuations, a key
// referring to an id the pass gives its value to, an id too large for the
// tables kept here) is left to the pass, which meets every fault where it
// lies, with its own message. A resolution covers the records the digest
// covers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "merge/definitions/definitions_digest.hpp"
#include "merge/definitions/published_definitions.hpp"

// What the resolution of one process knows of one kind of local id, kept
// from one process to the next by a caller that resolves many.
struct LocalIdStates {
    // Local id -> 0 while the process has not defined it, 1 when a record the
    // pass handles defines it, global id + 2 when a resolved record does.
    std::vector<uint32_t> state;
    std::vector<uint32_t> defined;  // ids whose state is not 0
    // A record defined an id beyond `state`: such ids are not known.
    bool beyond = false;
};

struct ResolutionScratch {
    LocalIdStates strings, files, regions;
    // The region last found for each local region id, and in which
    // published definitions: the processes of a run mostly define the same
    // regions under the same local ids, and a key found again is not looked
    // up again.
    struct RegionMemo {
        IdQuad key{};
        uint32_t global_plus_one = 0;  // 0 for none
    };
    std::vector<RegionMemo> region_memo;
    uint64_t memo_serial = 0;  // PublishedDefinitions::serial of the memo's entries
};

// Fills digest.resolved and digest.runs for the image the digest was made
// from (the arguments as digest_definitions had them).
void resolve_definitions(const uint8_t* image, size_t size, uint8_t byte_order, const PublishedDefinitions& published,
                         DefinitionsDigest& digest, ResolutionScratch& scratch);
