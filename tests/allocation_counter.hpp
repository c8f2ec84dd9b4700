// Counts the heap allocations made through operator new, so that tests can
// prove a path allocates nothing.
#pragma once

#include <cstddef>

size_t allocations_so_far();
