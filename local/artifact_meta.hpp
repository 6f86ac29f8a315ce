// What describes a program's artifact, as its registrant or deployer sent it:
// one struct, so that the catalog, the program and version rows and a
// registration carry it alike.
#pragma once

#include <cstdint>
#include <string>

namespace norvane_local {

// Fields in the order of the product tables' columns.
struct ArtifactMeta {
  std::string artifact_hash;
  std::string language;
  std::string frontend_id;
  std::string frontend_version;
  std::string language_semantics_version;
  std::int64_t engine_format_version = 1;
};

}  // namespace norvane_local
