mod handlers;

use serde_json::Value;

fn main() {
    let request: Value = serde_json::from_reader(std::io::stdin().lock())
        .unwrap_or_else(|_| Value::Object(Default::default()));
    let key = request.get("key").and_then(Value::as_str).unwrap_or("");
    let input = request
        .get("input")
        .cloned()
        .unwrap_or_else(|| Value::Object(Default::default()));
    match handlers::norvane_dispatch(key, &input) {
        Ok(result) => println!("{}", serde_json::json!({ "result": result })),
        Err(error) => {
            eprintln!("{error}");
            std::process::exit(1);
        }
    }
}
