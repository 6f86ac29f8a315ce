/*
 * Hands the arguments to the command runner and exits with its result.
 */
#include "command.hpp"

int main(int argc, char** argv) { return norvane_local::command::run(argc, argv); }
