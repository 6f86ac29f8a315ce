"""Python built-ins the back end has no helper for, written as hidden
functions of the program.

Each is a top-level function in the core IR that the front end emits once,
when the program first uses it, after the program's own functions: `any`,
`all`, `enumerate`, `zip`, the reads of a dict by a run-time key, and what
Python adds to the back end's list helpers: the order of a sort, the text
`min` raises for an empty list, `min` and `max` by a key of tuples (the back
end's compare numbers only).
"""

from nrx_engine import messages


def num(value):
    return {"k": "number", "v": value}


def read(binding):
    return {"k": "binding", "binding": binding}


def binary(op, left, right):
    return {"k": "binary", "op": op, "left": left, "right": right}


def logical(op, left, right):
    return {"k": "logical", "op": op, "left": left, "right": right}


def assign(binding, value, op=None):
    out = {"k": "assign", "target": read(binding), "value": value}
    if op is not None:
        out["op"] = op
    return out


def copy(items):
    """A new list of the items of `items`: the back end's whole slice."""
    return {"k": "builtin", "name": "slice", "args": [items, {"k": "null"}, {"k": "null"}]}


def index(array, at):
    return {"k": "index", "object": array, "index": at}


def ordered(a, b, less):
    """`a < b`: of numbers, or of tuples through the function `less`."""
    if less is None:
        return binary("lt", a, b)
    return {"k": "call", "function": less, "args": [a, b]}


def counted(counter, limit, body):
    """`for counter in range(counter, limit)`, both already declared."""
    return {"k": "while", "test": binary("lt", read(counter), limit), "body": body,
            "update": [assign(counter, num(1), "add")]}


