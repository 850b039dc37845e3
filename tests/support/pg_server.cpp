/*
 * Runs PostgreSQL's command-line programs as child processes and keeps what is needed to reach the
 * server they leave behind: a folder, a port, a password file and the postmaster's PID. The
 * constructor decides whether PostgreSQL can be used at all. start() and startStandbyOf() each
 * fill the data folder in their own way and meet in launch(), which picks the port and records the
 * PID; adopt() instead reads both back from the files of a cluster already running. A positive
 * postmaster_ is what counts as running, so stop() and restart() run nothing without one.
 */
#include "pg_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "child_process.h"

namespace netcheck::test {

namespace {

using namespace std::chrono_literals;

// Passed to pg_ctl as its own -t, while runCommand gets a longer limit (70 s for start, 90 s for
// restart), so that pg_ctl can give up first and say why.
constexpr auto kStartLimit = 60s;
constexpr const char* kOwnerAccount = "postgres";

// A port on 127.0.0.1 that nothing listens on right now.
int freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    // The port asked for is 0, from the zeroed address, so the kernel picks a free one and
    // getsockname reads it back. The port is free again after the close, so another process can
    // take it; launch() retries for that reason. A failure gives 0.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// The inner block closes the file before its mode is set.
bool writeFile(const std::string& path, const std::string& text, mode_t mode) {
    {
        std::ofstream out(path, std::ios::trunc);
        out << text;
        if (!out) return false;
    }
    return ::chmod(path.c_str(), mode) == 0;
}

// Signal 0 only tests for the process. EPERM means that it exists but belongs to another user. The
// pid > 0 test matters because kill() takes 0 and negative numbers as groups: the unset value -1
// would stand for every process it may signal.
bool processExists(pid_t pid) {
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

}  // namespace

PgServer::PgServer() {
    const char* bindir = std::getenv("NETCHECK_PG_BINDIR");
    // An empty variable counts as unset.
    binDir_ = bindir != nullptr && *bindir != '\0' ? bindir : "/usr/lib/postgresql/15/bin";
    for (const char* name : {"initdb", "pg_ctl", "postgres"}) {
        if (::access(bin(name).c_str(), X_OK) != 0) {
            skipReason_ = "PostgreSQL is not installed (no " + bin(name) +
                          "; scripts/deps.sh --test installs postgresql-15)";
            return;
        }
    }
    if (::access("/usr/bin/psql", X_OK) != 0 && ::access(bin("psql").c_str(), X_OK) != 0) {
        skipReason_ = "psql is not installed";
        return;
    }
    root_ = ::geteuid() == 0;
    if (root_) {
        const passwd* owner = ::getpwnam(kOwnerAccount);
        if (owner == nullptr) {
            skipReason_ = "running as root, and there is no postgres account to run PostgreSQL as";
            return;
        }
        // getpwnam returns storage that a later call may overwrite, so the two numbers are copied
        // and not the pointer.
        ownerUid_ = owner->pw_uid;
        ownerGid_ = owner->pw_gid;
    }
}

PgServer::~PgServer() {
    // dir_ is destroyed after this body, so the server is stopped before its folder goes.
    if (owned_) stop();
    // An adopting object is not owned either, but its home_ is the other cluster's folder, so its
    // own unused dir_ is still removed.
    if (!owned_ && home_ == dir_.path) dir_.path.clear();  // keep the detached cluster's folder
}

std::string PgServer::bin(const char* name) const {
    return binDir_ + "/" + name;
}

// The "--" ends runuser's options; without it, flags such as -D could be taken as runuser's own.
std::vector<std::string> PgServer::asOwner(std::vector<std::string> argv) const {
    if (!root_) return argv;
    std::vector<std::string> wrapped = {"runuser", "-u", kOwnerAccount, "--"};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
}

bool PgServer::start(int maxConnections) {
    if (!available()) {
        error_ = skipReason_;
        return false;
    }
    // The folder, its data and its socket are the cluster owner's; root (the test) still
    // reads them.
    if (root_ && ::chown(home_.c_str(), ownerUid_, ownerGid_) != 0) {
        error_ = "cannot hand " + home_ + " to " + kOwnerAccount;
        return false;
    }
    std::random_device random;
    // Letters and digits only, so the password needs no escaping in the colon-separated pgpass
    // line.
    const std::string password = "pw" + std::to_string(random()) + std::to_string(random());
    const std::string pwfile = file("initdb-password");
    // initdb runs as the owner account, which could not read a 0600 file belonging to root.
    if (!writeFile(pwfile, password + "\n", 0600) ||
        (root_ && ::chown(pwfile.c_str(), ownerUid_, ownerGid_) != 0)) {
        error_ = "cannot write " + pwfile;
        return false;
    }
    // The password file the clients use: the test's own, mode 0600 as libpq wants.
    passFile_ = file("pgpass");
    // The fields are host, port, database, user and password. The wildcards let the file be
    // written before launch() has picked a port, and let a standby use the same line.
    if (!writeFile(passFile_, "*:*:*:netcheck:" + password + "\n", 0600)) {
        error_ = "cannot write " + passFile_;
        return false;
    }
    // Trust on the local socket is what lets psqlRun() connect without a password; TCP
    // connections, as made through uri(), need it.
    const RunResult init =
        runCommand(asOwner({bin("initdb"), "-D", file("data"), "-U", "netcheck", "--pwfile",
                            pwfile, "--auth-local=trust", "--auth-host=scram-sha-256", "-E", "UTF8",
                            "--locale=C", "--no-sync"}),
                   120s);
    if (!init.finished || init.exitCode != 0) {
        error_ = "initdb failed: " + init.out + init.err;
        return false;
    }
    if (!launch(maxConnections)) return false;
    bool ok = false;
    // Connects to "postgres", which initdb creates, because the default database does not exist
    // yet.
    const std::string out = psql("CREATE DATABASE netcheck", &ok, "postgres");
    if (!ok) {
        error_ = "cannot create the test database: " + out;
        return false;
    }
    // launch() may have succeeded on a later try and left the message of an earlier one.
    error_.clear();
    return true;
}

bool PgServer::startStandbyOf(const PgServer& primary) {
    if (!available() || !primary.running()) {
        error_ = available() ? "the primary is not running" : skipReason_;
        return false;
    }
    if (root_ && ::chown(home_.c_str(), ownerUid_, ownerGid_) != 0) {
        error_ = "cannot hand " + home_ + " to " + kOwnerAccount;
        return false;
    }
    // The standby is a copy of the primary, roles included, so the primary's password line works
    // for it unchanged.
    std::ifstream in(primary.passFile());
    std::stringstream line;
    line << in.rdbuf();
    passFile_ = file("pgpass");
    if (!writeFile(passFile_, line.str(), 0600)) {
        error_ = "cannot write " + passFile_;
        return false;
    }
    // -R: primary_conninfo and standby.signal, so that it streams from the primary at start;
    // a fast checkpoint, or the copy waits for a spread one (a minute and a half).
    const RunResult copied = runCommand(
        asOwner({bin("pg_basebackup"), "-h", primary.home_, "-p", std::to_string(primary.port_),
                 "-U", "netcheck", "-D", file("data"), "-R", "-X", "stream", "--checkpoint=fast",
                 "--no-sync"}),
        120s);
    if (!copied.finished || copied.exitCode != 0) {
        error_ = "pg_basebackup failed: " + copied.out + copied.err;
        return false;
    }
    // A hot standby needs max_connections at least as high as the primary's, so the primary's
    // value is carried over.
    if (!launch(primary.maxConnections_)) return false;
    error_.clear();
    return true;
}

bool PgServer::promote() {
    const RunResult r = runCommand(
        asOwner({bin("pg_ctl"), "-D", file("data"), "-w", "-t", "60", "promote"}), 70s);
    if (r.finished && r.exitCode == 0) return true;
    error_ = "pg_ctl promote failed: " + r.out + r.err + "\n" + log();
    return false;
}

bool PgServer::launch(int maxConnections) {
    maxConnections_ = maxConnections;
    // A port found free may be taken before the server binds it: a few tries.
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = freeLoopbackPort();
        // pg_ctl takes all the server's options as one -o string, hence the quotes around the
        // socket folder.
        const std::string settings =
            "-c listen_addresses=127.0.0.1 -c port=" + std::to_string(port_) +
            " -c unix_socket_directories='" + home_ +
            "' -c fsync=off -c full_page_writes=off -c max_connections=" +
            std::to_string(maxConnections) +
            " -c shared_buffers=16MB";
        const RunResult started = runCommand(
            asOwner({bin("pg_ctl"), "-D", file("data"), "-l", file("log"), "-w", "-t",
                     std::to_string(kStartLimit.count()), "-o", settings, "start"}),
            kStartLimit + 10s);
        // The first line of postmaster.pid is the postmaster's PID. It is read even if pg_ctl
        // failed, so that stop() below can end a server that came up too late; the existence test
        // passes over a PID left by a dead one.
        std::ifstream pidFile(file("data/postmaster.pid"));
        pid_t pid = -1;
        if (pidFile >> pid && processExists(pid)) postmaster_ = pid;
        if (started.finished && started.exitCode == 0 && postmaster_ > 0) break;
        error_ = "pg_ctl start failed: " + started.out + started.err + "\n" + log();
        // Also resets postmaster_ to -1, so the next try starts afresh and a third failure is seen
        // after the loop.
        stop();
    }
    if (postmaster_ <= 0) return false;
    // adopt() learns the port from this file, usually in another process.
    if (!writeFile(file("port"), std::to_string(port_) + "\n", 0644)) {
        error_ = "cannot write " + file("port");
        return false;
    }
    return true;
}

bool PgServer::adopt(const std::string& folder) {
    if (!available()) {
        error_ = skipReason_;
        return false;
    }
    // Set before the checks, so the destructor leaves the cluster alone even when adoption fails.
    // It does not bind an explicit stop(), which still ends an adopted server.
    owned_ = false;
    // file() builds its paths from home_, so this has to come before the lines below.
    home_ = folder;
    passFile_ = file("pgpass");
    std::ifstream portFile(file("port"));
    std::ifstream pidFile(file("data/postmaster.pid"));
    pid_t pid = -1;
    if (!(portFile >> port_) || !(pidFile >> pid) || !processExists(pid)) {
        error_ = "no running cluster in " + folder;
        return false;
    }
    postmaster_ = pid;
    return true;
}

bool PgServer::restart(const std::string& mode) {
    if (postmaster_ <= 0) {
        error_ = "not running";
        return false;
    }
    // pg_ctl starts it again with the settings it was started with (postmaster.opts).
    const RunResult r =
        runCommand(asOwner({bin("pg_ctl"), "-D", file("data"), "-l", file("log"), "-m",
                            mode, "-w", "-t", std::to_string(kStartLimit.count()), "restart"}),
                   kStartLimit + 30s);
    // A restart makes a new postmaster with a new PID, and stop() would otherwise signal the old
    // one.
    std::ifstream pidFile(file("data/postmaster.pid"));
    pid_t pid = -1;
    if (pidFile >> pid && processExists(pid)) postmaster_ = pid;
    if (r.finished && r.exitCode == 0 && processExists(postmaster_)) return true;
    error_ = "pg_ctl restart -m " + mode + " failed: " + r.out + r.err + "\n" + log();
    return false;
}

// Does nothing when no server is recorded, so it can be called again, as the destructor does after
// an explicit stop.
void PgServer::stop(const std::string& mode) {
    if (postmaster_ <= 0) return;
    runCommand(asOwner({bin("pg_ctl"), "-D", file("data"), "-m", mode, "-w", "-t", "20", "stop"}),
               30s);
    // pg_ctl's result is not looked at; what counts is whether the process is still there. After
    // SIGKILL the wait is at most 100 steps of 50 ms, about five seconds, and the PID is then
    // forgotten either way.
    if (processExists(postmaster_)) {
        ::kill(postmaster_, SIGKILL);
        for (int i = 0; i < 100 && processExists(postmaster_); ++i)
            std::this_thread::sleep_for(50ms);
    }
    postmaster_ = -1;
}

// Neither the database name nor the path is percent-encoded, so a name with characters special in
// a URI must be encoded by the caller.
std::string PgServer::uri(const std::string& database) const {
    return "postgresql://netcheck@127.0.0.1:" + std::to_string(port_) + "/" + database +
           "?passfile=" + passFile_;
}

// Gives an empty string when there is no log to read.
std::string PgServer::log() const {
    std::ifstream in(file("log"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs as the test's own user, not through asOwner(). -X keeps a personal psqlrc from changing the
// output, and -q, -A and -t leave bare values: SELECT 1 gives "1" and a newline. Without
// ON_ERROR_STOP a script run with -f would carry on past a failed statement and still exit with 0,
// so ok would be true.
std::string PgServer::psqlRun(std::vector<std::string> arguments, bool* ok) const {
    const std::string client =
        ::access(bin("psql").c_str(), X_OK) == 0 ? bin("psql") : std::string("/usr/bin/psql");
    std::vector<std::string> argv = {client,
                                     "-X",
                                     "-q",
                                     "-A",
                                     "-t",
                                     "-v",
                                     "ON_ERROR_STOP=1",
                                     "-h",
                                     home_,
                                     "-p",
                                     std::to_string(port_),
                                     "-U",
                                     "netcheck"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const RunResult r = runCommand(argv, 60s);
    if (ok != nullptr) *ok = r.finished && r.exitCode == 0;
    // Standard error is appended even on success, so a notice or warning follows the rows in the
    // result.
    return r.out + r.err;
}

std::string PgServer::psql(const std::string& sql, bool* ok, const std::string& database) const {
    return psqlRun({"-d", database, "-c", sql}, ok);
}

std::string PgServer::psqlFile(const std::string& path,
                               const std::vector<std::pair<std::string, std::string>>& variables,
                               bool* ok, const std::string& database) const {
    std::vector<std::string> arguments = {"-d", database};
    // Each pair becomes an argument of its own, so a value may hold spaces or quotes. These come
    // after psqlRun()'s own -v, so a variable named ON_ERROR_STOP here would override it.
    for (const auto& [name, value] : variables) {
        arguments.push_back("-v");
        arguments.push_back(name + "=" + value);
    }
    arguments.push_back("-f");
    arguments.push_back(path);
    return psqlRun(std::move(arguments), ok);
}

}  // namespace netcheck::test
