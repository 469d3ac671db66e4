// SPDX-License-Identifier: MIT
// For each key of standard input (one a line, in hex), the str that
// String::from_utf8_lossy makes of it hashed as a HashMap<String, _> key
// is: DefaultHasher::new() (SipHash-1-3, keys 0, 0) and rustc-hash's
// FxHasher. Two unsigned decimals a line.
use rustc_hash::FxHasher;
use std::collections::hash_map::DefaultHasher;
use std::hash::{Hash, Hasher};
use std::io::{self, BufRead, Write};

fn main() {
    let stdin = io::stdin();
    let mut out = String::new();
    for line in stdin.lock().lines() {
        let line = line.unwrap();
        let bytes: Vec<u8> = (0..line.len() / 2)
            .map(|i| u8::from_str_radix(&line[2 * i..2 * i + 2], 16).unwrap())
            .collect();
        let key = String::from_utf8_lossy(&bytes);
        let key: &str = &key;
        let mut sip = DefaultHasher::new();
        key.hash(&mut sip);
        let mut fx = FxHasher::default();
        key.hash(&mut fx);
        out.push_str(&format!("{} {}\n", sip.finish(), fx.finish()));
    }
    io::stdout().write_all(out.as_bytes()).unwrap();
}
