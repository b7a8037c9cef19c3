// The page's Web Worker: runs the WebAssembly module off the page's thread,
// so the page stays responsive during long runs. One worker serves one call;
// the page ends it to cancel.
//
// Messages in:  {kind: "read", bytes, by, wasm} or {kind: "analyse", bytes, runs, seed, by, keepSteps, name, wasm}
//               (wasm: the compiled WebAssembly.Module, compiled once by the page)
// Messages out: {kind: "progress", done} while running, then {kind: "answer", answer}
//               (the module's JSON, parsed) or {kind: "failure", text}.
"use strict";

/*PERMUT_MODULE*/

let progressShown = 0;

function call(module, message) {
  const bytes = message.bytes;
  const at = module._malloc(bytes.length + 1);
  module.HEAPU8.set(bytes, at);
  const byStudy = message.by === "study" ? 1 : 0;
  const name = message.name || "";
  const nameAt = module._malloc(module.lengthBytesUTF8(name) + 1);
  module.stringToUTF8(name, nameAt, module.lengthBytesUTF8(name) + 1);
  let text;
  try {
    text = message.kind === "read"
      ? module.UTF8ToString(module._permut_read_table(at, bytes.length, byStudy))
      : module.UTF8ToString(module._permut_analyse(at, bytes.length, message.runs, message.seed, byStudy,
                                                   message.keepSteps ? 1 : 0, nameAt));
  } finally {
    module._free(at);
    module._free(nameAt);
  }
  return JSON.parse(text);
}

self.onmessage = (event) => {
  const message = event.data;
  createPermutModule({
    onProgress: (done) => {
      // At most ten messages a second: the page draws no faster.
      const now = performance.now();
      if (done === message.runs || now - progressShown >= 100) {
        progressShown = now;
        self.postMessage({ kind: "progress", done });
      }
    },
    print: () => {},
    printErr: () => {},
    instantiateWasm: (imports, receive) => {
      WebAssembly.instantiate(message.wasm, imports).then((instance) => receive(instance, message.wasm))
        .catch((error) => self.postMessage({ kind: "failure", text: String(error && error.message ? error.message : error) }));
      return {};
    },
  }).then((module) => {
    self.postMessage({ kind: "answer", answer: call(module, message) });
  }).catch((error) => {
    self.postMessage({ kind: "failure", text: String(error && error.message ? error.message : error) });
  });
};
