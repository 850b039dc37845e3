// The headers most test files include, parsed once per test executable (cmake/Precompiled.cmake).
// Marked as a system header so that warnings inside these libraries stay silent, as they are
// when a file includes them itself.
#pragma GCC system_header
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>
