// The browser page in headless Chromium, used as a researcher uses it: the
// built file opened from file://, a table chosen, the runs started, the
// results file downloaded and compared byte for byte with what
// permut-prepare and permut write for the same table and seed.
//   node --test tests/web/   (scripts/web.sh --test; PERMUT_BUILD_DIR as there)
"use strict";
const test = require("node:test");
const assert = require("node:assert");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { execFileSync, spawnSync } = require("node:child_process");
const { launch, top, build, page_url } = require("./browser.js");

const bcg = path.join(top, "examples", "bcg", "trials.csv");
const lau = path.join(__dirname, "lau1992.csv");
// NA in a needed column and in a column not read, an author column, ni beside
// the group sizes and a zero cell: every kind of warning.
const warned = path.join(__dirname, "warnings.csv");

function fresh_dir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), "permut-web-"));
}

// permut-prepare, then permut with the seed, in a fresh folder: the results
// file (and, with `report`, the report: {results, report}). `analysis` is
// "recommended" (--recommended), "classic" or "keep" (--keep-steps).
function console_results(table, seed, runs, analysis, report) {
  const dir = fresh_dir();
  const flags = { recommended: ["--recommended"], classic: [], keep: ["--keep-steps"] }[analysis];
  assert.ok(flags, analysis);
  try {
    execFileSync(path.join(build, "permut-prepare"), ["--runs", String(runs), table], { cwd: dir, stdio: "ignore" });
    const seed_args = ["--seed", String(seed)];
    const args = [...seed_args, ...flags, "--results", "results.csv",
                  ...(report ? ["--report", "report.txt", "--steps", "steps.csv"] : [])];
    execFileSync(path.join(build, "permut"), args, { cwd: dir, input: fs.readFileSync(path.join(dir, "answers.txt")),
                                                     stdio: ["pipe", "ignore", "ignore"] });
    const results = fs.readFileSync(path.join(dir, "results.csv"), "utf8");
    return report ? { results, report: fs.readFileSync(path.join(dir, "report.txt"), "utf8") } : results;
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

let browser, close, page, requests, errors, downloads;

test.before(async () => {
  ({ browser, close } = await launch());
  page = await browser.newPage();
  // Waits measured in seconds, not in the tests' own steps: a machine busy with
  // other builds can take far longer than usual for any of them.
  page.setDefaultTimeout(180000);
  requests = [];
  errors = [];
  page.on("request", (r) => requests.push(r.url()));
  page.on("pageerror", (e) => errors.push(e.message));
  downloads = fresh_dir();
  const cdp = await page.createCDPSession();
  await cdp.send("Browser.setDownloadBehavior", { behavior: "allow", downloadPath: downloads });
  await page.goto(page_url);
});

test.after(async () => {
  await close();
  fs.rmSync(downloads, { recursive: true, force: true });
});

async function choose(file) {
  await (await page.$("#file")).uploadFile(file);
  await page.waitForFunction(() => document.querySelector("#summary li, #messages li") !== null);
}

async function set_value(id, value) {
  await page.$eval(id, (e, v) => { e.value = v; e.dispatchEvent(new Event("change")); }, String(value));
}

// Runs, then downloads the results file; `name`, when given, is the name the
// page must give it.
async function run_and_download(name) {
  await page.click("#run");
  await page.waitForFunction(() => !document.getElementById("result").hidden ||
                                   document.querySelector("#run-messages li") !== null, { timeout: 180000 });
  const given = await page.$eval("#download-results", (a) => a.download);
  if (name) assert.strictEqual(given, name);
  const target = path.join(downloads, given);
  fs.rmSync(target, { force: true });
  await page.click("#download-results");
  for (let i = 0; i < 200 && !fs.existsSync(target); ++i) await new Promise((r) => setTimeout(r, 50));
  return fs.readFileSync(target, "utf8");
}

async function choose_analysis(analysis) {
  await page.$eval("#analysis", (e, a) => { e.value = a; e.dispatchEvent(new Event("change")); }, analysis);
}

test("the page's results file equals the console tools' for the same table, analysis and seed", async () => {
  // The recommended analysis is preselected, with its runs; classic offered with its keep-steps box.
  const fresh = await page.evaluate(() => ({
    analysis: document.getElementById("analysis").value,
    runs: document.getElementById("runs").value,
    keep: document.getElementById("keep-steps-label").hidden,
  }));
  assert.deepStrictEqual(fresh, { analysis: "recommended", runs: "10000", keep: true });
  await choose_analysis("classic");
  assert.strictEqual(await page.$eval("#keep-steps-label", (e) => e.hidden), false);
  assert.strictEqual(await page.$eval("#runs", (e) => e.value), "1000");
  await choose_analysis("recommended");
  for (const [table, seed, runs, analysis] of [[bcg, 4711, 1000, "classic"], [lau, 30001, 1000, "classic"],
                                               [bcg, 4711, 2000, "recommended"], [lau, 30001, 2000, "recommended"],
                                               // Runs enough for a pool of workers.
                                               [lau, 30001, 12000, "recommended"]]) {
    await choose_analysis(analysis);
    await choose(table);
    await set_value("#seed", seed);
    await set_value("#runs", runs);
    const got = await run_and_download(path.basename(table, ".csv") + "-seed" + seed + "-results.csv");
    assert.strictEqual(got, console_results(table, seed, runs, analysis), path.basename(table) + ", " + analysis);
    // The verdict in words, the table of every step (with years) and both panels.
    const shown = await page.evaluate(() => ({
      verdict: document.getElementById("verdict").textContent,
      rows: document.querySelectorAll("#steps tbody tr").length,
      panels: document.querySelectorAll("#picture svg path").length,
      png: document.getElementById("download-png").href,
    }));
    assert.match(shown.verdict, analysis === "classic" ? /^Classic analysis: each step's p-value tests/
                                                       : /^(No evidence that the order|The order of the studies mattered)/);
    assert.strictEqual(shown.rows, got.trim().split("\n").length - 1);
    assert.ok(shown.panels >= 4);
  }
  await choose_analysis("recommended");
  await page.waitForFunction(() => document.getElementById("download-png").href.startsWith("blob:"));
});

// A table of `studies` trials as ai, bi, ci, di cells with years (several
// trials to some years), drawn from a seeded generator.
function random_table(seed, studies) {
  let x = seed;
  const uniform = () => (x = (x * 16807) % 2147483647) / 2147483647;
  const lines = ["study,year,ai,bi,ci,di"];
  let year = 1970;
  for (let i = 1; i <= studies; ++i) {
    if (uniform() < 0.6) year += 1 + Math.floor(3 * uniform());
    const n = 20 + Math.floor(400 * uniform()), risk = 0.05 + 0.4 * uniform(), ratio = 0.3 + 1.6 * uniform();
    const ai = Math.floor(n * Math.min(0.95, risk * ratio) * (0.5 + uniform())) % n, ci = Math.floor(n * risk);
    lines.push(`T${i},${year},${ai},${n - ai},${ci},${n - ci}`);
  }
  return lines.join("\n") + "\n";
}

test("random tables: the page's results file equals the console's, every step pooled as in the console", async () => {
  // The page pools four steps at a time in 128-bit vectors, the console in
  // 256-bit ones: each lane must still round as one step alone does.
  const dir = fresh_dir();
  try {
    for (let t = 0; t < 10; ++t) {
      const file = path.join(dir, `table${t}.csv`);
      fs.writeFileSync(file, random_table(1000 + t, 6 + 9 * t));
      const csv = fs.readFileSync(file, "utf8");
      for (const analysis of ["classic", "recommended"]) {
        const r = await page.evaluate((text, o) => permut.analyse(text, o), csv, { analysis, runs: 300, seed: 77 + t });
        assert.ok(r.ok, JSON.stringify(r.messages));
        assert.strictEqual(r.results, console_results(file, 77 + t, 300, analysis), `table ${t}, ${analysis}`);
      }
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test("runs made on a pool of workers give the console's results file, on any number of workers", async () => {
  const csv = fs.readFileSync(lau, "utf8");
  for (const analysis of ["classic", "keep", "recommended"]) {
    const options = analysis === "recommended" ? { analysis } : { analysis: "classic", keepSteps: analysis === "keep" };
    const want = console_results(lau, 4242, 12000, analysis);
    for (const workers of [1, 2, 3, 5, undefined]) {
      const r = await page.evaluate(async (text, o) => {
        const progress = [];
        const answer = await permut.analyse(text, { ...o, onProgress: (done, runs) => progress.push([done, runs]) });
        return { ...answer, progress };
      }, csv, { ...options, runs: 12000, seed: 4242, ...(workers ? { workers } : {}) });
      const label = `${analysis}, ${workers || "default"} workers`;
      assert.strictEqual(r.results, want, label);
      const cores = await page.evaluate(() => navigator.hardwareConcurrency);
      assert.strictEqual(r.workers, workers || Math.min(cores, 8), label);
      // Progress counts every part's runs together, never back, up to all of them.
      assert.ok(r.progress.every(([done], i) => i === 0 || done > r.progress[i - 1][0]), label);
      assert.ok(r.progress.at(-1)[0] >= 12000, label);
    }
  }
  // Below 10,000 runs one worker makes them; a table refused is refused alike on a pool.
  const few = await page.evaluate((text) => permut.analyse(text, { runs: 9999, seed: 5, workers: 4 }), csv);
  assert.strictEqual(few.workers, 1);
  const bad = "study,year,ai,bi,ci,di\nA,1990,4,119,11,128\n";
  const refused = await page.evaluate(async (text) => [await permut.analyse(text, { runs: 20000, seed: 5, workers: 4 }),
                                                       await permut.analyse(text, { runs: 20000, seed: 5, workers: 1 })],
                                      bad);
  assert.strictEqual(refused[0].ok, false);
  assert.deepStrictEqual(refused[0].messages, refused[1].messages);
});

test("cancelling runs on a pool ends every worker, and the next call works", async () => {
  const csv = fs.readFileSync(bcg, "utf8");
  const outcome = await page.evaluate(async (text) => {
    const controller = new AbortController();
    let seen = 0;
    const long = permut.analyse(text, { runs: 20000000, seed: 2, workers: 4, signal: controller.signal,
                                        onProgress: (done) => { seen = done; if (done > 40000) controller.abort(); } });
    const error = await long.then(() => "finished", (e) => e.name);
    const next = await permut.analyse(text, { runs: 12000, seed: 9, workers: 3 });
    return { error, seen, next: next.results };
  }, csv);
  assert.strictEqual(outcome.error, "AbortError");
  assert.ok(outcome.seen > 40000 && outcome.seen < 20000000);
  assert.strictEqual(outcome.next, console_results(bcg, 9, 12000, "recommended"));
});

test("the script interface gives the console program's results file and report, in both analyses", async () => {
  const csv = fs.readFileSync(bcg, "utf8");
  for (const analysis of ["classic", "keep", "recommended"]) {
    const options = analysis === "recommended" ? { analysis } : { analysis: "classic", keepSteps: analysis === "keep" };
    const r = await page.evaluate((text, o) => permut.analyse(text, { ...o, runs: 500, seed: 999, name: "trials.csv" }),
                                  csv, options);
    const want = console_results(bcg, 999, 500, analysis, true);
    assert.strictEqual(r.results, want.results, analysis);
    // The same report in the page's words: the table by name, the page's
    // settings for the console's options, and no bracketed sentence on 1/2
    // (no table of bcg has a zero cell). Paragraphs compared unwrapped.
    const unwrapped = (report) => report.slice(report.indexOf("\nSettings\n")).replace(/\n  /g, " ");
    const page_words = unwrapped(r.report)
      .replace("the seed 999 in the page's Seed field repeats them", "--seed 999 repeats them")
      .replaceAll("the page's setting \"Keep the observed steps\"", "--keep-steps")
      .replaceAll("the page's Analysis setting \"recommended\"", "--recommended");
    // The page writes no transcript, so its report does not explain one.
    const console_words = unwrapped(want.report).replace(/ \[When permut-prepare made .*?\]/, "")
      .replace(/ In the transcript, sig marks .*?\(p >= 0\.05: not flagged\)\./, "");
    assert.strictEqual(page_words, console_words, analysis);
    assert.doesNotMatch(r.report, /--|README|\[When/);
    assert.match(r.report, /the table\s+trials.csv\s+read in the browser page/);
    assert.deepStrictEqual(r.messages, []);
  }
});

test("the page gives permut-prepare's summary and every warning, and the same results file", async () => {
  const dir = fresh_dir();
  let out;
  try {
    const prepared = spawnSync(path.join(build, "permut-prepare"), [warned], { cwd: dir, encoding: "utf8" });
    assert.strictEqual(prepared.status, 0, prepared.stderr);
    out = prepared;
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
  const r = await page.evaluate((text) => permut.analyse(text, { runs: 300, seed: 8080 }),
                                fs.readFileSync(warned, "utf8"));
  assert.strictEqual(r.results, console_results(warned, 8080, 300, "recommended"));
  // The summary is what permut-prepare prints before naming the files it wrote.
  const printed = out.stdout.slice(0, out.stdout.indexOf("\nWrote ")).split("\n");
  assert.deepStrictEqual(r.summary, printed.map((line) => line.replace(warned, "the table")));
  // The table's warnings, then the runs' caution on few orders (5 studies, 120 orders, 300 runs).
  assert.deepStrictEqual(r.messages.map((m) => m.kind), ["warning", "warning", "warning", "warning"]);
  assert.deepStrictEqual(r.warning_lines, ["The studies can fill these steps in so few distinct orders that the " +
                                           "runs repeat them: the p-values take only a few values, and more runs only " +
                                           "repeat them."]);
  // Each warning line on permut-prepare's stderr, with its line, is among the page's.
  const lines = out.stderr.trim().split("\n");
  assert.ok(lines.length > 0);
  for (const line of lines) {
    const [, at, label, words] = /^permut-prepare: .*:(\d+): warning: (?:(.*?): )?(no value in .*)$/.exec(line);
    assert.ok(r.messages.some((m) => m.line === Number(at) && m.text === `${label} (line ${at}): ${words}`), line);
  }
  assert.deepStrictEqual(r.messages.slice(0, 4).map((m) => m.text), [
    "Rosenthal (line 4): no value in column \"ai\"; the row is left out",
    "Stein (1953, line 7): a zero cell; 1/2 added to all four cells",
    "column \"ni\" ignored: the subjects come from n1i + n2i",
    "column \"notes\" ignored",
  ]);
  // The page lists them as it got them.
  await page.$eval("#summary", (e) => e.replaceChildren());
  await page.$eval("#messages", (e) => e.replaceChildren());
  await choose(warned);
  const shown = await page.$$eval("#messages li", (items) => items.map((e) => e.textContent));
  assert.deepStrictEqual(shown, r.messages.slice(0, 4).map((m) => "Warning: " + m.text));
});

test("bad input shows its message in the page", async () => {
  const dir = fresh_dir();
  const header = "study,year,ai,bi,ci,di\n";
  const row = (i) => `S${i},${1900 + i},4,119,11,128\n`;
  const cases = [
    ["picture.png", Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13]), /NUL|encoding|UTF/i],
    ["empty.csv", Buffer.alloc(0), /no header row/],
    ["utf16.csv", Buffer.concat([Buffer.from([0xff, 0xfe]), Buffer.from(header + row(1) + row(2), "utf16le")]), /UTF-16/],
    ["one.csv", Buffer.from(header + row(1)), /at least 2|fewer than 2|2 steps/i],
    ["many.csv", Buffer.from(header + Array.from({ length: 101 }, (_, i) => row(i)).join("")), /100/],
    ["huge.csv", Buffer.alloc(50 << 20, "1,"), /16 MiB/],
    ["trials.xlsx", Buffer.from([0x50, 0x4b, 3, 4, 20, 0, 6, 0, 8, 0]), /Excel workbook \(.xlsx\).*save the table as CSV \(UTF-8\)/],
    ["trials.pdf", Buffer.from("%PDF-1.7\n%\xe2\xe3\n", "latin1"), /PDF document.*save the table as CSV \(UTF-8\)/],
    ["names.csv", Buffer.from("name,when,events\nA,1990,4\n"), /no effect columns among the columns "name", "when", "events"/],
  ];
  try {
    for (const [name, bytes, message] of cases) {
      const file = path.join(dir, name);
      fs.writeFileSync(file, bytes);
      await page.$eval("#summary", (e) => e.replaceChildren());
      await page.$eval("#messages", (e) => e.replaceChildren());
      await choose(file);
      const shown = await page.$eval("#messages", (e) => e.textContent);
      assert.match(shown, message, name);
      assert.ok(await page.$eval("#run", (e) => e.disabled), name + ": Run stays disabled");
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test("cancel stops a long run, and a new run then works", async () => {
  await choose(bcg);
  await set_value("#runs", 20000000);
  await page.click("#run");
  await page.waitForFunction(() => document.getElementById("progress").value > 0);
  await page.click("#cancel");
  await page.waitForFunction(() => /cancelled/.test(document.getElementById("run-messages").textContent));
  assert.strictEqual(await page.$eval("#run", (e) => e.disabled), false);
  await set_value("#runs", 200);
  await set_value("#seed", 77);
  const got = await run_and_download("trials-seed77-results.csv");
  assert.strictEqual(got, console_results(bcg, 77, 200, "recommended"));
});

// --- One table, one result: the races, driven through the page's own seam ---

// Records every answer's event in the page, and lets a test hold answers.
async function watch_answers() {
  await page.evaluate(() => {
    window.answers = [];
    window.held = [];
    if (!window.watching) {
      document.addEventListener("permut:answer", (e) => window.answers.push(e.detail));
      window.watching = true;
    }
    permutPage.hold = null;
  });
}

async function wait_answers(count) {
  await page.waitForFunction((n) => window.answers.length >= n, {}, count);
  return page.evaluate(() => window.answers.slice());
}

function write_table(dir, name, text) {
  const file = path.join(dir, name);
  fs.writeFileSync(file, text);
  return file;
}

const HEADER = "study,year,ai,bi,ci,di\n";
const rows = (n, first = 1990) =>
  Array.from({ length: n }, (_, i) => `S${i},${first + i},${4 + i},119,11,128\n`).join("");

test("an answer for a table left behind is dropped, and the newer table's stays", async () => {
  const dir = fresh_dir();
  try {
    const first = write_table(dir, "first.csv", HEADER + rows(6));
    const second = write_table(dir, "second.csv", HEADER + rows(9));
    await watch_answers();
    // The first table's answer is held after it arrives, until the second's is shown.
    await page.evaluate(() => {
      permutPage.hold = (kind, generation) => {
        if (window.held.length > 0) return undefined;
        return new Promise((release) => window.held.push({ generation, release }));
      };
    });
    await (await page.$("#file")).uploadFile(first);
    await page.waitForFunction(() => window.held.length === 1);
    await (await page.$("#file")).uploadFile(second);
    const [newer] = await wait_answers(1);
    assert.strictEqual(newer.shown, true);
    await page.evaluate(() => window.held[0].release());
    const answers = await wait_answers(2);
    assert.strictEqual(answers[1].shown, false, "the older answer is dropped");
    assert.ok(answers[1].generation < answers[0].generation);
    const shown = await page.evaluate(() => ({
      name: document.getElementById("file-name").textContent,
      summary: document.getElementById("summary").textContent,
      input: document.getElementById("file").value,
    }));
    assert.strictEqual(shown.name, "second.csv");
    assert.match(shown.summary, /Read 9 studies/);
    // The input is emptied after each read: the same file chosen again is read again.
    assert.strictEqual(shown.input, "");
    await (await page.$("#file")).uploadFile(second);
    assert.strictEqual((await wait_answers(3))[2].shown, true);
  } finally {
    await page.evaluate(() => { permutPage.hold = null; });
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// The calls given to the page's workers, each one's fate recorded: a call
// starts when its worker's onmessage is set to a handler (the workers are
// started ahead, so the one that serves a call may be older than this
// recorder); the first `stuck` calls never answer.
async function record_workers(stuck) {
  await page.evaluate((stuck_count) => {
    const proto = Worker.prototype;
    window.realWorker = window.realWorker || {
      onmessage: Object.getOwnPropertyDescriptor(proto, "onmessage"), terminate: proto.terminate,
    };
    const real = window.realWorker;
    window.workers = [];
    Object.defineProperty(proto, "onmessage", {
      configurable: true,
      get() { return real.onmessage.get.call(this); },
      set(f) {
        if (f) {
          this.record = { ended: false, stuck: window.workers.length < stuck_count };
          window.workers.push(this.record);
        }
        real.onmessage.set.call(this, f && this.record.stuck ? null : f);
      },
    });
    proto.terminate = function () {
      if (this.record) this.record.ended = true;
      real.terminate.call(this);
    };
  }, stuck);
}

async function restore_workers() {
  await page.evaluate(() => {
    if (!window.realWorker) return;
    Object.defineProperty(Worker.prototype, "onmessage", window.realWorker.onmessage);
    Worker.prototype.terminate = window.realWorker.terminate;
  });
}

test("a new table ends the worker still reading the last one, and reading can be stopped", async () => {
  const dir = fresh_dir();
  try {
    const first = write_table(dir, "slow.csv", HEADER + rows(6));
    const second = write_table(dir, "fast.csv", HEADER + rows(7));
    await watch_answers();
    await record_workers(1);
    await (await page.$("#file")).uploadFile(first);
    await page.waitForFunction(() => window.workers.length === 1);
    // The reading shows, with its stop.
    const reading = await page.evaluate(() => ({
      text: document.getElementById("reading-state").textContent,
      stop: !document.getElementById("cancel-read").hidden,
      run: document.getElementById("run").disabled,
    }));
    assert.deepStrictEqual(reading, { text: "Reading slow.csv...", stop: true, run: true });
    await (await page.$("#file")).uploadFile(second);
    const answers = await wait_answers(2);
    assert.deepStrictEqual(answers.map((a) => a.shown), [false, true]);
    assert.strictEqual(await page.evaluate(() => window.workers[0].ended), true);
    assert.match(await page.$eval("#summary", (e) => e.textContent), /Read 7 studies/);

    // Stopped by hand.
    await record_workers(1);
    await (await page.$("#file")).uploadFile(first);
    await page.waitForFunction(() => window.workers.length === 1);
    await page.click("#cancel-read");
    await page.waitForFunction(() => /was cancelled/.test(document.getElementById("messages").textContent));
    assert.strictEqual(await page.evaluate(() => window.workers[0].ended), true);
    assert.strictEqual(await page.$eval("#reading-state", (e) => e.hidden), true);
    assert.strictEqual(await page.$eval("#run", (e) => e.disabled), true);
  } finally {
    await restore_workers();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test("during a run the drop zone and settings take nothing; a changed setting marks the result", async () => {
  await watch_answers();
  await choose(bcg);
  await set_value("#runs", 20000000);
  await page.click("#run");
  await page.waitForFunction(() => document.getElementById("progress").value > 0);
  const during = await page.evaluate(() => {
    const dt = new DataTransfer();
    dt.items.add(new File(["study,year,ai,bi,ci,di\nA,1990,1,2,3,4\nB,1991,1,2,3,4\n"], "other.csv"));
    const dropped = new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true });
    document.getElementById("drop").dispatchEvent(dropped);
    // The drop zone is inert: a file let go over it reaches the page around it.
    const around = new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true });
    document.body.dispatchEvent(around);
    return {
      taken: dropped.defaultPrevented && around.defaultPrevented,
      name: document.getElementById("file-name").textContent,
      inert: document.getElementById("drop").inert && document.getElementById("settings").inert,
      run: document.getElementById("run").disabled,
      cancel: document.getElementById("cancel").disabled,
    };
  });
  // The browser does not open the file in the page's place, and the page ignores it.
  assert.deepStrictEqual(during, { taken: true, name: "trials.csv", inert: true, run: true, cancel: false });
  await page.click("#cancel");
  await page.waitForFunction(() => /cancelled/.test(document.getElementById("run-messages").textContent));
  assert.match(await page.$eval("#summary", (e) => e.textContent), /Read 13 studies/);

  // A result, then a setting changed: the result is marked as out of date.
  await set_value("#runs", 200);
  await set_value("#seed", 5);
  await run_and_download();
  assert.strictEqual(await page.$eval("#stale", (e) => e.hidden), true);
  await set_value("#seed", 6);
  assert.strictEqual(await page.$eval("#stale", (e) => e.hidden), false);
  await set_value("#seed", 5);
  assert.strictEqual(await page.$eval("#stale", (e) => e.hidden), true);
  // Other steps: the result goes, and the table is read again.
  const before = (await page.evaluate(() => window.answers.length));
  await page.$eval("#by", (e) => { e.value = "study"; e.dispatchEvent(new Event("change")); });
  await wait_answers(before + 1);
  assert.strictEqual(await page.$eval("#result", (e) => e.hidden), true);
  assert.match(await page.$eval("#summary", (e) => e.textContent), /13 information steps, one per study/);
  await page.$eval("#by", (e) => { e.value = "year"; e.dispatchEvent(new Event("change")); });
  await wait_answers(before + 2);
});

test("after a run the verdict is announced and the focus is on the result's heading", async () => {
  await choose(bcg);
  await set_value("#runs", 300);
  await set_value("#seed", 12);
  await page.click("#run");
  await page.waitForFunction(() => !document.getElementById("result").hidden);
  const shown = await page.evaluate(() => ({
    focus: document.activeElement.id,
    announced: document.getElementById("announce").textContent,
    verdict: [...document.querySelectorAll("#verdict p")].map((p) => p.textContent).join(" "),
    live: document.getElementById("announce").getAttribute("aria-live"),
    region: document.querySelector(".table-wrap").getAttribute("role"),
  }));
  assert.strictEqual(shown.focus, "result-heading");
  assert.strictEqual(shown.announced, "Result: " + shown.verdict);
  assert.ok(shown.verdict.length > 40);
  assert.strictEqual(shown.live, "polite");
  assert.strictEqual(shown.region, "region");
});

test("no reading where the runs cannot reach 0.05, the run warnings shown, and an empty Runs field is an error", async () => {
  await choose(bcg);
  for (const analysis of ["recommended", "classic"]) {
    await choose_analysis(analysis);
    await set_value("#runs", 10);
    await run_and_download();
    const shown = await page.evaluate(() => ({
      lines: [...document.querySelectorAll("#verdict p")].map((p) => p.textContent),
      none: document.getElementById("verdict").classList.contains("none"),
      warnings: [...document.querySelectorAll("#run-warnings li")].map((li) => li.textContent),
      legend: document.querySelector("#picture svg .headline").textContent,
    }));
    assert.match(shown.lines[0], /^No reading: these 10 runs cannot reach 0.05 \(the smallest adjusted p-value they can give is 0\.\d+\), so they can flag no step, whatever the order of the studies; run at least 10000\.$/, analysis);
    assert.match(shown.lines[shown.lines.length - 1], /^The pooled odds ratio \(DerSimonian-Laird random effects\): at step 12 \(1980\), the last step, it is 0\.\d+ \(95 % CI/);
    assert.strictEqual(shown.none, true);
    assert.strictEqual(shown.legend, "No reading: the runs cannot reach 0.05");
    // Said in the reading, so not again; the runs per step are.
    assert.deepStrictEqual(shown.warnings.map((w) => /^These 10 runs are fewer than 35 per step with a p-value \(385 for 11 steps\)/.test(w)), [true], analysis);
    if (analysis === "recommended") assert.match(shown.lines[1], /^Drift: slope -?[\d.]+(e-?\d+)? per decade \(95 % CI/);
  }
  // Enough runs for a reading, too few per step: the reading with the warning beside it.
  await choose_analysis("recommended");
  await set_value("#runs", 300);
  await set_value("#seed", 12);
  await run_and_download();
  const warned = await page.evaluate(() => ({
    none: document.getElementById("verdict").classList.contains("none"),
    warnings: document.getElementById("run-warnings").textContent,
  }));
  assert.strictEqual(warned.none, false);
  assert.match(warned.warnings, /These 300 runs are fewer than 35 per step with a p-value \(385 for 11 steps\)/);

  await set_value("#runs", "");
  await page.click("#run");
  const message = await page.$eval("#run-messages", (e) => e.textContent);
  assert.match(message, /^Error: Enter the number of runs/);
  assert.strictEqual(await page.$eval("#progress-area", (e) => e.hidden), true);
  await set_value("#runs", 1000);
});

test("many warnings: the first 40 listed, then their count, with all of them in a download", async () => {
  const dir = fresh_dir();
  try {
    let text = HEADER + rows(4);
    for (let i = 0; i < 5000; ++i) text += `N${i},2000,NA,1,1,1\n`;
    const file = write_table(dir, "gaps.csv", text);
    await choose(file);
    const shown = await page.evaluate(() => ({
      items: document.querySelectorAll("#messages li").length,
      last: document.querySelector("#messages li:last-child").textContent,
      link: document.getElementById("download-warnings").download,
      summary: Math.max(...[...document.querySelectorAll("#summary li")].map((e) => e.textContent.length)),
    }));
    assert.strictEqual(shown.items, 41);
    assert.strictEqual(shown.last, "and 4,960 more warnings: download all 5,000 warnings");
    assert.strictEqual(shown.link, "gaps-warnings.txt");
    assert.ok(shown.summary < 700, "a long summary line is cut");
    const target = path.join(downloads, "gaps-warnings.txt");
    fs.rmSync(target, { force: true });
    await page.click("#download-warnings");
    for (let i = 0; i < 200 && !fs.existsSync(target); ++i) await new Promise((r) => setTimeout(r, 50));
    const lines = fs.readFileSync(target, "utf8").trimEnd().split("\n");
    assert.strictEqual(lines.length, 5000);
    assert.strictEqual(lines[4999], "N4999 (line 5005): no value in column \"ai\"; the row is left out");
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test("a label cannot turn the text of its message around, and is shown in its own direction", async () => {
  const table = HEADER + "Smith\u202e,1990,NA,1,1,1\n\u05db\u05d4\u05df,1991,NA,1,1,1\n" + rows(3);
  const r = await page.evaluate((text) => permut.read(text), table);
  assert.strictEqual(r.messages[0].text, "Smith\\u202e (line 2): no value in column \"ai\"; the row is left out");
  assert.strictEqual(r.messages[1].label, "\u05db\u05d4\u05df");
  const dir = fresh_dir();
  try {
    await choose(write_table(dir, "bidi.csv", table));
    const labels = await page.$$eval("#messages li bdi", (items) => items.map((e) => e.textContent));
    assert.deepStrictEqual(labels, ["Smith\\u202e", "\u05db\u05d4\u05df"]);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test("permut.analyse checks its options and takes a string, bytes, a Blob or a File", async () => {
  const csv = fs.readFileSync(bcg, "utf8");
  const cases = [
    [{ keepSteps: "false" }, /^found keepSteps: "false", expected true or false$/],
    [{ keep_steps: true }, /^found the option "keep_steps", expected "keepSteps" \(permut.analyse takes analysis, runs/],
    [{ analysis: "Recommended" }, /^found analysis: "Recommended", expected "recommended" \(the default\) or "classic"$/],
    [{ analysis: true }, /^found analysis: true, expected "recommended"/],
    [{ keepSteps: false }, /^found keepSteps: false with the recommended analysis, which always keeps the observed steps/],
    [{ by: "Study" }, /^found by: "Study", expected "year" .* or "study"$/],
    [{ by: "studies" }, /^found by: "studies"/],
    [{ runs: null }, /^found runs: null, expected a whole number of runs from 0 to 2147483647/],
    [{ runs: "" }, /^found runs: "", expected a whole number/],
    [{ runs: true }, /^found runs: true, expected/],
    [{ runs: "0x10" }, /^found runs: "0x10", expected/],
    [{ runs: 2.5 }, /^found runs: 2.5, expected/],
    [{ seed: 0 }, /^found seed: 0, expected a whole number from 1 to 2147483646/],
    [{ onProgress: 1 }, /^found onProgress: 1, expected a function/],
    [{ workers: 0 }, /^found workers: 0, expected a whole number from 1 to 16 \(the workers the runs are made on/],
    [{ workers: "4" }, /^found workers: "4", expected a whole number from 1 to 16/],
    [{ threads: 2 }, /^found the option "threads", expected "workers"/],
    [{ signal: {} }, /^found signal: Object, expected an AbortSignal/],
    ["fast", /^found the options "fast", expected an object/],
  ];
  for (const [options, message] of cases) {
    const r = await page.evaluate((text, o) => permut.analyse(text, o), csv, options);
    assert.strictEqual(r.ok, false, JSON.stringify(options));
    assert.strictEqual(r.results, null);
    assert.match(r.messages[0].text, message, JSON.stringify(options));
  }
  const table = await page.evaluate(() => permut.analyse(42).then((r) => r.messages[0].text));
  assert.match(table, /^found the table as 42, expected its text/);
  const forms = await page.evaluate(async (text) => {
    const o = { runs: 200, seed: 31 };
    const bytes = new TextEncoder().encode(text);
    const answers = await Promise.all([
      permut.analyse(text, o), permut.analyse(bytes.buffer.slice(0), o), permut.analyse(bytes, o),
      permut.analyse(new Blob([text]), o), permut.analyse(new File([text], "trials.csv"), o)]);
    return answers.map((a) => a.results);
  }, csv);
  const want = console_results(bcg, 31, 200, "recommended");
  for (const got of forms) assert.strictEqual(got, want);
});

test("a first user's table: the help names the columns; tabs, R's row names and a quoted line break read", async () => {
  const help = await page.$eval("#help", (e) => e.textContent.replace(/\s+/g, " "));
  for (const words of [/ai, bi, ci, di: events and non-events in the treated group/, /n1i/, /yi, vi/,
                       /study,year,ai,bi,ci,di Aronson,1948/, /save the sheet as "CSV \(UTF-8\)"/])
    assert.match(help, words);
  const dir = fresh_dir();
  try {
    const tabs = write_table(dir, "tabs.txt", "study\tyear\tai\tbi\tci\tdi\n" +
                                               rows(3).replaceAll(",", "\t"));
    const r_table = write_table(dir, "r.csv", "\"\",\"study\",\"year\",\"ai\",\"bi\",\"ci\",\"di\"\n" +
                                "\"1\",\"Two\nlines\",1990,4,119,11,128\n\"2\",\"B\",1991,6,300,29,274\n" +
                                "\"3\",\"C\",1992,7,300,29,274\n");
    const latin = write_table(dir, "latin.csv", Buffer.from(HEADER + "M\xfcller,1990,4,119,11,128\n" + rows(2, 1991),
                                                             "latin1"));
    for (const [file, summary, messages] of [
      [tabs, /Read 3 studies/, /^$/],
      [r_table, /Read 3 studies.*Columns used: study \(labels\), year, ai, bi, ci, di;/, /^$/],
      [latin, /Read 3 studies/, /line 2 is the first to hold bytes that are not UTF-8.*Save it as CSV \(UTF-8\)/],
    ]) {
      await page.$eval("#summary", (e) => e.replaceChildren());
      await choose(file);
      assert.match(await page.$eval("#summary", (e) => e.textContent), summary, file);
      assert.match(await page.$eval("#messages", (e) => e.textContent), messages, file);
      assert.strictEqual(await page.$eval("#run", (e) => e.disabled), false, file);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// The picture's text boxes, each as the browser lays it out, with its size
// on the screen; pairs of boxes that overlap; the shading's extent.
async function picture_layout() {
  return page.evaluate(() => {
    const svg = document.querySelector("#picture svg");
    const scale = svg.getBoundingClientRect().width / svg.viewBox.baseVal.width;
    const boxes = [...svg.querySelectorAll("text")].filter((t) => t.textContent.trim() !== "" &&
                                                                 t.querySelector("tspan") === null ||
                                                                 t.tagName === "tspan")
      .map((t) => {
        const b = t.getBoundingClientRect();
        return { text: t.textContent, left: b.left, right: b.right, top: b.top, bottom: b.bottom,
                 size: parseFloat(getComputedStyle(t).fontSize) * scale };
      });
    for (const t of svg.querySelectorAll("text tspan")) {
      const b = t.getBoundingClientRect();
      boxes.push({ text: t.textContent, left: b.left, right: b.right, top: b.top, bottom: b.bottom,
                   size: parseFloat(getComputedStyle(t).fontSize) * scale });
    }
    const overlaps = [];
    for (let i = 0; i < boxes.length; ++i)
      for (let j = i + 1; j < boxes.length; ++j) {
        const a = boxes[i], b = boxes[j];
        if (a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5)
          overlaps.push(a.text + " / " + b.text);
      }
    const range = svg.querySelector("rect.range");
    const axis = svg.querySelectorAll("g")[0];
    const box = svg.getBoundingClientRect();
    return {
      overlaps, smallest: Math.min(...boxes.map((b) => b.size)),
      outside: boxes.filter((b) => b.left < box.left - 0.5 || b.right > box.right + 0.5).map((b) => b.text),
      width: box.width, page: document.documentElement.scrollWidth, viewport: window.innerWidth,
      range: range && { x: Number(range.getAttribute("x")), right: Number(range.getAttribute("x")) + Number(range.getAttribute("width")) },
      ticks: [...svg.querySelectorAll(".x-axis")].pop() &&
        [...[...svg.querySelectorAll(".x-axis")].pop().querySelectorAll(".tick text")].map((t) => t.textContent),
      colours: {
        range: range && range.getAttribute("fill"),
        range_label: svg.querySelector("text.range-label") && svg.querySelector("text.range-label").getAttribute("fill"),
        p: svg.querySelector(".p-values circle").getAttribute("fill"),
        band_edge: svg.querySelector("path.band").getAttribute("stroke"),
      },
      cut: svg.querySelectorAll(".cut path").length,
    };
  });
}

// WCAG's contrast ratio of two colours written #rrggbb.
function contrast(a, b) {
  const lum = (hex) => {
    const c = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16) / 255)
      .map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
    return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
  };
  const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
}

test("the picture fits at 375 and 1280 px: no text over another, text of 11 px or more, AA contrast", async () => {
  const dir = fresh_dir();
  try {
    // 60 studies, one step each, the first with a very wide interval.
    let many = HEADER + "S0,1950,1,3,2,2\n";
    for (let i = 1; i < 60; ++i) many += `S${i},${1950 + Math.floor(i / 3)},${20 + (i % 7)},200,${30 + (i % 5)},190\n`;
    const wide = write_table(dir, "wide.csv", many);
    for (const width of [375, 1280]) {
      await page.setViewport({ width, height: 900 });
      for (const [table, by] of [[bcg, "year"], [lau, "year"], [wide, "study"]]) {
        await page.$eval("#by", (e, b) => { e.value = b; e.dispatchEvent(new Event("change")); }, by);
        await choose(table);
        await page.waitForFunction(() => !document.getElementById("run").disabled);
        await set_value("#runs", 200);
        await set_value("#seed", 3);
        await page.click("#run");
        await page.waitForFunction(() => !document.getElementById("result").hidden &&
                                         document.querySelector("#picture svg") !== null);
        const what = `${path.basename(table)} at ${width} px`;
        const l = await picture_layout();
        assert.deepStrictEqual(l.overlaps, [], what);
        assert.deepStrictEqual(l.outside, [], what);
        assert.ok(l.smallest >= 11, `${what}: text of ${l.smallest} px`);
        assert.ok(l.page <= l.viewport, `${what}: the page scrolls sideways`);
        const colours = l.colours;
        assert.ok(contrast(colours.p, "#ffffff") >= 3 && contrast(colours.band_edge, "#ffffff") >= 3, what);
        if (l.range) {
          assert.ok(contrast(colours.p, colours.range) >= 3, what);
          if (colours.range_label) assert.ok(contrast(colours.range_label, colours.range) >= 4.5, what);
        }
        if (by === "study") {
          // Labelled by study number, thinned, the first and the last kept; the
          // wide first interval cut with a mark rather than setting the axis.
          const steps = l.ticks;
          assert.strictEqual(steps[0], "1", what);
          assert.strictEqual(steps[steps.length - 1], "60", what);
          assert.ok(steps.length < 60 && new Set(steps).size === steps.length, what + ": " + steps);
          assert.ok(l.cut >= 1, what);
          assert.doesNotMatch(await page.$eval("#picture", (e) => e.textContent), /year of the step/);
        }
      }
    }
  } finally {
    await page.setViewport({ width: 800, height: 600 });
    await page.$eval("#by", (e) => { e.value = "year"; e.dispatchEvent(new Event("change")); });
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// What the page shows in words, the picture's included: "stable" only as
// "not stable" or "never stable", never as a finding.
function stable_as_finding(text) {
  return (text.match(/.{0,40}\bstable\b.{0,20}/gis) || []).filter((m) => !/\b(not|never) stable\b/i.test(m));
}

test("no step is called stable, in either analysis, before or after a run", async () => {
  await page.goto(page_url);
  assert.deepStrictEqual(stable_as_finding(await page.evaluate(() => document.title + "\n" + document.body.innerText)), []);
  const dir = fresh_dir();
  try {
    // A drift: the odds ratio falls along the years.
    let drift = HEADER;
    for (let i = 0; i < 12; ++i) drift += `D${i},${1980 + i},${40 - 3 * i},200,30,200\n`;
    const drifting = write_table(dir, "drift.csv", drift);
    for (const [table, analysis, keep] of [[bcg, "recommended", false], [drifting, "recommended", false],
                                           [bcg, "classic", false], [bcg, "classic", true], [lau, "classic", true]]) {
      await choose_analysis(analysis);
      if (analysis === "classic")
        await page.$eval("#keep-steps", (e, k) => { e.checked = k; e.dispatchEvent(new Event("change")); }, keep);
      await choose(table);
      await page.waitForFunction(() => !document.getElementById("run").disabled);
      await set_value("#runs", 1000);
      await set_value("#seed", 41);
      await run_and_download();
      const words = await page.evaluate(() => document.title + "\n" + document.body.innerText + "\n" +
                                              document.querySelector("#picture svg").textContent);
      assert.deepStrictEqual(stable_as_finding(words), [], `${path.basename(table)}, ${analysis}, ${keep}`);
    }
  } finally {
    await choose_analysis("recommended");
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// The module compiled once and workers started ahead: after the first call,
// a call with no runs answers in a few milliseconds, also right after a call
// cancelled by ending its worker.
test("a call with no runs answers within 10 ms after the first, also after a cancelled call", async (t) => {
  const csv = fs.readFileSync(bcg, "utf8");
  const times = await page.evaluate(async (text) => {
    const first = await permut.analyse(text, { runs: 0, seed: 1 });
    if (!first.ok || first.runs !== 0) throw new Error(JSON.stringify(first.messages));
    const timed = async () => {
      const start = performance.now();
      const r = await permut.analyse(text, { runs: 0, seed: 1 });
      if (!r.ok) throw new Error(JSON.stringify(r.messages));
      return performance.now() - start;
    };
    const plain = [];
    for (let i = 0; i < 15; ++i) plain.push(await timed());
    // A long run cancelled by ending its worker; the next calls find one started ahead.
    const after = [];
    for (let i = 0; i < 5; ++i) {
      const controller = new AbortController();
      const long = permut.analyse(text, { runs: 20000000, seed: 2, signal: controller.signal,
                                          onProgress: () => controller.abort() });
      await long.then(() => { throw new Error("not cancelled"); }, (e) => { if (e.name !== "AbortError") throw e; });
      await new Promise((r) => setTimeout(r, 100));
      after.push(await timed());
    }
    return { plain, after };
  }, csv);
  const sorted = (a) => a.slice().sort((x, y) => x - y);
  const median = (a) => sorted(a)[Math.floor(a.length / 2)];
  t.diagnostic(`runs = 0 calls after the first: median ${median(times.plain).toFixed(2)} ms, fastest ` +
               `${sorted(times.plain)[0].toFixed(2)} ms; after a cancelled call: median ` +
               `${median(times.after).toFixed(2)} ms`);
  // The fastest, with room for a machine busy with other builds.
  assert.ok(sorted(times.plain)[0] < 10, JSON.stringify(times));
  assert.ok(sorted(times.after)[0] < 10, JSON.stringify(times));
});

test("a browser without WebAssembly SIMD is told so, and what it needs", async () => {
  const other = await browser.newPage();
  try {
    // The browser's answer for the SIMD probe, as an older browser gives it.
    await other.evaluateOnNewDocument(() => { WebAssembly.validate = () => false; });
    await other.goto(page_url);
    const r = await other.evaluate(() => permut.analyse("study,yi,vi,ni\nA,0.1,0.1,10\n", { runs: 0, seed: 1 }));
    assert.strictEqual(r.ok, false);
    assert.match(r.messages[0].text, /^The computation could not start in this browser: this browser's WebAssembly has no 128-bit SIMD, which permut needs \(Chrome or Edge 91, Firefox 89, Safari 16.4 or later have it\)$/);
  } finally {
    await other.close();
  }
});

test("the page made no network request and raised no error", () => {
  const outside = requests.filter((u) => !/^(file|blob|data):/.test(u));
  assert.deepStrictEqual(outside, []);
  assert.deepStrictEqual(errors, []);
});
