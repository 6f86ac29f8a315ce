// HTTP requests to the local runtime and to the cloud.
#pragma once

#include <optional>
#include <string>

namespace norvane_cli::http {

// Where a request goes.
struct Endpoint {
  std::string base_url;
  std::optional<std::string> token;
  std::optional<std::string> project_id;
  bool cloud = false;
};

}  // namespace norvane_cli::http
