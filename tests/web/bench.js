// The page's speed against the console program's, both measured here on the
// same machine: 10^5 runs on the bundled bcg table, in the page's Web Worker
// (headless Chromium) and in permut, the classic analysis in both. The two
// are timed in turn, five pairs, so that a change in the machine's load falls
// on both; prints the median pair's times and the median of the pairs'
// ratios, with their range; then the page on BENCH_WORKERS workers (4 by
// default) against one, in both analyses. Exits 1 above 2x.
//   bash scripts/web.sh --bench      (BENCH_RUNS=... for another number of runs)
"use strict";
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { execFileSync } = require("node:child_process");
const { launch, top, build, page_url } = require("./browser.js");

const runs = Number(process.env.BENCH_RUNS || 100000);
const table = path.join(top, "examples", "bcg", "trials.csv");

// Runs permut in `dir` (prepared by permut-prepare) once; its time in seconds.
function console_seconds(dir, answers) {
  const start = process.hrtime.bigint();
  // The same work as the page's: the runs, the family-wise adjustment and the results file.
  execFileSync(path.join(build, "permut"), ["--seed", "43202", "--results", "results.csv"],
               { cwd: dir, input: answers, stdio: ["pipe", "ignore", "ignore"] });
  return Number(process.hrtime.bigint() - start) / 1e9;
}

const PAIRS = 5;
const POOL_WORKERS = Number(process.env.BENCH_WORKERS || 4);
const median = (values) => values.slice().sort((a, b) => a - b)[Math.floor(values.length / 2)];

(async () => {
  const { browser, close } = await launch();
  try {
    const page = await browser.newPage();
    await page.goto(page_url);
    const csv = fs.readFileSync(table, "utf8");
    const page_seconds = (workers = 1, analysis = "classic") => page.evaluate(async (text, n, w, a) => {
      const start = performance.now();
      const r = await permut.analyse(text, { analysis: a, runs: n, seed: 43202, workers: w });
      if (!r.ok) throw new Error(JSON.stringify(r.messages));
      return (performance.now() - start) / 1000;
    }, csv, runs, workers, analysis);
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "permut-bench-"));
    try {
      execFileSync(path.join(build, "permut-prepare"), ["--runs", String(runs), table], { cwd: dir, stdio: "ignore" });
      const answers = fs.readFileSync(path.join(dir, "answers.txt"));
      // One of each first, untimed: the page compiles its module, the files reach the cache.
      await page_seconds();
      console_seconds(dir, answers);
      const pairs = [];
      for (let i = 0; i < PAIRS; ++i) {
        const page_time = await page_seconds();
        const console_time = console_seconds(dir, answers);
        pairs.push({ page_time, console_time, ratio: page_time / console_time });
      }
      const ratios = pairs.map((p) => p.ratio);
      const ratio = median(ratios);
      const middle = pairs.find((p) => p.ratio === ratio);
      console.log(`bcg, ${runs} runs: page ${middle.page_time.toFixed(3)} s, console ${middle.console_time.toFixed(3)} s, ` +
                  `ratio ${ratio.toFixed(2)} (median of ${PAIRS} pairs, ${Math.min(...ratios).toFixed(2)}-` +
                  `${Math.max(...ratios).toFixed(2)})`);
      process.exitCode = ratio <= 2 ? 0 : 1;
      // The pool: POOL_WORKERS workers against one, each analysis, pairs in turn.
      for (const analysis of ["classic", "recommended"]) {
        // One of each first, untimed: the pool's workers start and tier up.
        await page_seconds(1, analysis);
        await page_seconds(POOL_WORKERS, analysis);
        const pool = [];
        for (let i = 0; i < PAIRS; ++i) {
          const one = await page_seconds(1, analysis);
          pool.push((await page_seconds(POOL_WORKERS, analysis)) / one);
        }
        console.log(`bcg, ${runs} runs, ${analysis}: ${POOL_WORKERS} workers against 1, ratio ${median(pool).toFixed(2)} ` +
                    `(median of ${PAIRS} pairs, ${Math.min(...pool).toFixed(2)}-${Math.max(...pool).toFixed(2)})`);
      }
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  } finally {
    await close();
  }
})();
