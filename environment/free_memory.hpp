// Handing memory the program no longer uses back to the system.
#pragma once

// Gives the pages of the heap that hold no allocation back to the system,
// so that they no longer count as resident. Memory freed in many small
// blocks stays with the allocator otherwise, however large in all, until
// the blocks are allocated again. Costs a walk over the heap's free blocks:
// for the moment after a phase has released most of what it held.
void return_free_memory();
