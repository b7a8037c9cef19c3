// The page's speed against the console program's, both measured here, one
// after the other on the same machine: 10^5 runs on the bundled bcg table,
// in the page's Web Worker (headless Chromium) and in permut (best of three
// each), the classic analysis in both. Prints both times and their ratio; exits 1 above 2x.
//   bash scripts/web.sh --bench      (BENCH_RUNS=... for another number of runs)
"use strict";
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { execFileSync } = require("node:child_process");
const { launch, top, build, page_url } = require("./browser.js");

const runs = Number(process.env.BENCH_RUNS || 100000);
const table = path.join(top, "examples", "bcg", "trials.csv");

function console_seconds() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "permut-bench-"));
  try {
    execFileSync(path.join(build, "permut-prepare"), ["--runs", String(runs), table], { cwd: dir, stdio: "ignore" });
    const answers = fs.readFileSync(path.join(dir, "answers.txt"));
    let best = Infinity;
    for (let i = 0; i < 3; ++i) {
      const start = process.hrtime.bigint();
      // The same work as the page's: the runs, the family-wise adjustment and the results file.
      execFileSync(path.join(build, "permut"), ["--seed", "43202", "--results", "results.csv"],
                   { cwd: dir, input: answers, stdio: ["pipe", "ignore", "ignore"] });
      best = Math.min(best, Number(process.hrtime.bigint() - start) / 1e9);
    }
    return best;
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

(async () => {
  const { browser, close } = await launch();
  try {
    const page = await browser.newPage();
    await page.goto(page_url);
    const csv = fs.readFileSync(table, "utf8");
    let page_best = Infinity;
    for (let i = 0; i < 3; ++i) {
      const seconds = await page.evaluate(async (text, n) => {
        const start = performance.now();
        const r = await permut.analyse(text, { analysis: "classic", runs: n, seed: 43202 });
        if (!r.ok) throw new Error(JSON.stringify(r.messages));
        return (performance.now() - start) / 1000;
      }, csv, runs);
      page_best = Math.min(page_best, seconds);
    }
    const console_best = console_seconds();
    const ratio = page_best / console_best;
    console.log(`bcg, ${runs} runs: page ${page_best.toFixed(3)} s, console ${console_best.toFixed(3)} s, ` +
                `ratio ${ratio.toFixed(2)}`);
    process.exitCode = ratio <= 2 ? 0 : 1;
  } finally {
    await close();
  }
})();
