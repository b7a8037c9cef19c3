// The page's script interface: permut.read and permut.analyse, each running
// the WebAssembly module in a Web Worker of its own. The page's controls use
// it, and so can any script in the page:
//
//   const r = await permut.analyse(csvText, { runs: 1000, seed: 42, by: "year", keepSteps: false });
//   r.results   // the results file's text (null when the table was refused)
//   r.report    // the report's text
//   r.messages  // [{kind: "error"|"warning"|"note", text, line, column}]
//
// `csv` is the table's text, its bytes (ArrayBuffer or Uint8Array; bytes keep
// a UTF-16 file recognisable), or a Blob or File (what a file input or a drop
// gives). Options, each checked: runs (a whole number from 0 to 2147483647,
// default 1000), seed (a whole number from 1 to 2147483646, drawn at random
// when left out), by ("year" or "study"), keepSteps (true or false), name
// (the table's name in the report; a File's own name by default),
// onProgress(runsDone, runs), signal (an AbortSignal: aborting ends the run
// and rejects the promise with an AbortError). An option of another name,
// type or value gives an answer with ok false and an error naming the option
// and what it takes. permut.read(csv, {by, signal}) reads the table only.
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

  // The table's bytes, or null for what is no table.
  async function bytesOf(csv) {
    if (typeof csv === "string") return new TextEncoder().encode(csv);
    if (csv instanceof ArrayBuffer) return new Uint8Array(csv);
    if (csv instanceof Uint8Array) return csv;
    if (typeof Blob !== "undefined" && csv instanceof Blob) {
      if (csv.size > MAX_TABLE_BYTES) return { size: csv.size };
      return new Uint8Array(await csv.arrayBuffer());
    }
    return null;
  }

  const OPTIONS = {
    read: ["by", "signal"],
    analyse: ["runs", "seed", "by", "keepSteps", "name", "onProgress", "signal"],
  };
  // Names a script may mean by another spelling (R's, say).
  const SPELLINGS = { keep_steps: "keepSteps", keepsteps: "keepSteps", on_progress: "onProgress", step: "by" };

  function shown(value) {
    if (typeof value === "string") return JSON.stringify(value);
    if (value === null || typeof value !== "object") return String(value);
    return Object.prototype.toString.call(value).slice(8, -1);
  }

  // What is wrong with the options, or "".
  function optionsFault(options, call) {
    if (options === undefined) return "";
    if (options === null || typeof options !== "object" || Array.isArray(options))
      return "found the options " + shown(options) + ", expected an object such as { runs: 1000, seed: 42 }";
    for (const name of Object.keys(options)) {
      if (OPTIONS[call].includes(name)) continue;
      const meant = SPELLINGS[name] || SPELLINGS[name.toLowerCase()] ||
        OPTIONS[call].find((known) => known.toLowerCase() === name.toLowerCase());
      return "found the option " + shown(name) + ", expected " +
        (meant && OPTIONS[call].includes(meant) ? shown(meant) + " (permut." + call + " takes " : "one of (") +
        OPTIONS[call].join(", ") + ")";
    }
    const o = options;
    if (o.by !== undefined && o.by !== "year" && o.by !== "study")
      return "found by: " + shown(o.by) + ", expected \"year\" (one information step per year) or \"study\"";
    if (call === "read") return signalFault(o.signal);
    const whole = (v, low, high) => typeof v === "number" && Number.isInteger(v) && v >= low && v <= high;
    if (o.runs !== undefined && !whole(o.runs, 0, 2147483647))
      return "found runs: " + shown(o.runs) + ", expected a whole number of runs from 0 to 2147483647 (a number, " +
        "not text)";
    if (o.seed !== undefined && !whole(o.seed, 1, MAX_SEED))
      return "found seed: " + shown(o.seed) + ", expected a whole number from 1 to " + MAX_SEED +
        " (or no seed, for one drawn at random)";
    if (o.name !== undefined && typeof o.name !== "string")
      return "found name: " + shown(o.name) + ", expected the table's name as text (a file name)";
    if (o.keepSteps !== undefined && typeof o.keepSteps !== "boolean")
      return "found keepSteps: " + shown(o.keepSteps) + ", expected true or false";
    if (o.onProgress !== undefined && typeof o.onProgress !== "function")
      return "found onProgress: " + shown(o.onProgress) + ", expected a function (runsDone, runs)";
    return signalFault(o.signal);
  }

  function signalFault(signal) {
    if (signal === undefined || signal instanceof AbortSignal) return "";
    return "found signal: " + shown(signal) + ", expected an AbortSignal (from an AbortController)";
  }

  function refused(text) {
    return { ok: false, results: null, report: null, summary: [], messages: [{ kind: "error", text, line: 0, column: 0 }] };
  }

  // The WebAssembly module, compiled once for every call (the browser
  // compiles it off the page's thread).
  let compiled = null;
  function wasmModule() {
    if (!compiled) {
      const text = atob(WASM_BASE64);
      const bytes = new Uint8Array(text.length);
      for (let i = 0; i < text.length; ++i) bytes[i] = text.charCodeAt(i);
      compiled = WebAssembly.compile(bytes);
      compiled.catch(() => { compiled = null; });
    }
    return compiled;
  }

  // One call in a fresh worker; resolves with the module's answer.
  async function inWorker(message, onProgress, signal) {
    try {
      message.wasm = await wasmModule();
    } catch (error) {
      return refused("The computation could not start in this browser: " + (error && error.message || error));
    }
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

  async function checked(csv) {
    const bytes = await bytesOf(csv);
    if (bytes === null) {
      return { error: refused("found the table as " + shown(csv) + ", expected its text (a string), its bytes " +
                              "(an ArrayBuffer or Uint8Array), or a Blob or File") };
    }
    const size = bytes.size !== undefined ? bytes.size : bytes.length;
    if (size > MAX_TABLE_BYTES) {
      return { error: refused("found a file of " + Math.floor(size / 1048576) +
                              " MiB, expected a table of at most 100 studies (files above 16 MiB are refused)") };
    }
    // A copy: the worker takes the buffer over.
    return { bytes: bytes.slice() };
  }

  async function read(csv, options = {}) {
    const fault = optionsFault(options, "read");
    if (fault) return refused(fault);
    const c = await checked(csv);
    if (c.error) return c.error;
    return inWorker({ kind: "read", bytes: c.bytes, by: options.by === "study" ? "study" : "year" },
                    null, options.signal);
  }

  async function analyse(csv, options = {}) {
    const fault = optionsFault(options, "analyse");
    if (fault) return refused(fault);
    const c = await checked(csv);
    if (c.error) return c.error;
    const runs = options.runs === undefined ? 1000 : options.runs;
    const seed = options.seed === undefined ? randomSeed() : options.seed;
    const name = options.name !== undefined ? options.name
      : typeof File !== "undefined" && csv instanceof File ? csv.name : "";
    const answer = await inWorker({ kind: "analyse", bytes: c.bytes, runs, seed, name,
                                    by: options.by === "study" ? "study" : "year",
                                    keepSteps: options.keepSteps === true },
                                  options.onProgress, options.signal);
    if (answer.results === undefined) answer.results = null;
    if (answer.report === undefined) answer.report = null;
    return answer;
  }

  return { read, analyse, randomSeed, MAX_TABLE_BYTES };
})();
window.permut = permut;
