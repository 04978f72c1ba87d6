#!/usr/bin/env python3
"""What the board shows a person who acts, in a real browser (headless
Chromium through chromedriver, driven by Selenium): the "needs you" list
with a question, a failure and a land conflict; a card per state that says
why it is there; a 10-task graph whose edges pass through no other task's
box (checked on the page's geometry) and are dashed until their dependency
lands; an answer sent from the board's form waking the worker's wait-reply;
a cross-site POST refused; and no form without --allow-answers. Saves the
README's screenshots of the run page, its graph and the index.

Exit 77 (ctest's skip) only when the browser, its driver or Selenium is not
installed; scripts/setup.sh installs all three.
"""
import argparse
import http.server
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from board_test import SKIP, find_browser  # noqa: E402

TOKEN = "people-test-token-0123456789"

# The graph's geometry: each box, and points along each edge every 2 px.
GEOMETRY = """
  const boxes = [...document.querySelectorAll('svg.graph g.node')].map(function (g) {
    const r = g.querySelector('rect').getBBox();
    const m = g.transform.baseVal.consolidate().matrix;
    return {task: g.dataset.task, x: m.e + r.x, y: m.f + r.y, w: r.width, h: r.height};
  });
  const edges = [...document.querySelectorAll('svg.graph path.edge')].map(function (p) {
    const length = p.getTotalLength(), points = [];
    for (let s = 0; s <= length; s += 2) { const q = p.getPointAtLength(s); points.push([q.x, q.y]); }
    return {from: p.dataset.from, to: p.dataset.to, classes: p.getAttribute('class'),
            dash: getComputedStyle(p).strokeDasharray, points: points};
  });
  return {boxes: boxes, edges: edges};"""


