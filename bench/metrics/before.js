// The metrics table as it was before this rework, for side-by-side timing in the same page.
(function () {
  "use strict";
  function $(id) { return document.getElementById(id); }
  function el(tag, attrs, children) {
    var node = document.createElement(tag);
    if (attrs) {
      Object.keys(attrs).forEach(function (k) {
        if (k === "text") node.textContent = attrs[k];
        else if (k === "class") node.className = attrs[k];
        else node.setAttribute(k, attrs[k]);
      });
    }
    (children || []).forEach(function (c) {
      if (c == null) return;
      node.appendChild(typeof c === "string" ? document.createTextNode(c) : c);
    });
    return node;
  }
  function clear(node) { while (node.firstChild) node.removeChild(node.firstChild); }
  function fmt(n, digits) {
    if (n == null || !isFinite(n)) return "—";
    var abs = Math.abs(n);
    if (abs !== 0 && (abs >= 1e6 || abs < 1e-3)) return n.toExponential(2);
    var d = digits == null ? (abs >= 100 ? 0 : abs >= 10 ? 1 : 2) : digits;
    return n.toLocaleString("en-US", { maximumFractionDigits: d, minimumFractionDigits: 0 });
  }
  function fmtSeconds(s) {
    if (s == null || !isFinite(s)) return "—";
    return s < 1 ? fmt(s * 1000, 0) + " ms" : fmt(s, 2) + " s";
  }
  function fmtBytes(n) {
    if (n < 1024) return n + " B";
    if (n < 1048576) return fmt(n / 1024, 1) + " KiB";
    return fmt(n / 1048576, 2) + " MiB";
  }

  function parseLabels(s) {
    var labels = {};
    var re = /\s*([a-zA-Z_][a-zA-Z0-9_]*)\s*=\s*"((?:[^"\\]|\\.)*)"\s*,?/g;
    var m;
    while ((m = re.exec(s)) !== null) {
      labels[m[1]] = m[2].replace(/\\(.)/g, function (_, c) { return c === "n" ? "\n" : c; });
    }
    return labels;
  }
  function parseNumber(s) {
    if (s === "+Inf") return Infinity;
    if (s === "-Inf") return -Infinity;
    if (s === "NaN") return NaN;
    return Number(s);
  }
  function parseExposition(text) {
    var types = {}, helps = {}, samples = [];
    text.split(/\r?\n/).forEach(function (line) {
      line = line.trim();
      if (!line) return;
      if (line.charAt(0) === "#") {
        var m = /^#\s*(TYPE|HELP)\s+(\S+)\s*(.*)$/.exec(line);
        if (m && m[1] === "TYPE") types[m[2]] = m[3].trim();
        if (m && m[1] === "HELP") helps[m[2]] = m[3];
        return;
      }
      var sm = /^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})?\s+(\S+)(\s+\S+)?$/.exec(line);
      if (!sm) return;
      samples.push({ name: sm[1], labels: sm[3] ? parseLabels(sm[3]) : {}, value: parseNumber(sm[4]) });
    });
    function familyOf(name) {
      if (types[name]) return name;
      var suffixes = ["_bucket", "_sum", "_count", "_total", "_created"];
      for (var i = 0; i < suffixes.length; i++) {
        var sfx = suffixes[i];
        if (name.slice(-sfx.length) === sfx) {
          var f = name.slice(0, -sfx.length);
          if (types[f]) return f;
        }
      }
      return name;
    }
    var families = {};
    samples.forEach(function (s) {
      var fname = familyOf(s.name);
      var fam = families[fname] || (families[fname] = { name: fname, type: types[fname] || "untyped", help: helps[fname] || "", samples: [] });
      fam.samples.push(s);
    });
    return families;
  }
  function labelKey(labels, skip) {
    return Object.keys(labels).filter(function (k) { return k !== skip; }).sort().map(function (k) {
      return k + "=" + labels[k];
    }).join(",");
  }
  // Series of one scrape: one numeric reading (gauge, counter) or a bucket set (histogram) per
  // label set, keyed by family and labels.
  function seriesOf(families) {
    var out = {};
    Object.keys(families).forEach(function (fname) {
      var fam = families[fname];
      fam.samples.forEach(function (s) {
        var isHist = fam.type === "histogram" || fam.type === "summary";
        var key = fname + "|" + labelKey(s.labels, isHist ? "le" : null);
        var entry = out[key] || (out[key] = { family: fam, labels: {}, value: null, buckets: [], sum: null, count: null });
        Object.keys(s.labels).forEach(function (k) { if (k !== "le" && k !== "quantile") entry.labels[k] = s.labels[k]; });
        if (isHist) {
          if (s.name === fname + "_bucket") entry.buckets.push({ le: parseNumber(s.labels.le), count: s.value });
          else if (s.name === fname + "_sum") entry.sum = s.value;
          else if (s.name === fname + "_count") entry.count = s.value;
        } else {
          entry.value = s.value;
        }
      });
    });
    Object.keys(out).forEach(function (k) { out[k].buckets.sort(function (a, b) { return a.le - b.le; }); });
    return out;
  }
  // Quantile from cumulative buckets, interpolating linearly inside the bucket that holds it.
  function quantile(q, buckets) {
    if (!buckets.length) return null;
    var total = buckets[buckets.length - 1].count;
    if (!(total > 0)) return null;
    var rank = q * total;
    for (var i = 0; i < buckets.length; i++) {
      if (buckets[i].count >= rank) {
        if (buckets[i].le === Infinity) return i > 0 ? buckets[i - 1].le : null;
        var lower = i > 0 ? buckets[i - 1].le : 0;
        var below = i > 0 ? buckets[i - 1].count : 0;
        var inBucket = buckets[i].count - below;
        if (inBucket <= 0) return buckets[i].le;
        return lower + (buckets[i].le - lower) * ((rank - below) / inBucket);
      }
    }
    return null;
  }
  function bucketDelta(now, before) {
    if (!before || before.buckets.length !== now.buckets.length) return now.buckets;
    var delta = now.buckets.map(function (b, i) { return { le: b.le, count: b.count - before.buckets[i].count }; });
    if (delta.some(function (b) { return b.count < 0; })) return now.buckets; // counter reset
    return delta[delta.length - 1].count > 0 ? delta : now.buckets;
  }

  var HISTORY = 40;
  var metricsState = { prev: null, prevAt: 0, history: {}, rows: [], scrapes: 0, raw: "" };
  function sparkline(values) {
    var svgNS = "http://www.w3.org/2000/svg";
    var svg = document.createElementNS(svgNS, "svg");
    svg.setAttribute("class", "spark");
    svg.setAttribute("viewBox", "0 0 160 26");
    svg.setAttribute("preserveAspectRatio", "none");
    var nums = values.filter(function (v) { return v != null && isFinite(v); });
    svg.setAttribute("role", "img");
    if (nums.length < 2) {
      svg.setAttribute("aria-label", "trend: not enough scrapes yet");
      return svg;
    }
    var min = Math.min.apply(null, nums), max = Math.max.apply(null, nums);
    svg.setAttribute("aria-label", "trend over " + nums.length + " scrapes, from " + fmt(min) + " to " + fmt(max));
    var span = max - min || 1;
    var step = 160 / (Math.max(values.length, 2) - 1);
    var offset = 0;
    var pts = [];
    values.forEach(function (v, i) {
      if (v == null || !isFinite(v)) return;
      var x = offset + i * step;
      var y = 24 - ((v - min) / span) * 22;
      pts.push(x.toFixed(1) + "," + y.toFixed(1));
    });
    var area = document.createElementNS(svgNS, "polygon");
    area.setAttribute("class", "area");
    var first = pts[0].split(","), last = pts[pts.length - 1].split(",");
    area.setAttribute("points", first[0] + ",26 " + pts.join(" ") + " " + last[0] + ",26");
    svg.appendChild(area);
    var line = document.createElementNS(svgNS, "polyline");
    line.setAttribute("points", pts.join(" "));
    svg.appendChild(line);
    return svg;
  }
  function computeRows(series, prev, dt) {
    var rows = [];
    Object.keys(series).forEach(function (key) {
      var s = series[key];
      var before = prev ? prev[key] : null;
      var type = s.family.type;
      var row = { key: key, family: s.family.name, type: type, help: s.family.help, labels: s.labels,
                  model: s.labels.model, text: "", sub: "", trend: null };
      if (type === "counter") {
        if (before && dt > 0 && s.value >= before.value) {
          var rate = (s.value - before.value) / dt;
          row.text = fmt(rate) + "/s";
          row.trend = rate;
        } else {
          row.text = "…/s";
        }
        row.sub = "total " + fmt(s.value);
      } else if (type === "histogram") {
        var buckets = bucketDelta(s, before);
        var p50 = quantile(0.5, buckets), p95 = quantile(0.95, buckets);
        row.text = "p50 " + fmtSeconds(p50) + " · p95 " + fmtSeconds(p95);
        row.trend = p95;
        var countRate = before && dt > 0 && s.count != null && before.count != null ? (s.count - before.count) / dt : null;
        row.sub = "count " + fmt(s.count) + (countRate != null ? " (" + fmt(countRate) + "/s)" : "") +
                  (s.sum != null && s.count ? ", mean " + fmtSeconds(s.sum / s.count) : "");
      } else {
        row.text = /_seconds$/.test(s.family.name) ? fmtSeconds(s.value) : fmt(s.value);
        row.trend = s.value;
      }
      var hist = metricsState.history[key] || (metricsState.history[key] = []);
      hist.push(row.trend);
      if (hist.length > HISTORY) hist.shift();
      rows.push(row);
    });
    rows.sort(function (a, b) {
      if (a.family !== b.family) return a.family < b.family ? -1 : 1;
      var am = a.model || "", bm = b.model || "";
      if (am !== bm) return am < bm ? -1 : 1;
      return labelKey(a.labels) < labelKey(b.labels) ? -1 : 1;
    });
    return rows;
  }
  function renderMetrics() {
    var body = $("old-metrics-body");
    var q = $("old-metrics-filter").value.trim().toLowerCase();
    var rows = metricsState.rows.filter(function (r) {
      if (!q) return true;
      return (r.family + " " + labelKey(r.labels) + " " + r.type).toLowerCase().indexOf(q) !== -1;
    });
    clear(body);
    if (!rows.length) {
      body.appendChild(el("tr", null, [el("td", { colspan: "3", class: "empty",
        text: metricsState.rows.length ? "No metric matches the filter." : "No scrape yet." })]));
      return;
    }
    var lastFamily = null;
    rows.forEach(function (r) {
      if (r.family !== lastFamily) {
        lastFamily = r.family;
        var head = el("td", { colspan: "3" }, [el("span", { class: "mono", text: r.family }), el("span", { class: "mtype", text: r.type })]);
        if (r.help) head.appendChild(el("span", { class: "muted small", text: "  " + r.help }));
        body.appendChild(el("tr", { class: "group" }, [head]));
      }
      var other = labelKey(r.labels, "model");
      var seriesText = (r.model ? "model " + r.model : "") + (r.model && other ? ", " : "") + other;
      var valueCell = el("td", { class: "num" }, [el("span", { class: "mval", text: r.text })]);
      if (r.sub) valueCell.appendChild(el("div", { class: "muted small", text: r.sub }));
      body.appendChild(el("tr", { "data-series": r.key }, [
        el("td", { class: "mono small", text: seriesText || "(no labels)" }),
        valueCell,
        el("td", { class: "trend" }, [sparkline(metricsState.history[r.key] || [])]),
      ]));
    });
  }

  window.oldMetricsView = {
    render: function (text, at) {
      var series = seriesOf(parseExposition(text));
      var dt = metricsState.prev ? (at - metricsState.prevAt) / 1000 : 0;
      metricsState.rows = computeRows(series, metricsState.prev, dt);
      metricsState.prev = series;
      metricsState.prevAt = at;
      renderMetrics();
    },
    filter: function () { renderMetrics(); },
  };
})();
