/*
 * Turns each vertex and segment into a line of log and counts it; %g keeps six significant digits,
 * so 1234567 logs as 1.23457e+06.
 */
#include "tests/recording_writer.h"

#include <cstdio>

void RecordingWriter::write_vertex(const float pos[3]) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "v %g %g %g\n", pos[0], pos[1], pos[2]);
  log += buf;
  v_count++;
}

void RecordingWriter::write_line(const int idx[2], const bool final[2]) {
  log += "l " + std::to_string(idx[0]) + (final[0] ? "*" : "") + " " + std::to_string(idx[1]) +
         (final[1] ? "*" : "") + "\n";
  l_count++;
}
