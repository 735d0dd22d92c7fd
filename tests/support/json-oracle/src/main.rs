// Reads every case of a corpus file with the reference reader and prints one outcome line per case.
//
// A case is one line: the kind of value to read, a tab, and the input's bytes in hexadecimal. The outcome is
// "ok " and the value written back in compact form, or "err " and the error's text. The records mirror the
// sample records of base/json/testdata with the attributes that their declarations there stand for.

use std::collections::BTreeMap;
use std::io::{BufRead, BufReader, BufWriter, Write};

use chrono::{DateTime, Utc};
use serde::{Deserialize, Serialize};
use serde_json::Value;
use uuid::Uuid;

#[derive(Deserialize, Serialize)]
#[serde(rename_all = "snake_case")]
enum ProviderKind {
    Anthropic,
    OpenAiCompat,
    Velmor,
}

#[derive(Deserialize, Serialize)]
struct ModelRef {
    provider: ProviderKind,
    model: String,
    #[serde(default, skip_serializing_if = "Option::is_none")]
    base_url: Option<String>,
}

fn default_max_turns() -> u32 {
    24
}

#[derive(Deserialize, Serialize)]
struct AgentSpec {
    id: String,
    name: String,
    system_prompt: String,
    model: ModelRef,
    #[serde(default = "default_max_turns")]
    max_turns: u32,
    #[serde(default, skip_serializing_if = "Option::is_none")]
    platform_id: Option<String>,
    #[serde(default, skip_serializing_if = "Vec::is_empty")]
    tools_enabled: Vec<String>,
}

#[derive(Deserialize, Serialize)]
struct Widths {
    #[serde(default)]
    u8: u8,
    #[serde(default)]
    i16: i16,
    #[serde(default)]
    u64: u64,
    #[serde(default)]
    i64: i64,
    #[serde(default)]
    f: f64,
    #[serde(default)]
    flag: bool,
}

#[derive(Deserialize, Serialize)]
#[serde(deny_unknown_fields)]
struct InputContext {
    #[serde(default)]
    text: String,
    #[serde(default)]
    images: Vec<String>,
}

#[derive(Deserialize, Serialize)]
struct Manifest {
    version: String,
    files: BTreeMap<String, String>,
    #[serde(default)]
    extra: Option<Value>,
}

fn default_debounce() -> u64 {
    750
}

#[derive(Deserialize, Serialize)]
#[serde(tag = "type", rename_all = "snake_case")]
enum TriggerSpec {
    TelegramBot {
        allowed_chat_ids: Vec<i64>,
    },
    FolderWatch {
        path: String,
        #[serde(default, skip_serializing_if = "Option::is_none")]
        glob: Option<String>,
        #[serde(default = "default_debounce")]
        debounce_ms: u64,
    },
    Schedule {
        cron: String,
    },
    CloudTasks,
}

#[derive(Deserialize, Serialize)]
struct Part {
    content_type: String,
    content: String,
}

#[derive(Deserialize, Serialize)]
#[serde(untagged)]
enum MessageContent {
    Text(String),
    Parts(Vec<Part>),
}

#[derive(Deserialize, Serialize)]
struct Message {
    role: String,
    #[serde(default)]
    content: Option<MessageContent>,
}

#[derive(Deserialize, Serialize)]
#[serde(tag = "type", rename_all = "snake_case")]
enum Actor {
    User,
    Agent { run_id: Uuid },
    Service { id: Uuid, name: String },
    System,
}

#[derive(Deserialize, Serialize)]
struct Entry {
    seq: u64,
    ts: DateTime<Utc>,
    actor: Actor,
    detail: Value,
}

fn outcome<T: Serialize>(r: serde_json::Result<T>) -> String {
    match r {
        Ok(v) => match serde_json::to_string(&v) {
            Ok(s) => format!("ok {}", s),
            Err(e) => format!("err write: {}", e),
        },
        Err(e) => format!("err {}", e),
    }
}

fn read(kind: &str, input: &[u8]) -> String {
    match kind {
        "value" => outcome(serde_json::from_slice::<Value>(input)),
        "ProviderKind" => outcome(serde_json::from_slice::<ProviderKind>(input)),
        "ModelRef" => outcome(serde_json::from_slice::<ModelRef>(input)),
        "AgentSpec" => outcome(serde_json::from_slice::<AgentSpec>(input)),
        "Widths" => outcome(serde_json::from_slice::<Widths>(input)),
        "InputContext" => outcome(serde_json::from_slice::<InputContext>(input)),
        "Manifest" => outcome(serde_json::from_slice::<Manifest>(input)),
        "TriggerSpec" => outcome(serde_json::from_slice::<TriggerSpec>(input)),
        "Message" => outcome(serde_json::from_slice::<Message>(input)),
        "Entry" => outcome(serde_json::from_slice::<Entry>(input)),
        "Entries" => outcome(serde_json::from_slice::<Vec<Entry>>(input)),
        _ => format!("err unknown kind {}", kind),
    }
}

fn unhex(s: &str) -> Vec<u8> {
    let b = s.as_bytes();
    let digit = |c: u8| match c {
        b'0'..=b'9' => c - b'0',
        b'a'..=b'f' => c - b'a' + 10,
        _ => panic!("bad hex digit in corpus"),
    };
    b.chunks(2).map(|p| digit(p[0]) << 4 | digit(p[1])).collect()
}

fn main() {
    let path = std::env::args().nth(1).expect("usage: json-oracle CORPUS");
    let file = std::fs::File::open(&path).expect("cannot open the corpus");
    let out = std::io::stdout();
    let mut out = BufWriter::new(out.lock());
    for line in BufReader::new(file).lines() {
        let line = line.expect("cannot read the corpus");
        let (kind, hex) = line.split_once('\t').expect("a case is KIND<tab>HEX");
        let result = read(kind, &unhex(hex));
        writeln!(out, "{}", result.replace('\n', "\\n")).expect("cannot write");
    }
}
