#pragma once
#include <string>
#include <vector>

#include "cli/options.h"
#include "formats/many_inputs.h"

// Whether the command line names several inputs as one stream: -inputs,
// -i DIR (without -iFORMAT), -i @FILE, or -layer '*' or a comma list.
bool names_many_inputs(const Options& options);

// The inputs the command line names, in the order they are read: a
// directory's files sorted by name, each container's layers in its own
// order; false after a message (a usage error). `naming` gets the name an
// output layer is named after when nothing else names it.
bool list_inputs(const Options& options, std::vector<InputSource>* inputs, std::string* naming);
