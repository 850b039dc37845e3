// Names the calling thread, so that top -H, ps -L and /proc/PID/task/*/comm tell a process's
// threads apart. At most 15 characters (Linux's limit); best effort, and nothing where the
// system has no such call.
#pragma once

namespace netcheck {

void nameThisThread(const char* name);

}  // namespace netcheck
