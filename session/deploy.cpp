#include "session/deploy.hpp"

#include <nlohmann/json.hpp>

namespace norvane_session::deploy {
namespace {

using norvane_cli::CliError;
namespace http = norvane_cli::http;

constexpr std::string_view kProjectsPath = "/v1/projects";
constexpr std::string_view kCloudStep = "Calling Norvane Cloud";
constexpr std::string_view kProjectNotFound = "Project not found";
constexpr std::string_view kProjectLabel = "Project";

}  // namespace

CliResult<> sync_deployment(const http::Endpoint&, const norvane_cli::config::ProjectConfig&,
                            const norvane_cli::paths::Tools&, const std::optional<std::string>&) {
  return std::unexpected(norvane_cli::not_built_yet("`norvane deploy`"));
}

CliResult<std::string> project_id(const http::Endpoint& endpoint, const std::string& name) {
  auto reply = http::request(endpoint, "GET", kProjectsPath);
  if (!reply) return std::unexpected(http::cloud_failure(std::move(reply.error()), kCloudStep));
  const auto projects = reply->find("projects");
  if (reply->is_object() && projects != reply->end() && projects->is_array()) {
    for (const nlohmann::json& project : *projects) {
      const auto project_name = project.find("name");
      if (!project.is_object() || project_name == project.end() || *project_name != name) continue;
      // The first project of that name decides, even when its id is unusable.
      const auto id = project.find("id");
      if (id != project.end() && id->is_string()) return id->get<std::string>();
      break;
    }
  }
  return std::unexpected(CliError(std::string(kProjectNotFound))
                             .detail(std::string(kProjectLabel), name));
}

}  // namespace norvane_session::deploy
