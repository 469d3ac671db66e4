// SPDX-License-Identifier: MIT
// hashbrown's RawTable (0.12.3, Debian's librust-hashbrown-dev), fed a case's
// hashes (harness.h: the case file and the figures, one JSON line for each
// case file named on the command line).
//
// Key i is stored as (its hash, i) under the case's i-th hash, and the
// table rehashes it by that hash as it grows; a sized case's table is made
// with_capacity for the most keys its bucket count holds, a grown one is
// new() and grows as the keys go in. The comparisons are the calls of
// find's equality, made for every slot whose 7-bit tag matches. The
// placement is the table's own (iter and bucket_index), and the probes are
// the 16-slot groups of hashbrown's triangular probe sequence read up to
// the key's slot (a hit) or to a group with an empty slot (a miss); a table
// of fewer than 16 buckets is read in one group.
use hashbrown::raw::RawTable;
use std::cell::Cell;
use std::collections::BTreeMap;
use std::fmt::Write as _;
use std::process::ExitCode;

const GROUP: usize = 16;

struct Case {
    capacity: u64,
    keys: Vec<u64>,
    queries: Vec<u64>,
}

fn read_case(path: &str) -> Result<Case, String> {
    let text = std::fs::read_to_string(path).map_err(|e| format!("{path}: {e}"))?;
    let mut words = text.split_ascii_whitespace();
    let mut case = Case { capacity: 0, keys: Vec::new(), queries: Vec::new() };
    let number = |w: Option<&str>| -> Result<u64, String> {
        w.ok_or(format!("{path}: short"))?.parse().map_err(|e| format!("{path}: {e}"))
    };
    while let Some(word) = words.next() {
        match word {
            "capacity" => case.capacity = number(words.next())?,
            "keys" | "queries" => {
                let count = number(words.next())?;
                let mut into = Vec::with_capacity(count as usize);
                for _ in 0..count {
                    let hex = words.next().ok_or(format!("{path}: short hash list"))?;
                    into.push(u64::from_str_radix(hex, 16).map_err(|e| format!("{path}: {e}"))?);
                }
                if word == "keys" { case.keys = into } else { case.queries = into }
            }
            _ => {
                words.next(); // the model's name, or a parameter
            }
        }
    }
    Ok(case)
}

#[derive(Default)]
struct Tally {
    lengths: BTreeMap<u64, u64>,
    probes: u64,
    comparisons: u64,
    count: u64,
}

impl Tally {
    fn add(&mut self, probes: u64, comparisons: u64) {
        *self.lengths.entry(probes).or_insert(0) += 1;
        self.probes += probes;
        self.comparisons += comparisons;
        self.count += 1;
    }

    fn json(&self) -> String {
        let (mut p99, mut below, mut found) = (0, 0, false);
        for (&length, &count) in &self.lengths {
            below += count;
            if !found && below as f64 >= 0.99 * self.count as f64 {
                p99 = length;
                found = true;
            }
        }
        let max = self.lengths.keys().next_back().copied().unwrap_or(0);
        if p99 == 0 && max != 0 {
            p99 = 1;
        }
        let n = self.count as f64;
        let mean = |x: u64| if self.count == 0 { 0.0 } else { x as f64 / n };
        format!(
            "{{\"count\": {}, \"mean_probes\": {:?}, \"mean_comparisons\": {:?}, \"p99\": {}, \"max\": {}}}",
            self.count, mean(self.probes), mean(self.comparisons), p99, max
        )
    }
}

// The groups read from hash h's first until `stop(first slot)` holds.
fn groups_read(h: u64, buckets: usize, mut stop: impl FnMut(usize) -> bool) -> u64 {
    if buckets < GROUP {
        return 1;
    }
    let mask = buckets - 1;
    let (mut pos, mut stride, mut read) = (h as usize & mask, 0, 1);
    while !stop(pos) {
        stride += GROUP;
        pos = (pos + stride) & mask;
        read += 1;
        if read as usize > buckets {
            panic!("the probe sequence ends without its slot");
        }
    }
    read
}

fn run(case: &Case) -> Result<String, String> {
    let mut table: RawTable<(u64, u64)> = if case.capacity == 0 {
        RawTable::new()
    } else {
        // The most keys its bucket count holds (bucket_mask_to_capacity).
        let b = case.capacity as usize;
        RawTable::with_capacity(if b < 8 { b - 1 } else { b / 8 * 7 })
    };
    for (i, &h) in case.keys.iter().enumerate() {
        table.insert(h, (h, i as u64), |v| v.0);
    }
    let buckets = table.buckets();
    let mask = buckets - 1;
    let mut owner = vec![u64::MAX; buckets];
    unsafe {
        for bucket in table.iter() {
            owner[table.bucket_index(&bucket)] = bucket.as_ref().1;
        }
    }
    let full = |i: usize| owner[i & mask] != u64::MAX;
    let in_group = |pos: usize, slot: usize| (slot.wrapping_sub(pos) & mask) < GROUP;

    let compared = Cell::new(0u64);
    let mut hit = Tally::default();
    for (i, &h) in case.keys.iter().enumerate() {
        compared.set(0);
        let id = i as u64;
        let bucket = table
            .find(h, |v| {
                compared.set(compared.get() + 1);
                v.1 == id
            })
            .ok_or("a key was lost")?;
        let slot = unsafe { table.bucket_index(&bucket) };
        if owner[slot] != id {
            return Err("a key is not where the table says".into());
        }
        hit.add(groups_read(h, buckets, |pos| in_group(pos, slot)), compared.get());
    }
    let mut miss = Tally::default();
    for (j, &h) in case.queries.iter().enumerate() {
        compared.set(0);
        let id = (case.keys.len() + j) as u64;
        let found = table.find(h, |v| {
            compared.set(compared.get() + 1);
            v.1 == id
        });
        if found.is_some() {
            return Err("an absent key was found".into());
        }
        let probes = groups_read(h, buckets, |pos| (pos..pos + GROUP).any(|s| !full(s)));
        miss.add(probes, compared.get());
    }
    // The longest run of full slots round the ring.
    let mut longest = 0u64;
    if (0..buckets).all(full) {
        longest = buckets as u64;
    } else {
        let start = (0..buckets).find(|&i| !full(i)).unwrap_or(0);
        let mut run = 0u64;
        for k in 1..=buckets {
            if full(start + k) {
                run += 1;
                longest = longest.max(run);
            } else {
                run = 0;
            }
        }
    }
    let mut out = String::new();
    write!(
        out,
        "{{\"capacity\": {}, \"keys\": {}, \"hit\": {}, \"miss\": {}, \"longest_run\": {}, \"hard_limit\": 0}}",
        buckets,
        table.len(),
        hit.json(),
        miss.json(),
        longest
    )
    .unwrap();
    Ok(out)
}

fn main() -> ExitCode {
    let mut status = ExitCode::SUCCESS;
    for path in std::env::args().skip(1) {
        let line = match read_case(&path).and_then(|c| run(&c)) {
            Ok(line) => line,
            Err(e) => {
                status = ExitCode::FAILURE;
                format!("{{\"error\": \"{}\"}}", e.replace('"', "'"))
            }
        };
        println!("{line}");
    }
    status
}
