// Projects, the program catalog views, versions and deploy.
#include "projects.hpp"

#include <algorithm>

#include "ids.hpp"
#include "json_access.hpp"
#include "service_state.hpp"
#include "text.hpp"

namespace norvane_local {
namespace {

// Projects created here belong to this workspace, and the response reports it as workspaceId.
constexpr std::string_view kWorkspace = "local";
// The creation time of a synthesised version, which has no stored one.
constexpr std::string_view kEpoch = "1970-01-01T00:00:00.000Z";
// Deploy accepts only these effect bundle languages.
constexpr std::string_view kLanguages[] = {"typescript", "python", "rust"};

Json wrap(std::string_view key, Json value) {
  Json::Object object;
  object.emplace(std::string(key), std::move(value));
  return Json(std::move(object));
}

// Leading and trailing spaces are cut, so a value made only of spaces counts as empty.
std::string trimmed_string(const Json& body, std::string_view key) {
  return std::string(trim_space(json_string(body, key)));
}

Json project_item(const ProjectRow& row) {
  return Json(Json::Object{{"id", Json(row.id)}, {"name", Json(row.name)}, {"slug", Json(row.slug)}});
}

Json program_item(const std::string& id, const RegisteredProgram& p) {
  // An empty version_id falls back to the artifact hash, the same id that a synthesised version
  // uses.
  return Json(Json::Object{
      {"currentVersionId", Json(p.version_id.empty() ? p.artifact.artifact_hash : p.version_id)},
      {"id", Json(id)},
      {"language", Json(p.artifact.language)},
      {"name", Json(id)},
      {"updatedAt", Json(p.updated_at)},
  });
}

// The members every version view shares.
Json::Object version_members(const std::string& id, const ArtifactMeta& a,
                             std::string_view created_at) {
  return Json::Object{
      {"artifactHash", Json(a.artifact_hash)},
      {"createdAt", Json(created_at)},
      {"frontendId", Json(a.frontend_id)},
      {"frontendVersion", Json(a.frontend_version)},
      {"id", Json(id)},
      {"language", Json(a.language)},
      {"languageSemanticsVersion", Json(a.language_semantics_version)},
  };
}

Json version_item(const VersionRow& row) {
  return Json(version_members(row.id, row.artifact, row.created_at));
}

// A program without version rows (a registered one) has one version made of
// its catalog entry.
Json synthesised_version_item(const RegisteredProgram& p) {
  return Json(version_members(p.artifact.artifact_hash, p.artifact, kEpoch));
}

Json current_version(std::string_view program_id, const RegisteredProgram& p,
                     const std::vector<VersionRow>& rows) {
  Json::Object object;
  // With no version rows, the catalog entry becomes the current version, with its updated_at as
  // the creation time. Otherwise the last row, the latest written by the SQL ordering, is current.
  if (rows.empty()) {
    object = version_members(p.artifact.artifact_hash, p.artifact, p.updated_at);
    object.emplace("engineFormatVersion", Json(p.artifact.engine_format_version));
  } else {
    const VersionRow& last = rows.back();
    object = version_members(last.id, last.artifact, last.created_at);
    object.emplace("engineFormatVersion", Json(last.artifact.engine_format_version));
  }
  object.emplace("programId", Json(program_id));
  return Json(std::move(object));
}

// A catalog entry with its version rows, read under one lock after the other.
struct ProgramWithVersions {
  RegisteredProgram program;
  std::vector<VersionRow> versions;
};

std::expected<ProgramWithVersions, LocalError> program_with_versions(LocalRuntime& runtime,
                                                                     std::string_view id) {
  auto program = runtime.catalog.with([&](Catalog& c) { return c.get(id); });
  // A missing catalog entry is program_not_found, reported before any database read.
  if (!program) return std::unexpected(LocalError::program_not_found(id));
  auto versions = runtime.product.with([&](ProductDb& db) { return db.versions(id); });
  if (!versions) return std::unexpected(std::move(versions.error()));
  return ProgramWithVersions{std::move(*program), std::move(*versions)};
}

// The deploy body, checked.
struct DeployRequest {
  std::string name;
  std::string blob;
  ArtifactMeta artifact;
  bool has_effects;
};

std::expected<DeployRequest, LocalError> read_deploy(const Json& body) {
  DeployRequest request;
  request.name = trimmed_string(body, "name");
  const Json* artifact = member(body, "artifact");
  const Json* blob = artifact != nullptr ? member(*artifact, "blob") : nullptr;
  const Json* hash = artifact != nullptr ? member(*artifact, "hash") : nullptr;
  // A name plus a string blob and a string hash under artifact are all required, and any missing
  // one gives the same message.
  if (request.name.empty() || blob == nullptr || !blob->is_string() || hash == nullptr ||
      !hash->is_string()) {
    return std::unexpected(
        LocalError::invalid_input(std::string(message::name_and_artifact_required)));
  }
  const Json* bundle = member(body, "effectBundle");
  const Json* language = bundle != nullptr ? member(*bundle, "language") : nullptr;
  // The language must be a string equal to one of kLanguages. A missing bundle also fails here.
  const bool supported =
      language != nullptr && language->is_string() &&
      std::find(std::begin(kLanguages), std::end(kLanguages), language->string()) !=
          std::end(kLanguages);
  if (!supported) {
    return std::unexpected(
        LocalError::invalid_input(std::string(message::bundle_language_required)));
  }
  // bundle is not null here, because supported needs a language read from it.
  const Json* files = member(*bundle, "files");
  request.blob = blob->string();
  request.artifact = ArtifactMeta{hash->string(),
                                  language->string(),
                                  json_string(*artifact, "frontendId"),
                                  json_string(*artifact, "frontendVersion"),
                                  json_string(*artifact, "languageSemanticsVersion"),
                                  engine_format_version(member(*artifact, "engineFormatVersion"))};
  // Effects count as present only for a non-empty files array.
  request.has_effects = files != nullptr && files->is_array() && !files->array().empty();
  return request;
}

}  // namespace

// Example: "My  Project!" gives "my-project". Letters are lowered, the two spaces collapse into
// one dash, and the dash left by the "!" is cut at the end. The first byte pushed is always a
// letter or digit, since a dash needs a non-empty slug.
std::string slugify(std::string_view source) {
  std::string slug;
  for (const char c : source) {
    if (c >= 'A' && c <= 'Z') {
      slug.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      slug.push_back(c);
    } else if (!slug.empty() && slug.back() != '-') {
      // Bytes of one non-ASCII character collapse into one "-" with the rest.
      slug.push_back('-');
    }
  }
  const std::size_t begin = slug.find_first_not_of('-');
  // A source with no ASCII letter or digit yields an empty slug, which create_project rejects as a
  // missing name.
  if (begin == std::string::npos) return {};
  return slug.substr(begin, slug.find_last_not_of('-') - begin + 1);
}

std::expected<Json, LocalError> LocalRuntime::list_projects() {
  auto rows = product.with([](ProductDb& db) { return db.list_projects(); });
  if (!rows) return std::unexpected(std::move(rows.error()));
  Json::Array items;
  for (const ProjectRow& row : *rows) items.push_back(project_item(row));
  return wrap("projects", Json(std::move(items)));
}

std::expected<Json, LocalError> LocalRuntime::create_project(const Json& body) {
  const std::string name = trimmed_string(body, "name");
  if (name.empty()) return std::unexpected(LocalError::invalid_input(std::string(message::name_required)));
  const std::string slug_source = trimmed_string(body, "slug");
  // A blank slug falls back to the name, so only the name is required.
  const std::string slug = slugify(slug_source.empty() ? name : slug_source);
  if (slug.empty()) return std::unexpected(LocalError::invalid_input(std::string(message::name_required)));

  // The id is filled in after the UUID is made; a failure to make one ends the request before any
  // write.
  ProjectRow row{"", name, slug, now()};
  auto uuid = uuid_v4();
  if (!uuid) return std::unexpected(std::move(uuid.error()));
  row.id = "prj_" + *uuid;
  auto inserted = product.with([&](ProductDb& db) { return db.create_project(row, kWorkspace); });
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  // false from create_project means the name or the slug is taken, reported as a conflict naming
  // the project.
  if (!*inserted) return std::unexpected(LocalError::conflict(row.name));
  return wrap("project", Json(Json::Object{
                             {"createdAt", Json(row.created_at)},
                             {"id", Json(row.id)},
                             {"name", Json(row.name)},
                             {"slug", Json(row.slug)},
                             {"workspaceId", Json(kWorkspace)},
                         }));
}

std::expected<Json, LocalError> LocalRuntime::list_programs() {
  return catalog.with([](Catalog& c) {
    Json::Array items;
    for (const auto& [id, program] : c.list()) items.push_back(program_item(id, program));
    return wrap("programs", Json(std::move(items)));
  });
}

std::expected<Json, LocalError> LocalRuntime::program_json(std::string_view id) {
  auto found = program_with_versions(*this, id);
  if (!found) return std::unexpected(std::move(found.error()));
  const RegisteredProgram& p = found->program;
  Json version = current_version(id, p, found->versions);
  // The id is copied before version is moved into the object, so currentVersionId equals
  // currentVersion's id.
  Json version_id = version.object().at("id");
  return wrap("program", Json(Json::Object{
                             {"createdAt", Json(p.created_at)},
                             {"currentVersion", std::move(version)},
                             {"currentVersionId", std::move(version_id)},
                             {"id", Json(id)},
                             {"name", Json(id)},
                             {"projectId", Json(kDefaultProject)},
                             {"updatedAt", Json(p.updated_at)},
                         }));
}

std::expected<Json, LocalError> LocalRuntime::list_versions(std::string_view id) {
  auto found = program_with_versions(*this, id);
  if (!found) return std::unexpected(std::move(found.error()));
  Json::Array items;
  for (const VersionRow& row : found->versions) items.push_back(version_item(row));
  // A program without version rows lists one version built from its catalog entry.
  if (items.empty()) items.push_back(synthesised_version_item(found->program));
  return wrap("versions", Json(std::move(items)));
}

std::expected<Json, LocalError> LocalRuntime::deploy(const Json& body) {
  auto request = read_deploy(body);
  if (!request) return std::unexpected(std::move(request.error()));
  const DeployRequest& r = *request;
  const std::string time = now();
  auto uuid = uuid_v4();
  if (!uuid) return std::unexpected(std::move(uuid.error()));

  // The program's id is its name. created_at is now, unless deploy replaces it with the stored
  // one.
  ProgramRow row{r.name, r.blob, r.artifact, r.has_effects, "ver_" + *uuid, time, time};
  const VersionRow version_row{row.version_id, row.artifact, time};
  auto written = product.with([&](ProductDb& db) { return db.deploy(row, version_row); });
  if (!written) return std::unexpected(std::move(written.error()));

  const std::string id = row.id;
  // The catalog gets the row after deploy, so it carries the kept creation time. The resumer is
  // told only once the catalog holds the new entry.
  catalog.with([&](Catalog& c) { c.deployed.insert_or_assign(id, to_registered(std::move(row))); });
  resumer.catalog_changed();

  // The response is rebuilt through program_json from the rows just written, and its
  // currentVersion is also returned as version, or null if absent.
  auto view = program_json(id);
  if (!view) return std::unexpected(std::move(view.error()));
  Json program = view->object().at("program");
  const Json* version = member(program, "currentVersion");
  Json current = version != nullptr ? *version : Json(nullptr);
  return Json(Json::Object{{"program", std::move(program)}, {"version", std::move(current)}});
}

}  // namespace norvane_local
