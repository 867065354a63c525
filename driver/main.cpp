// dorvex: drops the short components of a polyline stream while it passes.
#include "driver/options.h"
#include "driver/run.h"

int main(int argc, char** argv) { return run(parse_options(argc, argv)); }
