// The page's controls: the table chosen or dropped, its summary, the runs
// with progress and cancel, then the verdict, the picture, the table of steps
// and the downloads. All computation goes through permut (permut.js).
"use strict";

(() => {
  const $ = (id) => document.getElementById(id);
  // Every read and every run takes the next generation; an answer is shown
  // only while its generation is the page's latest, so a slow answer for a
  // table or settings left behind never lands over a newer one.
  const state = {
    bytes: null, name: "", generation: 0, reading: null, controller: null, running: false,
    urls: [], readUrls: [], result: null,
    // The recommended analysis's default runs for the table read, and whether
    // the Runs field holds a number typed (kept) or the analysis's default.
    recommendedRuns: 10000, runsTyped: false,
  };
  // The page's seam for its tests: `hold(kind, generation)`, when set, is
  // awaited between an answer's arrival and its use, and every answer ends
  // in a "permut:answer" event {kind, generation, shown}.
  const seam = { hold: null };
  window.permutPage = seam;
  const LISTED = 40;  // messages listed one by one; the rest are counted
  const LONG_LINE = 600;  // summary lines cut here (a list of 100,000 rows left out)

  $("seed").value = permut.randomSeed();
  const CLASSIC_RUNS = 1000;

  // The Runs field follows the analysis and the table until a number is typed in it.
  function defaultRuns() {
    if (state.runsTyped) return;
    $("runs").value = $("analysis").value === "classic" ? CLASSIC_RUNS : state.recommendedRuns;
  }

  // The keep-steps box and its advice belong to the classic analysis.
  function analysisChosen() {
    const classic = $("analysis").value === "classic";
    $("keep-steps-label").hidden = !classic;
    $("keep-advice").hidden = !classic;
    $("recommended-advice").hidden = classic;
    defaultRuns();
  }
  analysisChosen();

  async function arrived(kind, generation) {
    if (seam.hold) await seam.hold(kind, generation);
    const shown = generation === state.generation;
    document.dispatchEvent(new CustomEvent("permut:answer", { detail: { kind, generation, shown } }));
    return shown;
  }

  // A message's text, its label (which may be written right to left) kept
  // apart from the words around it.
  function messageText(li, m) {
    if (m.label && m.text.startsWith(m.label)) {
      const bdi = document.createElement("bdi");
      bdi.textContent = m.label;
      li.append(bdi, m.text.slice(m.label.length));
    } else {
      li.append(m.text);
    }
  }

  function listMessages(list, messages, more) {
    list.replaceChildren();
    for (const m of (messages || []).slice(0, LISTED)) {
      const li = document.createElement("li");
      li.className = m.kind;
      // A warning's text names its row itself ("Smith (line 13): ...").
      const where = m.kind !== "warning" && m.line > 0
        ? "line " + m.line + (m.column > 0 ? ", column " + m.column : "") + ": " : "";
      li.append((m.kind === "error" ? "Error: " : m.kind === "warning" ? "Warning: " : "") + where);
      messageText(li, m);
      list.append(li);
    }
    if (more) list.append(more);
  }

  function revoke(urls) {
    for (const url of urls.splice(0)) URL.revokeObjectURL(url);
  }

  // The warnings past the first few dozen, counted, with every one in a download.
  function moreWarnings(answer) {
    const listed = (answer.messages || []).filter((m) => m.kind === "warning").length;
    const rest = (answer.warning_count || 0) - listed;
    if (rest <= 0) return null;
    const li = document.createElement("li");
    li.className = "warning more";
    const url = URL.createObjectURL(new Blob([answer.warnings_text], { type: "text/plain" }));
    state.readUrls.push(url);
    const a = document.createElement("a");
    a.id = "download-warnings";
    a.href = url;
    a.download = baseName() + "-warnings.txt";
    a.textContent = "download all " + answer.warning_count.toLocaleString("en") + " warnings";
    li.append("and " + rest.toLocaleString("en") + " more warning" + (rest === 1 ? "" : "s") + ": ", a);
    return li;
  }

  function listSummary(lines) {
    $("summary").replaceChildren(...(lines || []).map((line) => {
      const li = document.createElement("li");
      li.textContent = line.length > LONG_LINE
        ? line.slice(0, LONG_LINE) + "... (cut here: every row is in the warnings' download)" : line;
      return li;
    }));
  }

  function setReading(text) {
    $("reading-state").textContent = text;
    $("reading-state").hidden = !text;
    $("cancel-read").hidden = !text;
  }

  async function readTable() {
    if (!state.bytes) return;
    if (state.reading) state.reading.abort();
    const generation = ++state.generation;
    const reading = state.reading = new AbortController();
    $("run").disabled = true;
    setReading("Reading " + state.name + "...");
    let answer;
    try {
      answer = await permut.read(state.bytes, { by: $("by").value, signal: reading.signal });
    } catch (error) {
      if (error.name !== "AbortError") throw error;
      if (generation === state.generation) {
        setReading("");
        state.reading = null;
        listMessages($("messages"), [{ kind: "note", line: 0, column: 0,
                                       text: "Reading " + state.name + " was cancelled; choose the table again." }]);
      }
      document.dispatchEvent(new CustomEvent("permut:answer", { detail: { kind: "read", generation, shown: false } }));
      return;
    }
    if (!(await arrived("read", generation))) return;
    state.reading = null;
    setReading("");
    revoke(state.readUrls);
    listSummary(answer.summary);
    listMessages($("messages"), answer.messages, moreWarnings(answer));
    $("run").disabled = !answer.ok;
    if (!answer.ok) state.bytes = null;
    if (answer.ok && answer.recommended_runs > 0) {
      state.recommendedRuns = answer.recommended_runs;
      defaultRuns();
    }
  }

  function clearResult() {
    $("result").hidden = true;
    $("stale").hidden = true;
    state.result = null;
    listMessages($("run-messages"), []);
  }

  async function takeFile(file) {
    if (state.running) return;
    if (state.reading) state.reading.abort();
    ++state.generation;
    const generation = state.generation;
    clearResult();
    state.bytes = null;
    state.name = file.name;
    $("file-name").textContent = file.name;
    listSummary([]);
    listMessages($("messages"), []);
    if (file.size > permut.MAX_TABLE_BYTES) {
      listMessages($("messages"), [{ kind: "error", line: 0, column: 0, text:
        file.name + ": found a file of " + Math.floor(file.size / 1048576) +
        " MiB, expected a table of at most 100 studies (files above 16 MiB are refused)" }]);
      $("run").disabled = true;
      $("file").value = "";
      return;
    }
    let bytes;
    try {
      bytes = new Uint8Array(await file.arrayBuffer());
    } catch (error) {
      if (generation === state.generation)
        listMessages($("messages"), [{ kind: "error", line: 0, column: 0, text:
          file.name + ": could not be read (" + (error && error.message ? error.message : error) +
          "); choose it again, or save it again and choose the copy" }]);
      bytes = null;
    }
    // The same file chosen again (mended on the disk, say) is a new change.
    $("file").value = "";
    if (generation !== state.generation || bytes === null) return;
    state.bytes = bytes;
    await readTable();
  }

  $("file").addEventListener("change", () => { if ($("file").files[0]) takeFile($("file").files[0]); });
  $("cancel-read").addEventListener("click", () => { if (state.reading) state.reading.abort(); });
  // A file dropped anywhere but on the drop zone (or on it while it takes
  // nothing) is not opened by the browser in the page's place.
  for (const kind of ["dragover", "drop"]) document.addEventListener(kind, (e) => e.preventDefault());
  const drop = $("drop");
  drop.addEventListener("dragover", (e) => {
    // Always taken, so that a file dropped during a run is not opened by the browser in the page's place.
    e.preventDefault();
    if (state.running) {
      e.dataTransfer.dropEffect = "none";
      return;
    }
    drop.classList.add("over");
  });
  drop.addEventListener("dragleave", () => drop.classList.remove("over"));
  drop.addEventListener("drop", (e) => {
    e.preventDefault();
    drop.classList.remove("over");
    if (state.running) return;
    if (e.dataTransfer.files[0]) takeFile(e.dataTransfer.files[0]);
  });

  // The settings as the result was made with them, to tell when it is out of date.
  function settingsNow() {
    return JSON.stringify([$("analysis").value, $("runs").value, $("seed").value,
                           $("analysis").value === "classic" && $("keep-steps").checked]);
  }

  function settingChanged() {
    if (!state.result || $("result").hidden) return;
    const stale = settingsNow() !== state.result.settings;
    $("stale").hidden = !stale;
    $("result").classList.toggle("stale", stale);
  }
  $("runs").addEventListener("input", () => { state.runsTyped = true; });
  $("runs").addEventListener("change", () => { state.runsTyped = true; });
  $("analysis").addEventListener("change", analysisChosen);
  for (const id of ["analysis", "runs", "seed", "keep-steps"]) {
    $(id).addEventListener("input", settingChanged);
    $(id).addEventListener("change", settingChanged);
  }
  // Other steps make another summary and other figures: the result goes.
  $("by").addEventListener("change", () => {
    clearResult();
    readTable();
  });

  function setRunning(running) {
    state.running = running;
    $("run").disabled = running;
    $("cancel").disabled = !running;
    for (const id of ["file", "analysis", "runs", "seed", "by", "keep-steps"]) $(id).disabled = running;
    // The drop zone and the settings take no input while the runs go on.
    $("drop").inert = running;
    $("drop").classList.toggle("inert", running);
    $("settings").inert = running;
    $("progress-area").hidden = !running;
  }

  // The runs and seed as typed, or the message that says what is wrong.
  function runSettings() {
    const runsText = $("runs").value.trim(), seedText = $("seed").value.trim();
    if (runsText === "")
      return { error: "Enter the number of runs: a whole number from 0 to 2147483647 (1000 is a good start)." };
    const runs = Number(runsText), seed = Number(seedText);
    if (!Number.isInteger(runs) || runs < 0 || runs > 2147483647)
      return { error: "found " + runsText + " runs, expected a whole number of runs from 0 to 2147483647" };
    if (seedText === "")
      return { error: "Enter a seed: a whole number from 1 to 2147483646 (any will do; keep it to repeat the run)." };
    if (!Number.isInteger(seed) || seed < 1 || seed > 2147483646)
      return { error: "found the seed " + seedText + ", expected a whole number from 1 to 2147483646" };
    return { runs, seed };
  }

  $("run").addEventListener("click", async () => {
    if (state.running || !state.bytes) return;
    const settings = runSettings();
    if (settings.error) {
      listMessages($("run-messages"), [{ kind: "error", line: 0, column: 0, text: settings.error }]);
      return;
    }
    const { runs, seed } = settings;
    const generation = ++state.generation;
    const analysis = $("analysis").value === "classic" ? "classic" : "recommended";
    const made = { settings: settingsNow(), name: state.name, seed, by: $("by").value, analysis,
                   keepSteps: analysis === "recommended" || $("keep-steps").checked };
    state.controller = new AbortController();
    setRunning(true);
    $("progress").value = 0;
    $("progress-text").textContent = "Starting...";
    listMessages($("run-messages"), []);
    try {
      const answer = await permut.analyse(state.bytes, {
        analysis, runs, seed, by: made.by, keepSteps: made.keepSteps, name: made.name,
        signal: state.controller.signal,
        onProgress: (done, total) => {
          if (generation !== state.generation) return;
          if (done <= total) {
            $("progress").value = total > 0 ? done / total : 1;
            $("progress-text").textContent = done.toLocaleString("en") + " of " + total.toLocaleString("en") + " runs";
          } else {
            // The recommended analysis's further sets of runs, one for each
            // hypothesis rejected: their number is not known ahead.
            $("progress").removeAttribute("value");
            $("progress-text").textContent = "all " + total.toLocaleString("en") + " runs done; locating where " +
              "the order mattered: " + (done - total).toLocaleString("en") + " more runs";
          }
        },
      });
      if (!(await arrived("analyse", generation))) return;
      if (answer.ok) {
        show(answer, made);
      } else {
        clearResult();
        listMessages($("run-messages"), answer.messages.filter((m) => m.kind === "error"));
      }
    } catch (error) {
      if (error.name !== "AbortError") throw error;
      listMessages($("run-messages"), [{ kind: "note", line: 0, column: 0, text: "The run was cancelled; nothing was kept." }]);
      document.dispatchEvent(new CustomEvent("permut:answer", { detail: { kind: "analyse", generation, shown: false } }));
    } finally {
      state.controller = null;
      setRunning(false);
      $("run").disabled = !state.bytes;
    }
  });
  $("cancel").addEventListener("click", () => { if (state.controller) state.controller.abort(); });

  // The table's name for the downloads: its file name without the extension,
  // kept to letters, digits and - _ .
  function baseName() {
    const stem = (state.name || "table").replace(/\.[^.]*$/, "").replace(/[^\p{L}\p{N}._-]+/gu, "_");
    return stem.replace(/^[._]+/, "") || "table";
  }

  // --- The result ---------------------------------------------------------

  function csvRows(text) {
    const lines = text.trimEnd().split("\n");
    const header = lines[0].split(",");
    return { header, rows: lines.slice(1).map((l) => l.split(",")) };
  }

  function showTable(answer) {
    const { header, rows } = csvRows(answer.results);
    const table = $("steps");
    table.replaceChildren();
    const head = table.createTHead().insertRow();
    const names = ["step", "year", ...header.slice(1)];
    for (const n of names) {
      const th = document.createElement("th");
      th.scope = "col";
      // The results file keeps its column name; the page says what a 1 there means.
      if (n === "stable") {
        th.textContent = "not flagged (family-wise)";
        th.title = "the results file's column stable: 1 from the first step after the last one flagged";
      } else {
        th.textContent = n;
      }
      head.append(th);
    }
    const body = table.createTBody();
    rows.forEach((fields, i) => {
      const tr = body.insertRow();
      const r = answer.rows[i];
      // The steps from which no step is flagged: the recommended analysis's
      // from its located step m on, the classic analysis's by its family-wise flags.
      if (answer.analysis === "recommended" ? r.order_matters === false : r.stable) tr.className = "not-flagged";
      for (const v of [fields[0], r.year === null ? "" : String(r.year), ...fields.slice(1)]) tr.insertCell().textContent = v;
    });
  }

  function download(id, blob, name) {
    const url = URL.createObjectURL(blob);
    state.urls.push(url);
    $(id).href = url;
    $(id).download = name;
  }

  // The verdict's place in the page: every word of it (the decision, the
  // drift, the descriptive line and the run warnings) is the shared wording of
  // every front end, made by the computation, and shown here only.
  function showVerdict(answer) {
    $("verdict").replaceChildren(...answer.verdict_lines.map((line) => {
      const p = document.createElement("p");
      p.textContent = line;
      return p;
    }));
    $("verdict").classList.toggle("none", answer.verdict_given === false);
    $("run-warnings").replaceChildren(...answer.warning_lines.map((line) => {
      const li = document.createElement("li");
      li.className = "warning";
      li.textContent = line;
      return li;
    }));
    // Read out once, in the live region that is always in the page.
    $("announce").textContent = "";
    $("announce").textContent = "Result: " + answer.verdict_lines.join(" ");
  }

  function show(answer, made) {
    revoke(state.urls);
    state.result = made;
    showVerdict(answer);
    listMessages($("result-notes"), answer.messages.filter((m) => m.kind === "note"));
    showTable(answer);
    made.answer = answer;
    // Shown first, so that the picture is laid out for the width it has.
    $("result").hidden = false;
    drawnWidth = pictureWidth();
    const svg = drawPicture(answer, made, drawnWidth);
    $("picture").replaceChildren(svg);
    const stem = baseName() + "-seed" + made.seed;
    download("download-results", new Blob([answer.results], { type: "text/csv" }), stem + "-results.csv");
    download("download-report", new Blob([answer.report], { type: "text/plain" }), stem + "-report.txt");
    const svgText = new XMLSerializer().serializeToString(svg);
    download("download-svg", new Blob([svgText], { type: "image/svg+xml" }), stem + "-picture.svg");
    $("download-png").removeAttribute("href");
    $("download-png").download = stem + "-picture.png";
    pngOf(svgText, svg).then((blob) => {
      if (state.result === made) download("download-png", blob, stem + "-picture.png");
    });
    $("stale").hidden = true;
    $("result").classList.remove("stale");
    $("result").hidden = false;
    $("result-heading").focus();
    $("result-heading").scrollIntoView({ block: "start" });
  }

  function pngOf(svgText, svg) {
    return new Promise((resolve) => {
      const image = new Image();
      const scale = 2;
      image.onload = () => {
        const canvas = document.createElement("canvas");
        canvas.width = svg.viewBox.baseVal.width * scale;
        canvas.height = svg.viewBox.baseVal.height * scale;
        const g = canvas.getContext("2d");
        g.fillStyle = "#fff";
        g.fillRect(0, 0, canvas.width, canvas.height);
        g.drawImage(image, 0, 0, canvas.width, canvas.height);
        canvas.toBlob(resolve, "image/png");
      };
      image.src = "data:image/svg+xml;base64," + btoa(unescape(encodeURIComponent(svgText)));
    });
  }

  // --- The picture ---------------------------------------------------------

  // Colours at WCAG AA contrast: text 4.5:1 and marks 3:1 against white and
  // against the shading they lie on.
  const COLOUR = {
    text: "#1a1a1a", band: "#dce8f7", bandEdge: "#4a7cc4", pooled: "#1f5fbf", one: "#767676",
    range: "#e3f0d8", rangeText: "#2f5f14", zobs: "#1a1a1a", p: "#b35900", adjusted: "#7b2d9c", level: "#a00000",
  };
  const FONT = 12;  // px at a scale of 1: the picture is drawn at the width it is shown at
  // Text widths estimated from the font size: the picture is laid out before it is in the page.
  const textWidth = (text, size = FONT, bold = false) => text.length * size * (bold ? 0.62 : 0.58);

  // The step labels to show: as many as fit, evenly spaced, the first and
  // the last always among them.
  function thinned(count, room, widest) {
    const fit = Math.max(2, Math.floor(room / (widest + 10)));
    const every = Math.max(1, Math.ceil((count - 1) / (fit - 1)));
    const shown = [];
    for (let i = 0; i < count; i += every) shown.push(i);
    if (shown[shown.length - 1] !== count - 1) {
      if (shown.length > 1 && count - 1 - shown[shown.length - 1] < every) shown.pop();
      shown.push(count - 1);
    }
    return shown;
  }

  // `text` in lines of at most `room` pixels, as tspans from (x, y).
  function wrapped(g, text, x, y, room, bold) {
    const node = g.append("text").attr("x", x).attr("y", y).attr("fill", COLOUR.text);
    if (bold) node.attr("font-weight", "bold");
    let line = "", row = 0;
    const put = () => { node.append("tspan").attr("x", x).attr("dy", row++ === 0 ? 0 : FONT * 1.25).text(line); };
    for (const word of text.split(" ")) {
      const next = line ? line + " " + word : word;
      if (line && textWidth(next, FONT, bold) > room) {
        put();
        line = word;
      } else {
        line = next;
      }
    }
    put();
    return row;
  }

  // The log axis's range: the pooled odds ratios with their limits, but no
  // limit further than eight times beyond the pooled odds ratios' own range,
  // so that one wide early interval does not flatten the curve. Limits past
  // the range are cut there, with a mark.
  function oddsRange(rows) {
    const pooled = rows.map((r) => r.pooled_or).filter((v) => v !== null && v > 0);
    const low = Math.min(...pooled), high = Math.max(...pooled);
    const limits = rows.flatMap((r) => [r.ci_lower, r.ci_upper]).filter((v) => v !== null && v > 0);
    return [Math.max(Math.min(low, ...limits), low / 8), Math.min(Math.max(high, ...limits), high * 8)];
  }

  // Two panels: the pooled odds ratio with its 95 % band on a log axis, and
  // Zobs with every step's p-value (and adjusted p-value) and the range of
  // steps the family-wise verdict leaves unrejected. Laid out for `width`
  // pixels (320 to 1600), drawn at that size.
  function drawPicture(answer, made, width) {
    const rows = answer.rows;
    const narrow = width < 560;
    const margin = { top: 0, right: narrow ? 50 : 60, bottom: 0, left: 66 };
    const plotWidth = width - margin.left - margin.right;
    const panel = Math.round(Math.min(300, Math.max(190, width * 0.36)));
    const svg = d3.create("svg").attr("xmlns", "http://www.w3.org/2000/svg")
      .attr("font-family", "sans-serif").attr("font-size", FONT).attr("fill", COLOUR.text);
    const background = svg.append("rect").attr("width", width).attr("fill", "#fff");
    const byStudy = made.by === "study" || rows[0].year === null;
    const label = (r) => (byStudy ? String(r.step) : String(r.year));
    const widest = Math.max(...rows.map((r) => textWidth(label(r))));
    // The first and last labels kept clear of the axes' own labels.
    const inset = widest / 2 + 6;
    const x = d3.scalePoint().domain(rows.map((r) => r.step))
      .range([margin.left + inset, width - margin.right - inset]).padding(0.2);
    const shown = new Set(thinned(rows.length, plotWidth - 2 * inset, widest).map((i) => rows[i].step));
    const xAxis = (g) => {
      g.call(d3.axisBottom(x).tickValues(rows.map((r) => r.step).filter((s) => shown.has(s)))
        .tickFormat((s) => label(rows[s - 1])));
      g.selectAll("text").attr("fill", COLOUR.text).attr("font-size", FONT);
    };
    const yAxis = (g, axis) => g.call(axis).selectAll("text").attr("fill", COLOUR.text).attr("font-size", FONT);
    const xTitle = byStudy ? "study, in the order of the analysis (one step each)" : "year of the step";
    // The first step from which no evidence is found that the order matters.
    const from_step = answer.analysis === "recommended" ? answer.location_step : answer.stable_step;
    let y = 8;

    // Panel 1.
    const titleRows1 = wrapped(svg.append("g"), "Cumulative pooled odds ratio with its 95 % confidence band",
                               margin.left, y + FONT, width - margin.left - 8, true);
    const top1 = y + FONT * 1.25 * titleRows1 + 14, bottom1 = top1 + panel;
    const clip = "permut-clip-" + Math.random().toString(36).slice(2);
    svg.append("clipPath").attr("id", clip).append("rect").attr("x", margin.left).attr("y", top1)
      .attr("width", plotWidth).attr("height", panel);
    const [low, high] = oddsRange(rows);
    const y1 = d3.scaleLog().domain([low, high]).range([bottom1, top1]);
    const [shownLow, shownHigh] = y1.domain();
    const p1 = svg.append("g");
    const banded = rows.filter((r) => r.ci_lower > 0 && r.ci_upper > 0);
    const inside = (v) => Math.min(shownHigh, Math.max(shownLow, v));
    p1.append("path").datum(banded).attr("class", "band").attr("fill", COLOUR.band).attr("stroke", COLOUR.bandEdge)
      .attr("stroke-width", 1).attr("clip-path", `url(#${clip})`)
      .attr("d", d3.area().x((r) => x(r.step)).y0((r) => y1(inside(r.ci_lower))).y1((r) => y1(inside(r.ci_upper))));
    // Where a limit lies beyond the axis: a mark at the edge.
    const cut = banded.flatMap((r) => [
      ...(r.ci_lower < shownLow ? [{ step: r.step, at: bottom1, up: false }] : []),
      ...(r.ci_upper > shownHigh ? [{ step: r.step, at: top1, up: true }] : [])]);
    p1.append("g").attr("class", "cut").selectAll("path").data(cut).join("path").attr("fill", COLOUR.bandEdge)
      .attr("d", (c) => c.up
        ? `M${x(c.step) - 5},${c.at + 7}L${x(c.step)},${c.at}L${x(c.step) + 5},${c.at + 7}Z`
        : `M${x(c.step) - 5},${c.at - 7}L${x(c.step)},${c.at}L${x(c.step) + 5},${c.at - 7}Z`);
    if (shownLow < 1 && shownHigh > 1)
      p1.append("line").attr("x1", margin.left).attr("x2", width - margin.right).attr("y1", y1(1)).attr("y2", y1(1))
        .attr("stroke", COLOUR.one).attr("stroke-dasharray", "4 3");
    p1.append("path").datum(rows.filter((r) => r.pooled_or > 0)).attr("fill", "none").attr("stroke", COLOUR.pooled)
      .attr("stroke-width", 2).attr("d", d3.line().x((r) => x(r.step)).y((r) => y1(r.pooled_or)));
    p1.append("g").selectAll("circle").data(rows.filter((r) => r.pooled_or > 0)).join("circle")
      .attr("cx", (r) => x(r.step)).attr("cy", (r) => y1(r.pooled_or)).attr("r", 3).attr("fill", COLOUR.pooled);
    p1.append("g").attr("class", "x-axis").attr("transform", `translate(0,${bottom1})`).call(xAxis);
    p1.append("g").attr("transform", `translate(${margin.left},0)`)
      .call((g) => yAxis(g, d3.axisLeft(y1).ticks(narrow ? 4 : 6, "~g")));
    p1.append("text").attr("transform", `translate(14,${(top1 + bottom1) / 2}) rotate(-90)`)
      .attr("text-anchor", "middle").text(narrow ? "pooled OR (log)" : "pooled odds ratio (log scale)");

    // Panel 2.
    y = bottom1 + 40;
    const titleRows2 = wrapped(svg.append("g"), "Stability statistic Zobs and the p-values of the steps",
                               margin.left, y + FONT, width - margin.left - 8, true);
    const top2 = y + FONT * 1.25 * titleRows2 + 14, bottom2 = top2 + panel;
    const withZ = rows.filter((r) => r.zobs !== null);
    const y2 = d3.scaleLinear().domain([0, d3.max(withZ, (r) => r.zobs) || 1]).nice().range([bottom2, top2]);
    const yp = d3.scaleLinear().domain([0, 1]).range([bottom2, top2]);
    const p2 = svg.append("g");
    if (from_step > 0 && from_step <= rows.length) {
      // Shading from half a step before the first unrejected step, within the plot.
      const from = Math.max(margin.left, x(from_step) - x.step() / 2), to = width - margin.right;
      p2.append("rect").attr("class", "range").attr("x", from).attr("y", top2).attr("width", to - from)
        .attr("height", panel).attr("fill", COLOUR.range);
    }
    p2.append("line").attr("x1", margin.left).attr("x2", width - margin.right).attr("y1", yp(0.05))
      .attr("y2", yp(0.05)).attr("stroke", COLOUR.level).attr("stroke-dasharray", "4 3");
    p2.append("path").datum(withZ).attr("fill", "none").attr("stroke", COLOUR.zobs).attr("stroke-width", 2)
      .attr("d", d3.line().x((r) => x(r.step)).y((r) => y2(r.zobs)));
    const withP = rows.filter((r) => r.p_value !== null);
    p2.append("g").attr("class", "p-values").selectAll("circle").data(withP).join("circle")
      .attr("cx", (r) => x(r.step)).attr("cy", (r) => yp(r.p_value)).attr("r", 4).attr("fill", COLOUR.p);
    const withAdj = rows.filter((r) => r.p_adjusted !== null);
    p2.append("g").selectAll("rect").data(withAdj).join("rect").attr("x", (r) => x(r.step) - 3.5)
      .attr("y", (r) => yp(r.p_adjusted) - 3.5).attr("width", 7).attr("height", 7).attr("fill", "none")
      .attr("stroke", COLOUR.adjusted).attr("stroke-width", 1.5);
    p2.append("g").attr("class", "x-axis").attr("transform", `translate(0,${bottom2})`).call(xAxis);
    p2.append("g").attr("transform", `translate(${margin.left},0)`)
      .call((g) => yAxis(g, d3.axisLeft(y2).ticks(narrow ? 4 : 6)));
    p2.append("g").attr("transform", `translate(${width - margin.right},0)`)
      .call((g) => yAxis(g, d3.axisRight(yp).ticks(narrow ? 3 : 5)));
    p2.append("text").attr("transform", `translate(14,${(top2 + bottom2) / 2}) rotate(-90)`)
      .attr("text-anchor", "middle").text("Zobs");
    p2.append("text").attr("transform", `translate(${width - 17},${(top2 + bottom2) / 2}) rotate(90)`)
      .attr("text-anchor", "middle").text("p-value");
    const titleRows3 = wrapped(p2, xTitle, margin.left, bottom2 + 36, plotWidth, false);

    // The legend, in as many rows as the width needs.
    const keys = [["line", COLOUR.zobs, "Zobs"], ["circle", COLOUR.p, "p-value"],
                  ["rect", COLOUR.adjusted, "adjusted p-value"], ["dash", COLOUR.level, "0.05"]];
    if (cut.length) keys.push(["cut", COLOUR.bandEdge, "band cut at the axis"]);
    let lx = margin.left, ly = bottom2 + 36 + FONT * 1.25 * titleRows3 + 12;
    const legend = p2.append("g");
    for (const [shape, colour, text] of keys) {
      const itemWidth = 22 + textWidth(text) + 18;
      if (lx > margin.left && lx + itemWidth > width - 8) {
        lx = margin.left;
        ly += FONT * 1.6;
      }
      const g = legend.append("g").attr("transform", `translate(${lx},${ly})`);
      if (shape === "circle") g.append("circle").attr("cx", 6).attr("cy", -4).attr("r", 4).attr("fill", colour);
      else if (shape === "rect") g.append("rect").attr("x", 2).attr("y", -8).attr("width", 7).attr("height", 7)
        .attr("fill", "none").attr("stroke", colour).attr("stroke-width", 1.5);
      else if (shape === "cut") g.append("path").attr("d", "M1,-1L6,-8L11,-1Z").attr("fill", colour);
      else g.append("line").attr("x1", 0).attr("x2", 14).attr("y1", -4).attr("y2", -4).attr("stroke", colour)
        .attr("stroke-width", 2).attr("stroke-dasharray", shape === "dash" ? "4 3" : null);
      g.append("text").attr("x", 20).attr("y", 0).text(text);
      lx += itemWidth;
    }
    // The decision in the shared words, beside the shading it explains.
    let lastRow = ly;
    if (answer.headline) {
      const key = legend.append("g").attr("class", "headline");
      const hy = ly + FONT * 1.6;
      if (from_step > 0 && from_step <= rows.length)
        key.append("rect").attr("x", margin.left).attr("y", hy - 10).attr("width", 14).attr("height", 12)
          .attr("fill", COLOUR.range).attr("stroke", COLOUR.rangeText).attr("stroke-width", 1);
      const lines = wrapped(key, answer.headline, margin.left + 20, hy, width - margin.left - 28, false);
      lastRow = hy + FONT * 1.25 * (lines - 1);
    }
    const height = Math.ceil(lastRow + 14);
    svg.attr("viewBox", `0 0 ${width} ${height}`).attr("width", width).attr("height", height);
    background.attr("height", height);
    return svg.node();
  }

  // The width the picture is drawn at: that of its place in the page.
  function pictureWidth() {
    return Math.round(Math.min(1600, Math.max(320, $("picture").clientWidth || 760)));
  }

  // Drawn again when its place changes width (a window resized or turned).
  let drawnWidth = 0;
  new ResizeObserver(() => {
    if (!state.result || $("result").hidden) return;
    const width = pictureWidth();
    if (width === drawnWidth) return;
    drawnWidth = width;
    $("picture").replaceChildren(drawPicture(state.result.answer, state.result, width));
  }).observe($("picture"));
})();
