/*
 * Builds a throwaway cluster step by step: find the binaries, make the folder, run initdb, start
 * the server, add PostGIS. Each step returns at its first failure, so available_ and running_
 * record how far it got, and the destructor cleans up from whatever was reached. Commands that
 * touch the cluster's files go through run_as_owner, while psql connects as the calling user.
 */
#include "tests/pg_server.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {
// Tried in order, and the first folder holding both tools wins, so 15 is used when 15 and 17 are
// both installed.
const char* const kBinDirs[] = {"/usr/lib/postgresql/15/bin", "/usr/lib/postgresql/16/bin",
                                "/usr/lib/postgresql/17/bin"};
constexpr const char* kUser = "dorvex";  // the cluster's superuser
}  // namespace

PgServer::PgServer() {
  for (const char* dir : kBinDirs) {
    const std::string d = dir;
    if (::access((d + "/initdb").c_str(), X_OK) == 0 &&
        ::access((d + "/pg_ctl").c_str(), X_OK) == 0) {
      bin_ = d;
      break;
    }
  }
  if (bin_.empty() || !have_tool("psql")) {
    why_ = "the PostgreSQL server (initdb, pg_ctl) or psql is not installed";
    return;
  }
  // Set before the start is tried: a later failure leaves available() true and running() false,
  // with a test failure recorded.
  available_ = true;
  // Short: the socket's path must fit in sockaddr_un.
  char tmpl[] = "/tmp/dorvex_pg_XXXXXX";
  if (!::mkdtemp(tmpl)) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  // Stays empty if mkdtemp fails, which tells the destructor there is nothing to remove.
  dir_ = tmpl;
  if (::geteuid() == 0) {
    const passwd* pw = ::getpwnam("postgres");
    const unsigned uid = pw ? pw->pw_uid : 65534, gid = pw ? pw->pw_gid : 65534;
    owner_ = std::to_string(uid) + ":" + std::to_string(gid);
    if (::chown(dir_.c_str(), uid, gid) != 0 || !have_tool("setpriv")) {
      ADD_FAILURE() << "cannot hand " << dir_ << " to the server's user (setpriv needed)";
      return;
    }
  }
  ::chmod(dir_.c_str(), 0755);  // the clients reach the socket in it
  const std::string data = dir_ + "/data", q = shell_quoted(dir_);
  const ShellResult init =
      run_shell(run_as_owner(shell_quoted(bin_ + "/initdb") + " -D " + shell_quoted(data) + " -U " +
                             kUser + " --auth=trust --no-locale -E UTF8"));
  if (init.status != 0) {
    ADD_FAILURE() << "initdb failed:\n" << init.out;
    return;
  }
  const std::string server_options =
      "-c listen_addresses='' -c unix_socket_directories=" + dir_ + " -c fsync=off";
  const ShellResult start = run_shell(run_as_owner(
      shell_quoted(bin_ + "/pg_ctl") + " -D " + shell_quoted(data) + " -l " +
      shell_quoted(dir_ + "/server.log") + " -w -o " + shell_quoted(server_options) + " start"));
  if (start.status != 0) {
    ADD_FAILURE() << "pg_ctl start failed:\n" << start.out << read_file(dir_ + "/server.log");
    return;
  }
  // Cleared again if the extension is missing, though the server is up by then; the destructor
  // therefore doesn't consult running_.
  running_ = true;
  const ShellResult ext = psql("CREATE EXTENSION postgis");
  if (ext.status != 0) {
    ADD_FAILURE() << "CREATE EXTENSION postgis failed:\n" << ext.out;
    running_ = false;
  }
}

PgServer::~PgServer() {
  if (!dir_.empty()) {
    const std::string data = dir_ + "/data";
    if (::access(data.c_str(), F_OK) == 0 || ::geteuid() == 0)
      run_shell(run_as_owner(shell_quoted(bin_ + "/pg_ctl") + " -D " + shell_quoted(data) +
                             " -m immediate -w stop >/dev/null 2>&1"));
    run_shell("rm -rf " + shell_quoted(dir_));
  }
}

// The command already holds quoted words and is quoted once more as the single argument of sh -c.
// An owner_ of "26:27" splits into uid 26 and gid 27.
std::string PgServer::run_as_owner(const std::string& command) const {
  if (owner_.empty()) return command;
  const std::string uid = owner_.substr(0, owner_.find(':')),
                    gid = owner_.substr(owner_.find(':') + 1);
  // In the server's folder: the caller's may be closed to that user.
  return "cd " + shell_quoted(dir_) + " && setpriv --reuid=" + uid + " --regid=" + gid +
         " --clear-groups sh -c " + shell_quoted(command);
}

std::string PgServer::connection() const {
  return "PG:host=" + dir_ + " dbname=postgres user=" + kUser;
}

ShellResult PgServer::psql(const std::string& sql) const {
  return run_shell("psql -X -q -t -A -v ON_ERROR_STOP=1 -h " + shell_quoted(dir_) + " -U " + kUser +
                   " -d postgres -c " + shell_quoted(sql));
}
