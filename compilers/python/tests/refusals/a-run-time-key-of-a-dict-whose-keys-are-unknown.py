# A dict whose keys are not known, by a run-time key.
# refused: 16:12: the engine reads and sets a member by a constant name only (`d["key"]`): a key computed at run time reads a module constant dict whose keys the compiler knows (`PRICES[sku]`, `PRICES.get(sku, 0)`, `sku in PRICES`); else compare it with each name (`if kind == "a": ... elif kind == "b": ...`)
# refused: 22:9: the engine reads
# refused: 23:9: the engine reads
# refused: 24:9: the engine reads
# refused: 25:5: the engine reads
# refused: 26:12: the engine reads and sets a member by a constant name only (`d["key"]`): a key computed at run time reads a module constant dict whose keys the compiler knows (`PRICES[sku]`, `PRICES.get(sku, 0)`, `sku in PRICES`); else compare it with each name (`if kind == "a": ... elif kind == "b": ...`)

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event
RATES = {'a': 1}
SHARED = {'a': 1}
def change(rates):
    rates['b'] = 2
def bump(kind):
    change(RATES)
    return RATES[kind]

@program
async def main():
    d = {'a': 1}
    k = 'a'
    x = order['rates'][k]
    y = d[k]
    z = k in d
    SHARED[k] = 2
    return RATES[k]
