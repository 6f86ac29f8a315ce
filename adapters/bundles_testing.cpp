/*
 * Test helpers that lay an effect bundle out on disk and run its worker under node or python3
 * through the shims in adapters/testdata/bundles. write_bundle must run first: run_worker picks
 * the interpreter and the module loader from the files it finds in the directory. Each call is
 * passed as one JSON command-line argument.
 */
#include "adapters/bundles_testing.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>

#include "system/process.hpp"

namespace norvane_adapters::bundles::test {
namespace {

namespace fs = std::filesystem;

fs::path shims() {
  const char* source = std::getenv("NORVANE_SOURCE_DIR");
  return fs::absolute(fs::path(source != nullptr ? source : ".") / "adapters/testdata/bundles");
}

std::string decode_base64(const std::string& text) {
  // Enough room for three bytes per four characters, plus one spare byte.
  std::string out(text.size() / 4 * 3 + 1, '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<int>(text.size()));
  EXPECT_GE(length, 0) << "not Base64: " << text.substr(0, 40);
  // EVP_DecodeBlock counts the bytes that the padding stands for.
  const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<std::size_t>(std::max(length, 0)) - padding);
  return out;
}

}  // namespace

void write_bundle(const fs::path& dir, const nlohmann::json& bundle) {
  fs::create_directories(dir);
  std::ofstream(dir / "package.json") << R"({"type":"module"})";
  for (const nlohmann::json& file : bundle.at("files")) {
    std::string contents = file.at("contents");
    if (file.contains("encoding")) contents = decode_base64(contents);
    // Binary mode keeps the decoded bytes exactly as they are.
    std::ofstream(dir / file.at("path").get<std::string>(), std::ios::binary) << contents;
  }
}

std::string run_worker(const fs::path& dir, const std::vector<nlohmann::json>& calls) {
  ::signal(SIGPIPE, SIG_IGN);  // command_output expects it
  std::string program = "node";
  std::vector<std::string> args = {"--no-warnings"};
  // A Python worker is chosen over worker.js when both exist.
  if (fs::exists(dir / "worker.py")) {
    program = "python3";
    args = {(shims() / "run_worker.py").string(), (dir / "worker.py").string()};
  } else {
    if (fs::exists(dir / "effects.wasm")) {
      args.push_back("--experimental-loader");
      args.push_back("file://" + (shims() / "wasm_loader.mjs").string());
    }
    args.push_back((shims() / "run_worker.mjs").string());
    args.push_back((dir / "worker.js").string());
  }
  // Each call becomes one argument holding its array of request texts.
  for (const nlohmann::json& call : calls) args.push_back(call.dump());
  const auto run = norvane_system::paths::command_output(program, args, {});
  if (!run) {
    ADD_FAILURE() << "cannot run " << program << ": " << run.error().message();
    return {};
  }
  EXPECT_EQ(run->status.code(), 0) << run->standard_error;
  // Any output on standard error fails the test, even when the exit status is zero.
  EXPECT_EQ(run->standard_error, "");
  return run->standard_output;
}

}  // namespace norvane_adapters::bundles::test
