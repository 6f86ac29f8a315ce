# A syntax error.
# refused: 4:7: invalid syntax

def f(:
