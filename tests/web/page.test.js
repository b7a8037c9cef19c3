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
// file (and, with `report`, the report: {results, report}).
function console_results(table, seed, runs, keep_steps, report) {
  const dir = fresh_dir();
  try {
    execFileSync(path.join(build, "permut-prepare"), ["--runs", String(runs), table], { cwd: dir, stdio: "ignore" });
    const seed_args = ["--seed", String(seed)];
    const args = [...seed_args, ...(keep_steps ? ["--keep-steps"] : []), "--results", "results.csv",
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

test("the page's results file equals the console tools' for the same table and seed", async () => {
  for (const [table, seed, runs] of [[bcg, 4711, 1000], [lau, 30001, 1000]]) {
    await choose(table);
    await set_value("#seed", seed);
    await set_value("#runs", runs);
    const got = await run_and_download(path.basename(table, ".csv") + "-seed" + seed + "-results.csv");
    assert.strictEqual(got, console_results(table, seed, runs, false), path.basename(table));
    // The verdict in words, the table of every step (with years) and both panels.
    const shown = await page.evaluate(() => ({
      verdict: document.getElementById("verdict").textContent,
      rows: document.querySelectorAll("#steps tbody tr").length,
      panels: document.querySelectorAll("#picture svg path").length,
      png: document.getElementById("download-png").href,
    }));
    assert.match(shown.verdict, /stable/i);
    assert.strictEqual(shown.rows, got.trim().split("\n").length - 1);
    assert.ok(shown.panels >= 4);
  }
  await page.waitForFunction(() => document.getElementById("download-png").href.startsWith("blob:"));
});

test("the script interface gives the console program's results file and report, under both shuffles", async () => {
  const csv = fs.readFileSync(bcg, "utf8");
  for (const keep of [false, true]) {
    const r = await page.evaluate((text, k) => permut.analyse(text, { runs: 500, seed: 999, keepSteps: k }), csv, keep);
    const want = console_results(bcg, 999, 500, keep, true);
    assert.strictEqual(r.results, want.results);
    // The same report but for where the data came from.
    const from_settings = (report) => report.slice(report.indexOf("\nSettings\n"));
    assert.strictEqual(from_settings(r.report), from_settings(want.report));
    assert.match(r.report, /a table\s+of studies read in the browser page/);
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
  assert.strictEqual(r.results, console_results(warned, 8080, 300, false));
  // The summary is what permut-prepare prints before naming the files it wrote.
  const printed = out.stdout.slice(0, out.stdout.indexOf("\nWrote ")).split("\n");
  assert.deepStrictEqual(r.summary, printed.map((line) => line.replace(warned, "the table")));
  // The warnings, then the report's caution on few orders (5 studies, 120 orders).
  assert.deepStrictEqual(r.messages.map((m) => m.kind), ["warning", "warning", "warning", "warning", "note"]);
  assert.match(r.messages[4].text, /in only 120 distinct ways/);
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
  assert.strictEqual(got, console_results(bcg, 77, 200, false));
});

test("the page made no network request and raised no error", () => {
  const outside = requests.filter((u) => !/^(file|blob|data):/.test(u));
  assert.deepStrictEqual(outside, []);
  assert.deepStrictEqual(errors, []);
});
