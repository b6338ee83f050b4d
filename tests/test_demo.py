"""The decision client of the examples, run as a program against its embedded endpoint."""

from __future__ import annotations

import json
import os
import re
import signal
import sqlite3
import subprocess
import sys
import threading
from collections.abc import Callable, Iterator
from contextlib import ExitStack, closing, contextmanager
from dataclasses import dataclass
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Any

import psycopg
import pytest
from decision_client.__main__ import main

REPOSITORY = Path(__file__).parent.parent
TIMEOUT_S = 20
# What keeps a run short and the same each time, unless a test says otherwise.
CALM = ["--latency=0.01", "--failures=0", "--stalls=0"]
CAP_WARNING = "The daily decision cost cap is reached"


@dataclass(frozen=True)
class Run:
    """What a finished run showed."""

    status: int
    out: str
    err: str

    def row(self, name: str) -> str:
        match = re.search(rf"^ *{name} {{2,}}(.*?) *$", self.out, re.MULTILINE)
        assert match, f"no row {name!r} in:\n{self.out}\n{self.err}"
        return match[1]

    def usd(self, name: str) -> float:
        return float(self.row(name).split()[0].lstrip("$"))

    @property
    def reason(self) -> str:
        return self.out.splitlines()[-1]


class Program:
    """Runs the client with a ledger of its own and whatever texts a test writes."""

    def __init__(self, folder: Path) -> None:
        self.folder = folder
        self.ledger = folder / "ledger.sqlite3"

    def text(self, *paragraphs: str) -> str:
        path = self.folder / "text.txt"
        path.write_text("\n\n".join(paragraphs))
        return str(path)

    def start(self, *arguments: str) -> subprocess.Popen[str]:
        path = [os.environ["DECISION_BOUNDS_PATH"], str(REPOSITORY / "examples")]
        return subprocess.Popen(
            [sys.executable, "-m", "decision_client", f"--ledger={self.ledger}", *arguments],
            env={**os.environ, "PYTHONPATH": os.pathsep.join(path), "COLUMNS": "200"},
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )

    def finish(self, process: subprocess.Popen[str]) -> Run:
        try:
            out, err = process.communicate(timeout=TIMEOUT_S)
        finally:
            process.kill()
        return Run(process.returncode, out, err)

    def run(self, *arguments: str) -> Run:
        return self.finish(self.start(*arguments))

    def run_and(self, steps: dict[str, Callable[[Any], object]], *arguments: str) -> Run:
        """A run to which something happens each time that it shows what a step waits for."""
        process = self.start(*arguments)
        for wanted, step in steps.items():
            for line in process.stderr or ():
                if re.search(wanted, line):
                    break
            step(process)
        return self.finish(process)

    def recorded(self) -> dict[str, tuple[int, float]]:
        """Rows and USD in the ledger, by day."""
        query = "SELECT day, count(*), sum(cost) FROM paid GROUP BY day"
        with closing(sqlite3.connect(self.ledger)) as ledger:
            return {day: (rows, cost) for day, rows, cost in ledger.execute(query)}


@pytest.fixture
def program(tmp_path: Path) -> Program:
    return Program(tmp_path)


def numbered(count: int) -> list[str]:
    return [f"Letter {number}: the tap by the shed has a leak." for number in range(count)]


def test_as_shipped_and_a_second_run_goes_on_from_the_first(program: Program) -> None:
    """The defaults: failures, a stalled reply and repeated paragraphs, and all is answered."""
    day = "--day=2026-03-01"
    first = program.run(day)
    assert first.status == 0, first.err
    assert first.row("answered") == "62 of 62 paragraphs"
    assert int(first.row("calls")) + int(first.row("cache_hits")) == 62
    assert int(first.row("cache_hits")) == 19
    assert int(first.row("failed attempts").split(",")[0]) > 0
    assert not first.row("waited for room").startswith("0 ")
    assert first.reason == "exit status 0: everything was answered"
    assert "WARNING" not in first.err

    # A reply that was billed and never read is in the account and in the ledger too.
    rows, cost = program.recorded()["2026-03-01"]
    assert rows > int(first.row("calls"))
    assert first.usd("spent before") == 0
    assert first.usd("spent now") == first.usd("billed") == round(cost, 4) > first.usd("cost_usd")

    second = program.run(day, *CALM, program.text("A leak.", "A loan.", "A leak."))
    assert second.status == 0
    assert second.usd("spent before") == first.usd("spent now")
    both = first.usd("spent now") + second.usd("billed")
    assert second.usd("spent now") == pytest.approx(both, abs=1.1e-4)

    tomorrow = program.run("--day=2026-03-02", *CALM, program.text("A leak."))
    assert (tomorrow.status, tomorrow.usd("spent before")) == (0, 0)


