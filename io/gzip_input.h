#pragma once
#include <cstdio>

// Opens `name` for reading through a "gzip" "-d" child process: the child
// gets the compressed file as its standard input and a pipe as its
// standard output; the returned stream reads the pipe. Null for a write
// mode, a file that cannot be opened, or a child that cannot be started.
std::FILE* open_gzip_file(const char* name, const char* mode);

// Closes an input stream. For a stream of open_gzip_file the child is
// reaped; a child that failed (corrupt or truncated .gz) prints
// "ERROR: gzip -d failed on '%s'\n" and raises exit status 2.
void close_input_stream(std::FILE* stream);

// Number of gzip children started and not yet reaped.
int gzip_children_running();
