// Headless Chromium for the page's tests and benchmark: Debian's chromium
// from the PATH, driven by puppeteer-core (which downloads no browser).
"use strict";
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { execFileSync } = require("node:child_process");

const top = path.resolve(__dirname, "..", "..");
const build = process.env.PERMUT_BUILD_DIR || path.join(top, "build");
const page_file = path.join(build, "web", "permut.html");
const puppeteer = require(path.join(top, "web", "node_modules", "puppeteer-core"));

// The browser, and `close` that ends it and removes its profile.
async function launch() {
  const chromium = execFileSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" }).trim();
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "permut-chromium-"));
  const args = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", `--user-data-dir=${profile}`];
  // Chromium's sandbox refuses to start as root.
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  const browser = await puppeteer.launch({ executablePath: chromium, headless: true, args, userDataDir: profile });
  const close = async () => {
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  };
  return { browser, close };
}

module.exports = { launch, top, build, page_url: "file://" + page_file };
