// nrx-backend: core IR on standard input, the artifact on standard output
// (exit 0), or a JSON line per refusal on standard error (exit 2).
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "compilers/backend/backend.hpp"

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::cout << nrx_backend::kFrontendVersion << '\n';
    return 0;
  }
  if (argc != 1) {
    std::cerr << "usage: nrx-backend < core-ir.json > artifact.json\n       nrx-backend --version\n";
    return 2;
  }
  std::string input(std::istreambuf_iterator<char>(std::cin), {});
  auto artifact = nrx_backend::compile_json(input);
  if (!artifact) {
    for (const nrx_backend::CompileError& error : artifact.error()) std::cerr << error.json_line() << '\n';
    return 2;
  }
  std::fwrite(artifact->data(), 1, artifact->size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 2;
}
