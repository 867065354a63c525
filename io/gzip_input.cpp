#include "io/gzip_input.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>

#include "io/grow.h"
#include "io/messages.h"
#include "io/run_context.h"

extern char** environ;

namespace {
// A child taken off the list, once reaped.
void free_child(RunContext::GzipChild* c) {
  c->~GzipChild();
  ::operator delete(c);
}

// A run that ends early (usage error, fatal data error) never closes its
// reader: stop and reap the child on the way out instead of orphaning it.
void reap_children_at_exit() {
  RunContext::GzipChild*& children = run_context().gzip_children;
  while (RunContext::GzipChild* c = children) {
    ::kill(c->pid, SIGTERM);
    int status;
    while (::waitpid(c->pid, &status, 0) < 0 && errno == EINTR) {
    }
    children = c->next;
    free_child(c);
  }
}
}  // namespace

std::FILE* open_gzip_file(const char* name, const char* mode) {
  if (!mode || mode[0] != 'r') return nullptr;
  const int file_fd = ::open(name, O_RDONLY | O_CLOEXEC);
  if (file_fd < 0) return nullptr;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    message("could not create pipe\n");
    ::close(file_fd);
    return nullptr;
  }
  // The child's own 0 and 1 are set up by the spawn; ours stay untouched.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, file_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  char arg0[] = "gzip";
  char arg1[] = "-d";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "gzip", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(file_fd);
  ::close(fds[1]);
  if (rc != 0) {
    message("ERROR: cannot start gzip to read '%s'\n", name);
    ::close(fds[0]);
    return nullptr;
  }
  std::FILE* stream = ::fdopen(fds[0], mode[1] == 'b' ? "rb" : "r");
  if (!stream) {
    ::close(fds[0]);
    int status;
    ::waitpid(pid, &status, 0);
    return nullptr;
  }
  RunContext& context = run_context();
  if (!context.gzip_reaper_registered)
    context.gzip_reaper_registered = std::atexit(reap_children_at_exit) == 0;
  context.gzip_children = new (allocate_or_die(1, sizeof(RunContext::GzipChild)))
      RunContext::GzipChild{context.gzip_children, stream, pid, name};
  return stream;
}

void close_input_stream(std::FILE* stream) {
  if (!stream || stream == stdin) return;
  for (RunContext::GzipChild** at = &run_context().gzip_children; *at; at = &(*at)->next) {
    RunContext::GzipChild* c = *at;
    if (c->stream != stream) continue;
    // Drain what the reader did not need, so the child never dies of a
    // broken pipe on a file that was fine.
    char sink[4096];
    while (std::fread(sink, 1, sizeof sink, stream) == sizeof sink) {
    }
    std::fclose(stream);
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(c->pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      message("ERROR: gzip -d failed on '%s'\n", c->name.c_str());
      raise_exit_status(kExitData);
    }
    *at = c->next;
    free_child(c);
    return;
  }
  std::fclose(stream);
}

int gzip_children_running() {
  int n = 0;
  for (const RunContext::GzipChild* c = run_context().gzip_children; c; c = c->next) ++n;
  return n;
}
