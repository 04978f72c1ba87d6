/*
 * Defines the look of the board and the script that keeps an open page current. The two meet the
 * HTML through names: the script sets the class of the element with id "live", which the sheet
 * colours, and reads data-generation from the body. Data flows from the event stream to a fetch of
 * the same page, whose main element replaces the old one. The include is needed for linking as
 * well: a const at namespace scope is private to its source file unless an extern declaration,
 * here the header's, comes first. Neither text may contain its own closing delimiter.
 */
#include "serve/assets.h"

namespace serve {

// Order and specificity carry meaning here. The .st- rules must follow .card, because they have
// equal weight and the later one sets the left border's colour; .card.stalled and .card.stuck name
// two classes and win wherever they stand. In the graph, .stuck comes after the status rules, so
// it replaces their stroke and keeps their fill. A status without a rule stays grey. The grid has
// eight columns of at least 150px with 8px gaps, 8 * 150 + 7 * 8 = 1256px at the narrowest, and a
// ninth column would wrap to a new row.
const std::string_view kBoardCss = R"CSS(:root { --fg: #1c1e21; --dim: #6b7075; --line: #d8dbe0; --bg: #f6f7f9; }
* { box-sizing: border-box; }
body { margin: 0; font: 14px/1.4 system-ui, sans-serif; color: var(--fg); background: var(--bg); }
header { display: flex; justify-content: space-between; padding: 8px 16px; background: #23272e; }
header a, header a:visited { color: #fff; text-decoration: none; font-weight: 600; }
.live { font-size: 12px; padding: 2px 8px; border-radius: 10px; background: #868e96; color: #fff; }
.live.on { background: #2b8a3e; }
.live.reconnecting { background: #e67700; }
main { padding: 12px 16px; }
h1 { font-size: 20px; margin: 4px 0 8px; }
h2 { font-size: 15px; margin: 16px 0 8px; }
code { font: 12px ui-monospace, monospace; }
.meta, .empty, time { color: var(--dim); }
table.runs { border-collapse: collapse; background: #fff; }
table.runs th, table.runs td { padding: 6px 10px; border-bottom: 1px solid var(--line); text-align: left; }
.badge, .count { display: inline-block; padding: 0 6px; border-radius: 8px; background: #e9ecef; font-size: 12px; }
.columns { display: grid; grid-template-columns: repeat(8, minmax(150px, 1fr)); gap: 8px; align-items: start; }
.column { background: #eceef1; border-radius: 6px; padding: 6px; min-height: 60px; }
.column h2 { margin: 2px 4px 6px; font-size: 13px; text-transform: uppercase; letter-spacing: .04em; }
.card { background: #fff; border: 1px solid var(--line); border-left: 4px solid #868e96; border-radius: 5px;
        padding: 6px 8px; margin-bottom: 6px; overflow-wrap: anywhere; }
.card h3 { margin: 0; font-size: 12px; }
.card .title { margin: 2px 0 4px; font-weight: 600; }
.card dl { margin: 0; display: grid; grid-template-columns: auto 1fr; gap: 0 6px; font-size: 12px; }
.card .field { display: contents; }
.card dt { color: var(--dim); }
.card dd { margin: 0; }
.card .expired dd { color: #c92a2a; }
.flag { margin: 4px 0 0; font-size: 12px; color: #c92a2a; }
.flag.held { color: #b35c00; }
.card.stalled { border-left-color: #e67700; background: #fff9db; }
.card.stuck { border-style: dashed; border-left-style: solid; border-left-color: #c92a2a; }
.st-ready { border-left-color: #1971c2; } .st-dispatched, .st-running { border-left-color: #0c8599; }
.st-blocked { border-left-color: #e67700; } .st-done { border-left-color: #2b8a3e; }
.st-failed { border-left-color: #c92a2a; } .st-cancelled { border-left-color: #495057; }
.graph-box { overflow: auto; background: #fff; border: 1px solid var(--line); border-radius: 6px; }
svg.graph text { font: 12px system-ui, sans-serif; fill: #1c1e21; }
svg.graph text.id { font-weight: 700; } svg.graph text.status { fill: #495057; }
svg.graph rect { fill: #f1f3f5; stroke: #868e96; stroke-width: 1.5; }
svg.graph .st-ready rect { fill: #d0ebff; stroke: #1971c2; }
svg.graph .st-dispatched rect, svg.graph .st-running rect { fill: #c5f6fa; stroke: #0c8599; }
svg.graph .st-blocked rect { fill: #fff3bf; stroke: #e67700; }
svg.graph .st-done rect { fill: #d3f9d8; stroke: #2b8a3e; }
svg.graph .st-failed rect { fill: #ffe3e3; stroke: #c92a2a; }
svg.graph .st-cancelled rect { fill: #e9ecef; stroke: #495057; }
svg.graph .stuck rect { stroke: #c92a2a; stroke-width: 2.5; stroke-dasharray: 5 4; }
svg.graph .stuck text.status { fill: #c92a2a; }
svg.graph path.edge { fill: none; stroke: #868e96; stroke-width: 1.4; }
svg.graph path.edge.cycle { stroke: #c92a2a; stroke-dasharray: 4 3; }
svg.graph .arrowhead { fill: #868e96; }
.messages { list-style: none; padding: 0; }
.message { background: #fff; border: 1px solid var(--line); border-radius: 6px; padding: 8px 10px; margin-bottom: 8px; }
.message .kind { font-weight: 700; text-transform: uppercase; font-size: 11px; color: #0c8599; }
.message.kind-question .kind { color: #e67700; }
pre { white-space: pre-wrap; overflow-wrap: anywhere; margin: 6px 0; background: var(--bg); padding: 6px; }
.expired, .error { color: #c92a2a; }
)CSS";

// A page without data-generation is left alone. If three changes arrive during a fetch, they set
// again once and cause one further fetch, needed because the response under way may predate them.
// A failed fetch or an error status keeps the old content on screen. Only main is swapped, so the
// live badge outside it survives, while listeners bound directly to elements inside main are lost
// with them. EventSource retries by itself unless its state is CLOSED; the 2000 ms timer covers
// just that case, since calling follow at other times would open a second stream.
const std::string_view kBoardJs = R"JS('use strict';
(function () {
  const live = document.getElementById('live');
  let generation = document.body.dataset.generation;
  if (generation === undefined) return;
  let busy = false, again = false;
  // 'live', 'offline' (the board cannot be reached) or 'reconnecting' (the
  // board is there, its database server is not, for now).
  function show(state) {
    if (!live) return;
    live.textContent = state;
    live.className = 'live ' + (state === 'live' ? 'on' : state === 'offline' ? 'off' : state);
  }
  function refresh() {
    if (busy) { again = true; return; }
    busy = true;
    fetch(location.pathname + location.search, { cache: 'no-store', credentials: 'same-origin' })
      .then(function (r) { return r.ok ? r.text() : null; })
      .then(function (text) {
        if (text === null) return;
        const doc = new DOMParser().parseFromString(text, 'text/html');
        const fresh = doc.querySelector('main');
        const old = document.querySelector('main');
        if (fresh && old) old.replaceWith(fresh);
        if (doc.body.dataset.generation !== undefined) generation = doc.body.dataset.generation;
        document.body.dataset.refreshes = String(Number(document.body.dataset.refreshes || 0) + 1);
      })
      .catch(function () {})
      .finally(function () {
        busy = false;
        if (again) { again = false; refresh(); }
      });
  }
  // The stream is asked for what came after this page's generation; when it
  // reconnects (the board restarted, the network came back) it is asked
  // again from the generation shown last, so nothing in between is missed.
  let events = null;
  function follow() {
    events = new EventSource('/events?since=' + encodeURIComponent(generation));
    events.addEventListener('open', function () { show('live'); });
    events.addEventListener('error', function () {
      show('offline');
      if (events.readyState === EventSource.CLOSED) setTimeout(follow, 2000);
    });
    events.addEventListener('status', function (e) { show(e.data); });
    events.addEventListener('change', refresh);
  }
  follow();
})();
)JS";

}  // namespace serve