class Builder:
    """Writes one helper: `new` gives fresh bindings, `span` is where it is used first."""

    def __init__(self, new, span):
        self.new = new
        self.span = span

    def function(self, name, params, body):
        def spanned(node):
            if isinstance(node, dict):
                if "k" in node or "binding" in node:
                    node.setdefault("span", self.span)
                for value in node.values():
                    spanned(value)
            elif isinstance(node, list):
                for value in node:
                    spanned(value)
            return node

        return spanned({"name": name, "params": [{"binding": p} for p in params],
                        "body": body, "span": self.span})

    def keyed(self, key, item):
        """`key(item)`, or the item when `key` is None."""
        return {"k": "cond", "test": binary("same", read(key), {"k": "null"}),
                "then": item, "else": {"k": "call_value", "callee": read(key), "args": [item]}}

    def truthy(self):
        """Python's truth of a value the compiler cannot see: the engine reads
        an empty list or dict as true, and NaN as false."""
        x = self.new()
        empty = logical("and", binary("ne", read(x), {"k": "array", "elements": []}),
                        binary("ne", read(x), {"k": "object", "members": []}))
        return self.function("truthy", [x], [
            {"k": "if", "test": read(x), "then": [{"k": "return", "value": empty}]},
            {"k": "return", "value": binary("ne", read(x), read(x))}])

    def present(self):
        """A member read by a constant key, given the value read and the
        message of the KeyError that an absent one raises."""
        value, error = self.new(), self.new()
        return self.function("present", [value, error], [
            {"k": "if", "test": binary("same", read(value), {"k": "undefined"}),
             "then": [{"k": "throw", "value": read(error)}]},
            {"k": "return", "value": read(value)}])

    def without(self):
        """The items of a list but the one at an index read already (so in
        range; negative from the end): what a pop leaves."""
        xs, at, out, k, x = (self.new() for _ in range(5))
        return self.function("without", [xs, at], [
            {"k": "if", "test": binary("lt", read(at), num(0)),
             "then": [assign(at, {"k": "length", "value": read(xs)}, "add")]},
            {"k": "declare", "binding": out, "init": {"k": "array", "elements": []}},
            {"k": "declare", "binding": k, "init": num(0)},
            {"k": "for_each", "binding": x, "declare": True, "iterable": read(xs), "body": [
                {"k": "if", "test": binary("ne", read(k), read(at)),
                 "then": [{"k": "push", "array": read(out), "value": read(x)}]},
                assign(k, num(1), "add")]},
            {"k": "return", "value": read(out)}])

    def concat(self):
        """`a + b` of two lists: a new list of the items of both."""
        a, b, out, x = (self.new() for _ in range(4))
        return self.function("concat", [a, b], [
            {"k": "declare", "binding": out, "init": copy(read(a))},
            {"k": "for_each", "binding": x, "declare": True, "iterable": read(b),
             "body": [{"k": "push", "array": read(out), "value": read(x)}]},
            {"k": "return", "value": read(out)}])

    def repeat(self, text):
        """`xs * n` of a list (`text`: of a string): its items (its text) `n`
        times over, nothing for `n` below 1; a count with a fraction raises
        Python's TypeError."""
        items, n, out, i, x = (self.new() for _ in range(5))
        if text:
            more = [assign(out, read(items), "add")]
        else:
            more = [{"k": "for_each", "binding": x, "declare": True, "iterable": read(items),
                     "body": [{"k": "push", "array": read(out), "value": read(x)}]}]
        return self.function("repeat", [items, n], [
            {"k": "if", "test": binary("ne", binary("floor_div", read(n), num(1)), read(n)),
             "then": [{"k": "throw",
                       "value": {"k": "string", "v": messages.SEQUENCE_TIMES_FLOAT}}]},
            {"k": "declare", "binding": out,
             "init": {"k": "string", "v": ""} if text else {"k": "array", "elements": []}},
            {"k": "declare", "binding": i, "init": num(0)},
            counted(i, read(n), more),
            {"k": "return", "value": read(out)}])

    def get(self):
        """`d.get("key", default)`, given the member read: no member the program
        can write reads as undefined."""
        value, default = self.new(), self.new()
        return self.function("get", [value, default], [
            {"k": "return", "value": {"k": "cond",
                                      "test": binary("same", read(value), {"k": "undefined"}),
                                      "then": read(default), "else": read(value)}}])

    def search(self, keys, required):
        """`d[key]` of a dict whose keys are `keys`: a search over them, as
        the engine reads members by constant names only. A key it lacks
        raises "KeyError" when `required`, else reads as undefined."""
        d, key = self.new(), self.new()
        body = [{"k": "if", "test": binary("eq", read(key), {"k": "string", "v": name}),
                 "then": [{"k": "return", "value": {"k": "member", "object": read(d), "key": name}}]}
                for name in keys]
        body.append({"k": "throw", "value": {"k": "string", "v": "KeyError"}} if required
                    else {"k": "return", "value": {"k": "undefined"}})
        return self.function("search", [d, key], body)

    def less(self):
        """`a < b` of two tuples (lists) as Python compares them: by the
        first items that differ, else the shorter first."""
        a, b, n, i = (self.new() for _ in range(4))
        size_b = {"k": "length", "value": read(b)}
        return self.function("less", [a, b], [
            {"k": "declare", "binding": n, "init": {"k": "length", "value": read(a)}},
            {"k": "if", "test": binary("lt", size_b, read(n)), "then": [assign(n, size_b)]},
            {"k": "declare", "binding": i, "init": num(0)},
            counted(i, read(n), [
                {"k": "if", "test": binary("ne", index(read(a), read(i)), index(read(b), read(i))),
                 "then": [{"k": "return", "value": binary("lt", index(read(a), read(i)),
                                                         index(read(b), read(i)))}]}]),
            {"k": "return", "value": binary("lt", {"k": "length", "value": read(a)}, size_b)}])

    def extreme(self, name, less=None):
        """`min`/`max` of a list with an optional key: the first item that no
        later one beats (`<` for min, `>` for max, the later item on the left);
        `less`, when given, the function comparing tuple keys."""
        xs, key = self.new(), self.new()
        empty = {"k": "if", "test": binary("eq", {"k": "length", "value": read(xs)}, num(0)),
                 "then": [{"k": "throw",
                           "value": {"k": "string", "v": messages.empty_sequence(name)}}]}
        if less is None:
            # The back end's walk, with Python's text for an empty list (the
            # back end's names the class too, which `str(e)` does not).
            return self.function(name, [xs, key], [
                empty, {"k": "return", "value": {"k": "builtin", "name": f"{name}_of",
                                                 "args": [read(xs), read(key)]}}])
        best, best_key, i, n, item, k = (self.new() for _ in range(6))
        beats = (ordered(read(k), read(best_key), less) if name == "min"
                 else ordered(read(best_key), read(k), less))
        return self.function(name, [xs, key], [
            empty,
            {"k": "declare", "binding": n, "init": {"k": "length", "value": read(xs)}},
            {"k": "declare", "binding": best, "init": index(read(xs), num(0))},
            {"k": "declare", "binding": best_key, "init": self.keyed(key, read(best))},
            {"k": "declare", "binding": i, "init": num(1)},
            counted(i, read(n), [
                {"k": "declare", "binding": item, "init": index(read(xs), read(i))},
                {"k": "declare", "binding": k, "init": self.keyed(key, read(item))},
                {"k": "if", "test": beats,
                 "then": [assign(best, read(item)), assign(best_key, read(k))]}]),
            {"k": "return", "value": read(best)}])

    def sort(self, keyed, reverse, less, mode):
        """`sorted(xs, key=key, reverse=reverse)` (`mode` "copy", or "new" of
        a list made for it), or `xs.sort(...)` ("in place"), which gives
        None: the back end's stable sort,
        its order made of Python's `key=` and `reverse=`. An item goes before
        an earlier one only when its key is less (greater, reversed), so
        equal keys keep their order both ways. Called from the entry, this
        function is brought into it, and its `key` with it: a lambda the
        program passes is then one the back end can see."""
        xs, key, a, b, items = (self.new() for _ in range(5))

        def key_of(item):
            if not keyed:
                return read(item)
            return {"k": "call_value", "callee": read(key), "args": [read(item)]}

        first, second = (key_of(a), key_of(b)) if reverse else (key_of(b), key_of(a))
        order = {"k": "function", "function": {
            "name": "order", "params": [{"binding": a}, {"binding": b}], "span": self.span,
            "body": [{"k": "return", "value": {"k": "cond", "test": ordered(first, second, less),
                                               "then": num(1), "else": num(0)}}]}}
        # The copy is a statement of its own: each walk is then brought into
        # the entry on its own, with yields of its own.
        first = [{"k": "declare", "binding": items,
                  "init": copy(read(xs)) if mode == "copy" else read(xs)}]
        sorting = {"k": "builtin", "name": "sort", "args": [read(items), order]}
        # `.sort()` gives None, `sorted` the new list.
        result = {"k": "null"} if mode == "in place" else read(items)
        return self.function("sort" if mode == "in place" else "sorted", [xs, key], first + [
            {"k": "expr", "value": sorting}, {"k": "return", "value": result}])

    def truth(self, name, truthy):
        """`any`/`all` of a list: each item tested for its truth by the
        function `truthy`."""
        xs, x = self.new(), self.new()
        found = name == "any"
        test = {"k": "call", "function": truthy, "args": [read(x)]}
        if not found:
            test = {"k": "unary", "op": "not", "operand": test}
        return self.function(name, [xs], [
            {"k": "for_each", "binding": x, "declare": True, "iterable": read(xs),
             "body": [{"k": "if", "test": test,
                       "then": [{"k": "return", "value": {"k": "bool", "v": found}}]}]},
            {"k": "return", "value": {"k": "bool", "v": not found}}])

    def enumerate(self):
        """`list(enumerate(xs, start))`: [index, item] pairs."""
        xs, start, out, x = self.new(), self.new(), self.new(), self.new()
        pair = {"k": "array", "elements": [read(start), read(x)]}
        return self.function("enumerate", [xs, start], [
            {"k": "declare", "binding": out, "init": {"k": "array", "elements": []}},
            {"k": "for_each", "binding": x, "declare": True, "iterable": read(xs),
             "body": [{"k": "push", "array": read(out), "value": pair},
                      assign(start, num(1), "add")]},
            {"k": "return", "value": read(out)}])

    def zip(self, count):
        """`list(zip(a, b, ...))`: lists of the items at each index, as long as
        the shortest."""
        lists = [self.new() for _ in range(count)]
        out, n, i = self.new(), self.new(), self.new()
        shortest = []
        for other in lists[1:]:
            length = {"k": "length", "value": read(other)}
            shortest.append({"k": "if", "test": binary("lt", length, read(n)),
                             "then": [assign(n, length)]})
        row = {"k": "array", "elements": [index(read(xs), read(i)) for xs in lists]}
        return self.function("zip", lists, [
            {"k": "declare", "binding": out, "init": {"k": "array", "elements": []}},
            {"k": "declare", "binding": n, "init": {"k": "length", "value": read(lists[0])}},
            *shortest,
            {"k": "declare", "binding": i, "init": num(0)},
            counted(i, read(n), [{"k": "push", "array": read(out), "value": row}]),
            {"k": "return", "value": read(out)}])

    def insert(self, items, keys, x, k, j, keyed, reverse, less):
        """Moves the item `x` (key `k`) at index `j` back past the items it
        sorts before; stable: never past an equal one."""
        before = self.new()
        previous = binary("sub", read(j), num(1))
        earlier = read(before)
        moves = ordered(earlier, read(k), less) if reverse else ordered(read(k), earlier, less)
        shift = [
            {"k": "declare", "binding": before, "init": index(read(keys), previous)},
            {"k": "if", "test": {"k": "unary", "op": "not", "operand": moves},
             "then": [{"k": "break"}]},
            {"k": "assign", "target": index(read(keys), read(j)), "value": read(before)}]
        if keyed:
            shift.append({"k": "assign", "target": index(read(items), read(j)),
                          "value": index(read(items), previous)})
        shift.append(assign(j, num(1), "sub"))
        place = [{"k": "assign", "target": index(read(items), read(j)), "value": read(x)}]
        if keyed:
            place.append({"k": "assign", "target": index(read(keys), read(j)), "value": read(k)})
        return [{"k": "while", "test": binary("gt", read(j), num(0)), "body": shift}] + place

    def keyed_sorted(self, keyed, reverse, less=None):
        """`sorted(xs, key=key, reverse=reverse)` where the back end's sort,
        its order calling the key, is measured past the budget and refused:
        an insertion sort, stable
        both ways, each key computed once; without a key the items are their
        own keys. `less`, when given, compares tuple keys."""
        xs, key, items, keys, x, k, j = (self.new() for _ in range(7))
        if not keyed:
            keys, k = items, x
        store = [{"k": "push", "array": read(items), "value": read(x)}]
        declares = [{"k": "declare", "binding": items, "init": {"k": "array", "elements": []}}]
        if keyed:
            store.insert(0, {"k": "declare", "binding": k,
                             "init": {"k": "call_value", "callee": read(key), "args": [read(x)]}})
            store.append({"k": "push", "array": read(keys), "value": read(k)})
            declares.append({"k": "declare", "binding": keys,
                             "init": {"k": "array", "elements": []}})
        return self.function("sorted", [xs, key], declares + [
            {"k": "for_each", "binding": x, "declare": True, "iterable": read(xs), "body": [
                {"k": "declare", "binding": j, "init": {"k": "length", "value": read(items)}},
                *store,
                *self.insert(items, keys, x, k, j, keyed, reverse, less)]},
            {"k": "return", "value": read(items)}])

    def keyed_sort(self, keyed, reverse, less=None):
        """`xs.sort(key=key, reverse=reverse)`: the same sort, in place."""
        xs, key, keys, x, k, i, j, n = (self.new() for _ in range(8))
        declares = [{"k": "declare", "binding": n, "init": {"k": "length", "value": read(xs)}},
                    {"k": "declare", "binding": i, "init": num(1)}]
        if keyed:
            each = self.new()
            declares += [
                {"k": "declare", "binding": keys, "init": {"k": "array", "elements": []}},
                {"k": "for_each", "binding": each, "declare": True, "iterable": read(xs),
                 "body": [{"k": "push", "array": read(keys), "value": {
                     "k": "call_value", "callee": read(key), "args": [read(each)]}}]}]
        else:
            keys, k = xs, x
        take = [{"k": "declare", "binding": x, "init": index(read(xs), read(i))},
                {"k": "declare", "binding": j, "init": read(i)}]
        if keyed:
            take.insert(1, {"k": "declare", "binding": k, "init": index(read(keys), read(i))})
        return self.function("sort", [xs, key], declares + [
            counted(i, read(n), take + self.insert(xs, keys, x, k, j, keyed, reverse, less)),
            {"k": "return", "value": {"k": "null"}}])
