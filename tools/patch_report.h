// tvpack inspect: the report on a patch program, read from its start to
// its end (a pipe works as well as a file): the load image that its MZ
// header gives, the kind of program in front of the payload, and the
// payload's soundness, one line each.
#pragma once

#include <string>

// Prints the report of `name` on standard output and returns whether its
// payload is sound; when it is not, one line on standard error says why.
bool Inspect(const std::string& name);
