/*
 * Makes a uniquely named folder with mkdtemp and deletes its whole tree on destruction, through
 * the error_code overload so that a failed removal does not throw from the destructor.
 */
#include "temp_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace netcheck::test {

TempDir::TempDir(std::string_view prefix) {
    std::string pattern = "/tmp/" + std::string(prefix) + "-XXXXXX";
    // mkdtemp replaces the six X characters in place, so pattern holds the real folder name only
    // after success.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
    path = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

std::string TempDir::file(std::string_view name) const {
    return path + "/" + std::string(name);
}

}  // namespace netcheck::test
