// The page's script interface: permut.read and permut.analyse, each running
// the WebAssembly module in a Web Worker. The page's controls use it, and so
// can any script in the page:
//
//   const r = await permut.analyse(csvText, { analysis: "recommended", seed: 42, by: "year" });
//   r.results   // the results file's text (null when the table was refused)
//   r.report    // the report's text
//   r.messages  // [{kind: "error"|"warning"|"note", text, line, column}]
//
// `csv` is the table's text, its bytes (ArrayBuffer or Uint8Array; bytes keep
// a UTF-16 file recognisable), or a Blob or File (what a file input or a drop
// gives). Options, each checked: analysis ("recommended", the default, or
// "classic"), runs (a whole number from 0 to 2147483647; by default
// max(10^4, 50 L) for the recommended analysis on L steps with a p-value, 1000
// for the classic one), seed (a whole number from 1 to 2147483646, drawn at
// random when left out), by ("year" or "study"), keepSteps (true or false; the
// classic analysis's choice: the recommended one always keeps the observed
// steps), name (the table's name in the report; a File's own name by default),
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

  // The main runs are made on a pool of workers, one module each (the page
  // shares no memory between them): each makes a part of the runs; then each
  // counts a part of the family-wise adjustment's steps over all the parts;
  // and one finishes the analysis from the parts and the counts, with every
  // figure of one worker. By default one worker per core, at most
  // DEFAULT_MOST_WORKERS, where the runs are at least POOL_RUNS (or the
  // recommended analysis's default, which is more).
  const MOST_WORKERS = 16, DEFAULT_MOST_WORKERS = 8, POOL_RUNS = 10000;
  const OPTIONS = {
    read: ["by", "signal"],
    analyse: ["analysis", "runs", "seed", "by", "keepSteps", "name", "workers", "onProgress", "signal"],
  };
  // Names a script may mean by another spelling (R's, say).
  const SPELLINGS = { keep_steps: "keepSteps", keepsteps: "keepSteps", on_progress: "onProgress", step: "by",
                      threads: "workers" };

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
    if (o.analysis !== undefined && o.analysis !== "recommended" && o.analysis !== "classic")
      return "found analysis: " + shown(o.analysis) + ", expected \"recommended\" (the default) or \"classic\"";
    if (o.keepSteps !== undefined && typeof o.keepSteps !== "boolean")
      return "found keepSteps: " + shown(o.keepSteps) + ", expected true or false";
    if (o.keepSteps === false && o.analysis !== "classic")
      return "found keepSteps: false with the recommended analysis, which always keeps the observed steps; " +
        "expected keepSteps left out (or true), or analysis: \"classic\" for runs that draw the step sizes too";
    if (o.workers !== undefined && !whole(o.workers, 1, MOST_WORKERS))
      return "found workers: " + shown(o.workers) + ", expected a whole number from 1 to " + MOST_WORKERS +
        " (the workers the runs are made on; by default one per core, at most " + DEFAULT_MOST_WORKERS + ")";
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
  // The module's pooling works on 128-bit SIMD vectors. This smallest module
  // using them (one i8x16.popcnt) tells whether the browser has them.
  const SIMD_PROBE = new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0, 1, 5, 1, 96, 0, 1, 123, 3, 2, 1, 0, 10, 10, 1, 8, 0,
    65, 0, 253, 15, 253, 98, 11]);
  function wasmModule() {
    if (!compiled && !WebAssembly.validate(SIMD_PROBE)) {
      return Promise.reject(new Error("this browser's WebAssembly has no 128-bit SIMD, which permut needs " +
        "(Chrome or Edge 91, Firefox 89, Safari 16.4 or later have it)"));
    }
    if (!compiled) {
      const text = atob(WASM_BASE64);
      const bytes = new Uint8Array(text.length);
      for (let i = 0; i < text.length; ++i) bytes[i] = text.charCodeAt(i);
      compiled = WebAssembly.compile(bytes);
      compiled.catch(() => { compiled = null; });
    }
    return compiled;
  }

  // Workers started ahead, each with the module instantiated (or on the way):
  // a call takes one and finds it ready, and the next one is started as it
  // does, so that a call cancelled by ending its worker leaves one for the
  // next call. A worker that answered goes back for the next call (as many
  // as a pool takes, so that the next pool finds its workers warmed up),
  // unless IDLE_WORKERS wait already or its memory grew past IDLE_MEMORY
  // (WebAssembly memory never shrinks: a page left idle after a long run
  // holds no large memory).
  const IDLE_WORKERS = DEFAULT_MOST_WORKERS;
  const IDLE_MEMORY = 64 * 1024 * 1024;
  const idle = [];
  let workerUrl = null;

  function startWorker() {
    if (!workerUrl) workerUrl = URL.createObjectURL(new Blob([WORKER_SOURCE], { type: "text/javascript" }));
    const worker = new Worker(workerUrl);
    const entry = { worker, failure: null };
    // An error before a call takes the worker: the call starts another.
    worker.onerror = (event) => {
      event.preventDefault();
      entry.failure = event.message || "unknown error";
    };
    entry.started = wasmModule().then((wasm) => worker.postMessage({ kind: "start", wasm }));
    entry.started.catch(() => {});
    return entry;
  }

  function takeWorker() {
    let entry = idle.pop();
    while (entry && entry.failure) {
      entry.worker.terminate();
      entry = idle.pop();
    }
    if (!entry) entry = startWorker();
    if (idle.length === 0) idle.push(startWorker());
    return entry;
  }

  function giveBack(entry, memory) {
    if (idle.length < IDLE_WORKERS && !(memory > IDLE_MEMORY)) idle.push(entry);
    else entry.worker.terminate();
  }

  // One call in a worker of its own for the call's time; resolves with the
  // module's answer.
  async function inWorker(message, onProgress, signal) {
    if (signal && signal.aborted) throw new DOMException("The run was cancelled.", "AbortError");
    const entry = takeWorker();
    try {
      await entry.started;
    } catch (error) {
      entry.worker.terminate();
      return refused("The computation could not start in this browser: " + (error && error.message || error));
    }
    return new Promise((resolve, reject) => {
      const worker = entry.worker;
      let settled = false;
      const finish = () => {
        settled = true;
        if (signal) signal.removeEventListener("abort", abort);
      };
      const abort = () => {
        if (settled) return;
        finish();
        worker.terminate();
        reject(new DOMException("The run was cancelled.", "AbortError"));
      };
      if (signal) {
        if (signal.aborted) {
          abort();
          return;
        }
        signal.addEventListener("abort", abort);
      }
      worker.onmessage = (event) => {
        const m = event.data;
        if (settled) return;
        if (m.kind === "progress") {
          if (onProgress) onProgress(m.done, m.runs);
        } else if (m.kind === "answer") {
          finish();
          worker.onmessage = null;
          worker.onerror = (e) => {
            e.preventDefault();
            entry.failure = e.message || "unknown error";
          };
          giveBack(entry, m.memory);
          resolve(m.answer);
        } else {
          finish();
          worker.terminate();
          resolve(refused("The computation failed in this browser: " + m.text));
        }
      };
      worker.onerror = (event) => {
        event.preventDefault();
        if (settled) return;
        finish();
        worker.terminate();
        resolve(refused("The computation could not start in this browser: " + (event.message || "unknown error")));
      };
      if (entry.failure) {
        finish();
        worker.terminate();
        resolve(refused("The computation could not start in this browser: " + entry.failure));
        return;
      }
      worker.postMessage(message, [message.bytes.buffer, ...(message.parts || []), ...(message.counts || [])]);
    });
  }

  // The first worker is started with the page, so that the first call finds
  // the module compiled and instantiated.
  if (typeof Worker !== "undefined") idle.push(startWorker());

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

  // The analysis with its main runs made in `workers` parts, one worker
  // each, the adjustment's steps counted in as many parts (at most one a
  // step), then finished by one worker from the parts and the counts.
  // Progress counts the parts' runs together and never goes back. Where a
  // part cannot be made (a table refused, a run that stops), one worker makes
  // the analysis alone and gives its answer, with its message; steps whose
  // counts do not come back are counted by the finishing worker.
  async function pooled(message, workers, onProgress, signal) {
    const done = new Array(workers).fill(0);
    let shownRuns = 0;
    const forward = (runsDone, runs) => {
      if (onProgress && runsDone > shownRuns) {
        shownRuns = runsDone;
        onProgress(runsDone, runs);
      }
    };
    let total = 0;
    const sum = () => done.reduce((a, b) => a + b, 0);
    const parts = await Promise.all(done.map((_, part) => inWorker(
      { ...message, kind: "part", bytes: message.bytes.slice(), part, of: workers },
      (runsDone, runs) => {
        total = runs;
        done[part] = runsDone;
        forward(sum(), runs);
      }, signal).then((answer) => {
      // A part made: all its runs done (its bytes begin with its first and last run).
      if (Array.isArray(answer)) {
        const [first, last] = new BigInt64Array(answer[0], 0, 2);
        done[part] = Number(last - first) + 1;
        if (total > 0) forward(sum(), total);
      }
      return answer;
    })));
    if (!parts.every((p) => Array.isArray(p))) {
      return { ...(await inWorker(message, onProgress, signal)), workers: 1 };
    }
    // Each part came with itself narrowed to each part of the steps.
    const counters = Math.min(...parts.map((p) => p.length)) - 1;
    const counted = await Promise.all(Array.from({ length: counters }, (_, part) => inWorker(
      { ...message, kind: "count", bytes: message.bytes.slice(), parts: parts.map((p) => p[1 + part]), part,
        of: counters }, null, signal)));
    const counts = counted.filter((c) => c instanceof ArrayBuffer);
    return { ...(await inWorker({ ...message, parts: parts.map((p) => p[0]), counts }, forward, signal)), workers };
  }

  async function analyse(csv, options = {}) {
    const fault = optionsFault(options, "analyse");
    if (fault) return refused(fault);
    const c = await checked(csv);
    if (c.error) return c.error;
    // null: the analysis's default, which depends on the table's steps.
    const runs = options.runs === undefined ? null : options.runs;
    const analysis = options.analysis === "classic" ? "classic" : "recommended";
    const seed = options.seed === undefined ? randomSeed() : options.seed;
    const name = options.name !== undefined ? options.name
      : typeof File !== "undefined" && csv instanceof File ? csv.name : "";
    const message = { kind: "analyse", bytes: c.bytes, runs, seed, name, analysis,
                      by: options.by === "study" ? "study" : "year",
                      keepSteps: analysis === "recommended" || options.keepSteps === true };
    const cores = typeof navigator !== "undefined" && navigator.hardwareConcurrency || 1;
    const workers = options.workers !== undefined ? options.workers : Math.min(cores, DEFAULT_MOST_WORKERS);
    const many = runs === null ? analysis === "recommended" : runs >= POOL_RUNS;
    const answer = workers > 1 && many ? await pooled(message, workers, options.onProgress, options.signal)
      : { ...(await inWorker(message, options.onProgress, options.signal)), workers: 1 };
    if (answer.results === undefined) answer.results = null;
    if (answer.report === undefined) answer.report = null;
    return answer;
  }

  return { read, analyse, randomSeed, MAX_TABLE_BYTES };
})();
window.permut = permut;
