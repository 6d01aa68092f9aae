// Prints "<sha256>  <file>" like sha256sum, through the program's own streaming hasher.
#include "runtime/sha256.hpp"

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: sha256_file FILE\n");
    return 2;
  }
  const auto digest = lumetra::runtime::crypto::sha256_file_hex(argv[1]);
  if (!digest) {
    std::fprintf(stderr, "sha256_file: %s\n", digest.error().display().c_str());
    return 1;
  }
  std::printf("%s  %s\n", digest->c_str(), argv[1]);
  return 0;
}
