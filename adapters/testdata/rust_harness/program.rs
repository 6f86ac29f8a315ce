use norvane::{effect, wait_for_event};
use serde_json::json;

pub async fn main() -> Result<String, String> {
    let amount: f64 = 2.5;
    let loud: bool = true;
    let name: String = String::from("ada");
    let doubled: f64 = effect("double", move || {
        println!("doubling {}", json!(amount));
        amount * 2.0
    }).await?;
    let greeting: String = effect("greet", move || {
        let text = format!("hello {name}");
        if loud { text.to_uppercase() } else { text }
    })
    .await?;
    let _who: String = wait_for_event("greeted").await?;
    Ok(format!("{greeting} {doubled}"))
}
