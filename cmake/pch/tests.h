// The headers most test files include, parsed once per test executable (cmake/Precompiled.cmake).
#pragma GCC system_header  // library headers only: their warnings are not the project's
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>
