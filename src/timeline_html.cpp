// The page of the timeline. The markup, the style sheet and the script are
// constant text; only the trace between them changes. The script reads the
// trace from the JSON element, builds one row per thread and draws it on a
// canvas, so that a trace of a hundred thousand events costs one canvas and
// a few arrays, not a node per event. It reports the outcome in the element
// #qv-status (data-state "drawn" or "error", the counts of rows, bars,
// waits and ticks it placed, any error's text) for a test or a user to read.
//
// Only <cstdio> and <cstddef> are used, so that every build of the library
// (the Microsoft-ABI one with its small runtime included) compiles it.
#include "timeline_html.h"

namespace quorvex {
namespace timeline_detail {

namespace {

// Before the trace: the document head, the style sheet, the visible frame
// and the opening of the element that holds the trace. The pieces stay
// short literals: some compilers limit the length of one.
const char kHead[] = R"qvx(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>quorvex timeline</title>
<style>
html, body { margin: 0; padding: 0; background: #ffffff; color: #202020; font: 13px/1.4 sans-serif; }
#qv-head { padding: 6px 10px; border-bottom: 1px solid #d8d8d8; }
#qv-summary { font-weight: bold; overflow-wrap: anywhere; }
#qv-help { color: #666666; font-size: 12px; }
#qv-error { color: #b00020; white-space: pre-wrap; }
#qv-view { position: relative; }
#qv-canvas { display: block; cursor: grab; }
#qv-canvas.qv-dragging { cursor: grabbing; }
#qv-tip { position: absolute; display: none; pointer-events: none; z-index: 2;
  background: #fffbe8; border: 1px solid #a0a0a0; border-radius: 3px; padding: 4px 7px;
  font: 12px/1.35 monospace; white-space: pre; max-width: 70ch; overflow: hidden;
  box-shadow: 0 1px 4px rgba(0, 0, 0, 0.25); }
#qv-status { display: none; }
</style>
</head>
<body>
<div id="qv-head">
<div id="qv-summary">Reading the trace...</div>
<div id="qv-help">Wheel: zoom in or out at the pointer &middot; drag: pan &middot; shift+wheel: scroll the rows &middot; double-click: the whole run &middot; hover: a task's name, run time and wait</div>
<div id="qv-error"></div>
</div>
<div id="qv-view"><canvas id="qv-canvas"></canvas><div id="qv-tip"></div></div>
<div id="qv-status" data-state="loading" data-error=""></div>
<script type="application/json" id="qv-trace">)qvx";

// After the trace: the script, in pieces.
const char kScriptStart[] = R"qvx(</script>
<script>
(function () {
"use strict";
var pageStart = performance.now();
var statusElement = document.getElementById("qv-status");
var errors = [];
function fail(message) {
  errors.push(String(message));
  statusElement.setAttribute("data-state", "error");
  statusElement.setAttribute("data-error", errors.join("; "));
  document.getElementById("qv-error").textContent = "The page could not draw the trace: " + errors.join("; ");
}
window.addEventListener("error", function (event) {
  fail(event.message || (event.error && String(event.error)) || "script error");
});

var ROW_HEIGHT = 22, AXIS_HEIGHT = 30, BAR_INSET = 3;
var MICRO = "\u00b5s";

// A JSON number, else the fallback (a string or null is no time).
function number(value, fallback) {
  return typeof value === "number" && isFinite(value) ? value : fallback;
}

// FNV-1a over the name's UTF-16 units: the same name gets the same colour in
// every page and every zoom.
var colourCache = new Map();
function colourOf(name) {
  var cached = colourCache.get(name);
  if (cached) return cached;
  var hash = 2166136261;
  for (var i = 0; i < name.length; ++i) {
    hash ^= name.charCodeAt(i);
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  var hue = hash % 360, saturation = 55 + (hash >>> 9) % 25, lightness = 42 + (hash >>> 17) % 16;
  cached = {
    bar: "hsl(" + hue + "," + saturation + "%," + lightness + "%)",
    wait: "hsla(" + hue + "," + saturation + "%," + (lightness + 18) + "%,0.75)"
  };
  colourCache.set(name, cached);
  return cached;
}

function formatDuration(us) {
  if (!(us >= 0)) return "?";
  if (us < 1) return (us * 1000).toFixed(0) + " ns";
  if (us < 1000) return us.toFixed(us < 10 ? 2 : 1) + " " + MICRO;
  if (us < 1e6) return (us / 1000).toFixed(us < 1e4 ? 3 : 2) + " ms";
  return (us / 1e6).toFixed(3) + " s";
}

function formatAxis(us, step) {
  var unit = step < 1000 ? 1 : step < 1e6 ? 1000 : 1e6;
  var name = unit === 1 ? MICRO : unit === 1000 ? "ms" : "s";
  var decimals = Math.max(0, Math.min(6, -Math.floor(Math.log10(step / unit) + 1e-9)));
  return (us / unit).toFixed(decimals) + " " + name;
}

function niceStep(raw) {
  var power = Math.pow(10, Math.floor(Math.log10(raw)));
  var mantissa = raw / power;
  return (mantissa <= 1 ? 1 : mantissa <= 2 ? 2 : mantissa <= 5 ? 5 : 10) * power;
}

function compareKeys(a, b) {
  if (typeof a === "number" && typeof b === "number") return a - b;
  var x = String(a), y = String(b);
  return x < y ? -1 : x > y ? 1 : 0;
}

// First index in a sorted array of numbers whose value is >= value.
function lowerBound(values, value) {
  var low = 0, high = values.length;
  while (low < high) {
    var middle = (low + high) >>> 1;
    if (values[middle] < value) low = middle + 1; else high = middle;
  }
  return low;
}
)qvx";

const char kScriptModel[] = R"qvx(
// The rows of the trace: one per (pid, tid) that has an event or a name.
// "X" events and "B"/"E" pairs are tasks; args.wait_us is a task's queue
// wait, which ended when the task started; "i"/"I" events are ticks.
function buildModel(events) {
  var rowsByKey = new Map(), rows = [];
  function rowOf(pid, tid) {
    var key = JSON.stringify([pid, tid]);
    var row = rowsByKey.get(key);
    if (!row) {
      row = { pid: pid, tid: tid, label: null, sortIndex: null, order: rows.length,
              bars: [], ticks: [], open: [], maxWait: 0 };
      rowsByKey.set(key, row);
      rows.push(row);
    }
    return row;
  }
  var model = { rows: rows, start: Infinity, end: -Infinity, tasks: 0, waits: 0, ticks: 0,
                longest: null, longestRow: null, pids: new Set() };
  function extend(from, to) {
    if (from < model.start) model.start = from;
    if (to > model.end) model.end = to;
  }
  function addBar(row, name, ts, dur, args) {
    var wait = args && typeof args === "object" ? Math.max(0, number(args.wait_us, 0)) : 0;
    var bar = { name: name, ts: ts, end: ts + dur, dur: dur, wait: wait };
    row.bars.push(bar);
    if (wait > row.maxWait) row.maxWait = wait;
    extend(ts - wait, ts + dur);
    ++model.tasks;
    if (wait > 0) ++model.waits;
    if (!model.longest || dur > model.longest.dur) { model.longest = bar; model.longestRow = row; }
  }
  for (var i = 0; i < events.length; ++i) {
    var event = events[i];
    if (!event || typeof event !== "object") continue;
    var pid = event.pid === undefined ? 0 : event.pid, tid = event.tid === undefined ? 0 : event.tid;
    var phase = event.ph;
    if (phase === "M") {
      if (event.name === "thread_name" && event.args && event.args.name != null) {
        rowOf(pid, tid).label = String(event.args.name);
        model.pids.add(JSON.stringify(pid));
      } else if (event.name === "thread_sort_index" && event.args) {
        rowOf(pid, tid).sortIndex = number(event.args.sort_index, null);
      }
      continue;
    }
    var ts = number(event.ts, NaN);
    if (isNaN(ts)) continue;
    var name = event.name == null ? "" : String(event.name);
    if (phase === "X") {
      addBar(rowOf(pid, tid), name, ts, Math.max(0, number(event.dur, 0)), event.args);
    } else if (phase === "B") {
      rowOf(pid, tid).open.push({ name: name, ts: ts, args: event.args });
    } else if (phase === "E") {
      var row = rowOf(pid, tid), begun = row.open.pop();
      if (begun) addBar(row, begun.name || name, begun.ts, Math.max(0, ts - begun.ts), begun.args);
    } else if (phase === "i" || phase === "I") {
      rowOf(pid, tid).ticks.push({ name: name, ts: ts, cat: event.cat == null ? "" : String(event.cat),
                                   args: event.args && typeof event.args === "object" ? event.args : null });
      extend(ts, ts);
      ++model.ticks;
    } else {
      continue;
    }
    model.pids.add(JSON.stringify(pid));
  }
  // A stable order: by process, then the trace's sort index (rows with one
  // first), then the thread id, then first appearance.
  rows.sort(function (a, b) {
    var byPid = compareKeys(a.pid, b.pid);
    if (byPid !== 0) return byPid;
    if (a.sortIndex !== b.sortIndex) {
      if (a.sortIndex === null) return 1;
      if (b.sortIndex === null) return -1;
      return a.sortIndex - b.sortIndex;
    }
    var byTid = compareKeys(a.tid, b.tid);
    return byTid !== 0 ? byTid : a.order - b.order;
  });
  var manyProcesses = model.pids.size > 1;
  rows.forEach(function (row) {
    if (row.label === null) row.label = "thread " + row.tid;
    if (manyProcesses) row.label += " (pid " + row.pid + ")";
    row.bars.sort(function (a, b) { return a.ts - b.ts || a.end - b.end; });
    row.ticks.sort(function (a, b) { return a.ts - b.ts; });
    // reach[i]: the latest end among bars 0..i, so that the first bar that
    // can reach into a window is found by a binary search even when bars nest.
    row.reach = new Float64Array(row.bars.length);
    var reach = -Infinity;
    for (var i = 0; i < row.bars.length; ++i) {
      if (row.bars[i].end > reach) reach = row.bars[i].end;
      row.reach[i] = reach;
    }
    row.tickTimes = new Float64Array(row.ticks.length);
    for (var j = 0; j < row.ticks.length; ++j) row.tickTimes[j] = row.ticks[j].ts;
    row.open = null;
  });
  if (!(model.end >= model.start)) { model.start = 0; model.end = 1; }
  if (model.end - model.start < 1) model.end = model.start + 1;
  return model;
}
)qvx";

const char kScriptDraw[] = R"qvx(
function Timeline(model) {
  var canvas = document.getElementById("qv-canvas");
  var tip = document.getElementById("qv-tip");
  var context = canvas.getContext("2d");
  if (!context) throw new Error("this browser has no 2D canvas");
  var self = this;
  var labelWidth = 120, width = 0, height = 0;
  // The whole run with a margin of 1% on each side.
  var full = model.end - model.start, margin = full * 0.01;
  var view = { start: model.start - margin, end: model.end + margin, top: 0 };
  this.view = view;
  function showAll() {
    view.start = model.start - margin;
    view.end = model.end + margin;
  }
  var pending = false;

  function contentHeight() { return AXIS_HEIGHT + model.rows.length * ROW_HEIGHT + 4; }
  function maxTop() { return Math.max(0, contentHeight() - height); }
  function plotWidth() { return Math.max(10, width - labelWidth); }
  function xOf(t) { return labelWidth + (t - view.start) * plotWidth() / (view.end - view.start); }
  function timeOf(x) { return view.start + (x - labelWidth) * (view.end - view.start) / plotWidth(); }

  function layout() {
    var ratio = window.devicePixelRatio || 1;
    width = Math.max(200, document.documentElement.clientWidth);
    var head = document.getElementById("qv-head").getBoundingClientRect().bottom;
    height = Math.max(120, Math.min(contentHeight(), window.innerHeight - head));
    canvas.width = Math.round(width * ratio);
    canvas.height = Math.round(height * ratio);
    canvas.style.width = width + "px";
    canvas.style.height = height + "px";
    context.setTransform(ratio, 0, 0, ratio, 0, 0);
    context.font = "12px sans-serif";
    var widest = 60;
    model.rows.forEach(function (row) { widest = Math.max(widest, context.measureText(row.label).width); });
    labelWidth = Math.min(Math.round(width * 0.3), Math.ceil(widest) + 16);
    view.top = Math.min(view.top, maxTop());
  }

  function fitText(text, room) {
    if (context.measureText(text).width <= room) return text;
    var low = 0, high = text.length;
    while (low < high) {
      var middle = (low + high + 1) >>> 1;
      if (context.measureText(text.slice(0, middle) + "\u2026").width <= room) low = middle; else high = middle - 1;
    }
    return low > 0 ? text.slice(0, low) + "\u2026" : "";
  }

  function drawAxis(counts) {
    context.fillStyle = "#f4f4f4";
    context.fillRect(0, 0, width, AXIS_HEIGHT);
    var span = view.end - view.start;
    var step = niceStep(span / Math.max(1, plotWidth() / 110));
    var first = Math.ceil((view.start - model.start) / step) * step + model.start;
    context.strokeStyle = "#d0d0d0";
    context.fillStyle = "#404040";
    context.textBaseline = "middle";
    context.lineWidth = 1;
    for (var t = first; t <= view.end; t += step) {
      var x = Math.round(xOf(t)) + 0.5;
      context.beginPath();
      context.moveTo(x, AXIS_HEIGHT - 8);
      context.lineTo(x, height);
      context.stroke();
      var text = formatAxis(t - model.start, step);
      if (x + 3 + context.measureText(text).width <= width) context.fillText(text, x + 3, AXIS_HEIGHT / 2 - 2);
      ++counts.axisTicks;
    }
  }

  function drawRow(row, y, counts) {
    var top = y + BAR_INSET, barHeight = ROW_HEIGHT - 2 * BAR_INSET;
    var waitTop = y + Math.round(ROW_HEIGHT * 0.4), waitHeight = Math.max(2, Math.round(ROW_HEIGHT * 0.2));
    var bars = row.bars, lastBarPixel = -1, lastWaitPixel = -1;
    var left = labelWidth, right = width;
    for (var i = lowerBound(row.reach, view.start - row.maxWait); i < bars.length; ++i) {
      var bar = bars[i];
      if (bar.ts - bar.wait > view.end) {
        if (bar.ts - row.maxWait > view.end) break;
        continue;
      }
      var colour = colourOf(bar.name);
      if (bar.wait > 0 && bar.ts >= view.start) {
        var w0 = Math.max(left, xOf(bar.ts - bar.wait)), w1 = Math.min(right, xOf(bar.ts));
        context.fillStyle = colour.wait;
        if (w1 - w0 >= 1) {
          context.fillRect(w0, waitTop, w1 - w0, waitHeight);
        } else if (Math.floor(w0) !== lastWaitPixel) {
          context.fillRect(Math.floor(w0), waitTop, 1, waitHeight);
        }
        lastWaitPixel = Math.floor(w0);
        ++counts.waits;
      }
      if (bar.end < view.start || bar.ts > view.end) continue;
      var x0 = Math.max(left, xOf(bar.ts)), x1 = Math.min(right, xOf(bar.end));
      context.fillStyle = colour.bar;
      if (x1 - x0 >= 1) {
        context.fillRect(x0, top, x1 - x0, barHeight);
        if (x1 - x0 > 36) {
          var label = fitText(bar.name, x1 - x0 - 6);
          if (label) {
            context.fillStyle = "#ffffff";
            context.fillText(label, x0 + 3, y + ROW_HEIGHT / 2);
          }
        }
      } else if (Math.floor(x0) !== lastBarPixel) {
        // Bars thinner than a pixel that share one are drawn once.
        context.fillRect(Math.floor(x0), top, 1, barHeight);
      }
      lastBarPixel = Math.floor(x0);
      ++counts.bars;
    }
    context.fillStyle = "#202020";
    var lastTickPixel = -1;
    for (var j = lowerBound(row.tickTimes, view.start); j < row.ticks.length && row.tickTimes[j] <= view.end; ++j) {
      var pixel = Math.floor(xOf(row.tickTimes[j]));
      if (pixel !== lastTickPixel) context.fillRect(pixel, y + ROW_HEIGHT - 7, 1, 7);
      lastTickPixel = pixel;
      ++counts.ticks;
    }
  }

  this.draw = function () {
    pending = false;
    var began = performance.now();
    var counts = { rows: 0, bars: 0, waits: 0, ticks: 0, axisTicks: 0 };
    context.fillStyle = "#ffffff";
    context.fillRect(0, 0, width, height);
    context.textBaseline = "middle";
    var firstRow = Math.max(0, Math.floor((view.top) / ROW_HEIGHT));
    context.save();
    context.beginPath();
    context.rect(labelWidth, AXIS_HEIGHT, width - labelWidth, height - AXIS_HEIGHT);
    context.clip();
    for (var r = firstRow; r < model.rows.length; ++r) {
      var y = AXIS_HEIGHT + r * ROW_HEIGHT - view.top;
      if (y > height) break;
      if (r % 2 === 1) {
        context.fillStyle = "#f7f7f9";
        context.fillRect(labelWidth, y, width - labelWidth, ROW_HEIGHT);
      }
      drawRow(model.rows[r], y, counts);
      ++counts.rows;
    }
    context.restore();
    context.save();
    context.beginPath();
    context.rect(0, AXIS_HEIGHT, labelWidth, height - AXIS_HEIGHT);
    context.clip();
    context.fillStyle = "#fafafa";
    context.fillRect(0, AXIS_HEIGHT, labelWidth, height - AXIS_HEIGHT);
    context.fillStyle = "#202020";
    for (var s = firstRow; s < model.rows.length; ++s) {
      var labelY = AXIS_HEIGHT + s * ROW_HEIGHT - view.top;
      if (labelY > height) break;
      context.fillText(fitText(model.rows[s].label, labelWidth - 10), 6, labelY + ROW_HEIGHT / 2);
    }
    context.restore();
    context.strokeStyle = "#c8c8c8";
    context.beginPath();
    context.moveTo(labelWidth + 0.5, 0);
    context.lineTo(labelWidth + 0.5, height);
    context.stroke();
    drawAxis(counts);
    counts.milliseconds = performance.now() - began;
    return counts;
  };

  function schedule() {
    if (!pending) {
      pending = true;
      window.requestAnimationFrame(function () { guarded(self.draw); });
    }
  }
)qvx";

const char kScriptInput[] = R"qvx(
  // The bar, wait or tick under the pointer, if any.
  function hit(x, y) {
    if (x < labelWidth || y < AXIS_HEIGHT) return null;
    var r = Math.floor((y - AXIS_HEIGHT + view.top) / ROW_HEIGHT);
    var row = model.rows[r];
    if (!row) return null;
    var t = timeOf(x), slack = 3 * (view.end - view.start) / plotWidth();
    var offset = y - (AXIS_HEIGHT + r * ROW_HEIGHT - view.top);
    if (offset >= ROW_HEIGHT - 8) {
      var k = lowerBound(row.tickTimes, t - slack);
      if (k < row.ticks.length && row.tickTimes[k] <= t + slack) return { row: row, tick: row.ticks[k] };
    }
    // A bar under the pointer (the innermost when they nest), else a wait
    // under it, else the nearest bar within three pixels.
    var inside = null, waitOf = null, near = null, nearBy = Infinity;
    for (var i = lowerBound(row.reach, t - slack - row.maxWait); i < row.bars.length; ++i) {
      var bar = row.bars[i];
      if (bar.ts - row.maxWait > t + slack) break;
      if (t >= bar.ts && t <= bar.end) {
        if (!inside || bar.dur < inside.dur) inside = bar;
      } else if (bar.wait > 0 && t >= bar.ts - bar.wait && t < bar.ts) {
        waitOf = bar;
      } else {
        var distance = t < bar.ts ? bar.ts - t : t - bar.end;
        if (distance <= slack && distance < nearBy) { near = bar; nearBy = distance; }
      }
    }
    var best = inside || waitOf || near, asWait = !inside && !!waitOf;
    return best ? { row: row, bar: best, wait: asWait } : null;
  }

  function showTip(found, x, y) {
    if (!found) { tip.style.display = "none"; return; }
    var lines;
    if (found.tick) {
      lines = [found.tick.name || "(no name)",
               (found.tick.cat === "io" ? "I/O completion" : "instant" + (found.tick.cat ? " (" + found.tick.cat + ")" : "")),
               "at:     +" + formatDuration(found.tick.ts - model.start),
               "thread: " + found.row.label];
      // Its arguments (an I/O completion's bytes and error), a few of them.
      if (found.tick.args) {
        Object.keys(found.tick.args).slice(0, 6).forEach(function (key) {
          var value = found.tick.args[key];
          lines.push(key + ": " + (typeof value === "object" ? JSON.stringify(value) : String(value)));
        });
      }
    } else {
      var bar = found.bar;
      lines = [bar.name || "(no name)",
               "run:    " + formatDuration(bar.dur),
               "wait:   " + (bar.wait > 0 ? formatDuration(bar.wait) + " in the queue before it ran" : "none recorded"),
               "start:  +" + formatDuration(bar.ts - model.start),
               "thread: " + found.row.label];
      if (found.wait) lines.unshift("(queue wait of)");
    }
    tip.textContent = lines.join("\n");
    tip.style.display = "block";
    var room = canvas.clientWidth - tip.offsetWidth - 4;
    tip.style.left = Math.max(0, Math.min(room, x + 14)) + "px";
    // Below the pointer, or above it where the window ends.
    var below = y + 18, viewTop = canvas.getBoundingClientRect().top;
    tip.style.top = (viewTop + below + tip.offsetHeight > window.innerHeight
                     ? Math.max(-viewTop, y - tip.offsetHeight - 8) : below) + "px";
  }

  function zoom(factor, anchorX) {
    var anchor = timeOf(Math.max(labelWidth, anchorX));
    var span = Math.min(full * 4, Math.max(1e-3, (view.end - view.start) * factor));
    var share = (anchor - view.start) / (view.end - view.start);
    view.start = anchor - share * span;
    view.end = view.start + span;
    schedule();
  }

  function pan(dx, dy) {
    var shift = dx * (view.end - view.start) / plotWidth();
    view.start -= shift;
    view.end -= shift;
    view.top = Math.max(0, Math.min(maxTop(), view.top - dy));
    schedule();
  }

  var drag = null;
  canvas.addEventListener("mousedown", function (event) {
    if (event.button !== 0) return;
    drag = { x: event.clientX, y: event.clientY };
    canvas.classList.add("qv-dragging");
    tip.style.display = "none";
    event.preventDefault();
  });
  window.addEventListener("mousemove", guardedHandler(function (event) {
    var box = canvas.getBoundingClientRect();
    if (drag) {
      pan(event.clientX - drag.x, event.clientY - drag.y);
      drag.x = event.clientX;
      drag.y = event.clientY;
      return;
    }
    var x = event.clientX - box.left, y = event.clientY - box.top;
    showTip(x >= 0 && y >= 0 && x < box.width && y < box.height ? hit(x, y) : null, x, y);
  }));
  window.addEventListener("mouseup", function () {
    drag = null;
    canvas.classList.remove("qv-dragging");
  });
  canvas.addEventListener("mouseleave", function () { if (!drag) tip.style.display = "none"; });
  canvas.addEventListener("wheel", guardedHandler(function (event) {
    event.preventDefault();
    var unit = event.deltaMode === 1 ? 16 : event.deltaMode === 2 ? height : 1;
    var dx = event.deltaX * unit, dy = event.deltaY * unit;
    if (event.shiftKey) {
      pan(0, -(dy || dx));
    } else if (Math.abs(dx) > Math.abs(dy)) {
      pan(-dx, 0);
    } else {
      zoom(Math.exp(dy * 0.0015), event.clientX - canvas.getBoundingClientRect().left);
    }
    tip.style.display = "none";
  }), { passive: false });
  canvas.addEventListener("dblclick", function () {
    showAll();
    schedule();
  });
  window.addEventListener("keydown", guardedHandler(function (event) {
    var middle = labelWidth + plotWidth() / 2;
    if (event.key === "+" || event.key === "=") zoom(1 / 1.5, middle);
    else if (event.key === "-") zoom(1.5, middle);
    else if (event.key === "ArrowLeft") pan(plotWidth() / 5, 0);
    else if (event.key === "ArrowRight") pan(-plotWidth() / 5, 0);
    else if (event.key === "0") { showAll(); schedule(); }
  }));
  window.addEventListener("resize", guardedHandler(function () { layout(); schedule(); }));

  // Client coordinates of time t on row r, at its middle or, with atTicks,
  // where its ticks are drawn; for the page's self-test.
  this.pointOf = function (r, t, atTicks) {
    var box = canvas.getBoundingClientRect();
    return { x: box.left + xOf(t),
             y: box.top + AXIS_HEIGHT + r * ROW_HEIGHT - view.top + (atTicks ? ROW_HEIGHT - 3 : ROW_HEIGHT / 2) };
  };
  this.canvas = canvas;
  this.tip = tip;
  this.showAll = showAll;

  layout();
}
)qvx";

const char kScriptMain[] = R"qvx(
function guarded(work) {
  try { return work(); } catch (error) { fail(error && error.stack ? error.stack : error); }
}
function guardedHandler(handler) {
  return function (event) { guarded(function () { handler(event); }); };
}

function summaryOf(model) {
  var parts = [model.rows.length + (model.rows.length === 1 ? " thread" : " threads"),
               model.tasks + (model.tasks === 1 ? " task" : " tasks"),
               model.waits + " with a queue wait",
               model.ticks + (model.ticks === 1 ? " I/O completion" : " I/O completions"),
               "span " + formatDuration(model.end - model.start)];
  if (model.longest) {
    parts.push("longest task: " + (model.longest.name || "(no name)") + " (" +
               formatDuration(model.longest.dur) + ") on " + model.longestRow.label);
  }
  return parts.join(" \u00b7 ");
}

guarded(function () {
  var text = document.getElementById("qv-trace").textContent;
  if (!/\S/.test(text)) throw new Error("the page holds no trace");
  var trace = JSON.parse(text);
  var events = Array.isArray(trace) ? trace : trace && trace.traceEvents;
  if (!Array.isArray(events)) throw new Error("the trace has no traceEvents array");
  var model = buildModel(events);
  document.getElementById("qv-summary").textContent = summaryOf(model);
  var timeline = new Timeline(model);
  var counts = timeline.draw();
  var originalDraw = timeline.draw;
  function report(drawn) {
    statusElement.setAttribute("data-rows", String(model.rows.length));
    statusElement.setAttribute("data-rows-drawn", String(drawn.rows));
    statusElement.setAttribute("data-tasks", String(model.tasks));
    statusElement.setAttribute("data-bars", String(drawn.bars));
    statusElement.setAttribute("data-waits", String(drawn.waits));
    statusElement.setAttribute("data-ticks", String(drawn.ticks));
    statusElement.setAttribute("data-axis-ticks", String(drawn.axisTicks));
    statusElement.setAttribute("data-draw-ms", drawn.milliseconds.toFixed(1));
    statusElement.setAttribute("data-labels", JSON.stringify(model.rows.map(function (row) { return row.label; })));
  }
  timeline.draw = function () { var drawn = originalDraw(); report(drawn); return drawn; };
  report(counts);
  statusElement.setAttribute("data-ready-ms", (performance.now() - pageStart).toFixed(1));
  if (location.hash === "#qv-selftest") selfTest(model, timeline);
  if (errors.length === 0) statusElement.setAttribute("data-state", "drawn");
});

// With #qv-selftest in the address, the page works its own controls once
// the trace is drawn, as a user would, and reports what they did: the hover
// box over the longest task and over the first tick of the first row with
// ticks, the span after a wheel zoom, the start after a drag; then it shows
// the whole run again. A headless browser has no pointer of its own.
function selfTest(model, timeline) {
  if (!model.longest) return;
  var rowIndex = model.rows.indexOf(model.longestRow);
  var bar = model.longest, point = timeline.pointOf(rowIndex, bar.ts + bar.dur / 2);
  window.dispatchEvent(new MouseEvent("mousemove", { clientX: point.x, clientY: point.y, bubbles: true }));
  statusElement.setAttribute("data-hover", timeline.tip.textContent);
  for (var r = 0; r < model.rows.length; ++r) {
    if (model.rows[r].ticks.length > 0) {
      var tickPoint = timeline.pointOf(r, model.rows[r].ticks[0].ts, true);
      window.dispatchEvent(new MouseEvent("mousemove", { clientX: tickPoint.x, clientY: tickPoint.y, bubbles: true }));
      statusElement.setAttribute("data-hover-tick", timeline.tip.textContent);
      break;
    }
  }
  var before = timeline.view.end - timeline.view.start;
  timeline.canvas.dispatchEvent(new WheelEvent("wheel", { deltaY: -400, clientX: point.x, clientY: point.y,
                                                          bubbles: true, cancelable: true }));
  timeline.draw();
  statusElement.setAttribute("data-zoom", String(before / (timeline.view.end - timeline.view.start)));
  var start = timeline.view.start;
  timeline.canvas.dispatchEvent(new MouseEvent("mousedown", { clientX: point.x, clientY: point.y, button: 0, bubbles: true }));
  window.dispatchEvent(new MouseEvent("mousemove", { clientX: point.x - 100, clientY: point.y, bubbles: true }));
  window.dispatchEvent(new MouseEvent("mouseup", { clientX: point.x - 100, clientY: point.y, bubbles: true }));
  timeline.draw();
  statusElement.setAttribute("data-pan", String(timeline.view.start - start));
  timeline.showAll();
  timeline.draw();
}
})();
</script>
</body>
</html>
)qvx";

