// tests.h and nlohmann-json, for the test executables that link it (cmake/Precompiled.cmake).
#pragma GCC system_header
#include <nlohmann/json.hpp>

#include "tests.h"
