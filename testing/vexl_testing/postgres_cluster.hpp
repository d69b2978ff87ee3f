#pragma once
// A private PostgreSQL cluster for tests: initdb in a fresh temporary
// directory, a server that listens only on a Unix socket there (no port to
// clash with) and dies with the test process, and removal at the end. Run as
// root (CI), the server runs as nobody, since initdb refuses root. A system
// cluster is never touched.
//
//   auto* cluster = vexl_testing::PostgresCluster::shared();
//   if (!cluster) GTEST_SKIP() << vexl_testing::PostgresCluster::missing_reason();
//   cluster->admin("CREATE TABLE t (x int)");
//   PostgresDataStore store(vexl_core::Secret(cluster->connection_string("vexl_reader")));

#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace vexl_testing {

class PostgresCluster {
 public:
  // Starts a cluster; null when no PostgreSQL server binaries are found
  // (`VEXL_PG_BINDIR`, else `pg_config --bindir`, else PATH). Throws
  // `std::runtime_error` with the server's log when it fails to start.
  static std::unique_ptr<PostgresCluster> start();
  // One cluster for the whole test process, started on first use and
  // stopped at exit; null as for `start`.
  static PostgresCluster* shared();
  // Why `start` found no binaries.
  static std::string missing_reason();

  ~PostgresCluster();
  PostgresCluster(const PostgresCluster&) = delete;
  PostgresCluster& operator=(const PostgresCluster&) = delete;

  // A libpq connection string for `user` on the database "postgres".
  std::string connection_string(std::string_view user) const;
  // Runs `sql` as the superuser "postgres"; the rows of its last result as
  // text (NULL as "<null>"). Throws `std::runtime_error` when it fails.
  std::vector<std::vector<std::string>> admin(const std::string& sql) const;

  const std::string& directory() const noexcept { return dir_; }
  // The postmaster's process id, to stop and resume the server as a hung
  // host would.
  pid_t server_pid() const noexcept { return server_; }

 private:
  PostgresCluster() = default;

  std::string bindir_;
  std::string dir_;
  pid_t server_ = -1;
};

}  // namespace vexl_testing
