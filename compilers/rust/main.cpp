// nrx-rust-compile: one Rust source file of the subset to the program
// artifact on standard output (exit 0), or "file:line:column: message" on
// standard error (exit 1). With --version, the version. Spans and refusals
// name the file as given, or as `--file-name` names it: `norvane` compiles a
// temporary copy and names the user's file relative to the project root.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "compilers/backend/backend.hpp"
#include "compilers/rust/compiler.hpp"

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::cout << nrx_backend::kFrontendVersion << '\n';
    return 0;
  }
  const bool named = argc == 4 && std::string_view(argv[1]) == "--file-name";
  if (argc != 2 && !named) {
    std::cerr << "usage: nrx-rust-compile [--file-name NAME] FILE.rs\n"
                 "       nrx-rust-compile --version\n";
    return 2;
  }
  const std::string path = argv[named ? 3 : 1];
  std::ifstream in(path, std::ios::binary);
  std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) {
    std::cerr << path << ": cannot read: " << std::strerror(errno) << '\n';
    return 1;
  }
  const auto artifact = nrx_rust::compile(source, named ? argv[2] : path);
  if (!artifact) {
    std::cerr << artifact.error().display() << '\n';
    return 1;
  }
  std::cout << *artifact << '\n';
  return std::cout.flush() ? 0 : 1;
}