def test_runs_at_once_share_a_new_ledger(program: Program) -> None:
    text = program.text(*numbered(12))
    processes = [program.start("--day=2026-03-01", *CALM, text) for _ in range(3)]
    runs = [program.finish(process) for process in processes]
    assert [(run.status, "WARNING" in run.err) for run in runs] == [(0, False)] * 3
    rows, cost = program.recorded()["2026-03-01"]
    assert rows == 36
    assert cost == pytest.approx(sum(run.usd("billed") for run in runs), abs=1e-3)


def test_a_cap_reached_in_the_middle(program: Program) -> None:
    letters = numbered(12)
    text = program.text(*letters, *letters[:2])
    run = program.run(*CALM, "--cap=0.008", "--workers=2", text)
    calls = int(run.row("calls"))
    assert run.status == 4
    assert run.reason == "exit status 4: the day's cap is reached"
    assert run.err.count(CAP_WARNING) == 1
    assert 2 <= calls < 12
    assert run.row("cache_hits") == "2", "answers already paid for are still used"
    assert run.row("left undone") == f"{12 - calls}: the day's cap is reached"
    dearest = run.usd("cost_usd") / calls * 1.1
    assert 0.008 <= run.usd("spent now") <= 0.008 + dearest

    again = program.run(*CALM, "--cap=0.008", text)
    assert (again.status, again.row("calls"), again.err.count(CAP_WARNING)) == (4, "0", 1)


@pytest.mark.parametrize(
    ("bound", "most_calls"), [("--max-calls=3", 3), ("--max-tokens=50", 3), ("--max-calls=0", 0)]
)
def test_a_pass_budget_used_up(program: Program, bound: str, most_calls: int) -> None:
    run = program.run(*CALM, bound, program.text(*numbered(6), numbered(1)[0]))
    assert run.status == 3
    assert 0 <= int(run.row("calls")) <= most_calls
    words = "the budget of the pass had no room for more calls"
    assert run.row("left undone").endswith(words)
    assert run.reason == f"exit status 3: {words}"
    assert CAP_WARNING not in run.err


def test_interrupted_in_the_middle(program: Program) -> None:
    run = program.run_and(
        {r"^(?!0 of 60)": lambda process: process.send_signal(signal.SIGINT)},
        *(*CALM, "--latency=0.2", "--workers=3", program.text(*numbered(60))),
    )
    assert run.status == 130, run.err
    assert run.reason == "exit status 130: stopped by Ctrl-C"
    calls = int(run.row("calls"))
    assert 0 < calls < 60
    assert run.row("left undone") == f"{60 - calls}: stopped by Ctrl-C"
    # The calls in flight were waited for: each paid reply was read and is in the ledger.
    ((rows, cost),) = program.recorded().values()
    assert rows == calls
    assert run.usd("billed") == run.usd("spent now") == pytest.approx(cost, abs=1e-4)


def test_a_tool_asks_beside_a_pass_or_alone(program: Program) -> None:
    question = "--ask=Who mends a leak?"
    late = program.run(*CALM, question, "--latency=0.6", "--deadline=0.2")
    assert late.status == 5
    assert "no answer: no time is left to try again: no reply was read" in late.out
    assert late.reason == "exit status 5: a tool's call ran out of its deadline"
    assert "cache_hits" not in late.out, "there is no pass"

    run = program.run(*CALM, question, program.text("A loan."))
    assert run.status == 0, run.out
    assert re.search(r"'Who mends a leak\?': repairs \(\$0\.00\d\d\)", run.out)
    assert run.row("calls") == "1"
    assert run.usd("counted") == run.usd("billed") > run.usd("cost_usd")


