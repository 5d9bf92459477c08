#include "cli/entry.hpp"
#include "rt/signal.hpp"

int main(int argc, char** argv) {
  // A closed pipe or socket fails the write with EPIPE instead of ending the process.
  ow::rt::ignore_sigpipe();
  return ow::cli::process_main(argc, argv);
}
