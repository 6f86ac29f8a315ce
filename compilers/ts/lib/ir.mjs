// Constant nodes of the core IR. JSON has no NaN, infinities or -0: the IR
// spells them as strings.

export const CONSTANT_KINDS = new Set(['undefined', 'null', 'bool', 'number', 'string']);

// The value a constant node stands for.
export function constantValue(ir) {
  switch (ir.k) {
    case 'undefined':
      return undefined;
    case 'null':
      return null;
    case 'number':
      return typeof ir.v === 'string' ? (ir.v === '-0' ? -0 : Number(ir.v)) : ir.v;
    default:
      return ir.v;
  }
}

export const c = {
  undefined: () => ({ k: 'undefined' }),
  null: () => ({ k: 'null' }),
  bool: (v) => ({ k: 'bool', v }),
  string: (v) => ({ k: 'string', v }),
  number(v) {
    if (Number.isNaN(v)) return { k: 'number', v: 'NaN' };
    if (v === Infinity) return { k: 'number', v: 'Infinity' };
    if (v === -Infinity) return { k: 'number', v: '-Infinity' };
    if (Object.is(v, -0)) return { k: 'number', v: '-0' };
    return { k: 'number', v };
  },
};
