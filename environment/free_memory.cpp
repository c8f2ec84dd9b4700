#include "environment/free_memory.hpp"

#include <cstdlib>  // (which says whether the C library is glibc's)

#if defined(__GLIBC__)
#include <malloc.h>
#endif

void return_free_memory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}
