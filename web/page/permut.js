// The page's script interface: permut.read and permut.analyse, each running
// the WebAssembly module in a Web Worker of its own. The page's controls use
// it, and so can any script in the page:
//
//   const r = await permut.analyse(csvText, { runs: 1000, seed: 42, by: "year", keepSteps: false });
//   r.results   // the results file's text (null when the table was refused)
//   r.report    // the report's text
//   r.messages  // [{kind: "error"|"warning"|"note", text, line, column}]
//
// `csv` is the table's text or its bytes (ArrayBuffer or Uint8Array; bytes
// keep a UTF-16 file recognisable). Options: runs (default 1000), seed
// (1..2147483646, default drawn at random), by ("year" or "study"),
// keepSteps, onProgress(runsDone, runs), signal (an AbortSignal: aborting
// ends the run and rejects the promise with an AbortError).
"use strict";

const permut = (() => {
  /*PERMUT_WORKER_SOURCE*/
  const MAX_TABLE_BYTES = 16 * 1024 * 1024;
  const MAX_SEED = 2147483646;

  function randomSeed() {
    const word = new Uint32Array(1);
    crypto.getRandomValues(word);
    return 1 + (word[0] % MAX_SEED);
  }

  function bytesOf(csv) {
    if (typeof csv === "string") return new TextEncoder().encode(csv);
    if (csv instanceof ArrayBuffer) return new Uint8Array(csv);
    if (csv instanceof Uint8Array) return csv;
    throw new TypeError("expected the table as a string, an ArrayBuffer or a Uint8Array");
  }

  function refused(text) {
    return { ok: false, results: null, report: null, summary: [], messages: [{ kind: "error", text, line: 0, column: 0 }] };
  }

  // One call in a fresh worker; resolves with the module's answer.
  function inWorker(message, onProgress, signal) {
    return new Promise((resolve, reject) => {
      if (signal && signal.aborted) {
        reject(new DOMException("The run was cancelled.", "AbortError"));
        return;
      }
      const url = URL.createObjectURL(new Blob([WORKER_SOURCE], { type: "text/javascript" }));
      const worker = new Worker(url);
      const finish = () => {
        worker.terminate();
        URL.revokeObjectURL(url);
        if (signal) signal.removeEventListener("abort", abort);
      };
      const abort = () => {
        finish();
        reject(new DOMException("The run was cancelled.", "AbortError"));
      };
      if (signal) signal.addEventListener("abort", abort);
      worker.onmessage = (event) => {
        const m = event.data;
        if (m.kind === "progress") {
          if (onProgress) onProgress(m.done, message.runs);
        } else if (m.kind === "answer") {
          finish();
          resolve(m.answer);
        } else {
          finish();
          resolve(refused("The computation failed in this browser: " + m.text));
        }
      };
      worker.onerror = (event) => {
        event.preventDefault();
        finish();
        resolve(refused("The computation could not start in this browser: " + (event.message || "unknown error")));
      };
      worker.postMessage(message, [message.bytes.buffer]);
    });
  }

  function checked(csv) {
    const bytes = bytesOf(csv);
    if (bytes.length > MAX_TABLE_BYTES) {
      return { error: refused("found a file of " + Math.floor(bytes.length / 1048576) +
                              " MiB, expected a table of at most 100 studies (files above 16 MiB are refused)") };
    }
    // A copy: the worker takes the buffer over.
    return { bytes: bytes.slice() };
  }

  async function read(csv, options = {}) {
    const c = checked(csv);
    if (c.error) return c.error;
    return inWorker({ kind: "read", bytes: c.bytes, by: options.by === "study" ? "study" : "year" });
  }

  async function analyse(csv, options = {}) {
    const c = checked(csv);
    if (c.error) return c.error;
    const runs = options.runs === undefined ? 1000 : Number(options.runs);
    const seed = options.seed === undefined || options.seed === null ? randomSeed() : Number(options.seed);
    if (!Number.isInteger(runs) || runs < 0 || runs > 2147483647)
      return refused("found " + options.runs + " runs, expected a whole number of runs from 0 to 2147483647");
    if (!Number.isInteger(seed) || seed < 1 || seed > MAX_SEED)
      return refused("found the seed " + options.seed + ", expected a whole number from 1 to " + MAX_SEED);
    const answer = await inWorker({ kind: "analyse", bytes: c.bytes, runs, seed,
                                    by: options.by === "study" ? "study" : "year",
                                    keepSteps: Boolean(options.keepSteps) },
                                  options.onProgress, options.signal);
    if (answer.results === undefined) answer.results = null;
    if (answer.report === undefined) answer.report = null;
    return answer;
  }

  return { read, analyse, randomSeed, MAX_TABLE_BYTES };
})();
window.permut = permut;
