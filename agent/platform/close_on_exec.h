// Descriptors that a child process does not inherit. The route capture starts a command while
// other threads open sockets; a descriptor that is close-on-exec only after the call that made
// it returns could still slip into that command.
#pragma once

namespace netcheck {

// socket(2), close-on-exec from the start where the platform has SOCK_CLOEXEC (set right after
// elsewhere); -1 with errno on failure.
int openCloseOnExecSocket(int domain, int type, int protocol) noexcept;

}  // namespace netcheck