@contextmanager
def serving(status: int, body: bytes) -> Iterator[str]:
    class Handler(BaseHTTPRequestHandler):
        def do_POST(self) -> None:
            self.rfile.read(int(self.headers["content-length"]))
            self.send_response(status)
            self.send_header("content-length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, format: str, *args: object) -> None:
            pass

    with ThreadingHTTPServer(("127.0.0.1", 0), Handler) as server:
        thread = threading.Thread(target=server.serve_forever, args=(0.05,))
        thread.start()
        try:
            yield f"http://127.0.0.1:{server.server_port}/"
        finally:
            server.shutdown()
            thread.join()


NOT_A_COST = json.dumps({"decision": "file", "input_tokens": 5, "cost": float("nan")}).encode()
DOWN = None


@pytest.mark.parametrize(
    ("status", "body", "texts", "attempts", "words"),
    [
        (503, b"", 2, 4, "the endpoint answered 503"),
        (401, b"", 2, 0, "the endpoint rejected the request: 401"),
        (200, NOT_A_COST, 2, 4, "the endpoint's reply makes no sense"),
        (DOWN, b"", 25, 9, "the endpoint is unavailable (the endpoint cannot be reached: "),
    ],
)
def test_an_endpoint_that_fails(
    program: Program, status: int | None, body: bytes, texts: int, attempts: int, words: str
) -> None:
    with ExitStack() as stack:
        url = stack.enter_context(serving(status or 200, body))
        if status is DOWN:
            stack.close()
        run = program.run("--attempts=2", f"--endpoint={url}", program.text(*numbered(texts)))
    assert run.status == 1
    assert int(run.row("failed attempts").split(",")[0]) <= attempts
    assert run.row("left undone") == f"{texts}: some requests failed"
    assert f"exit status 1: some requests failed: {words}" in run.reason
    assert "Traceback" not in run.err
    assert run.usd("spent now") == 0


@pytest.mark.parametrize("meanwhile", [True, False])
def test_a_ledger_that_is_locked(program: Program, meanwhile: bool) -> None:
    """What could not be written during the run is written once the lock is gone, else is named."""
    program.run("--cap=0", *CALM, program.text("A leak."))
    with closing(sqlite3.connect(program.ledger)) as holder:
        holder.execute("BEGIN IMMEDIATE")
        run = program.run_and(
            {"Cannot write the ledger": lambda _: holder.close() if meanwhile else None},
            *(*CALM, "--latency=0.2", "--workers=1", program.text(*numbered(3))),
        )
    if meanwhile:
        assert run.status == 0, run.err
        ((rows, cost),) = program.recorded().values()
        assert rows == 3 and run.usd("spent now") == pytest.approx(cost, abs=1e-4)
    else:
        assert (run.status, run.row("answered")) == (6, "3 of 3 paragraphs")
        lost = re.fullmatch(r"3 paid calls, \$(.*), could not be written", run.row("ledger"))
        assert lost and float(lost[1]) == run.usd("spent now") > 0
        assert run.reason == "exit status 6: the ledger could not be opened, read or written"


def test_a_ledger_that_is_restarted(program: Program, postgres: Any) -> None:
    """PostgreSQL goes away in the middle of a pass and comes back: no row is lost or doubled."""
    url = postgres.new_database("restarted_in_mid_pass")
    run = program.run_and(
        {
            r"^[1-9]\d* of 40 answered": lambda _: postgres.stop(),
            "WARNING .* Cannot write the ledger 127.0.0.1": lambda _: postgres.start(),
        },
        *(*CALM, "--latency=0.2", "--workers=2", f"--ledger={url}", program.text(*numbered(40))),
    )
    assert (run.status, run.row("calls")) == (0, "40"), run.err
    with psycopg.connect(url) as connection:
        row = connection.execute("SELECT count(*), sum(cost) FROM paid").fetchone()
    assert row == (40, pytest.approx(run.usd("counted"), abs=1e-4))
    assert run.usd("counted") == run.usd("billed")
    assert url.split(":")[2].split("@")[0] not in run.err, "the password is told"


def test_one_line_for_what_cannot_be_run(
    program: Program, capsys: pytest.CaptureFixture[str]
) -> None:
    """Nothing is paid then: what cannot be recorded is not asked."""
    binary = program.folder / "photo.txt"
    binary.write_bytes(b"\xff\xd8\xff\xe0")
    empty = program.text("  ", "")
    for status, argument, words in [
        (2, "missing.txt", "cannot read missing.txt: No such file or directory"),
        (2, str(program.folder), "Is a directory"),
        (2, str(binary), "it is not UTF-8 text"),
        (2, empty, f"nothing to answer: no paragraph in {empty}"),
        (2, "--cap=-1", "--cap: '-1' is not a number, 0 or more"),
        (2, "--latency=1e300", "--latency: '1e300' is not a number from 0 to 86400"),
        (2, "--workers=0", "--workers: '0' is not a whole number above 0"),
        (2, "--day=9999-12-31", "is not a date YYYY-MM-DD"),
        (2, "--endpoint=localhost", "is not an http or https address"),
        (2, "--endpoint=http://a..b/", "is not an http or https address"),
        (2, "--no-such", "unrecognized arguments: --no-such"),
        (6, f"--ledger={program.folder}", "unable to open database file; nothing was asked"),
        (6, "--ledger=postgresql://me:hidden@127.0.0.1:1/it", "cannot open the ledger 127.0.0.1"),
    ]:
        assert main([argument]) == status
        out, err = capsys.readouterr()
        assert (out, err.count("\n")) == ("", 1), err
        assert err.startswith(f"exit status {status}: ") and words in err
        assert "hidden" not in err
