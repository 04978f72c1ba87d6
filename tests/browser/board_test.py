#!/usr/bin/env python3
"""The board in a real browser: headless Chromium, driven through
chromedriver by Selenium, watches a run of a team at work. It checks the
cards and the graph, sees a card move to "done" when a worker finishes from
outside (without the page reloading), and saves a screenshot.

Exit 77 (ctest's skip) only when the browser, its driver or Selenium is not
installed; scripts/setup.sh installs all three.
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77
HOSTILE = "<script>alert(1)</script>"


def find_browser():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--vantry", required=True)
    parser.add_argument("--inbox", required=True)
    parser.add_argument("--out", required=True, help="folder for the screenshot")
    args = parser.parse_args()

    browser = find_browser()
    driver_path = shutil.which("chromedriver") or ("/usr/bin/chromedriver" if os.path.exists("/usr/bin/chromedriver") else None)
    try:
        from selenium import webdriver
        from selenium.common.exceptions import NoAlertPresentException
        from selenium.webdriver.chrome.service import Service
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import WebDriverWait
    except ImportError:
        print("SKIP: python3-selenium is not installed (scripts/setup.sh installs it)")
        return SKIP
    if not browser or not driver_path:
        print("SKIP: chromium or chromedriver is not installed (scripts/setup.sh installs them)")
        return SKIP

    work = tempfile.mkdtemp(prefix="board-browser-")
    db = os.path.join(work, "coord.db")
    env = {k: v for k, v in os.environ.items() if k not in ("COORD_DB", "INBOX_AGENT", "VANTRY_SERVE_TOKEN")}
    background = []

    def run(program, *argv):
        done = subprocess.run([program, "--db", db, *argv], env=env, capture_output=True, text=True, timeout=120)
        if done.returncode != 0:
            raise SystemExit(f"{program} {' '.join(argv)} failed ({done.returncode}): {done.stdout}{done.stderr}")
        return done.stdout

    def dispatch(task):
        return json.loads(run(args.vantry, "dispatch", "--run", "r", "--task", task, "--json"))["data"]["attempt"]["thread_id"]

    try:
        # A small team: a chain build -> test, a lint beside it; build is
        # worked on by "ann", lint waits for a worker.
        run(args.vantry, "run", "init", "--run", "r", "--goal", "Ship the board")
        run(args.vantry, "task", "add", "--run", "r", "--task", "build", "--title", HOSTILE, "--default-to", "ann")
        run(args.vantry, "task", "add", "--run", "r", "--task", "test", "--title", "Run the tests", "--default-to", "ann")
        run(args.vantry, "task", "add", "--run", "r", "--task", "lint", "--title", "Lint", "--default-to", "bob")
        run(args.vantry, "dep", "add", "--run", "r", "--task", "test", "--depends-on", "build")
        build_thread = dispatch("build")
        dispatch("lint")
        run(args.inbox, "claim", "--agent", "ann", "--thread", build_thread)
        run(args.inbox, "update", "--agent", "ann", "--thread", build_thread, "--status", "in_progress",
            "--summary", "compiling")
        run(args.vantry, "reconcile", "--run", "r")

        board = subprocess.Popen([args.vantry, "--db", db, "serve", "--listen", "127.0.0.1:0"], env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        background.append(board)
        url = board.stdout.readline().strip()
        if not url.startswith("http://127.0.0.1:"):
            raise SystemExit(f"no URL from the board: {url!r} {board.stderr.read()}")
        # The leader waits for work to finish; its wait reconciles threads
        # into tasks, as a leader's loop does.
        leader = subprocess.Popen([args.vantry, "--db", db, "wait", "--run", "r", "--after-event", "0",
                                   "--for", "task_done", "--timeout-seconds", "240"],
                                  env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        background.append(leader)

        options = webdriver.ChromeOptions()
        options.binary_location = browser
        for flag in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                     "--window-size=1600,1000", "--no-first-run", "--disable-extensions",
                     "--js-flags=--expose-gc"):
            options.add_argument(flag)
        driver = webdriver.Chrome(service=Service(driver_path), options=options)
        try:
            driver.set_page_load_timeout(120)
            wait = WebDriverWait(driver, 120, poll_frequency=0.05)
            driver.get(url + "runs/r")
            wait.until(lambda d: d.find_element(By.ID, "live").text == "live")

            # Each look is one script, so a refresh cannot swap the page's
            # main element out between two reads of it.
            look = """
              const board = {columns: {}, titles: {}, lease: {}, nodes: [], edges: 0};
              for (const card of document.querySelectorAll('article.card')) {
                board.columns[card.dataset.task] = card.closest('section').dataset.status;
                board.titles[card.dataset.task] = card.querySelector('.title').textContent;
                board.lease[card.dataset.task] = card.querySelector('dl').textContent;
              }
              for (const node of document.querySelectorAll('svg.graph g.node')) board.nodes.push(node.dataset.task);
              board.edges = document.querySelectorAll('svg.graph path.edge').length;
              return board;"""

            def column_of(task):
                return driver.execute_script(look)["columns"].get(task)

            board_now = driver.execute_script(look)
            assert board_now["columns"] == {"build": "running", "test": "planned", "lint": "dispatched"}, board_now
            assert board_now["titles"]["build"] == HOSTILE, board_now
            try:
                driver.switch_to.alert
                raise AssertionError("the title ran as a script")
            except NoAlertPresentException:
                pass
            assert sorted(board_now["nodes"]) == ["build", "lint", "test"], board_now
            assert board_now["edges"] == 1, board_now
            assert "expires in" in board_now["lease"]["build"], board_now

            # Anything the page holds survives only if it is not reloaded.
            driver.execute_script("window.__notReloaded = true;")
            started = time.monotonic()
            run(args.inbox, "done", "--agent", "ann", "--thread", build_thread, "--summary", "built")
            wait.until(lambda d: column_of("build") == "done" and column_of("test") == "ready")
            moved_after = time.monotonic() - started
            assert driver.execute_script("return window.__notReloaded === true;"), "the page was reloaded"
            print(f"the card moved {moved_after:.2f} s after inbox done (includes the leader's reconcile)")

            # A page that follows many changes holds no more than it did:
            # each refresh replaces the main element, nothing piles up.
            def settled():
                driver.execute_script("window.gc && window.gc();")
                return driver.execute_script(
                    "return [document.getElementsByTagName('*').length,"
                    " performance.memory ? performance.memory.usedJSHeapSize : 0,"
                    " Number(document.body.dataset.refreshes || 0)];")
            nodes_before, heap_before, version = settled()
            for i in range(40):
                run(args.inbox, "send", "--from", "lead", "--to", "ann", "--subject", f"note {i}")
                wait.until(lambda d: d.execute_script("return Number(document.body.dataset.refreshes || 0)") > version)
                version = driver.execute_script("return Number(document.body.dataset.refreshes || 0)")
            nodes_after, heap_after, _ = settled()
            print(f"after 40 more refreshes: {nodes_after} elements (before {nodes_before}), "
                  f"JS heap {heap_after // 1024} KiB (before {heap_before // 1024} KiB)")
            assert nodes_after == nodes_before, (nodes_before, nodes_after)
            assert heap_after < heap_before + 4 * 1024 * 1024, (heap_before, heap_after)

            os.makedirs(args.out, exist_ok=True)
            shot = os.path.join(args.out, "board.png")
            driver.save_screenshot(shot)
            print(f"screenshot: {shot}")
        finally:
            driver.quit()
        board.send_signal(signal.SIGTERM)
        code = board.wait(timeout=60)
        assert code == 0, f"the board ended with {code}: {board.stderr.read()}"
        return 0
    finally:
        for p in background:
            if p.poll() is None:
                p.kill()
                p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
