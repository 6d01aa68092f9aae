#pragma once
// The entry point of lumetra-mcp.

namespace lumetra::launcher {

// Classifies the arguments after the program name, runs what they ask for, prints an error
// result as one line on standard error, and returns the process exit code: 0 for success,
// help and version; 1 for an error, an unknown command word or a rejected runtime flag
// list; 2 for a usage error of the command tree; or the code a command passes on. A success
// whose main output could not be written ends with 1 (see console.hpp).
[[nodiscard]] int main(int argc, char** argv);

} // namespace lumetra::launcher
