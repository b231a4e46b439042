/*
 * Passes the process's arguments to run_and_exit and does nothing else.
 */
#include "app.h"

int main(int argc, char** argv) { quorvane::cli::run_and_exit(argc, argv); }
