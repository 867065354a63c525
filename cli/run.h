#pragma once
#include "cli/options.h"

// One cleaning run: opens the reader (through the compact filter when
// asked), opens the writer, cleans every event, closes both. The exit
// status; a fatal stop ends the process on the way (or unwinds through
// here when a fatal hook throws, which closes what is open).
int run(const Options& options);
