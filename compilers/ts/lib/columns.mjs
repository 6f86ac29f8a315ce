// Source columns as users count them.

// Columns count characters, and the parser counts UTF-16 units: the second
// half of a surrogate pair is no character of its own. Their offsets, found
// once per source, keep each column a binary search, not a walk of its line.
export class Columns {
  constructor(source) {
    this.pairEnds = [];
    for (let i = 1; i < source.length; i++) {
      const code = source.charCodeAt(i);
      if (code < 0xdc00 || code > 0xdfff) continue;
      const before = source.charCodeAt(i - 1);
      if (before >= 0xd800 && before <= 0xdbff) this.pairEnds.push(i);
    }
  }

  // The column, from 1, of the source offset `offset` that the parser places
  // at `units` UTF-16 units into its line.
  of(offset, units) {
    if (this.pairEnds.length === 0) return units + 1;
    return units + 1 - (this.#below(offset) - this.#below(offset - units + 1));
  }

  // How many pair ends lie before `offset`.
  #below(offset) {
    let low = 0;
    let high = this.pairEnds.length;
    while (low < high) {
      const middle = (low + high) >> 1;
      if (this.pairEnds[middle] < offset) low = middle + 1;
      else high = middle;
    }
    return low;
  }
}
