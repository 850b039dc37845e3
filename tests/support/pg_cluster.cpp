// One PostgreSQL cluster for a whole test run, as a ctest fixture: "start FILE" makes one
// (tests/support/pg_server.h) and writes its folder to FILE; "stop FILE" stops the cluster that
// FILE names and removes its folder. Tests find it through NETCHECK_TEST_PG_CLUSTER, which ctest
// sets to the same FILE, and each makes databases of its own there. Where PostgreSQL is not
// installed, start writes nothing and the tests skip as they would alone.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "pg_server.h"

namespace {

// Enough for every test of a parallel run at once, each with collectors of several
// connections.
constexpr int kMaxConnections = 400;

int start(const std::string& file) {
    std::filesystem::remove(file);
    netcheck::test::PgServer pg;
    if (!pg.available()) {
        std::printf("no shared cluster: %s\n", pg.skipReason().c_str());
        return 0;
    }
    if (!pg.start(kMaxConnections)) {
        std::fprintf(stderr, "pg_cluster: %s\n", pg.error().c_str());
        return 1;
    }
    std::ofstream(file) << pg.folder() << "\n";
    pg.detach();
    std::printf("shared cluster in %s on port %d\n", pg.folder().c_str(), pg.port());
    return 0;
}

int stop(const std::string& file) {
    std::string folder;
    if (!(std::ifstream(file) >> folder)) return 0;  // none was started
    {
        netcheck::test::PgServer pg;
        if (pg.adopt(folder)) pg.stop("immediate");  // its databases are thrown away
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    std::filesystem::remove(file, ignored);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string verb = argc == 3 ? argv[1] : "";
    if (verb == "start") return start(argv[2]);
    if (verb == "stop") return stop(argv[2]);
    std::fprintf(stderr, "usage: pg_cluster start|stop FILE\n");
    return 2;
}
