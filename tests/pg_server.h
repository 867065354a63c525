#pragma once
#include <string>

#include "tests/test_util.h"

// A private PostgreSQL server with PostGIS for one test: a fresh cluster
// in a temporary folder, listening only on a Unix socket in that folder,
// stopped and removed by the destructor. PostgreSQL refuses to run as
// root, so as root the server runs as the postgres system user (or as
// nobody) in a folder that user owns.
class PgServer {
 public:
  PgServer();
  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  // False when the server binaries are not installed; why() says so.
  // Any other failure to start fails the test that made it.
  bool available() const { return available_; }
  bool running() const { return running_; }
  const std::string& why() const { return why_; }

  // The data source name GDAL opens: "PG:host=... dbname=... user=...".
  std::string connection() const;
  // What psql prints for `sql` (tuples only, unaligned), and its status.
  ShellResult psql(const std::string& sql) const;

 private:
  std::string run_as_owner(const std::string& command) const;

  std::string bin_, dir_, owner_;  // owner_: "uid:gid" when run as root
  bool available_ = false, running_ = false;
  std::string why_;
};
