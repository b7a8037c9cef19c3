// Puts the page together into one HTML file: the charting library, the
// script interface with the worker's source and the WebAssembly module
// (base64) and the page's script, each inline, so that the file works
// from the disk, from any static server or as a paper's supplement.
//   node web/build_page.js MODULE.js OUT.html
"use strict";
const fs = require("fs");
const path = require("path");

const [moduleFile, outFile] = process.argv.slice(2);
const here = __dirname;
const read = (...p) => fs.readFileSync(path.join(...p), "utf8");

// Inline scripts end at the first "</script": written "<\/script", which
// means the same inside JavaScript's strings, regular expressions and comments.
const inline = (code) => code.replace(/<\/script/gi, "<\\/script");

// The WebAssembly inside the module's script (base64) moves to the page's
// interface, which compiles it once and gives the compiled module to every
// worker: no worker decodes or compiles it again, and the code the browser
// optimised in one run serves the next.
const marker = 'wasmBinaryFile="data:application/octet-stream;base64,';
const moduleSource = read(moduleFile);
const at = moduleSource.indexOf(marker);
if (at < 0 || moduleSource.indexOf(marker, at + 1) >= 0)
  throw new Error(moduleFile + ": expected the WebAssembly once, as " + marker + "...");
const end = moduleSource.indexOf('"', at + marker.length);
const wasm = moduleSource.slice(at + marker.length, end);
const worker = read(here, "page", "worker.js")
  .replace("/*PERMUT_MODULE*/", () => moduleSource.slice(0, at + marker.length) + moduleSource.slice(end));
const api = read(here, "page", "permut.js")
  .replace("/*PERMUT_WORKER_SOURCE*/", () => "const WORKER_SOURCE = " + JSON.stringify(worker) + ";\n" +
           "  const WASM_BASE64 = " + JSON.stringify(wasm) + ";");
const page = read(here, "page", "template.html")
  .replace("/*PERMUT_D3*/", () => inline(read(here, "node_modules", "d3", "dist", "d3.min.js")))
  .replace("/*PERMUT_INTERFACE*/", () => inline(api))
  .replace("/*PERMUT_PAGE*/", () => inline(read(here, "page", "page.js")));
fs.writeFileSync(outFile, page);
