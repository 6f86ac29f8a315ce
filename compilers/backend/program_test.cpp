// The program nrx-backend as the front ends run it: IR on standard input.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "compilers/backend/ir_text.hpp"

namespace nrx_backend {
namespace {

namespace fs = std::filesystem;
using namespace ir_text;

// status is the exit code, or -1 when the process did not exit normally; out and err hold the
// captured streams.
struct Ran {
  int status;
  std::string out;
  std::string err;
};

class Program : public ::testing::Test {
 protected:
  // Each test gets a fresh directory; mkdtemp rewrites the XXXXXX in place, which is why it needs
  // a mutable buffer.
  Program() {
    std::string pattern = (fs::temp_directory_path() / "nrx_backend_XXXXXX").string();
    EXPECT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  ~Program() override { fs::remove_all(dir_); }

  Ran run(const std::string& input, const std::string& args = "") {
    const char* program = std::getenv("NRX_BACKEND");
    EXPECT_NE(program, nullptr) << "NRX_BACKEND is not set";
    std::ofstream(dir_ / "in") << input;
    // The program and paths are single-quoted for the shell, while args goes in unquoted so it can
    // hold several words.
    std::string command = fmt::format("'{}' {} < '{}' > '{}' 2> '{}'", program, args, (dir_ / "in").string(),
                                      (dir_ / "out").string(), (dir_ / "err").string());
    int status = std::system(command.c_str());
    return Ran{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read("out"), read("err")};
  }

 private:
  std::string read(const char* name) {
    std::ifstream in(dir_ / name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  fs::path dir_;
};

TEST_F(Program, WritesTheArtifact) {
  Ran ran = run(program({}, {ret(str("hi"))}));
  EXPECT_EQ(ran.status, 0);
  EXPECT_TRUE(ran.out.starts_with(R"({"envelope":{"artifact_hash":"sha256:)")) << ran.out;
  EXPECT_EQ(ran.err, "");
}

TEST_F(Program, RefusesWithOneJsonLine) {
  Ran ran = run(program({}, {at_line(4, brk())}));
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, R"({"column":1,"file":"prog.src","line":4,"message":"core IR: `break` outside a loop"})" "\n");
}

TEST_F(Program, PrintsItsVersion) {
  Ran ran = run("", "--version");
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.out, "26.10.3\n");
}

}  // namespace
}  // namespace nrx_backend
