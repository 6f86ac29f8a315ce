// An everyday program under `norvane dev`: the real compiler and the real
// norvane-local, with module constants, a dataclass, a comprehension, the list
// built-ins, `match`, rounding and f-strings in one execution.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "session/testing.hpp"

namespace {

namespace testing = norvane_session::testing;
namespace fs = std::filesystem;

constexpr std::string_view kProgram = R"(from dataclasses import dataclass
from norvane import effect, program, wait_for_event

TAX = {"book": 0.0, "food": 0.07}
FREE_FROM = 50


@dataclass
class Line:
    kind: str
    price: float
    qty: int = 1

    def total(self):
        return self.price * self.qty * (1 + tax(self.kind))


def tax(kind):
    match kind:
        case "book":
            return TAX["book"]
        case "food":
            return TAX["food"]
        case _:
            return 0.2


def shipping(zone):
    match zone:
        case "home" | "near":
            return 0
        case "far":
            return 7.5
        case _:
            return 12


@program
async def main():
    order = await effect("order", lambda: {"zone": "far", "items": [
        {"kind": "book", "price": 12.5, "qty": 2}, {"kind": "food", "price": 1.99, "qty": 3}]})
    lines = [Line(item["kind"], item["price"], item.get("qty", 1)) for item in order["items"]]
    who = await wait_for_event("approved")
    total = sum(line.total() for line in lines)
    fee = 0 if total >= FREE_FROM else shipping(order["zone"])
    await effect("quote", lambda: "ok", {"total": total, "fee": fee})
    grand = round(total + fee, 2)
    cheapest = min(lines, key=lambda line: line.price)
    await effect("charge", lambda: "ok", {"amount": grand, "by": who})
    text = f"Total for {who}: {total:.2f}"
    await effect("receipt", lambda: "sent", {"text": text})
    kinds = [line.kind for line in sorted(lines, key=lambda line: line.price, reverse=True)]
    return {"total": grand, "text": text, "cheapest": cheapest, "kinds": kinds,
            "any_food": "food" in kinds}
)";

// The last line of the session's ready summary. Once it is printed, the runtime is up and the
// served port can be read from the output.
constexpr const char* kReady = "Stop it and run `norvane dev` again to resume waiting executions.\n";

TEST(PythonDevTest, AnEverydayProgramRunsUnderNorvaneLocal) {
  testing::TempProject dir;
  const testing::Ran init =
      testing::run_norvane(dir.path(), {}, {"init", "--language", "python", "--name", "shop"});
  ASSERT_EQ(init.code, 0) << init.err;
  std::ofstream(dir.path() / "src" / "program.py") << kProgram;

  // A free port can be taken before the session binds it, so the port actually served is read from
  // the output below rather than reused from here.
  testing::Background dev(dir.path(), {}, testing::built("norvane"),
                          {"dev", "--port", std::to_string(testing::free_port())});
  ASSERT_TRUE(dev.wait_out(kReady)) << dev.out() << dev.err();
  // Points every later `norvane` command at the session's runtime.
  const testing::Vars runtime = {
      {"NORVANE_RUNTIME_URL",
       "http://127.0.0.1:" + std::to_string(testing::served_port(dev.out()))}};

  const testing::Ran started = testing::run_norvane(dir.path(), runtime, {"start", "program"});
  ASSERT_EQ(started.code, 0) << started.err;
  // The execution runs the order effect and then waits on "approved", so it cannot finish before
  // the send below.
  ASSERT_NE(started.out.find("\n  Status   waiting\n"), std::string::npos) << started.out;
  const std::string prefix = "\n  ID       ";
  // Takes the execution ID from the start output. The output is expected to open with the ID row,
  // so "\n  ID       abc\n…" gives "abc".
  const std::string id =
      started.out.substr(prefix.size(), started.out.find('\n', prefix.size()) - prefix.size());
  // The payload is JSON, so the quoted text arrives as the string "Vessa", which becomes `who` in
  // the program.
  const testing::Ran sent =
      testing::run_norvane(dir.path(), runtime, {"send", id, "approved", "--payload", "\"Vessa\""});
  EXPECT_EQ(sent.code, 0) << sent.err;
  // What python3 gives for the same program, its dataclass written as a dict.
  EXPECT_EQ(testing::run_norvane(dir.path(), runtime, {"result", id}).out,
            "\n  Status  completed\n  Result  "
            R"({"any_food":true,"cheapest":{"kind":"food","price":1.99,"qty":3},)"
            R"("kinds":["book","food"],"text":"Total for Vessa: 31.39","total":38.89})"
            "\n")
      << dev.out();
  // Ctrl-C is the session's normal stop, and it should exit with 0.
  dev.signal(SIGINT);
  EXPECT_EQ(dev.wait(), 0);
}

}  // namespace
