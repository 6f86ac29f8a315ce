/*
 * Describes the TypeScript starter project as one constant layout and hands it, with the project
 * name and the example flag, to the shared scaffold builder, returning whatever file list that
 * builder gives.
 */
#include "adapters/typescript/adapter.hpp"

#include <array>

#include "adapters/scaffold.hpp"

namespace norvane_adapters {
namespace {

using scaffold::Layout;

constexpr std::array<std::string_view, 3> kTypeScriptGlobs = {"src/**/*.ts", "src/**/*.js",
                                                              "src/**/*.mjs"};

// The two package.json pieces break off inside the "name" string value. The example program awaits
// one effect and one event and returns both under their own keys.
constexpr Layout kTypeScript = {
    kTypeScriptGlobs,
    {"package.json", "{\n  \"name\": \"", "\",\n  \"private\": true,\n  \"type\": \"module\"\n}\n"},
    "src/program.ts",
    "import { effect, waitForEvent } from '@norvane/sdk';\n"
    "\n"
    "export default async function program() {\n"
    "  const greeting = await effect('greet', () => 'hello');\n"
    "  const who = await waitForEvent('greeted');\n"
    "\n"
    "  return {\n"
    "    greeting,\n"
    "    from: who,\n"
    "  };\n"
    "}\n",
};

}  // namespace

std::optional<std::vector<ScaffoldFile>> TypeScriptAdapter::scaffold(std::string_view name,
                                                                     bool example) const {
  return scaffold::files(kTypeScript, name, example);
}

}  // namespace norvane_adapters
