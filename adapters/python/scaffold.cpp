/*
 * Describes the starter layout for a new Python program and hands it to scaffold::files: the
 * source glob, a pyproject.toml split where the project name goes, and an example program file.
 */
#include "adapters/python/adapter.hpp"

#include <array>

#include "adapters/scaffold.hpp"

namespace norvane_adapters {
namespace {

using scaffold::Layout;

constexpr std::array<std::string_view, 1> kPythonGlobs = {"src/**/*.py"};

// requires-python admits 3.10 up to, but not including, 3.15, and the only dependency is the
// norvane package.
constexpr Layout kPython = {
    kPythonGlobs,
    {"pyproject.toml", "[project]\nname = \"",
     "\"\nversion = \"1.0.0\"\nrequires-python = \">=3.10,<3.15\"\n"
     "dependencies = [\"norvane\"]\n"},
    "src/program.py",
    "from norvane import effect, program, wait_for_event\n"
    "\n"
    "@program\n"
    "async def program():\n"
    "    greeting = await effect(\"greet\", lambda: \"hello\")\n"
    "    who = await wait_for_event(\"greeted\")\n"
    "    return {\"greeting\": greeting, \"from\": who}\n",
};

}  // namespace

std::optional<std::vector<ScaffoldFile>> PythonAdapter::scaffold(std::string_view name,
                                                                 bool example) const {
  return scaffold::files(kPython, name, example);
}

}  // namespace norvane_adapters
