"""Places of syntax nodes as the core IR and refusals give them: 1-based
lines and columns, columns counted in characters (the parser counts bytes)."""


class Spans:
    """Node places of one source, its lines as `lines` holds them."""

    def __init__(self, lines):
        self.lines = lines
        # For each line that is not ASCII, the column of each of its bytes.
        self.columns = {}

    def column(self, line, offset):
        text = self.lines[line - 1] if 0 < line <= len(self.lines) else ""
        if text.isascii():
            return offset + 1
        table = self.columns.get(line)
        if table is None:
            table = []
            for index, char in enumerate(text):
                table.extend([index + 1] * len(char.encode("utf-8", "surrogatepass")))
            table.append(len(text) + 1)
            self.columns[line] = table
        return table[min(offset, len(table) - 1)]

    def of(self, node):
        end_line = getattr(node, "end_lineno", None) or node.lineno
        end_offset = getattr(node, "end_col_offset", None)
        if end_offset is None:
            end_offset = node.col_offset
        return [
            node.lineno,
            self.column(node.lineno, node.col_offset),
            end_line,
            self.column(end_line, end_offset),
        ]

    def start(self, node):
        """(line, column) where `node` starts; the top of the file for None."""
        if getattr(node, "lineno", None) is None:
            return (1, 1)
        return (node.lineno, self.column(node.lineno, node.col_offset))
