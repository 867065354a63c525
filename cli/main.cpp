// dorvex: drops the short components of a polyline stream while it passes.
#include "cli/options.h"
#include "cli/run.h"

int main(int argc, char** argv) { return run(parse_options(argc, argv)); }
