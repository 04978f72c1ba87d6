// The style and script of what the board shows a person who acts: the
// "needs you" list, the cards' reasons and verify results, the graph's edge states, the copy
// buttons and the answer forms. Kept apart from the board's own sheet and
// script, which follow the database.
#include "serve/assets.h"

namespace serve {

// Styles the markup of NeedsYouHtml, the answer forms, and the cards and graph edges of a run. An
// entry's kind becomes its class, as in kind-land_failed, so these selectors must follow the
// stored spelling; a kind without a rule of its own keeps the grey label. The form's grid has
// three columns, for the text, the token and the button, and the result line spans them all in a
// row below. The ok and refused classes are set by kPeopleJs after a reply. The variables --line,
// --dim and --bg are not defined here, so the page needs another sheet that sets them.
const std::string_view kPeopleCss = R"CSS(.needs-you { background: #fff; border: 1px solid var(--line); border-left: 4px solid #e67700;
             border-radius: 6px; padding: 6px 12px; margin: 8px 0 14px; }
.needs-you h2 { margin: 4px 0 6px; }
.needs-you ol { list-style: none; margin: 0; padding: 0; }
.need { padding: 6px 0; border-top: 1px solid var(--line); }
.need:first-child { border-top: none; }
.need .head { display: flex; flex-wrap: wrap; gap: 6px; align-items: baseline; }
.need .kind { font-weight: 700; text-transform: uppercase; font-size: 11px; padding: 0 6px; border-radius: 8px;
              color: #fff; background: #868e96; }
.need.kind-question .kind { background: #e67700; } .need.kind-failed .kind { background: #c92a2a; }
.need.kind-land_failed .kind { background: #862e9c; } .need.kind-stalled .kind { background: #b35c00; }
.need .title { font-weight: 600; } .need .who { color: #0c8599; } .need .waiting { color: var(--dim); font-size: 12px; }
.need .text { margin: 3px 0; font-size: 14px; }
.need pre.detail { max-height: 12em; overflow: auto; font-size: 12px; }
.need .command { display: flex; gap: 6px; align-items: center; }
.need .command code { background: var(--bg); padding: 2px 6px; border-radius: 4px; }
button.copy, form.answer button { font-size: 12px; padding: 1px 8px; border: 1px solid var(--line); border-radius: 4px;
              background: #f1f3f5; cursor: pointer; }
form.answer { display: grid; grid-template-columns: 1fr 12em auto; gap: 6px; margin-top: 6px; align-items: start; }
form.answer textarea { font: inherit; }
form.answer .answer-result { grid-column: 1 / -1; margin: 0; font-size: 12px; }
form.answer .answer-result.ok { color: #2b8a3e; } form.answer .answer-result.refused { color: #c92a2a; }
.badge.needs { background: #e67700; color: #fff; }
.badge.run-st { color: #fff; background: #868e96; }
.badge.run-st.st-active, .badge.run-st.st-planned { background: #868e96; }
.badge.run-st.st-ready { background: #1971c2; } .badge.run-st.st-running { background: #0c8599; }
.badge.run-st.st-blocked { background: #e67700; } .badge.run-st.st-failed { background: #c92a2a; }
.badge.run-st.st-done { background: #2b8a3e; } .badge.run-st.st-cancelled { background: #495057; }
.card .why { margin: 4px 0 0; font-size: 12px; }
.card .why.question { color: #b35c00; } .card .why.failure, .card .why.land-failure { color: #c92a2a; }
.card .why.answered { color: #2b8a3e; } .card .why.waits { color: var(--dim); }
.card .verify dd { display: flex; flex-direction: column; gap: 2px; }
.card .verify-command { font-size: 12px; }
.card .verify-command.v-passed { color: #2b8a3e; } .card .verify-command.v-failed { color: #c92a2a; font-weight: 600; }
.card .verify-command.v-not-run { color: var(--dim); }
.card.needs-you { box-shadow: 0 0 0 2px #ffd8a8; }
.card.done-landed { border-left-color: #2b8a3e; background: #ebfbee; }
.card.done-no-result { border-left-color: #adb5bd; background: #f8f9fa; }
.card.done-no-result .result dd { color: #e67700; font-weight: 600; }
.card.land-failed { border-left-color: #862e9c; background: #f8f0fc; }
.card.land-failed .result dd { color: #862e9c; font-weight: 600; }
svg.graph .land-failed rect { fill: #f8f0fc; stroke: #862e9c; }
svg.graph path.edge.landed { stroke: #2b8a3e; stroke-width: 1.8; }
svg.graph path.edge.waiting { stroke: #868e96; stroke-dasharray: 6 4; }
.legend { font-size: 12px; color: var(--dim); }
.edge-key { display: inline-block; width: 28px; height: 0; vertical-align: middle; margin: 0 4px 0 10px;
            border-top: 2px solid #2b8a3e; }
.edge-key.waiting { border-top: 2px dashed #868e96; }
)CSS";

// Listeners sit on the document, so they keep working when a refresh replaces the forms. Drafts
// are kept by data-key, and restore() fills only empty fields, so it does not overwrite typing.
// The observer watches direct children of the body only; a swap deeper down would not trigger
// restore(). A draft is dropped only once the reply says ok, so a refused answer can be sent
// again. A reply that is not JSON ends in the catch branch as "not sent". The textarea fallback
// for copying is there because browsers offer navigator.clipboard only in a secure context, which
// plain HTTP from another machine is not.
const std::string_view kPeopleJs = R"JS('use strict';
(function () {
  // Copy buttons: the command beside them, to the clipboard.
  document.addEventListener('click', function (ev) {
    const button = ev.target.closest && ev.target.closest('button.copy');
    if (!button) return;
    const text = button.dataset.copy || '';
    const done = function () { button.textContent = 'copied'; setTimeout(function () { button.textContent = 'copy'; }, 1500); };
    if (navigator.clipboard && window.isSecureContext) {
      navigator.clipboard.writeText(text).then(done, function () {});
      return;
    }
    const area = document.createElement('textarea');
    area.value = text;
    document.body.appendChild(area);
    area.select();
    try { document.execCommand('copy'); done(); } catch (e) {}
    area.remove();
  });

  // Answer forms. The token goes in a header, never a cookie; it is kept
  // for this tab only. What is typed survives the page's refreshes.
  const kTokenKey = 'vantry-board-token';
  const drafts = new Map();
  let focused = null;  // the form field typed in last: its form's key, its name, the caret
  document.addEventListener('focusin', function (ev) {
    const form = ev.target.closest && ev.target.closest('form.answer');
    focused = form ? { key: form.dataset.key, name: ev.target.name, element: ev.target } : null;
  });
  document.addEventListener('selectionchange', function () {
    if (focused && document.activeElement === focused.element) focused.caret = focused.element.selectionStart;
  });
  function restore() {
    const token = sessionStorage.getItem(kTokenKey) || '';
    for (const form of document.querySelectorAll('form.answer')) {
      const body = form.elements.body, field = form.elements.token;
      if (field && !field.value) field.value = token;
      if (body && !body.value && drafts.has(form.dataset.key)) body.value = drafts.get(form.dataset.key);
      // A refresh swapped the field being typed in: typing goes on in its
      // successor, where it was.
      if (focused && !focused.element.isConnected && form.dataset.key === focused.key && form.elements[focused.name]) {
        const next = form.elements[focused.name];
        next.focus();
        if (focused.caret !== undefined && next.setSelectionRange) next.setSelectionRange(focused.caret, focused.caret);
        focused.element = next;
      }
    }
  }
  document.addEventListener('input', function (ev) {
    const form = ev.target.closest && ev.target.closest('form.answer');
    if (!form) return;
    if (ev.target.name === 'body') drafts.set(form.dataset.key, ev.target.value);
    if (ev.target.name === 'token') sessionStorage.setItem(kTokenKey, ev.target.value);
  });
  document.addEventListener('submit', function (ev) {
    const form = ev.target.closest && ev.target.closest('form.answer');
    if (!form) return;
    ev.preventDefault();
    const result = form.querySelector('.answer-result');
    const token = form.elements.token.value.trim();
    sessionStorage.setItem(kTokenKey, token);
    const path = '/api/runs/' + encodeURIComponent(form.dataset.run) + '/tasks/' +
                 encodeURIComponent(form.dataset.task) + '/answer';
    form.querySelector('button').disabled = true;
    fetch(path, { method: 'POST', credentials: 'omit', cache: 'no-store',
                  headers: { 'Authorization': 'Bearer ' + token, 'Content-Type': 'application/json' },
                  body: JSON.stringify({ body: form.elements.body.value }) })
      .then(function (r) { return r.json().then(function (j) { return { status: r.status, json: j }; }); })
      .then(function (answer) {
        if (answer.json.ok) {
          drafts.delete(form.dataset.key);
          result.className = 'answer-result ok';
          result.textContent = 'answered as ' + answer.json.data.answered_by + '; the worker reads it next';
        } else {
          result.className = 'answer-result refused';
          result.textContent = 'not answered (' + answer.json.error.code + '): ' + answer.json.error.message;
        }
      })
      .catch(function (e) { result.className = 'answer-result refused'; result.textContent = 'not sent: ' + e; })
      .finally(function () { form.querySelector('button').disabled = false; });
  });
  restore();
  new MutationObserver(restore).observe(document.body, { childList: true });
})();
)JS";

}  // namespace serve
