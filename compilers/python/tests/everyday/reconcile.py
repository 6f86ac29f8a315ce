# Counted stock against the book, valued and ranked, compared with Python.
# args: [[["cap", 4], ["pad", 130]]]
# args: [[["ink", 1], ["pen", 13]]]

# Inventory reconciliation: counted stock against the book, each line valued
# at its unit cost, the largest differences first.
from norvane import program, sleep

BOOK = {"pen": 10, "ink": 2, "pad": 120}
UNIT_COST = {"pen": 1.25, "ink": 7.5, "pad": 3.0}
LOW, HIGH = 5, 100


def classify(qty):
    if qty < LOW:
        return "reorder"
    elif qty > HIGH:
        return "overstock"
    return "ok"


def line(sku, counted):
    expected = BOOK[sku] if sku in BOOK else 0
    diff = counted - expected
    return sku, diff, classify(counted), UNIT_COST.get(sku, 0) * diff


@program
async def main(counts):
    # What the loops below unpack from each line: how its text is written.
    sku: str
    state: str
    lines = []
    for sku, counted in counts:
        lines.append(line(sku, counted))
        await sleep(0)
    lines.sort(key=lambda row: (-abs(row[1]), -row[3]))
    await sleep(0)
    report = []
    for sku, diff, state, value in lines:
        report.append([f"{sku} {state}", f"{value:+,.2f}"])
        await sleep(0)
    return report
