#pragma once

namespace tessaron::platform {

// Names the calling thread for debuggers and ps. Linux keeps at most 15
// characters; longer names are cut there.
void setCurrentThreadName(const char* name);

} // namespace tessaron::platform
