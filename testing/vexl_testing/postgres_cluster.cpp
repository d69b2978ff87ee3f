/*
 * Starts and stops a throwaway PostgreSQL server for tests. `start` finds the server binaries with
 * `find_bindir`, creates a temporary directory, runs initdb and then postgres through `spawn`, and
 * polls with PQping until the server answers. The resulting object owns both the directory and the
 * server process; its destructor stops the server and deletes the directory. `shared` keeps one
 * such cluster in a function-local static. `connection_string` and `admin` reach the server
 * through the Unix socket in that directory, so the directory path also serves as the host.
 */
#include "vexl_testing/postgres_cluster.hpp"

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace vexl_testing {

namespace {

namespace fs = std::filesystem;

// Returns the first directory that holds initdb, trying the environment variable, then pg_config's
// answer, then each PATH entry holding both initdb and postgres; an empty string means none was
// found. If VEXL_PG_BINDIR is set but wrong, the result is empty and the other sources are not
// tried.
std::string find_bindir() {
  if (const char* env = std::getenv("VEXL_PG_BINDIR"); env && *env) {
    return fs::exists(fs::path(env) / "initdb") ? env : "";
  }
  if (FILE* pipe = popen("pg_config --bindir 2>/dev/null", "r")) {
    char buffer[4096] = {};
    std::string out = fgets(buffer, sizeof buffer, pipe) ? buffer : "";
    pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    if (!out.empty() && fs::exists(fs::path(out) / "initdb")) return out;
  }
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      const auto dir = std::string(rest.substr(0, colon));
      if (!dir.empty() && fs::exists(fs::path(dir) / "initdb") && fs::exists(fs::path(dir) / "postgres")) return dir;
      // After the last entry npos makes the rest empty, which ends the loop; an empty entry, as
      // from "::", is skipped by the dir.empty() test.
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  return "";
}

bool is_root() { return geteuid() == 0; }

// Starts `program args...` in `dir` with output to `log`, as nobody when we
// are root; the child gets SIGTERM when this process dies.
pid_t spawn(const std::string& dir, const std::string& log, std::vector<std::string> argv) {
  // Under root the command is prefixed with setpriv, so it runs as nobody:nogroup with no
  // supplementary groups and gets SIGTERM when its parent dies.
  if (is_root()) {
    argv.insert(argv.begin(), {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--pdeathsig",
                               "TERM", "--"});
  }
  // args borrows the buffers of argv's strings, so argv must not change after this point.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Set in the child, so the program gets SIGTERM if the test process dies; this also covers the
    // non-root case, where setpriv is not used.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // initdb and postgres both append to the same log, which start reads back into its error
    // messages; if the log cannot be opened, output stays on the inherited streams.
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
    }
    if (chdir(dir.c_str()) != 0) _exit(127);
    execvp(args[0], args.data());
    // Reached only when exec fails; _exit skips the parent's atexit handlers and static
    // destructors in the forked copy.
    _exit(127);
  }
  return pid;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

std::string PostgresCluster::missing_reason() {
  return "No PostgreSQL server binaries (initdb, postgres) were found: set VEXL_PG_BINDIR, install postgresql-15 "
         "(scripts/install-deps.sh) or put them on PATH.";
}

std::unique_ptr<PostgresCluster> PostgresCluster::start() {
  const auto bindir = find_bindir();
  if (bindir.empty()) return nullptr;
  std::unique_ptr<PostgresCluster> cluster(new PostgresCluster());
  cluster->bindir_ = bindir;
  // A short path: the socket's must stay under 108 bytes.
  std::string pattern = (fs::temp_directory_path() / "vexl-pg-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so pattern then holds the name of the created directory.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
  cluster->dir_ = pattern;
  const auto& dir = cluster->dir_;
  if (is_root()) {
    const passwd* nobody = getpwnam("nobody");
    const group* nogroup = getgrnam("nogroup");
    // Under root the directory goes to nobody:nogroup, so a server started through setpriv can
    // write its data and socket there.
    if (!nobody || !nogroup || chown(dir.c_str(), nobody->pw_uid, nogroup->gr_gid) != 0) {
      throw std::runtime_error("could not hand " + dir + " to nobody:nogroup");
    }
  }
  const auto log = dir + "/server.log";
  const pid_t initdb = spawn(dir, log,
                             {bindir + "/initdb", "-D", dir + "/data", "-U", "postgres", "--auth=trust", "--no-sync",
                              "-E", "UTF8", "--locale=C.UTF-8"});
  int status = 0;
  // initdb is awaited before the server starts, because postgres needs the data directory that
  // initdb creates; a nonzero exit or a death by signal aborts with the log.
  waitpid(initdb, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("initdb failed:\n" + read_file(log));
  // An empty listen_addresses opens no TCP port; -k puts the socket in the cluster directory,
  // which connection_string names as the host.
  cluster->server_ = spawn(dir, log,
                           {bindir + "/postgres", "-D", dir + "/data", "-k", dir, "-c", "listen_addresses=", "-c",
                            "fsync=off"});
  const auto admin = cluster->connection_string("postgres");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls every 50 ms for up to 30 s. A server that exits early is reaped with WNOHANG, and
  // server_ is set to -1 so that the destructor, run as the unique_ptr unwinds, does not signal a
  // reaped pid.
  while (PQping(admin.c_str()) != PQPING_OK) {
    if (waitpid(cluster->server_, &status, WNOHANG) == cluster->server_) {
      cluster->server_ = -1;
      throw std::runtime_error("postgres exited:\n" + read_file(log));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("postgres did not start:\n" + read_file(log));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cluster;
}

PostgresCluster* PostgresCluster::shared() {
  // Initialised once, thread-safely, on the first call; a null result is kept too, so later calls
  // do not search again.
  static const auto cluster = start();
  return cluster.get();
}

PostgresCluster::~PostgresCluster() {
  // server_ is -1 when no server is running; waiting for it to exit ensures the directory is not
  // removed under a running server.
  if (server_ > 0) {
    kill(server_, SIGTERM);
    int status = 0;
    waitpid(server_, &status, 0);
  }
  std::error_code ignored;
  // Errors are ignored so that the destructor never throws.
  if (!dir_.empty()) fs::remove_all(dir_, ignored);
}

std::string PostgresCluster::connection_string(std::string_view user) const {
  // host is a directory path, so libpq connects through the Unix socket there instead of TCP.
  return "host=" + dir_ + " dbname=postgres user=" + std::string(user) + " connect_timeout=10";
}

std::vector<std::vector<std::string>> PostgresCluster::admin(const std::string& sql) const {
  PGconn* conn = PQconnectdb(connection_string("postgres").c_str());
  // Guard that calls PQfinish on every exit, including the throws below.
  struct Finish {
    PGconn* conn;
    ~Finish() { PQfinish(conn); }
  } finish{conn};
  if (PQstatus(conn) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn));
  PGresult* result = PQexec(conn, sql.c_str());
  struct Clear {
    PGresult* result;
    ~Clear() { PQclear(result); }
  } clear{result};
  const auto status = PQresultStatus(result);
  // Only the statuses for a completed command or for returned rows count as success; any other
  // status throws with the statement appended.
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    throw std::runtime_error(std::string(PQresultErrorMessage(result)) + " in: " + sql);
  }
  std::vector<std::vector<std::string>> rows;
  for (int r = 0; r < PQntuples(result); ++r) {
    auto& row = rows.emplace_back();
    for (int c = 0; c < PQnfields(result); ++c) {
      // PQgetvalue gives an empty string for NULL as well, so NULL is marked explicitly to keep it
      // apart from an empty text.
      row.emplace_back(PQgetisnull(result, r, c) ? "<null>" : PQgetvalue(result, r, c));
    }
  }
  return rows;
}

}  // namespace vexl_testing
