// Types in a JavaScript file are a syntax error.
// file: src/main.js
// refused: 5:37: "Unexpected token, expected \",\""

export default async function main(x: number) { return x; }