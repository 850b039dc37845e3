// How gtest shows a parameter case (in listings and failure messages): by its `name` member,
// instead of the raw bytes of the struct. Any case struct with a `name` gets it.
//
// The cases live in each test file's unnamed namespace, where argument-dependent lookup looks
// for PrintTo; this header opens that same unnamed namespace, so the one definition serves them
// all. Being constrained, it wins over gtest's own catch-all template.
#pragma once

#include <ostream>

namespace netcheck::testing {
namespace {

template <typename Case>
requires requires(const Case& c, std::ostream& os) {
    os << c.name;
}
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

}  // namespace
}  // namespace netcheck::testing
