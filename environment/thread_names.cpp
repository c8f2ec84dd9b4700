/*
 * Cuts the name to 15 characters plus NUL, because Linux's pthread_setname_np rejects longer names
 * outright.
 */
#include "environment/thread_names.hpp"

#include <pthread.h>

#include <cstring>

void name_this_thread(const char* name) {
    char kept[16];
    std::strncpy(kept, name, sizeof kept - 1);
    kept[sizeof kept - 1] = '\0';
    pthread_setname_np(pthread_self(), kept);
}
