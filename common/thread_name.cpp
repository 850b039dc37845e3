#include "thread_name.h"

#include <pthread.h>

namespace netcheck {

void nameThisThread(const char* name) {
#if defined(__APPLE__)
    pthread_setname_np(name);  // names only the calling thread there
#elif defined(__linux__) || defined(__FreeBSD__) || defined(__NetBSD__)
    pthread_setname_np(pthread_self(), name);
#else
    (void)name;
#endif
}

}  // namespace netcheck
