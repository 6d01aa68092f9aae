/*
 * Process entry point that returns the launcher's result as exit status.
 */
#include "launcher/entry.hpp"

int main(int argc, char** argv) {
  return lumetra::launcher::main(argc, argv);
}
