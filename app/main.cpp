/*
 * Hands the process's arguments to norvane_app::main and exits with whatever it returns.
 */
#include "app/dispatch.hpp"

int main(int argc, char** argv) { return norvane_app::main(argc, argv); }
