// `pop`, rewritten as the refusal proposes.
// compiles

export default async function main(a) {
  return [a[a.length - 1], a.slice(0, -1)];
}