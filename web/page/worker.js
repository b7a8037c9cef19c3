// The page's Web Worker: runs the WebAssembly module off the page's thread,
// so the page stays responsive during long runs. A worker is started ahead of
// its first call and serves one call after another, the module instantiated
// once; the page ends a worker to cancel its call.
//
// Messages in:  {kind: "start", wasm} first (the compiled WebAssembly.Module,
//               compiled once by the page), then calls, one at a time:
//               {kind: "read", bytes, by} or
//               {kind: "analyse", bytes, runs, seed, by, analysis, keepSteps, name, parts}
//               (runs null: the analysis's default number of runs; parts:
//               the main runs made by other workers, all of them in order,
//               or none) or
//               {kind: "part", bytes, runs, seed, by, analysis, keepSteps, part, of}
//               (part `part` of `of` parts of the main runs, made here)
// Messages out: per call, {kind: "progress", done, runs} while running, then
//               {kind: "answer", answer, memory} (the module's JSON, parsed,
//               or the part's bytes as an ArrayBuffer, null where there is
//               none, and the bytes of memory the module holds) or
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
    if (message.kind === "part") {
      const size = m._permut_make_part(at, bytes.length, runs, message.seed, byStudy, recommended, keepSteps,
                                       message.part, message.of);
      if (size === 0) return null;
      const start = m._permut_part_bytes();
      return m.HEAPU8.slice(start, start + size).buffer;
    }
    for (const part of message.parts || []) givePart(m, part);
    return JSON.parse(m.UTF8ToString(m._permut_analyse(at, bytes.length, runs, message.seed, byStudy, recommended,
                                                       keepSteps, nameAt)));
  } finally {
    m._free(at);
    m._free(nameAt);
  }
}

// A part made by another worker, into the module for the next analysis.
function givePart(m, part) {
  const bytes = new Uint8Array(part);
  const at = m._malloc(bytes.length);
  try {
    m.HEAPU8.set(bytes, at);
    m._permut_give_part(at, bytes.length);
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
                     answer instanceof ArrayBuffer ? [answer] : []);
  }).catch((error) => {
    self.postMessage({ kind: "failure", text: failureText(error) });
  });
};
