// The page's Web Worker: runs the WebAssembly module off the page's thread,
// so the page stays responsive during long runs. A worker is started ahead of
// its first call and serves one call after another, the module instantiated
// once; the page ends a worker to cancel its call.
//
// Messages in:  {kind: "start", wasm} first (the compiled WebAssembly.Module,
//               compiled once by the page), then calls, one at a time:
//               {kind: "read", bytes, by} or
//               {kind: "analyse", bytes, runs, seed, by, analysis, keepSteps, name, parts, counts}
//               (runs null: the analysis's default number of runs; parts:
//               the main runs made by other workers, all of them in order,
//               or none; counts: steps of the family-wise adjustment counted
//               by other workers, any of them) or
//               {kind: "part", bytes, runs, seed, by, analysis, keepSteps, part, of}
//               (part `part` of `of` parts of the main runs, made here) or
//               {kind: "count", bytes, runs, seed, by, analysis, keepSteps, parts, part, of}
//               (part `part` of `of` parts of the adjustment's steps, counted
//               here from all the parts of the main runs narrowed to them)
// Messages out: per call, {kind: "progress", done, runs} while running, then
//               {kind: "answer", answer, memory} (the module's JSON, parsed,
//               the counts' bytes as an ArrayBuffer, or for a part an array:
//               its bytes, then for each of the min(of, L) parts of the L
//               steps (none where that is one) the part narrowed to them;
//               null where there is none; and the bytes of memory the
//               module holds) or
//               {kind: "failure", text}.
"use strict";

/*PERMUT_MODULE*/

let progressShown = 0;
let module = null;  // the promise of the instantiated module

function failureText(error) {
  return String(error && error.message ? error.message : error);
}

function start(wasm) {
  // A module that cannot be instantiated rejects here rather than never settling.
  let failed;
  const instantiated = new Promise((resolve, reject) => { failed = reject; });
  const created = createPermutModule({
    onProgress: (done, runs) => {
      // At most ten messages a second: the page draws no faster.
      const now = performance.now();
      if (done === runs || now - progressShown >= 100) {
        progressShown = now;
        self.postMessage({ kind: "progress", done, runs });
      }
    },
    print: () => {},
    printErr: () => {},
    instantiateWasm: (imports, receive) => {
      WebAssembly.instantiate(wasm, imports).then((instance) => receive(instance, wasm)).catch(failed);
      return {};
    },
  });
  return Promise.race([created, instantiated]);
}

function call(m, message) {
  const bytes = message.bytes;
  const at = m._malloc(bytes.length + 1);
  m.HEAPU8.set(bytes, at);
  const byStudy = message.by === "study" ? 1 : 0;
  const name = message.name || "";
  const nameAt = m._malloc(m.lengthBytesUTF8(name) + 1);
  m.stringToUTF8(name, nameAt, m.lengthBytesUTF8(name) + 1);
  const runs = message.runs === null ? -1 : message.runs;
  const recommended = message.analysis === "classic" ? 0 : 1;
  const keepSteps = message.keepSteps ? 1 : 0;
  try {
    if (message.kind === "read") return JSON.parse(m.UTF8ToString(m._permut_read_table(at, bytes.length, byStudy)));
    // The bytes of `size` at permut_part_bytes(), null for none.
    const made = (size) => size === 0 ? null
      : m.HEAPU8.slice(m._permut_part_bytes(), m._permut_part_bytes() + size).buffer;
    if (message.kind === "part") {
      const part = made(m._permut_make_part(at, bytes.length, runs, message.seed, byStudy, recommended, keepSteps,
                                            message.part, message.of));
      if (part === null) return null;
      // The part begins with its first and last run and L.
      const counters = Math.min(message.of, Number(new BigInt64Array(part, 0, 3)[2]));
      const narrow = [];
      for (let c = 0; counters > 1 && c < counters; ++c) narrow.push(made(m._permut_narrow_part(c, counters)));
      return narrow.includes(null) ? [part] : [part, ...narrow];
    }
    if (message.kind === "count") {
      for (const part of message.parts) give(m, m._permut_give_part, part);
      return made(m._permut_count_part(at, bytes.length, runs, message.seed, byStudy, recommended, keepSteps,
                                       message.part, message.of));
    }
    for (const part of message.parts || []) give(m, m._permut_give_part, part);
    for (const counts of message.counts || []) give(m, m._permut_give_counts, counts);
    return JSON.parse(m.UTF8ToString(m._permut_analyse(at, bytes.length, runs, message.seed, byStudy, recommended,
                                                       keepSteps, nameAt)));
  } finally {
    m._free(at);
    m._free(nameAt);
  }
}

// A part or counts made by another worker, into the module for the next
// call through `take` (_permut_give_part or _permut_give_counts).
function give(m, take, buffer) {
  const bytes = new Uint8Array(buffer);
  const at = m._malloc(bytes.length);
  try {
    m.HEAPU8.set(bytes, at);
    take(at, bytes.length);
  } finally {
    m._free(at);
  }
}

self.onmessage = (event) => {
  const message = event.data;
  if (message.kind === "start") {
    module = start(message.wasm);
    module.catch(() => {});
    return;
  }
  module.then((m) => {
    progressShown = 0;
    const answer = call(m, message);
    self.postMessage({ kind: "answer", answer, memory: m.HEAPU8.length },
                     Array.isArray(answer) ? answer : answer instanceof ArrayBuffer ? [answer] : []);
  }).catch((error) => {
    self.postMessage({ kind: "failure", text: failureText(error) });
  });
};
