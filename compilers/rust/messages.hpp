// Every refusal of the Rust front end, in one place. Each names what the
// subset does not take and, where there is one, the spelling it does.
#pragma once

#include <string_view>

namespace nrx_rust::msg {

// Reading the text.
inline constexpr std::string_view kNotUtf8 = "the file is not valid UTF-8";
// None of these text-reading messages takes a slot; the span alone places them.
inline constexpr std::string_view kUnterminatedComment = "this block comment is never closed";
inline constexpr std::string_view kUnterminatedString = "this string is never closed";
inline constexpr std::string_view kBadEscape = "unknown escape in this literal";
inline constexpr std::string_view kBadChar = "this character literal is not closed";
// The one slot takes the literal's text, so it shows between backticks.
inline constexpr std::string_view kBadNumber = "`{}` is not a number";
// An f64 literal that overflows the double range is refused here, not rounded to infinity.
inline constexpr std::string_view kNumberRange = "`{}` is out of the range of f64";
inline constexpr std::string_view kUnexpectedChar = "unexpected character `{}`";

// Items.
inline constexpr std::string_view kExpected = "expected {}, found {}";
// The slot takes what was found instead of `use` or `fn`.
inline constexpr std::string_view kExpectedItem =
    "expected `use` or `fn` at the top of the file, found {}";
// The slot takes the item's keyword, shown between backticks.
inline constexpr std::string_view kItem =
    "`{}` items are not supported: write functions, structs, `impl` blocks and constants";
inline constexpr std::string_view kDerive =
    "`#[derive({})]` is not supported: a struct may derive Serialize, Deserialize, Debug and "
    "Clone";
inline constexpr std::string_view kSerdeAttribute =
    "`serde` attributes are not supported: name the field as the result should show it";
inline constexpr std::string_view kGenericStruct =
    "generic structs and `impl` blocks are not supported: write the field types out";
// In the format-string syntax these messages use, `{{` and `}}` print single braces, so the hint
// reads `struct Name { field: Type }`.
inline constexpr std::string_view kTupleStruct =
    "only structs with named fields are supported: `struct Name {{ field: Type }}`";
// The `{{ … }}` here prints as `{ … }`, the braces of an impl block.
inline constexpr std::string_view kTraitImpl =
    "traits are not supported: write the methods in a plain `impl Type {{ … }}` block";
inline constexpr std::string_view kImplNotStruct =
    "`impl` blocks are supported for the program's own structs only, and `{}` is not one";
inline constexpr std::string_view kStaticMut =
    "`static mut` is not supported: pass the value as a `let mut` binding";
inline constexpr std::string_view kStructBase =
    "`..base` in a struct literal is not supported: write every field";
inline constexpr std::string_view kNestedItem =
    "items inside a function are not supported: declare them at the top of the file";
// The slot takes the crate path; the escaped braces print `use norvane::{effect, sleep};`.
inline constexpr std::string_view kGlobImport =
    "import the operations of `{}` by name, as in `use norvane::{{effect, sleep}};`";
inline constexpr std::string_view kGenericFunction = "generic functions are not supported";
inline constexpr std::string_view kSelfParam =
    "`self` is the first parameter of a method in an `impl` block, and only there";
inline constexpr std::string_view kPattern =
    "this pattern is not supported: bind a name, `_` or a tuple of them";
inline constexpr std::string_view kNoEntry =
    "the program has no entry: declare `pub async fn main(…) -> Result<…, …>`";
inline constexpr std::string_view kEntryShape =
    "the entry must be declared `pub async fn main(…) -> Result<…, …>`";
// One slot, the function's name; a second definition of it is refused.
inline constexpr std::string_view kDuplicateFunction = "the function `{}` is defined twice";

// Types and numbers.
inline constexpr std::string_view kIntegerPastExact =
    "`{}` is 2^53 or more: integers are exact here only below 2^53 in magnitude";
// Two slots in order: the literal's text, then the integer type it was written for.
inline constexpr std::string_view kIntegerLiteralRange = "the literal `{}` does not fit in `{}`";
inline constexpr std::string_view kF32 = "`f32` is not supported: numbers are f64";
// Both automatic slots name the integer type, so the caller passes that type twice, as in `u32`
// then `u32`.
inline constexpr std::string_view kMixedFloat =
    "mismatched types: `{}` and `f64` in one operation: convert the integer with `as f64`, or "
    "the f64 with `as {}`";
// Three slots: the two mismatched types, then the type offered as the cast target.
inline constexpr std::string_view kMixedIntegers =
    "mismatched types: `{}` and `{}` in one operation: convert one with `as`, as in `x as {}`";
// One slot, the unsigned type; its values have no negative.
inline constexpr std::string_view kUnsignedNegation =
    "cannot negate a value of the unsigned type `{}`";
// What a checked integer operation fails with, as Rust's debug build panics.
inline constexpr std::string_view kAddOverflow = "attempt to add with overflow";
inline constexpr std::string_view kSubOverflow = "attempt to subtract with overflow";
inline constexpr std::string_view kMulOverflow = "attempt to multiply with overflow";
inline constexpr std::string_view kDivOverflow = "attempt to divide with overflow";
inline constexpr std::string_view kRemOverflow = "attempt to calculate the remainder with overflow";
inline constexpr std::string_view kNegOverflow = "attempt to negate with overflow";
// Division and remainder by zero each have their own text, apart from the overflow ones.
inline constexpr std::string_view kDivByZero = "attempt to divide by zero";
inline constexpr std::string_view kRemByZero =
    "attempt to calculate the remainder with a divisor of zero";
// An f64 holds every integer below 2^53 in magnitude exactly; past that, neighbouring integers
// round to the same double.
inline constexpr std::string_view kIntegerInexact =
    "integer arithmetic is exact here only below 2^53 in magnitude";
// The slot takes the suffix as written after the number.
inline constexpr std::string_view kNumberSuffix = "the number suffix `{}` is not supported";

// Statements and expressions.
inline constexpr std::string_view kLetElse = "`let … else` is not supported";
// No slots; the `|` is shown as written.
inline constexpr std::string_view kMatchPattern =
    "this pattern is not supported: match literals, ranges `a..=b`, `_`, a name, `Some`, "
    "`None`, `Ok` and `Err`, alternatives with `|` and guards with `if`";
inline constexpr std::string_view kWhileLet = "`while let` is not supported: use `while` or `loop`";
inline constexpr std::string_view kKeyword = "`{}` is not supported";
// A label on anything but these three loops is refused with this text.
inline constexpr std::string_view kLabel = "a label must name a `loop`, `while` or `for`";
inline constexpr std::string_view kBreakValue = "`break` with a value is not supported";
// A range missing either end is refused here, even as a `for` iterable.
inline constexpr std::string_view kOpenRange =
    "ranges need both ends, as in `0..n`, and only `for` loops take them";
inline constexpr std::string_view kRange =
    "ranges are only supported as the iterable of a `for` loop";
// check_negated fills the slot with `!` for a Number operand, whose `!` would flip bits.
inline constexpr std::string_view kBitOperator = "the operator `{}` is not supported";
inline constexpr std::string_view kChainedComparison = "comparisons cannot be chained";
inline constexpr std::string_view kByteString = "byte and C strings are not supported";
inline constexpr std::string_view kByteLiteral =
    "byte literals are not supported: numbers are f64; write the number";
inline constexpr std::string_view kRepeatArray =
    "repeated arrays such as `vec![x; n]` are not supported";
inline constexpr std::string_view kPath = "the path `{}` is not supported";
// The slot takes the macro's name, without the `!`.
inline constexpr std::string_view kMacro =
    "the macro `{}!` is not supported: the subset has `vec!`, `format!` and `json!`";
// The brackets of `vec![…]` need no escaping; only braces do.
inline constexpr std::string_view kJoinMacro =
    "the macro `{}!` is not supported: run the operations at once with "
    "`join_all(vec![…]).await?`";
inline constexpr std::string_view kSelectMacro =
    "the macro `{}!` is not supported: take the first operation to settle with "
    "`race(vec![…]).await?`";
inline constexpr std::string_view kJsonKey = "a `json!` object's keys must be string literals";
inline constexpr std::string_view kFormatString = "`format!` takes a string literal first";
inline constexpr std::string_view kFormatBrace = "unmatched brace in this format string";
// `{{{}}}` is an escaped brace, the slot, and an escaped brace, so a spec `:x` shows as `{:x}`.
// The hints print `{}`, `{name}`, `{:.2}` and `{:>8.2}`.
inline constexpr std::string_view kFormatSpec =
    "format specifications such as `{{{}}}` are not supported: write `{{}}`, `{{name}}`, a "
    "precision `{{:.2}}` or the width of a number `{{:>8.2}}`";
// Two slots: the spec between braces, then the largest width taken.
inline constexpr std::string_view kFormatWidth =
    "`{{{}}}` asks for a width of more than {} characters";
// The `\"` are C++ escapes for quotes, and `{{:<12}}` prints `{:<12}`.
inline constexpr std::string_view kWidthOfText =
    "a width pads numbers only: the engine cannot count the characters of text; pad text inside "
    "an effect callback, as in `let line: String = effect(\"line\", move || format!(\"{{:<12}}\", "
    "name)).await?;`";
inline constexpr std::string_view kWidthOfUnknown =
    "a width pads a number the compiler sees: write the value's type, as in `let n: f64 = …;`, or "
    "a precision, as in `{{:>8.2}}`";
// Two slots: the spec, then the most digits the engine writes exactly.
inline constexpr std::string_view kFormatDigits =
    "`{{{}}}` asks for more digits than the engine writes exactly: at most {}";
inline constexpr std::string_view kFormatArgument =
    "no argument for `{{{}}}` in this format string";
inline constexpr std::string_view kFormatReuse =
    "this format argument is used twice: bind it to a name first";

// No slot; the span marks where nesting became too deep.
inline constexpr std::string_view kTooDeep = "the program nests too deeply to compile";
// The slot takes the file's size in bytes; 1 MiB is 1,048,576 bytes.
inline constexpr std::string_view kTooLarge =
    "the file is larger than 1 MiB ({} bytes); split it into programs";
// One slot, a count of refusals.
inline constexpr std::string_view kMoreRefusals = "and {} more refusals not shown";

// Names, calls and values.
inline constexpr std::string_view kUnknownName = "`{}` is not defined";
inline constexpr std::string_view kUnknownFunction = "`{}` is not a function of this program";
// `{0}` appears twice, so one argument fills both: with `sleep` it reads "add `use
// norvane::{sleep};`".
inline constexpr std::string_view kNotImported =
    "`{0}` is not imported: add `use norvane::{{{0}}};`";
// Three slots in order: the name, the count it takes, the count given.
inline constexpr std::string_view kArgumentCount = "`{}` takes {} argument(s), {} given";
inline constexpr std::string_view kMethod = "the method `.{}()` is not supported";
// No slot but the method's name, which the `{}` after the dot takes.
inline constexpr std::string_view kStringMethod =
    "the method `.{}()` is not supported: the engine has no operation on the characters of a "
    "string; do text work inside an effect callback, as in `let clean: String = "
    "effect(\"clean\", move || text.trim().to_string()).await?;`";
inline constexpr std::string_view kStatementMethod = "`.{}()` can only be used as a statement";
inline constexpr std::string_view kStringLen =
    "`.len()` of a String is not supported: the engine counts the elements of vectors only";
// The slot takes the method name, as in `clone` or `to_owned`.
inline constexpr std::string_view kClone =
    "`.{}()` copies f64, bool and String values, and tuples, arrays and vectors of them, only: "
    "a struct, an Option or a vector inside another value is shared here, not copied";
// The slot takes the saturating method's name.
inline constexpr std::string_view kSaturating =
    "`.{}()` holds an integer to its type's bounds, and the compiler cannot see an integer type "
    "here: write it, as in `let n: u32 = …`";
inline constexpr std::string_view kCast = "`as` converts only to f64 and the integer types";
// Both automatic slots take the constructor's name, so with `Ok` it reads "`Ok(…)` is only
// supported…or `return Ok(…)`".
inline constexpr std::string_view kResultPosition =
    "`{}(…)` is only supported as a function's result: its last expression or `return {}(…)`";
inline constexpr std::string_view kBlockValue =
    "this block has statements, so its value can only be taken by a `let`, or as a function's "
    "result";
inline constexpr std::string_view kIfWithoutElse = "an `if` used as a value needs an `else`";
inline constexpr std::string_view kNotAValue = "`{}` cannot be used as a value";
inline constexpr std::string_view kAssignTarget = "cannot assign to this expression";
// `{0}` is used twice, so the constant's name appears in both places from one argument.
inline constexpr std::string_view kAssignConstant =
    "`{0}` is a constant: copy it into a binding first, as in `let mut value = {0};`";
inline constexpr std::string_view kConstantValue =
    "a constant's value is built from literals, vectors, struct literals, arithmetic and "
    "earlier constants: compute anything else in a function";
inline constexpr std::string_view kDuplicateConstant = "the name `{}` is defined twice";
inline constexpr std::string_view kMissingField = "the field `{}` of `{}` is missing";
inline constexpr std::string_view kUnknownField = "`{}` has no field `{}`";
// The slot takes the method name found on more than one struct.
inline constexpr std::string_view kAmbiguousMethod =
    "several structs have a method `.{}()`: write the receiver's type in its `let`, as in "
    "`let order: Order = …;`";
// The `{{` and `}}` of the match example print as single braces.
inline constexpr std::string_view kResultUnwrapOr =
    "`.{}()` of a Result is not supported: its Err is thrown where it is made; match it, "
    "as in `match f(x) {{ Ok(v) => v, Err(_) => default }}`";
inline constexpr std::string_view kResultErrorType =
    "`.{}()` of this Result is not supported: its Err is written as Rust's `{{:?}}` writes it for "
    "a String error only; match it, as in `match f(x) {{ Ok(v) => v, Err(e) => … }}`";
// Two slots: the binding's name, then the method applied to it.
inline constexpr std::string_view kResultBinding =
    "`{}` holds a Result, which is taken apart only where it is made: write `f(x).{}()` or "
    "`match f(x) {{ Ok(v) => …, Err(e) => … }}`";
inline constexpr std::string_view kMapErr =
    "`.map_err()` takes a Result where it is made: a call of a function of the program that "
    "returns one, or an awaited operation";
inline constexpr std::string_view kCollectInto =
    "`.collect()` gathers into a `Vec` only: collect into `Vec<_>`, and join strings with "
    "`.join(\"\")`";
inline constexpr std::string_view kRevPlace =
    "`.rev()` is supported right after `.iter()` or `.into_iter()` only";
// No slot; `|x|` and `|a, b|` are closure parameters shown as written.
inline constexpr std::string_view kSortClosure =
    "sort with a closure literal: `sort_by_key(|x| x.key)` or `sort_by(|a, b| "
    "a.key.partial_cmp(&b.key).unwrap())`";
inline constexpr std::string_view kTupleComparison =
    "tuples are compared only as a sort's key: compare their elements, as in "
    "`a.0 < b.0 || (a.0 == b.0 && a.1 < b.1)`";
inline constexpr std::string_view kSortTuple =
    "the two sides of this comparison are tuples of different lengths";
inline constexpr std::string_view kSortString =
    "sorting by a String key is not supported: `<` and `>` compare numbers only; sort by a "
    "number, or sort in an effect";
inline constexpr std::string_view kStringMinMax =
    "`.{}()` of Strings is not supported: `<` and `>` compare numbers only; compare numbers, or "
    "do it in an effect";
inline constexpr std::string_view kRegex =
    "regular expressions are not supported: the engine has no operation for them; test the text "
    "in an effect, as in `let ok: bool = effect(\"check\", move || …).await?;`";
inline constexpr std::string_view kClock =
    "dates and clocks are not supported: a program gives the same result each time it is "
    "replayed; read the time in an effect, as in `let now: String = effect(\"now\", || …).await?;`";
inline constexpr std::string_view kRandom =
    "randomness is not supported: a program gives the same result each time it is replayed; "
    "draw the number in an effect, as in `let n: f64 = effect(\"draw\", || …).await?;`";
inline constexpr std::string_view kTextRange =
    "a range of characters is not supported: `<` and `>` compare numbers only; list the "
    "characters with `|`, as in `'a' | 'b' => …`";
inline constexpr std::string_view kOrBinding =
    "a name bound inside `|` alternatives is not supported: bind it in an arm of its own";
// No slot; it covers `return`, `break` and `continue` alike.
inline constexpr std::string_view kClosureReturn =
    "this closure runs in place inside the loop: `return`, `break` and `continue` would leave "
    "the function or the loop around it; write its value as an expression";
inline constexpr std::string_view kNeedsStatements =
    "this expression needs statements of its own here (a `match` or an iterator chain inside a "
    "loop's test, an `&&`/`||` or an `if` value): bind it with `let` first";
inline constexpr std::string_view kLoopOutside = "`{}` outside a loop";
// `{0}` fills four places: with `p` the hint shows `let p: [f64; 2] = …` and `|p: f64|`.
inline constexpr std::string_view kUnseenCopy =
    "`{0}` may be an array or tuple, which Rust copies here, but the compiler cannot tell: write "
    "the type where its value is made, as in `let {0}: [f64; 2] = …`, `|{0}: f64|` or "
    "`|…| -> [f64; 2] {{ … }}`";
inline constexpr std::string_view kArrayGrows =
    "an array has a fixed length, so `.{}()` is not supported on it: use a vector, `vec![…]`";

// Values whose kind only the run tells: the operations the engine performs
// on one kind of value only. `{0}` names the value, `{1}` the operation.
inline constexpr std::string_view kValueOperand =
    "{0} is a `serde_json::Value`, whose kind only the run tells, and {1}: give it a type where "
    "it is made: fields of a struct for an input or an event's payload "
    "(`#[derive(Deserialize)] struct Order {{ total: f64 }}`, then `order.total`), or the type in "
    "its `let` (`let total: f64 = wait_for_event(\"paid\").await?;`)";
// The slots are used in reverse: `{1}` comes first. check_operands passes the name, then "`<`
// compares numbers only here", so it reads "`<` compares numbers only here, and the compiler
// cannot see what `a` holds".
inline constexpr std::string_view kUnseenOperand =
    "{1}, and the compiler cannot see what {0} holds: write its type where it is made, as in "
    "`let total: f64 = …`, `|x: f64|` or a struct's field `total: f64`";
// What `.len()` and `.is_empty()` of such a value say, as kUnseenOperand's `{1}`.
inline constexpr std::string_view kUnseenLen = "`.len()` counts the elements of a vector only here";
// This and kUnseenLen are the hints check_counted is given for its `unseen_hint`.
inline constexpr std::string_view kUnseenIsEmpty = "`.is_empty()` is that of a String or a vector";
// check_operands fills `{0}` with the operator, as in "`<` of text is not supported".
inline constexpr std::string_view kTextCompared =
    "`{0}` of text is not supported: the engine compares numbers only; compare the text in an "
    "effect, as in `let first: bool = effect(\"order\", move || a < b).await?;` (with `a` and "
    "`b` declared `String`)";
// The slot takes the operator: check_operands passes the binary one, check_negated passes `-`.
inline constexpr std::string_view kTextArithmetic =
    "`{0}` takes two numbers here, and one side is text: write text with `format!`, as in "
    "`format!(\"{{}}{{}}\", a, b)`";
// check_indexed fills `{0}` with the named receiver plus `[…]`, as in "`rates`[…] reads a member
// by a key known only at run time".
inline constexpr std::string_view kRuntimeKey =
    "{0} reads a member by a key known only at run time, which the engine cannot do (it reads an "
    "object's members by keys written in the program): give the object a struct type and pick "
    "the field with a `match` on the key, as in `match cur.as_str() {{ \"EUR\" => rates.eur, _ => "
    "rates.usd }}`, or look the key up inside the effect that fetches the object";
inline constexpr std::string_view kTextIndexed =
    "text is not indexed by position here: the engine has no operation on the characters of a "
    "string; do text work inside an effect callback, as in `let first: String = "
    "effect(\"first\", move || name[..1].to_string()).await?;`";
// No slot; the `&items[1..3]` hint shows ranges still slice vectors.
inline constexpr std::string_view kTextSliced =
    "slicing text is not supported: the engine has no operation on the characters of a string "
    "(ranges slice vectors, as in `&items[1..3]`); shape the text in an effect, as in `let short: "
    "String = effect(\"short\", move || name[..3].to_string()).await?;`";
// For a Number test `count`, check_condition's three slots give "a condition must be a bool, and
// `count` is a number: write the test, as in `count != 0.0`".
inline constexpr std::string_view kCondition =
    "a condition must be a bool, and {0} is {1}: write the test, as in {2}";
// check_cloned passes the name, then the method text, so `{1}` is e.g. `clone` and `{0}` is e.g.
// `x`.
inline constexpr std::string_view kUnseenClone =
    "`.{1}()` needs a value whose type the compiler can see, and it cannot see what {0} holds: "
    "write its type where it is made, as in `let name: String = …` or `|name: String|`";

// Borrows.
inline constexpr std::string_view kDerefWrite =
    "writing through `*{0}` is supported where `{0}` is a `&mut` parameter of type f64, bool or "
    "String, a `let {0} = &mut …;` or a `for {0} in &mut …` binding: assign to the place itself, "
    "or return the new value";
// Unlike kDerefWrite it has no slot, so it names no binding.
inline constexpr std::string_view kDerefWriteValue =
    "writing through `*` is supported on a `&mut` parameter of type f64, bool or String, a "
    "`let r = &mut …;` or a `for x in &mut …` binding: assign to the place itself, or return "
    "the new value";
// `{0}` is used twice, naming the binding in the reason and in the `let` it suggests.
inline constexpr std::string_view kBorrowedPush =
    "`{0}` is not declared `mut`, so `.push_str()` would change the String it borrows, which is "
    "followed only for a `&mut String` parameter, a `let {0} = &mut …;` or a `for {0} in &mut …` "
    "binding: assign the new String to the place itself";
// `{0}` fills both places, so with `r` it suggests `*r = …`.
inline constexpr std::string_view kBorrowRebind =
    "`{0}` is a `&mut` borrow: write through it with `*{0} = …`";
inline constexpr std::string_view kScalarBorrow =
    "a `&mut` of an f64, bool or String is supported as a function's argument, in "
    "`let r = &mut …;` and in `for x in &mut …`: borrow it there";
// `{0}` is a function's name, used again in the example call.
inline constexpr std::string_view kPairArgument =
    "`{0}` takes a `&mut` here: pass `&mut` of a binding, an element or a field, as in "
    "`{0}(&mut total)`";
inline constexpr std::string_view kClosureBorrow =
    "a closure cannot take a `&mut` of an f64, bool or String: write a function "
    "`fn name(x: &mut f64)`, or return the new value";
inline constexpr std::string_view kBorrowReturn =
    "returning a `&mut` of anything but a vector or a struct is not supported: return the value";
inline constexpr std::string_view kMutSlice =
    "a `&mut` of a slice is not supported: a slice is a copy of its elements here; change the "
    "elements by index, as in `v[i] = …`";
inline constexpr std::string_view kBorrowPattern =
    "a `&mut` borrow binds one name: `let r = &mut …;`";
// `{0}` is a function's name, shown in both backticked places.
inline constexpr std::string_view kPairFunctionValue =
    "`{0}` takes a `&mut` of an f64, bool or String, so it is called by name only: "
    "`{0}(&mut x)`";
// The apostrophe stands before the slot, so a label `outer` shows as `'outer`.
inline constexpr std::string_view kUnknownLabel = "no enclosing loop is labelled `'{}`";

// Run time: Rust's own panic.
inline constexpr std::string_view kIndexPastEnd = "index out of bounds: the len is ";
inline constexpr std::string_view kUnwrapNone = "called `Option::unwrap()` on a `None` value";
// It has no slot and ends in `: `, unlike the refusals, which take their values through slots.
inline constexpr std::string_view kUnwrapErr = "called `Result::unwrap()` on an `Err` value: ";

// Durable operations.
inline constexpr std::string_view kNotAwaited =
    "`{0}(…)` must be awaited: add `.await`; operations that run together are written in the "
    "group's own call, as in `join_all(vec![{0}(…), {0}(…)]).await?`";
// The slot takes the operation's name.
inline constexpr std::string_view kNotEntry =
    "`{}` is a durable operation: it may only run in `main`, not in another function or a closure";
// `{0}` names the group call three times; the inner `||` are empty closure parameter lists.
inline constexpr std::string_view kGroupList =
    "`{0}` takes its operations written in its call, as a `vec![…]`, an array or a tuple, as "
    "in `{0}(vec![effect(\"a\", || …), effect(\"b\", || …)]).await?`: a vector built apart "
    "is no group";
// The slot takes the group's name.
inline constexpr std::string_view kGroupMember =
    "a `{}` group holds effect, sleep, wait_for_event and invoke calls, not awaited";
inline constexpr std::string_view kEffectArguments = "`effect` takes a string key and a closure";
inline constexpr std::string_view kEffectReturnType =
    "an effect closure's return type is not supported: drop `-> …` and write the type in the "
    "`let`, as in `let v: f64 = effect(…).await?;`";
inline constexpr std::string_view kEffectTurbofish =
    "`effect` takes no type arguments: drop `::<…>` and write the type in the `let`, as in "
    "`let v: f64 = effect(…).await?;`";
inline constexpr std::string_view kEffectKey = "an effect key must be a string literal";
// The C++ text `\\\"` prints `\"` and `\\\\` prints `\\`, the two escapes the message shows.
inline constexpr std::string_view kEffectKeyEscape =
    "an effect key may escape only `\\\"` and `\\\\`, as the effect harness reads it";
inline constexpr std::string_view kEffectNotFound =
    "the effect harness cannot find this effect: write its key as a plain string literal";
// The slot takes the captured name.
inline constexpr std::string_view kEffectCapture =
    "the effect closure captures `{}`, which is not a binding here";

}  // namespace nrx_rust::msg
