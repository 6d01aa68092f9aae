#include "common/product.hpp"

#include <cstdio>
#include <string_view>

#include <fmt/format.h>

int main(int argc, char** argv) {
  if (argc > 1 && (std::string_view(argv[1]) == "--version" || std::string_view(argv[1]) == "-V")) {
    fmt::print("{} {}\n", lumetra::product::k_program_name, lumetra::product::k_version);
    return 0;
  }
  fmt::print(stderr, "{}: not implemented yet\n", lumetra::product::k_program_name);
  return 1;
}