def edges_through_boxes(geometry):
    """(edge, box) pairs where a point of the edge lies inside a box that is
    neither of its ends (1 px inside the border)."""
    bad = []
    for edge in geometry["edges"]:
        for box in geometry["boxes"]:
            if box["task"] in (edge["from"], edge["to"]):
                continue
            for x, y in edge["points"]:
                if box["x"] + 1 < x < box["x"] + box["w"] - 1 and box["y"] + 1 < y < box["y"] + box["h"] - 1:
                    bad.append((edge["from"] + "->" + edge["to"], box["task"], round(x), round(y)))
                    break
    return bad


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--vantry", required=True)
    parser.add_argument("--inbox", required=True)
    parser.add_argument("--out", required=True, help="folder for the screenshots")
    args = parser.parse_args()

    browser = find_browser()
    driver_path = shutil.which("chromedriver") or ("/usr/bin/chromedriver" if os.path.exists("/usr/bin/chromedriver") else None)
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import WebDriverWait
    except ImportError:
        print("SKIP: python3-selenium is not installed (scripts/setup.sh installs it)")
        return SKIP
    if not browser or not driver_path:
        print("SKIP: chromium or chromedriver is not installed (scripts/setup.sh installs them)")
        return SKIP

    work = tempfile.mkdtemp(prefix="board-people-")
    db = os.path.join(work, "coord.db")
    repo = os.path.join(work, "repo")
    env = {k: v for k, v in os.environ.items() if k not in ("COORD_DB", "INBOX_AGENT", "VANTRY_SERVE_TOKEN")}
    env.update({"GIT_AUTHOR_NAME": "t", "GIT_AUTHOR_EMAIL": "t@example.com", "GIT_COMMITTER_NAME": "t",
                "GIT_COMMITTER_EMAIL": "t@example.com"})
    background = []

    def run(program, *argv, cwd=None):
        done = subprocess.run([program, *argv], env=env, capture_output=True, text=True, timeout=120, cwd=cwd)
        if done.returncode != 0:
            raise SystemExit(f"{program} {' '.join(argv)} failed ({done.returncode}): {done.stdout}{done.stderr}")
        return done.stdout

    def vantry(*argv):
        return run(args.vantry, "--db", db, *argv)

    def inbox(*argv):
        return run(args.inbox, "--db", db, *argv)

    def add(task, title, *deps):
        argv = ["task", "add", "--run", "r", "--task", task, "--title", title, "--default-to", "ann"]
        if deps:
            argv += ["--depends-on", ",".join(deps)]
        vantry(*argv)

    def dispatch(task, *extra):
        return json.loads(vantry("dispatch", "--run", "r", "--task", task, "--json", *extra))["data"]["attempt"]

    def claim(thread):
        inbox("claim", "--agent", "ann", "--thread", thread)

    def start(argv):
        p = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        background.append(p)
        return p

    def board(*extra):
        p = start([args.vantry, "--db", db, "serve", "--listen", "127.0.0.1:0", *extra])
        url = p.stdout.readline().strip()
        if not url.startswith("http://127.0.0.1:"):
            raise SystemExit(f"no URL from the board: {url!r} {p.stderr.read()}")
        return p, url

    try:
        os.makedirs(repo)
        run("git", "init", "-q", "-b", "main", cwd=repo)
        with open(os.path.join(repo, "README"), "w") as f:
            f.write("start\n")
        run("git", "add", "README", cwd=repo)
        run("git", "commit", "-q", "-m", "start", cwd=repo)

        # Ten tasks: a plan that three wait for, tests that wait for work in
        # two layers and for a landed result, a release at the end that
        # waits for the plan across two columns, and beside them a question,
        # a failure and two results of which the second cannot land.
        vantry("run", "init", "--run", "r", "--goal", "Ship the parser")
        add("plan", "Plan the parser")
        add("api", "Parser API", "plan")
        add("ui", "Editor integration", "plan")
        add("db", "Grammar tables")
        add("ask", "Pick the Unicode version")
        add("broke", "Port the lexer")
        add("land1", "Error messages")
        add("land2", "Error codes")
        add("tests", "Parser tests", "api", "db", "land1")
        add("release", "Release 2.0", "tests", "plan", "ui")

        plan = dispatch("plan")["thread_id"]
        claim(plan)
        inbox("update", "--agent", "ann", "--thread", plan, "--status", "in_progress", "--summary", "drafting")
        ask = dispatch("ask")["thread_id"]
        claim(ask)
        inbox("update", "--agent", "ann", "--thread", ask, "--status", "blocked", "--summary",
              "Unicode 15 or 16 for identifiers?", "--body", "The standard allows both; 16 adds 4 scripts.")
        broke = dispatch("broke")["thread_id"]
        claim(broke)
        inbox("fail", "--agent", "ann", "--thread", broke, "--summary", "the lexer tests fail",
              "--body", "ok 1 - numbers\nnot ok 2 - strings\n# expected '\\\\n', got 'n'\nFAIL: 1 of 2")
        for task, text in (("land1", "one\n"), ("land2", "two\n")):
            attempt = dispatch(task, "--repo-path", repo, "--strict-worktree")
            with open(os.path.join(attempt["worktree_path"], "README"), "w") as f:
                f.write(text)
            run("git", "commit", "-q", "-am", "work on " + task, cwd=attempt["worktree_path"])
            claim(attempt["thread_id"])
            inbox("done", "--agent", "ann", "--thread", attempt["thread_id"], "--summary", "finished")
        vantry("reconcile", "--run", "r")
        vantry("land", "--run", "r", "--on-failure", "report")

        answers, url = board("--allow-answers", "--token", TOKEN)
        options = webdriver.ChromeOptions()
        options.binary_location = browser
        for flag in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                     "--window-size=1600,1200", "--no-first-run", "--disable-extensions"):
            options.add_argument(flag)
        driver = webdriver.Chrome(service=Service(driver_path), options=options)
        try:
            driver.set_page_load_timeout(120)
            wait = WebDriverWait(driver, 120, poll_frequency=0.05)
            driver.get(url + "runs/r?token=" + TOKEN)
            wait.until(lambda d: d.find_element(By.ID, "live").text == "live")

            # What waits for a person, oldest first, each with its command.
            needs = driver.execute_script("""
              return [...document.querySelectorAll('#needs-you li.need')].map(function (li) {
                return {kind: li.dataset.kind, task: li.dataset.task, text: li.querySelector('.text').textContent,
                        detail: (li.querySelector('pre.detail') || {}).textContent || '',
                        command: li.querySelector('.command code').textContent,
                        copy: li.querySelector('button.copy').dataset.copy,
                        form: !!li.querySelector('form.answer')};
              });""")
            assert [(n["kind"], n["task"]) for n in needs] == [
                ("question", "ask"), ("failed", "broke"), ("land_failed", "land2")], needs
            assert needs[0]["text"] == "Unicode 15 or 16 for identifiers?", needs
            assert needs[0]["form"] and not needs[1]["form"], needs
            assert "FAIL: 1 of 2" in needs[1]["detail"], needs
            assert "README" in needs[2]["detail"], needs
            assert needs[2]["command"] == "vantry land --run r --task land2 --on-failure retry", needs
            assert all(n["command"] == n["copy"] for n in needs), needs

            # A card per state, each saying why it stands there.
            cards = driver.execute_script("""
              const out = {};
              for (const card of document.querySelectorAll('article.card'))
                out[card.dataset.task] = {column: card.closest('section').dataset.status, classes: card.className,
                                          why: [...card.querySelectorAll('.why')].map(function (p) { return p.textContent; })};
              return out;""")
            assert cards["ask"]["column"] == "blocked" and "asks: Unicode 15 or 16" in cards["ask"]["why"][0], cards["ask"]
            assert cards["broke"]["column"] == "failed" and "the lexer tests fail" in cards["broke"]["why"][0], cards["broke"]
            assert "done-landed" in cards["land1"]["classes"], cards["land1"]
            assert "land-failed" in cards["land2"]["classes"] and "could not land" in cards["land2"]["why"][0], cards["land2"]
            assert cards["tests"]["why"] == ["waits for api (planned), db (ready)"], cards["tests"]
            assert cards["plan"]["column"] == "running" and cards["db"]["column"] == "ready", cards
            time_title = driver.execute_script("return document.querySelector('article.card time').title")
            assert time_title.startswith("20") and "T" in time_title, time_title

            # The graph: no edge through a box it does not belong to; dashed
            # until the task waited for lands.
            geometry = driver.execute_script(GEOMETRY)
            assert len(geometry["boxes"]) == 10 and len(geometry["edges"]) == 8, \
                [(e["from"], e["to"]) for e in geometry["edges"]]
            bad = edges_through_boxes(geometry)
            assert not bad, bad
            by_edge = {(e["from"], e["to"]): e for e in geometry["edges"]}
            landed, waiting = by_edge[("land1", "tests")], by_edge[("api", "tests")]
            assert "landed" in landed["classes"] and "waiting" in waiting["classes"], (landed, waiting)
            assert landed["dash"] == "none" and waiting["dash"] != "none", (landed["dash"], waiting["dash"])

            os.makedirs(args.out, exist_ok=True)
            driver.save_screenshot(os.path.join(args.out, "board-needs-you.png"))
            driver.find_element(By.CSS_SELECTOR, ".graph-box").screenshot(os.path.join(args.out, "board-graph.png"))

            # A page of another site that posts an answer is refused, and
            # nothing is written.
            evil_dir = os.path.join(work, "evil")
            os.makedirs(evil_dir)
            with open(os.path.join(evil_dir, "index.html"), "w") as f:
                f.write('<form id="f" method="post" enctype="text/plain" action="' + url +
                        'api/runs/r/tasks/ask/answer"><input name=\'{"body":"x","y\' value=\'"}\'></form>'
                        '<script>document.getElementById("f").submit()</script>')
            handler = lambda *a, **k: http.server.SimpleHTTPRequestHandler(*a, directory=evil_dir, **k)
            evil = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
            threading.Thread(target=evil.serve_forever, daemon=True).start()
            try:
                driver.get(f"http://localhost:{evil.server_address[1]}/index.html")
                wait.until(lambda d: "unauthorized" in d.find_element(By.TAG_NAME, "body").text)
            finally:
                evil.shutdown()
            events = run("sqlite3", db, "SELECT count(*) FROM events WHERE event_type = 'task_answered'").strip()
            assert events == "0", events

            # The answer from the form: the worker's wait-reply wakes with it.
            worker = start([args.inbox, "--db", db, "--agent", "ann", "wait-reply", "--thread", ask,
                            "--timeout-seconds", "120", "--json"])
            driver.get(url + "runs/r")
            wait.until(lambda d: d.find_element(By.ID, "live").text == "live")
            # What is typed survives a refresh the database brings meanwhile,
            # and typing goes on where it was.
            form_css = "li.need.kind-question form.answer"
            body = driver.find_element(By.CSS_SELECTOR, form_css + " textarea")
            body.click()
            body.send_keys("Use Unicode")
            refreshes = lambda d: int(d.execute_script("return Number(document.body.dataset.refreshes || 0)"))
            before = refreshes(driver)
            inbox("send", "--from", "lead", "--to", "bob", "--subject", "a commit while the answer is typed")
            wait.until(lambda d: refreshes(d) > before)
            ActionChains(driver).send_keys(" 16.").perform()
            typed = driver.execute_script("return document.querySelector(arguments[0]).value", form_css + " textarea")
            assert typed == "Use Unicode 16.", typed
            driver.find_element(By.CSS_SELECTOR, form_css + " input[name=token]").send_keys(TOKEN)
            driver.find_element(By.CSS_SELECTOR, form_css + " button").click()
            out, err = worker.communicate(timeout=120)
            assert worker.returncode == 0, (worker.returncode, out, err)
            assert "Use Unicode 16." in out, out
            wait.until(lambda d: d.execute_script(
                "const w = document.querySelector('#task-ask .why'); return w && w.textContent;").startswith("answered by vantry"))
            assert not driver.find_elements(By.CSS_SELECTOR, "li.need.kind-question")

            driver.get(url)
            wait.until(lambda d: d.find_element(By.ID, "live").text == "live")
            index = driver.execute_script("""
              return {needs: document.querySelectorAll('#needs-you li.need').length,
                      badge: getComputedStyle(document.querySelector('tr[data-run="r"] .badge.run-st')).backgroundColor};""")
            assert index["needs"] == 2, index
            assert index["badge"] != "rgb(233, 236, 239)", index
            driver.save_screenshot(os.path.join(args.out, "board-index.png"))

            # Without --allow-answers: the list and its commands, no form.
            plain, plain_url = board("--token", TOKEN)
            vantry("task", "add", "--run", "r", "--task", "ask2", "--title", "Another question", "--default-to", "ann")
            ask2 = dispatch("ask2")["thread_id"]
            claim(ask2)
            inbox("update", "--agent", "ann", "--thread", ask2, "--status", "blocked", "--summary", "Rename it?")
            vantry("reconcile", "--run", "r")
            driver.get(plain_url + "runs/r?token=" + TOKEN)
            wait.until(lambda d: d.find_element(By.ID, "live").text == "live")
            assert driver.find_elements(By.CSS_SELECTOR, "li.need.kind-question")
            assert not driver.find_elements(By.CSS_SELECTOR, "form.answer")
            plain.send_signal(signal.SIGTERM)
            assert plain.wait(timeout=60) == 0
            print("screenshots: " + ", ".join(os.path.join(args.out, n) for n in
                                              ("board-needs-you.png", "board-graph.png", "board-index.png")))
        finally:
            driver.quit()
        answers.send_signal(signal.SIGTERM)
        code = answers.wait(timeout=60)
        assert code == 0, f"the board ended with {code}: {answers.stderr.read()}"
        return 0
    finally:
        for p in background:
            if p.poll() is None:
                p.kill()
                p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
