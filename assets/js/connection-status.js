/**
 * connection-status.js
 *
 * Reusable connection status poller for Drovik dashboards.
 *
 * Polls the page's own UI server and, through a function the page supplies,
 * the backend behind it, and shows the outcome on a status dot and a label.
 *
 * Usage (every option with its default):
 *
 *   startConnectionStatusPoller({
 *     healthUrl: basePath + "/health",       // required: the UI server's health endpoint
 *     pingFn: async () => {                  // default: none (backend check skipped)
 *       await rpc("system.ping", {});
 *     },
 *     dotId: "status-dot",                   // default: "status-dot"
 *     labelId: "status-label",               // default: "status-label"
 *     intervalMs: 5000,                      // default: 5000 (also used for 0)
 *     onStateChange: (state, detail) => {},  // default: none; called after every poll
 *     extraInfoFn: async () => [             // default: none (no extra rows)
 *       { label: "Models", value: "3 loaded" },
 *       { label: "Memory", value: "4.1 GB" },
 *     ],
 *   });
 *
 * States: "connected", "backend-down", "disconnected".
 *
 * Clicking the status dot shows a popover with detailed status and a button
 * to check again at once.
 */
(function () {
  "use strict";

  var DEFAULT_DOT_ID = "status-dot";
  var DEFAULT_LABEL_ID = "status-label";
  var DEFAULT_INTERVAL_MS = 5000;
  var HEALTH_TIMEOUT_MS = 3000;
  var POPOVER_RETRY_MS = 250;
  var POPOVER_MAX_RETRIES = 20;
  var FALLBACK_SERVICE_NAME = "drovik_pell_ui";

  var COLOR_CONNECTED = "#3fb950";
  var COLOR_BACKEND_DOWN = "#f0a500";
  var COLOR_ERROR = "#f85149";
  var COLOR_SECONDARY = "var(--text-secondary)";

  var STATE_LABELS = {
    "connected": "",
    "backend-down": "backend down",
    "disconnected": "disconnected",
  };

  var STATE_TITLES = {
    "connected": "Connected — click for details",
    "backend-down": "Backend unreachable — click for details",
    "disconnected": "Disconnected — click for details",
  };

  var STATE_HEADINGS = {
    "connected": { text: "Connected", color: COLOR_CONNECTED },
    "backend-down": { text: "Backend Down", color: COLOR_BACKEND_DOWN },
    "disconnected": { text: "Disconnected", color: COLOR_ERROR },
  };

  var intervalId = null;
  var currentState = null;
  var options = null;
  var popover = null;
  var popoverDot = null;
  var outsideClickHandler = null;
  // Each start bumps this, so that a retry chain waiting for the popover
  // component on behalf of an earlier start gives up quietly.
  var popoverGeneration = 0;

  // Results of the most recent poll. null means "not known yet": the popover
  // then shows "Checking…" for that row.
  var _lastCheck = {
    time: null,
    uiOk: null,
    uiDetail: "",
    error: "",
    backendOk: null,
    backendDetail: "",
    backendError: "",
    extraInfo: null,
  };

  function hasOwn(table, key) {
    return Object.prototype.hasOwnProperty.call(table, key);
  }

  function escapeHtml(value) {
    if (value === undefined || value === null) return "";
    return String(value)
      .replace(/&/g, "&amp;")
      .replace(/</g, "&lt;")
      .replace(/>/g, "&gt;")
      .replace(/"/g, "&quot;")
      .replace(/'/g, "&#39;");
  }

  function errorMessage(err) {
    if (err === undefined || err === null) return "";
    if (typeof err.message === "string") return err.message;
    return String(err);
  }

  function dotElement() {
    return document.getElementById((options && options.dotId) || DEFAULT_DOT_ID);
  }

  function labelElement() {
    return document.getElementById((options && options.labelId) || DEFAULT_LABEL_ID);
  }

  // ---- Polling control ----------------------------------------------------

  function stopPolling() {
    if (intervalId !== null) {
      clearInterval(intervalId);
      intervalId = null;
    }
  }

  function startPolling() {
    stopPolling();
    poll();
    var period = (options && options.intervalMs) || DEFAULT_INTERVAL_MS;
    intervalId = setInterval(poll, period);
  }

  function handleVisibilityChange() {
    if (document.hidden) {
      stopPolling();
    } else {
      startPolling();
    }
  }

  // ---- One poll -----------------------------------------------------------

  function healthRequestInit() {
    var init = { method: "GET" };
    // Without a time-out a hung UI server would leave the dot stale forever;
    // older browsers lack AbortSignal.timeout and simply wait.
    if (typeof AbortSignal !== "undefined" && typeof AbortSignal.timeout === "function") {
      init.signal = AbortSignal.timeout(HEALTH_TIMEOUT_MS);
    }
    return init;
  }

  function describeService(body) {
    if (body === null || typeof body !== "object") body = {};
    var name = body.service ? String(body.service) : FALLBACK_SERVICE_NAME;
    if (body.version) name += " v" + String(body.version);
    return name;
  }

  // Polls are not serialised: a recheck may overlap a timer poll, and each
  // writes _lastCheck as its own steps finish.
  async function poll() {
    if (!options) return;

    _lastCheck.time = new Date();
    _lastCheck.uiOk = null;
    _lastCheck.backendOk = null;

    var response;
    try {
      response = await fetch(options.healthUrl, healthRequestInit());
    } catch (err) {
      _lastCheck.uiOk = false;
      _lastCheck.error = errorMessage(err);
      refreshPopover();
      setState("disconnected", _lastCheck.error);
      return;
    }

    if (!(response.status >= 200 && response.status < 300)) {
      _lastCheck.uiOk = false;
      _lastCheck.error = "HTTP " + response.status;
      refreshPopover();
      setState("disconnected", _lastCheck.error);
      return;
    }

    var body;
    try {
      body = await response.json();
    } catch (err) {
      body = {};
    }
    _lastCheck.uiOk = true;
    _lastCheck.uiDetail = describeService(body);
    _lastCheck.error = "";

    if (typeof options.pingFn === "function") {
      try {
        await options.pingFn();
        _lastCheck.backendOk = true;
        _lastCheck.backendError = "";
        _lastCheck.backendDetail = "responding";
      } catch (err) {
        _lastCheck.backendOk = false;
        _lastCheck.backendError = errorMessage(err);
        refreshPopover();
        setState("backend-down", _lastCheck.backendError);
        return;
      }
    }

    if (typeof options.extraInfoFn === "function") {
      try {
        _lastCheck.extraInfo = await options.extraInfoFn();
      } catch (err) {
        _lastCheck.extraInfo = null;
      }
    }

    refreshPopover();
    setState("connected", "");
  }

  // ---- State and page -----------------------------------------------------

  function setState(state, detail) {
    var changed = state !== currentState;
    currentState = state;
    window._connectionStatusState = state;
    updateDOM(state);
    if (changed) refreshPopover();
    if (options && typeof options.onStateChange === "function") {
      try {
        options.onStateChange(state, detail);
      } catch (err) {
        // A faulty page callback must not stop the poller.
      }
    }
  }

  function updateDOM(state) {
    var dot = dotElement();
    if (dot) {
      dot.setAttribute("class", state === "connected" ? "status-dot" : "status-dot " + state);
      dot.title = hasOwn(STATE_TITLES, state) ? STATE_TITLES[state] : state;
    }
    var label = labelElement();
    if (label) {
      label.textContent = hasOwn(STATE_LABELS, state) ? STATE_LABELS[state] : "";
    }
  }

  // ---- Popover ------------------------------------------------------------

  function disposePopover() {
    if (outsideClickHandler) {
      document.removeEventListener("click", outsideClickHandler);
      outsideClickHandler = null;
    }
    if (popover && typeof popover.dispose === "function") {
      try {
        popover.dispose();
      } catch (err) {
        // The component may already have torn itself down.
      }
    }
    popover = null;
    popoverDot = null;
  }

  // The popover component may be loaded after this script (deferred or
  // asynchronous script tags), so wait for it for about five seconds.
  function initPopover(dot, retries, generation) {
    if (generation === undefined) generation = popoverGeneration;
    if (generation !== popoverGeneration) return;
    retries = retries || 0;

    var bs = window.bootstrap;
    if (!bs || typeof bs.Popover !== "function") {
      if (retries < POPOVER_MAX_RETRIES) {
        setTimeout(function () {
          initPopover(dot, retries + 1, generation);
        }, POPOVER_RETRY_MS);
      }
      return;
    }

    dot.style.cursor = "pointer";
    popover = new bs.Popover(dot, {
      trigger: "click",
      placement: "bottom",
      html: true,
      title: "Connection Status",
      content: function () {
        return popoverHTML();
      },
      sanitize: false,
    });
    popoverDot = dot;

    // Clicks inside the popover count as outside the dot, so the recheck
    // button both starts a poll and closes the popover.
    outsideClickHandler = function (event) {
      if (popover && !dot.contains(event.target)) popover.hide();
    };
    document.addEventListener("click", outsideClickHandler);
  }

  function refreshPopover() {
    if (!popover) return;
    var body = document.querySelector(".popover .popover-body");
    if (body) body.innerHTML = popoverHTML();
  }

  function checkingRow() {
    return '<tr><td colspan="2" style="color:' + COLOR_SECONDARY + '">Checking…</td></tr>';
  }

  function resultRow(name, ok, detail, error) {
    var icon = ok ? "✅" : "❌";
    var cell = ok
      ? '<td style="color:' + COLOR_SECONDARY + ';font-size:0.75rem">' + escapeHtml(detail || "ok") + "</td>"
      : '<td style="color:' + COLOR_ERROR + ';font-size:0.75rem">' + escapeHtml(error || "unreachable") + "</td>";
    return "<tr><td>" + icon + " " + name + "</td>" + cell + "</tr>";
  }

  function popoverHTML() {
    var heading = (currentState && hasOwn(STATE_HEADINGS, currentState))
      ? STATE_HEADINGS[currentState]
      : STATE_HEADINGS["disconnected"];
    var check = _lastCheck;
    var rows = "";

    rows += check.uiOk === null
      ? checkingRow()
      : resultRow("UI Server", check.uiOk, check.uiDetail, check.error);

    if (check.uiOk !== false) {
      rows += check.backendOk === null
        ? checkingRow()
        : resultRow("Backend", check.backendOk, check.backendDetail, check.backendError);
    }

    if (Array.isArray(check.extraInfo)) {
      check.extraInfo.forEach(function (entry) {
        var item = entry || {};
        rows += '<tr><td style="color:' + COLOR_SECONDARY + ';font-size:0.75rem">' + escapeHtml(item.label) +
          '</td><td style="font-size:0.75rem;font-weight:600">' + escapeHtml(item.value) + "</td></tr>";
      });
    }

    var when = check.time ? check.time.toLocaleTimeString() : "—";

    return '<div style="min-width:220px">' +
      '<div style="font-weight:600;margin-bottom:8px;color:' + heading.color + '">' + heading.text + "</div>" +
      '<table style="width:100%;border-collapse:collapse;font-size:0.82rem">' + rows + "</table>" +
      '<div style="margin-top:8px;font-size:0.7rem;color:' + COLOR_SECONDARY + '">Last checked: ' +
      escapeHtml(when) + "</div>" +
      '<div style="margin-top:6px">' +
      '<button type="button" onclick="window._connectionStatusPollNow()" style="font-size:0.72rem;' +
      "padding:2px 8px;background-color:transparent;border:1px solid var(--border-color, #444);" +
      'border-radius:4px;color:inherit;cursor:pointer">↺ Recheck now</button>' +
      "</div>" +
      "</div>";
  }

  // ---- Public entry points ------------------------------------------------

  function startConnectionStatusPoller(opts) {
    stopPolling();
    document.removeEventListener("visibilitychange", handleVisibilityChange);

    options = opts || {};
    currentState = null;
    window._connectionStatusState = undefined;

    popoverGeneration += 1;
    var dot = dotElement();
    if (dot) {
      // A restart on the same dot keeps its popover; a new component on the
      // same element would answer every click twice.
      if (!(popover && popoverDot === dot)) {
        disposePopover();
        initPopover(dot, 0, popoverGeneration);
      }
    }

    document.addEventListener("visibilitychange", handleVisibilityChange);
    if (!document.hidden) startPolling();
  }

  window.startConnectionStatusPoller = startConnectionStatusPoller;
  window._connectionStatusPollNow = function () {
    poll();
  };
  window._connectionStatusState = undefined;
})();
