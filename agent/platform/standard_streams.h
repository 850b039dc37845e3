// Standard input, output and error as descriptors 0, 1 and 2, also when the caller closed them.
#pragma once

namespace netcheck {

// Opens the null device on each of descriptors 0, 1 and 2 that is closed. Called first in main:
// otherwise the next socket or pipe takes a closed number, and a later print to stdout, or a
// child's redirection of its standard streams, would land on it.
void openClosedStandardStreams();

}  // namespace netcheck
