/*
 * Program entry point: hands argc and argv to norvane_cli::main and returns its exit status.
 */
#include "cli/run.hpp"

int main(int argc, char** argv) { return norvane_cli::main(argc, argv); }
