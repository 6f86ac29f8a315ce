"""The one object that every phase of lowering shares.

It holds what belongs to the whole file (what the module binds, its
constants, dataclasses and methods, the hidden functions, the refusals found
so far) and two cursors, which say where lowering stands: the function being
lowered and the `except` block around the statement at hand. A cursor changes
only in `_cursors`, which restores it once the construct that set it is
lowered, refused or not.
"""

import contextlib

from nrx_engine import helpers, messages
from nrx_engine.kinds import Shapes
from nrx_engine.refusals import Refusal


class State:
    """One program file being lowered."""

    def __init__(self, module, spans, deep=(), named=()):
        self.module = module
        self.spans = spans
        # Name to what the module binds to it once it has run: ("function", id),
        # ("constant", node), ("shared", (binding, value node)) for a list or
        # dict built once per execution, ("norvane", name), ("module", None),
        # ("class", id) for a dataclass, ("exception", name) for an exception
        # class, or ("refused", None) for a definition refused already.
        self.names = {}
        self.constants = []  # the IR of the shared constants, in source order
        self.classes = {}  # constructor id to the dataclass's [(field, default node)]
        self.fields = set()  # the field names of the program's dataclasses
        # Field name to the annotation nodes it has in the dataclasses defining it.
        self.field_annotations = {}
        # Function node's id to the `annotations.Type` of each name it annotates.
        self.annotated = {}
        # Function id to the kind of what it returns, as `kinds.kind` sees it.
        self.result_kinds = {}
        self.method_class = {}  # id of a method's node to its dataclass's name
        self.errors = {}  # the program's exception classes, each to its base
        # Whether each module constant dict keeps the keys it is written with.
        self.dicts_kept = {}
        self.uses = None  # name to the (parent, node) of its uses, made at first use
        self.fills = {}  # fill character to the constant listing its runs by length
        self.methods = {}  # method name to [(class name, function id)]
        self.helpers = {}  # helper key (or id) to IR, in order of first use
        self.bindings = 0
        self.functions = []  # (id, node, is_entry), in source order
        self.shapes = Shapes(module)
        # Constructs nested past the limit: never lowered, and refused once for
        # each construct they are part of.
        self.deep = {id(node) for node in deep}
        self.named = {id(node) for node in named}
        self.refusals = []
        # Cursors.
        self.scope = None  # the `scopes.Scope` of the function being lowered
        # The hidden binding holding what the innermost `except` around the
        # statement at hand caught, in the function being lowered; None outside.
        self.caught = None

    def entering(self, scope):
        """Lowers inside the function `scope`: the `except` blocks of the
        function around it do not reach into it."""
        return self._cursors(scope=scope, caught=None)

    def reading_in(self, scope):
        """Lowers what the function `scope` evaluates although it stands
        inside a construct of its own: the first `for` clause of a
        comprehension, which Python reads before the comprehension's names
        exist."""
        return self._cursors(scope=scope)

    def catching(self, binding):
        """Lowers an `except` block, whose exception `binding` holds."""
        return self._cursors(caught=binding)

    @contextlib.contextmanager
    def _cursors(self, **values):
        saved = {name: getattr(self, name) for name in values}
        for name, value in values.items():
            setattr(self, name, value)
        try:
            yield
        finally:
            for name, value in saved.items():
                setattr(self, name, value)

    def new_binding(self):
        self.bindings += 1
        return self.bindings - 1

    def span(self, node):
        return self.spans.of(node)

    def refuse(self, refusal):
        """Notes a refusal; lowering goes on to find the others."""
        if refusal.message is not None:
            self.refusals.append(refusal)

    def check_depth(self, node):
        if id(node) in self.deep:
            raise Refusal(node, messages.TOO_DEEP if id(node) in self.named else None)

    def hidden(self, function, key=None):
        """The id of a new hidden function, kept under `key` when given."""
        fid = len(self.functions) + len(self.helpers)
        function["id"] = fid
        self.helpers[fid if key is None else key] = function
        return fid

    def helper(self, name, span, *args):
        """The id of the hidden function `name` (a `helpers.Builder` method,
        given `args`), made at its first use."""
        key = (name,) + args
        found = self.helpers.get(key)
        if found is None:
            return self.hidden(getattr(helpers.Builder(self.new_binding, span), name)(*args), key)
        return found["id"]
