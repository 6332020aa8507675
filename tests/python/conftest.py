"""Fixtures for the Python module's tests: a made installation, the
programs of the build, and Python children that use the module too.

ctest sets PYTHONPATH to the module's build directory and KOVRA_BIN_DIR to
the programs'."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

import pytest

import kovra

SOURCE = Path(__file__).resolve().parents[2]
BIN = Path(os.environ.get("KOVRA_BIN_DIR", SOURCE / "build"))


# The programs' own environment: under AddressSanitizer the interpreter is
# started with the sanitizer's shared runtime preloaded, which the programs,
# linked with its static one, must not get.
TOOL_ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def exit_code(name):
    """A tool's exit code by its name in cmd/tool_cli.h, so that the tests
    follow the table when its values change."""
    text = (SOURCE / "cmd" / "tool_cli.h").read_text()
    return int(re.search(r"\b%s = (\d+);" % name, text).group(1))


def tool(name, *args, check=False, **kw):
    """Runs a program of the build; returns the CompletedProcess."""
    run = subprocess.run([str(BIN / name), *map(str, args)], capture_output=True,
                         text=True, timeout=60, env=TOOL_ENV, **kw)
    if check and run.returncode != exit_code("kExitSuccess"):
        raise AssertionError(f"{name} {args}: {run.returncode}\n{run.stdout}{run.stderr}")
    return run


def dump_json(path, record=None):
    """The records of a file as kovra-dump --json gives them."""
    args = ["--json", path] + ([f"--records={record}"] if record else [])
    out = tool("kovra-dump", *args, check=True).stdout
    return [json.loads(line) for line in out.splitlines()]


@pytest.fixture
def site():
    """A fresh installation of two nodes and two users, in a short path: the
    library's paths are at most 80 characters."""
    root = Path(tempfile.mkdtemp(prefix="kvpy", dir="/tmp"))
    try:
        tool("kovra-mkinstall", "--quiet", root / "bbs", "--nodes", "2", "--user",
             "JOE SYSOP", "--user", "ANNA", "--alias", "Ann", check=True)
        yield root / "bbs"
    finally:
        shutil.rmtree(root, ignore_errors=True)


@pytest.fixture
def inst(site):
    """The installation of the site's first node, closed afterwards; the
    retry policy and the wait notice are put back as well."""
    policy = kovra.retry_policy()
    installation = kovra.Installation(str(site / "node1"))
    yield installation
    installation.close()
    kovra.set_retry_policy(policy.attempts, policy.delay_ms,
                           policy.retry_records_without_end)
    kovra.set_wait_notice(None)


class Child:
    """Another process running Python with the module: it reads commands
    from its standard input only where its script does, and says what it
    did on its standard output, one line at a time."""

    def __init__(self, script, *args):
        env = dict(os.environ)
        self.proc = subprocess.Popen(
            [sys.executable, "-c", textwrap.dedent(script), *map(str, args)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True, env=env, bufsize=1)

    @property
    def pid(self):
        return self.proc.pid

    def line(self):
        """The next line it prints, without its newline."""
        text = self.proc.stdout.readline()
        if not text:
            raise AssertionError("the child ended: " + self.proc.stderr.read())
        return text.rstrip("\n")

    def send(self, text="go"):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def finish(self):
        """Waits for the end; returns the rest of its output."""
        out, err = self.proc.communicate(timeout=60)
        assert self.proc.returncode == 0, err
        return out

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.communicate()


@pytest.fixture
def child():
    """Starts children (child(script, args...)) and ends those still running."""
    started = []

    def start(script, *args):
        c = Child(script, *args)
        started.append(c)
        return c

    yield start
    for c in started:
        c.kill()


# A child that holds a record until told to let it go: it prints "held",
# and after a line on its standard input sets securityLevel-like integer
# fields when asked ("FIELD=VALUE") and ends the hold.
HOLDER = """
    import sys, kovra
    inst = kovra.Installation(sys.argv[1])
    with inst.hold(sys.argv[2], int(sys.argv[3])) as rec:
        print("held", flush=True)
        command = sys.stdin.readline().strip()
        if "=" in command:
            field, value = command.split("=")
            rec[field] = int(value)
    print("released", flush=True)
"""
