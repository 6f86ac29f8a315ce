# `.get` by a run-time key.
# refused: 10:12: `.get()` is not supported: the engine reads a member by a constant name only: write `d.get("key")` or `d.get("key", default)`; a key computed at run time reads a module constant dict whose keys the compiler knows (`PRICES.get(sku, 0)`), or compare it with each name (`if kind == "a": ... elif kind == "b": ...`)

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    d = {}
    k = 'k'
    return d.get(k, 0)
