#include "cli/entry.hpp"

int main(int argc, char** argv) { return ow::cli::run_cli_entry(argc, argv); }