bool Write(std::FILE* out, const char* data, std::size_t length) {
    return length == 0 || std::fwrite(data, 1, length, out) == length;
}

template <std::size_t N>
bool WriteLiteral(std::FILE* out, const char (&text)[N]) {
    return Write(out, text, N - 1);
}

// The trace, with '<', '>' and '&' as \u escapes: in valid JSON they occur
// only inside strings, where the escape means the same character, so the
// JSON parses to the same value and the HTML parser sees no markup in it.
bool WriteEscapedJson(std::FILE* out, const char* json, std::size_t length) {
    std::size_t plain = 0;  // start of the run not written yet
    for (std::size_t i = 0; i < length; ++i) {
        const char* escape = nullptr;
        switch (json[i]) {
            case '<': escape = "\\u003c"; break;
            case '>': escape = "\\u003e"; break;
            case '&': escape = "\\u0026"; break;
            default: continue;
        }
        if (!Write(out, json + plain, i - plain) || !Write(out, escape, 6)) {
            return false;
        }
        plain = i + 1;
    }
    return Write(out, json + plain, length - plain);
}

}  // namespace

bool WriteTimelineHtml(std::FILE* out, const char* json, std::size_t length) {
    if (out == nullptr || (json == nullptr && length != 0)) {
        return false;
    }
    const bool written = WriteLiteral(out, kHead) && WriteEscapedJson(out, json, length) &&
                         WriteLiteral(out, kScriptStart) && WriteLiteral(out, kScriptModel) &&
                         WriteLiteral(out, kScriptDraw) && WriteLiteral(out, kScriptInput) &&
                         WriteLiteral(out, kScriptMain);
    // The flush runs also after a failed write: what was written reaches the file.
    const bool flushed = std::fflush(out) == 0;
    return written && flushed;
}

}  // namespace timeline_detail
}  // namespace quorvex
