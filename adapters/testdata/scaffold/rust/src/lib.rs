use norvane::{effect, wait_for_event};

pub async fn main() -> Result<String, String> {
    let greeting: String = effect("greet", || String::from("hello")).await?;
    let _who: String = wait_for_event("greeted").await?;
    Ok(greeting)
}
