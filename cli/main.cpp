#include "app.h"

int main(int argc, char** argv) { return quorvane::cli::run_and_exit(argc, argv); }
