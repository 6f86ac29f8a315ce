# Unpacking other than into as many targets.
# refused: 10:1: the top level unpacks a tuple of as many values into names: `A, B = 8, 18`
# refused: 11:1: assign one name at a time
# refused: 15:12: 3 values cannot be unpacked into 2 targets
# refused: 16:5: unpack into names, items or members, one each: `a, b = pair`
# refused: 17:8: unpack into names, items or members, one each: `a, b = pair`
# refused: 18:16: an index or a key is one value: a tuple is a list here, not a key

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event
H, I = [1, 2, 3]
J, K = L = 1, 2

@program
async def main():
    a, b = [1, 2, 3]
    (c, d), e = [[1, 2], 3]
    f, *g = [1, 2]
    return [a][0, 1]
