mod handlers;

use serde_json::{json, Value};

static mut LAST_OUT: *mut u8 = std::ptr::null_mut();
static mut LAST_OUT_LEN: usize = 0;
static mut LAST_OUT_CAP: usize = 0;
static mut RESPONSE_LEN: usize = 0;
static mut ALLOC_PTR: *mut u8 = std::ptr::null_mut();
static mut ALLOC_CAP: usize = 0;

/// A buffer of `len` bytes for the caller to write one request into.
#[no_mangle]
pub extern "C" fn alloc(len: usize) -> *mut u8 {
    let mut buffer = vec![0u8; len];
    let ptr = buffer.as_mut_ptr();
    unsafe {
        ALLOC_PTR = ptr;
        ALLOC_CAP = buffer.capacity();
    }
    std::mem::forget(buffer);
    ptr
}

/// The length of the response that `handle` returned last.
#[no_mangle]
pub extern "C" fn out_len() -> usize {
    unsafe { RESPONSE_LEN }
}

/// Runs the request of `len` bytes at `ptr`, which it frees, and returns the
/// address of the response, valid until the next call.
#[no_mangle]
pub extern "C" fn handle(ptr: *mut u8, len: usize) -> *mut u8 {
    let capacity = unsafe {
        if ptr == ALLOC_PTR {
            ALLOC_CAP
        } else {
            len
        }
    };
    let request = unsafe { Vec::from_raw_parts(ptr, len, capacity) };
    let response = respond(&request);
    let bytes = serde_json::to_vec(&response)
        .unwrap_or_else(|error| json!({ "error": error.to_string() }).to_string().into_bytes());
    remember_response(bytes)
}

fn respond(request: &[u8]) -> Value {
    let request: Value = match serde_json::from_slice(request) {
        Ok(request) => request,
        Err(error) => return json!({ "error": error.to_string() }),
    };
    // Restored when this returns, before the response is serialised.
    let _secrets = SecretEnvGuard::apply(&request);
    match (request.get("key").and_then(Value::as_str), request.get("input")) {
        (Some(key), Some(input)) => match handlers::norvane_dispatch(key, input) {
            Ok(result) => json!({ "result": result }),
            Err(error) => json!({ "error": error }),
        },
        _ => json!({ "error": "effect request requires key and input" }),
    }
}

/// Sets the request's secrets as environment variables for one call.
struct SecretEnvGuard {
    previous: Vec<(String, Option<String>)>,
}

impl SecretEnvGuard {
    fn apply(request: &Value) -> SecretEnvGuard {
        let mut guard = SecretEnvGuard { previous: Vec::new() };
        if cfg!(target_arch = "wasm32") {
            return guard;
        }
        if let Some(secrets) = request.get("secretEnv").and_then(Value::as_object) {
            for (name, value) in secrets {
                if let Some(value) = value.as_str() {
                    guard.previous.push((name.clone(), std::env::var(name).ok()));
                    set_env(name, Some(value));
                }
            }
        }
        guard
    }
}

impl Drop for SecretEnvGuard {
    fn drop(&mut self) {
        for (name, previous) in &self.previous {
            set_env(name, previous.as_deref());
        }
    }
}

#[cfg(not(target_arch = "wasm32"))]
fn set_env(name: &str, value: Option<&str>) {
    match value {
        Some(value) => std::env::set_var(name, value),
        None => std::env::remove_var(name),
    }
}

// wasm32-unknown-unknown has no process environment: setting a variable there
// panics, which would trap every call that carries secrets.
#[cfg(target_arch = "wasm32")]
fn set_env(_name: &str, _value: Option<&str>) {}

fn remember_response(mut bytes: Vec<u8>) -> *mut u8 {
    unsafe {
        if !LAST_OUT.is_null() {
            drop(Vec::from_raw_parts(LAST_OUT, LAST_OUT_LEN, LAST_OUT_CAP));
        }
        LAST_OUT = bytes.as_mut_ptr();
        LAST_OUT_LEN = bytes.len();
        LAST_OUT_CAP = bytes.capacity();
        RESPONSE_LEN = bytes.len();
    }
    std::mem::forget(bytes);
    unsafe { LAST_OUT }
}
