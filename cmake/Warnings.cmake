# Warning flags the project holds itself to; applied per target.
set(NETCHECK_WARNINGS -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Woverloaded-virtual -Wformat=2 -Wimplicit-fallthrough)

function(netcheck_warnings target)
  target_compile_options(${target} PRIVATE ${NETCHECK_WARNINGS})
endfunction()
