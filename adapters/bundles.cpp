/*
 * Builds the JSON pieces that every effect bundle shares: file entries, a worker entry flagged as
 * the entrypoint, the bundle wrapper and the manifest of effect keys. It also splices handler text
 * into a worker. Base64 goes through OpenSSL in fixed chunks so that each call's length fits an
 * int.
 */
#include "adapters/bundles.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <vector>

namespace norvane_adapters::bundles {
namespace {

using nlohmann::json;

constexpr std::string_view kManifestFile = "effects.json";

}  // namespace

std::string compact(const json& value) {
  // An indent of -1 gives one line, and the replace handler writes invalid UTF-8 as substitutes
  // instead of throwing.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

json file_entry(std::string_view path, std::string contents) {
  return {{"path", path}, {"contents", std::move(contents)}};
}

json worker_entry(std::string_view path, std::string contents) {
  json entry = file_entry(path, std::move(contents));
  entry["entrypoint"] = true;
  return entry;
}

json bundle(std::string_view language, json files) {
  return {{"language", language}, {"files", std::move(files)}};
}

std::string with_handlers(std::string_view worker, std::string_view opening,
                          std::string_view entries) {
  // The workers are ours, embedded at build time: the opening is there.
  const std::size_t at = worker.find(opening) + opening.size();
  std::string out(worker.substr(0, at));
  out += entries;
  out += worker.substr(at);
  return out;
}

json bundle_manifest(std::span<const model::Effect> effects) {
  json keys = json::array();
  for (const model::Effect& effect : effects) keys.push_back(effect.key);
  return file_entry(kManifestFile, compact({{"keys", std::move(keys)}}));
}

std::string base64(std::span<const std::uint8_t> bytes) {
  // EVP_EncodeBlock takes an int length: encode in chunks of whole groups.
  constexpr std::size_t kChunk = 3 * (1 << 20);
  std::string out;
  // Four characters for every three bytes, rounded up: 4 bytes reserve 8 characters, which
  // includes room for the padding.
  out.reserve((bytes.size() + 2) / 3 * 4);
  // Room for one full chunk's output plus the terminating NUL that EVP_EncodeBlock writes.
  std::vector<unsigned char> buffer(kChunk / 3 * 4 + 1);
  // Every chunk except the last is a whole number of 3-byte groups, so padding can only appear at
  // the very end.
  for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
    const std::size_t length = std::min(kChunk, bytes.size() - at);
    const int written = EVP_EncodeBlock(buffer.data(), bytes.data() + at, static_cast<int>(length));
    out.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(written));
  }
  return out;
}

}  // namespace norvane_adapters::bundles
