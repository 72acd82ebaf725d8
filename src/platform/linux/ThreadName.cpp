/*
 * Names the calling thread, cut to 15 bytes, the Linux limit before the terminating null.
 */
#include "platform/ThreadName.h"

#include <pthread.h>

#include <string>

namespace tessaron::platform {

void setCurrentThreadName(const char* name) {
    std::string n(name);
    if (n.size() > 15) n.resize(15);
    pthread_setname_np(pthread_self(), n.c_str());
}

} // namespace tessaron::platform
