// The published encoders' counts, from the pinned tiktoken package:
//   node tiktoken_counts.js PACKAGE_DIR INPUT.json
// INPUT.json is {"texts": [...], "files": [...]} (files read as UTF-8); prints
// {"texts": [[cl100k_base, o200k_base], ...], "files": [...]} with special tokens allowed.
const fs = require("fs");
const { get_encoding } = require(process.argv[2]);
const input = JSON.parse(fs.readFileSync(process.argv[3], "utf8"));
const encodings = ["cl100k_base", "o200k_base"].map((name) => get_encoding(name));
const counts = (text) => encodings.map((e) => e.encode(text, "all").length);
const out = {
  texts: (input.texts || []).map(counts),
  files: (input.files || []).map((path) => counts(fs.readFileSync(path, "utf8"))),
};
for (const e of encodings) e.free();
process.stdout.write(JSON.stringify(out));
