// tests.h and nlohmann-json, for the test executables that link it (cmake/Precompiled.cmake).
#pragma GCC system_header  // library headers only: their warnings are not the project's
#include <nlohmann/json.hpp>

#include "tests.h"
