// What a test can see of another process.
#pragma once

#include <sys/types.h>

namespace zelt::testing {

// Whether the process still runs: a zombie, waiting to be reaped, has ended.
bool running(pid_t pid);

}  // namespace zelt::testing
