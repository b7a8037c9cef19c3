// The page's controls: the table chosen or dropped, its summary, the runs
// with progress and cancel, then the verdict, the picture, the table of steps
// and the downloads. All computation goes through permut (permut.js).
"use strict";

(() => {
  const $ = (id) => document.getElementById(id);
  const state = { bytes: null, name: "", controller: null, urls: [] };

  $("seed").value = permut.randomSeed();

  function listMessages(list, messages) {
    list.replaceChildren();
    for (const m of messages || []) {
      const li = document.createElement("li");
      li.className = m.kind;
      // A warning's text names its row itself ("Smith (line 13): ...").
      const where = m.kind !== "warning" && m.line > 0
        ? "line " + m.line + (m.column > 0 ? ", column " + m.column : "") + ": " : "";
      li.textContent = (m.kind === "error" ? "Error: " : m.kind === "warning" ? "Warning: " : "") + where + m.text;
      list.append(li);
    }
  }

  function listSummary(lines) {
    $("summary").replaceChildren(...(lines || []).map((line) => {
      const li = document.createElement("li");
      li.textContent = line;
      return li;
    }));
  }

  async function readTable() {
    if (!state.bytes) return;
    const answer = await permut.read(state.bytes, { by: $("by").value });
    listSummary(answer.summary);
    listMessages($("messages"), answer.messages);
    $("run").disabled = !answer.ok;
  }

  async function takeFile(file) {
    $("result").hidden = true;
    listMessages($("run-messages"), []);
    if (file.size > permut.MAX_TABLE_BYTES) {
      state.bytes = null;
      listSummary([]);
      listMessages($("messages"), [{ kind: "error", line: 0, column: 0, text:
        file.name + ": found a file of " + Math.floor(file.size / 1048576) +
        " MiB, expected a table of at most 100 studies (files above 16 MiB are refused)" }]);
      $("run").disabled = true;
      return;
    }
    state.name = file.name;
    state.bytes = new Uint8Array(await file.arrayBuffer());
    await readTable();
  }

  $("file").addEventListener("change", () => { if ($("file").files[0]) takeFile($("file").files[0]); });
  $("by").addEventListener("change", readTable);
  const drop = $("drop");
  drop.addEventListener("dragover", (e) => { e.preventDefault(); drop.classList.add("over"); });
  drop.addEventListener("dragleave", () => drop.classList.remove("over"));
  drop.addEventListener("drop", (e) => {
    e.preventDefault();
    drop.classList.remove("over");
    if (e.dataTransfer.files[0]) takeFile(e.dataTransfer.files[0]);
  });

  function setRunning(running) {
    $("run").disabled = running;
    $("cancel").disabled = !running;
    for (const id of ["file", "runs", "seed", "by", "keep-steps"]) $(id).disabled = running;
    $("progress-area").hidden = !running;
  }

  $("run").addEventListener("click", async () => {
    const runs = Number($("runs").value), seed = Number($("seed").value);
    state.controller = new AbortController();
    setRunning(true);
    $("progress").value = 0;
    $("progress-text").textContent = "Starting...";
    listMessages($("run-messages"), []);
    try {
      const answer = await permut.analyse(state.bytes, {
        runs, seed, by: $("by").value, keepSteps: $("keep-steps").checked, signal: state.controller.signal,
        onProgress: (done, total) => {
          $("progress").value = total > 0 ? done / total : 1;
          $("progress-text").textContent = done.toLocaleString("en") + " of " + total.toLocaleString("en") + " runs";
        },
      });
      if (answer.ok) {
        show(answer);
      } else {
        $("result").hidden = true;
        listMessages($("run-messages"), answer.messages.filter((m) => m.kind === "error"));
      }
    } catch (error) {
      if (error.name !== "AbortError") throw error;
      listMessages($("run-messages"), [{ kind: "note", line: 0, column: 0, text: "The run was cancelled; nothing was kept." }]);
    } finally {
      state.controller = null;
      setRunning(false);
      $("run").disabled = !state.bytes;
    }
  });
  $("cancel").addEventListener("click", () => { if (state.controller) state.controller.abort(); });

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
      th.textContent = n;
      head.append(th);
    }
    const body = table.createTBody();
    rows.forEach((fields, i) => {
      const tr = body.insertRow();
      const r = answer.rows[i];
      if (r.stable) tr.className = "stable";
      for (const v of [fields[0], r.year === null ? "" : String(r.year), ...fields.slice(1)]) tr.insertCell().textContent = v;
    });
  }

  function download(id, blob) {
    const url = URL.createObjectURL(blob);
    state.urls.push(url);
    $(id).href = url;
  }

  function show(answer) {
    for (const url of state.urls) URL.revokeObjectURL(url);
    state.urls = [];
    $("verdict").textContent = answer.verdict;
    showTable(answer);
    const svg = drawPicture(answer);
    $("picture").replaceChildren(svg);
    download("download-results", new Blob([answer.results], { type: "text/csv" }));
    download("download-report", new Blob([answer.report], { type: "text/plain" }));
    const svgText = new XMLSerializer().serializeToString(svg);
    download("download-svg", new Blob([svgText], { type: "image/svg+xml" }));
    $("download-png").removeAttribute("href");
    pngOf(svgText, svg).then((blob) => download("download-png", blob));
    $("result").hidden = false;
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

  // Two panels: the pooled odds ratio with its 95 % band on a log axis, and
  // Zobs with every step's p-value (and adjusted p-value) and the stable range.
  function drawPicture(answer) {
    const rows = answer.rows;
    const width = 760, panel = 260, margin = { top: 30, right: 60, bottom: 40, left: 64 };
    const height = margin.top + 2 * panel + 70 + margin.bottom + 30;
    const svg = d3.create("svg").attr("xmlns", "http://www.w3.org/2000/svg")
      .attr("viewBox", `0 0 ${width} ${height}`).attr("font-family", "sans-serif").attr("font-size", 12);
    svg.append("rect").attr("width", width).attr("height", height).attr("fill", "#fff");
    const label = (r) => (r.year === null ? String(r.step) : String(r.year));
    const x = d3.scalePoint().domain(rows.map((r) => r.step)).range([margin.left, width - margin.right]).padding(0.3);
    const xAxis = (g) => g.call(d3.axisBottom(x).tickFormat((s) => label(rows[s - 1])));
    const xTitle = rows[0].year === null ? "information step" : "year of the step";
    const stable = answer.stable_step;

    // Panel 1.
    const top1 = margin.top, bottom1 = margin.top + panel;
    const finite = rows.flatMap((r) => [r.ci_lower, r.ci_upper, r.pooled_or]).filter((v) => v !== null && v > 0);
    const y1 = d3.scaleLog().domain(d3.extent(finite)).nice().range([bottom1, top1]);
    const p1 = svg.append("g");
    p1.append("text").attr("x", margin.left).attr("y", top1 - 10).attr("font-weight", "bold")
      .text("Cumulative pooled odds ratio with its 95 % confidence band");
    p1.append("path").datum(rows.filter((r) => r.ci_lower > 0 && r.ci_upper > 0)).attr("fill", "#c9dcf5")
      .attr("d", d3.area().x((r) => x(r.step)).y0((r) => y1(r.ci_lower)).y1((r) => y1(r.ci_upper)));
    p1.append("line").attr("x1", margin.left).attr("x2", width - margin.right).attr("y1", y1(1)).attr("y2", y1(1))
      .attr("stroke", "#888").attr("stroke-dasharray", "4 3");
    p1.append("path").datum(rows.filter((r) => r.pooled_or > 0)).attr("fill", "none").attr("stroke", "#1f5fbf")
      .attr("stroke-width", 2).attr("d", d3.line().x((r) => x(r.step)).y((r) => y1(r.pooled_or)));
    p1.append("g").selectAll("circle").data(rows.filter((r) => r.pooled_or > 0)).join("circle")
      .attr("cx", (r) => x(r.step)).attr("cy", (r) => y1(r.pooled_or)).attr("r", 3).attr("fill", "#1f5fbf");
    p1.append("g").attr("transform", `translate(0,${bottom1})`).call(xAxis);
    p1.append("g").attr("transform", `translate(${margin.left},0)`).call(d3.axisLeft(y1).ticks(6, "~g"));
    p1.append("text").attr("transform", `translate(16,${(top1 + bottom1) / 2}) rotate(-90)`).attr("text-anchor", "middle")
      .text("pooled odds ratio (log scale)");

    // Panel 2.
    const top2 = bottom1 + 70, bottom2 = top2 + panel;
    const withZ = rows.filter((r) => r.zobs !== null);
    const y2 = d3.scaleLinear().domain([0, d3.max(withZ, (r) => r.zobs) || 1]).nice().range([bottom2, top2]);
    const yp = d3.scaleLinear().domain([0, 1]).range([bottom2, top2]);
    const p2 = svg.append("g");
    p2.append("text").attr("x", margin.left).attr("y", top2 - 10).attr("font-weight", "bold")
      .text("Stability statistic Zobs and the p-values of the steps");
    if (stable > 0) {
      const from = x(stable) - x.step() / 2, to = width - margin.right;
      p2.append("rect").attr("x", from).attr("y", top2).attr("width", to - from).attr("height", panel)
        .attr("fill", "#e3f0d8");
      p2.append("text").attr("x", from + 4).attr("y", top2 + 14).attr("fill", "#3d7a1a")
        .text("stable range (family-wise)");
    }
    p2.append("line").attr("x1", margin.left).attr("x2", width - margin.right).attr("y1", yp(0.05)).attr("y2", yp(0.05))
      .attr("stroke", "#a00000").attr("stroke-dasharray", "4 3");
    p2.append("path").datum(withZ).attr("fill", "none").attr("stroke", "#1a1a1a").attr("stroke-width", 2)
      .attr("d", d3.line().x((r) => x(r.step)).y((r) => y2(r.zobs)));
    const withP = rows.filter((r) => r.p_value !== null);
    p2.append("g").selectAll("circle").data(withP).join("circle").attr("cx", (r) => x(r.step))
      .attr("cy", (r) => yp(r.p_value)).attr("r", 4).attr("fill", "#d9731a");
    const withAdj = rows.filter((r) => r.p_adjusted !== null);
    p2.append("g").selectAll("rect").data(withAdj).join("rect").attr("x", (r) => x(r.step) - 3.5)
      .attr("y", (r) => yp(r.p_adjusted) - 3.5).attr("width", 7).attr("height", 7).attr("fill", "none")
      .attr("stroke", "#7b2d9c").attr("stroke-width", 1.5);
    p2.append("g").attr("transform", `translate(0,${bottom2})`).call(xAxis);
    p2.append("g").attr("transform", `translate(${margin.left},0)`).call(d3.axisLeft(y2).ticks(6));
    p2.append("g").attr("transform", `translate(${width - margin.right},0)`).call(d3.axisRight(yp).ticks(5));
    p2.append("text").attr("transform", `translate(16,${(top2 + bottom2) / 2}) rotate(-90)`).attr("text-anchor", "middle")
      .text("Zobs");
    p2.append("text").attr("transform", `translate(${width - 12},${(top2 + bottom2) / 2}) rotate(90)`)
      .attr("text-anchor", "middle").text("p-value");
    p2.append("text").attr("x", (margin.left + width - margin.right) / 2).attr("y", bottom2 + 34)
      .attr("text-anchor", "middle").text(xTitle);
    const legend = p2.append("g").attr("transform", `translate(${margin.left + 8},${bottom2 + 52})`);
    const keys = [["line", "#1a1a1a", "Zobs"], ["circle", "#d9731a", "p-value"], ["rect", "#7b2d9c", "adjusted p-value"],
                  ["dash", "#a00000", "0.05"]];
    keys.forEach(([shape, colour, text], i) => {
      const g = legend.append("g").attr("transform", `translate(${i * 150},0)`);
      if (shape === "circle") g.append("circle").attr("cx", 6).attr("cy", -4).attr("r", 4).attr("fill", colour);
      else if (shape === "rect") g.append("rect").attr("x", 2).attr("y", -8).attr("width", 7).attr("height", 7)
        .attr("fill", "none").attr("stroke", colour);
      else g.append("line").attr("x1", 0).attr("x2", 14).attr("y1", -4).attr("y2", -4).attr("stroke", colour)
        .attr("stroke-width", 2).attr("stroke-dasharray", shape === "dash" ? "4 3" : null);
      g.append("text").attr("x", 20).attr("y", 0).text(text);
    });
    return svg.node();
  }
})();
