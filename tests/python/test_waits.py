"""Holds and waits across processes, the Python way: a hold blocks the
kovra command, another program's hold blocks Python, Ctrl-C ends a wait,
a wait that runs out raises Busy, and what ends the installation's programs
raises Error."""

import os
import signal
import subprocess
import threading
import time

import pytest

import kovra
from conftest import BIN, HOLDER, TOOL_ENV


def wait_for_line(stream, words, seconds=20):
    """Reads lines of stream until one holds words; returns it."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        line = stream.readline()
        if words in line:
            return line
        if not line:
            break
    raise AssertionError(f"no line with {words!r}")


def test_a_hold_in_python_blocks_the_kovra_command_until_the_block_ends(inst, site):
    node = site / "node1"
    with inst.hold("NODE.DAT", 1) as rec:
        command = subprocess.Popen([str(BIN / "kovra"), str(node), "77"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                   env=TOOL_ENV)
        wait_for_line(command.stderr, "waiting for record 1")
        time.sleep(0.2)
        assert command.poll() is None
        rec["securityLevel"] = 5
    out, _ = command.communicate(timeout=30)
    assert command.returncode == 0
    # The command read the record after the block had written it.
    assert "Old Node Security Level 5" in out
    assert inst.read("NODE.DAT", 1)["securityLevel"] == 77


def test_another_programs_hold_blocks_python_until_it_ends(inst, site, child):
    holder = child(HOLDER, site / "node1", "NODE.DAT", 1)
    assert holder.line() == "held"
    events = []
    kovra.set_wait_notice(events.append)
    # The timer runs on another thread while the read waits: the wait has let
    # go of the GIL.
    threading.Timer(0.3, holder.send, ["securityLevel=42"]).start()
    started = time.monotonic()
    rec = inst.read("NODE.DAT", 1)
    assert time.monotonic() - started >= 0.25
    assert rec["securityLevel"] == 42
    assert [e.kind for e in events] == ["begin", "end"]
    assert events[0].pid == holder.pid and "held by process" in str(events[0])
    # And the kovra command likewise, while the child holds the record again.
    holder = child(HOLDER, site / "node1", "NODE.DAT", 1)
    assert holder.line() == "held"
    command = subprocess.Popen([str(BIN / "kovra"), str(site / "node1"), "9"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env=TOOL_ENV)
    wait_for_line(command.stderr, "held by process %d" % holder.pid)
    holder.send()
    assert command.wait(timeout=30) == 0
    assert inst.read("NODE.DAT", 1)["securityLevel"] == 9


OPERATIONS = {
    "read": lambda inst: inst.read("WHOSON.DAT", 1),
    "write": lambda inst: inst.write("WHOSON.DAT", 1, kovra.Record("WHOSON.DAT")),
    "hold": lambda inst: inst.hold("WHOSON.DAT", 1).__enter__(),
    "queue get": lambda inst: inst.queue(1).get(),
    "queue put": lambda inst: inst.queue(1).put("x"),
}


@pytest.mark.parametrize("operation", OPERATIONS)
def test_a_wait_that_runs_out_raises_busy_naming_the_holder(inst, site, child, operation):
    holder = child(HOLDER, site / "node1", "WHOSON.DAT", 1)
    assert holder.line() == "held"
    before = (site / "system" / "MWORK" / "WHOSON.DAT").read_bytes()
    kovra.set_wait_seconds(0.1)
    with pytest.raises(kovra.Busy) as busy:
        OPERATIONS[operation](inst)
    assert busy.value.pid == holder.pid and busy.value.program
    assert "process %d" % holder.pid in str(busy.value)
    assert isinstance(busy.value, kovra.Error)
    assert (site / "system" / "MWORK" / "WHOSON.DAT").read_bytes() == before
    holder.send()
    assert holder.line() == "released"
    OPERATIONS[operation](inst)  # the process goes on, and now it is free


def test_the_librarys_own_record_wait_raises_busy_when_bounded(inst, site, child):
    # A user's counter is raised through the library's record objects, which
    # wait without end by default and, bounded, end through FatalError.
    holder = child(HOLDER, site / "node1", "USERS.DAT", 1)
    assert holder.line() == "held"
    kovra.set_retry_policy(attempts=1, delay_ms=100, retry_records_without_end=False)
    with pytest.raises(kovra.Busy, match="USERS.DAT.*held by process %d" % holder.pid):
        inst.raise_counters("JOE SYSOP", "nobody", 1)
    holder.send()
    holder.finish()
    assert inst.raise_counters("JOE SYSOP", "nobody", 1) == (True, False)


WAITER = """
    import sys, time, kovra
    inst = kovra.Installation(sys.argv[1])
    kovra.set_wait_notice(lambda e: e.kind == "begin" and print("waiting", flush=True))
    try:
        if sys.argv[2] == "hold":       # waits one budget of the policy
            with inst.hold("NODE.DAT", 1) as rec:
                rec["securityLevel"] = 1234
        else:                           # the library's record wait, without end
            inst.raise_counters("JOE SYSOP", "JOE SYSOP", 1)
        print("not interrupted", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    kovra.set_wait_notice(None)
    sys.stdin.readline()
    # The process goes on, with the library's waits as they were.
    print(kovra.retry_policy().retry_records_without_end,
          inst.read("NODE.DAT", 1)["securityLevel"],
          inst.read("USERS.DAT", 1)["userCounter"],
          inst.read("USERS.SPM", 1)["conferenceCounter"], flush=True)
"""


@pytest.mark.parametrize("held, operation", [("NODE.DAT", "hold"), ("USERS.DAT", "counter")])
def test_ctrl_c_ends_a_wait_with_keyboard_interrupt_and_nothing_written(inst, site, child,
                                                                        held, operation):
    with inst.hold(held, 1):
        waiter = child(WAITER, site / "node1", operation)
        assert waiter.line() == "waiting"
        time.sleep(0.1)
        sent = time.monotonic()
        os.kill(waiter.pid, signal.SIGINT)
        assert waiter.line() == "interrupted"
        # Well within the 100 ms a person notices; the bound here only keeps
        # a loaded machine from failing the test.
        assert time.monotonic() - sent < 1.0
    waiter.send()
    # Nothing written: neither the held record nor the conference counter,
    # whose record was free.
    assert waiter.line() == "True 0 0 0"
    waiter.finish()


def test_an_exception_in_the_with_block_writes_nothing_and_lets_go(inst, site):
    with pytest.raises(ZeroDivisionError):
        with inst.hold("NODE.DAT", 1) as rec:
            rec["securityLevel"] = 55
            1 / 0
    kovra.set_wait_seconds(0)  # free at once, or Busy
    with inst.hold("NODE.DAT", 1) as rec:
        assert rec["securityLevel"] == 0


def test_a_wait_for_this_process_own_hold_raises_error_at_once(inst):
    with inst.hold("NODE.DAT", 1):
        started = time.monotonic()
        with pytest.raises(kovra.Error, match="held by this process itself"):
            inst.read("NODE.DAT", 1)
        assert time.monotonic() - started < 5
    assert inst.read("NODE.DAT", 1)["nodeNumber"] == 1


def test_an_exception_of_the_wait_notice_ends_the_wait(inst, site, child):
    holder = child(HOLDER, site / "node1", "NODE.DAT", 1)
    assert holder.line() == "held"

    def notice(event):
        raise LookupError("no waiting here")

    kovra.set_wait_notice(notice)
    with pytest.raises(LookupError, match="no waiting here"):
        inst.read("NODE.DAT", 1)


def test_what_ends_the_installations_programs_raises_error_and_the_process_goes_on(site):
    node = site / "node2"
    sysdat1 = site / "system" / "SYSDAT1.DAT"
    whole = sysdat1.read_bytes()
    sysdat1.write_bytes(whole[:100])  # no first record
    with pytest.raises(kovra.Error, match="SYSDAT1.DAT"):
        kovra.Installation(str(node))
    sysdat1.write_bytes(whole)
    with pytest.raises(kovra.Error, match="File not found: .*SYSDAT2.DAT"):
        kovra.Installation(str(site / "system"))
    with kovra.Installation(str(node)) as inst:
        assert inst.read("NODE.DAT", 1)["nodeNumber"] == 2
        # And in an operation: a header file that cannot be opened.
        header = site / "system" / "MWORK" / "M0002.HDR"
        header.unlink()
        header.mkdir()
        with pytest.raises(kovra.Error, match="Unable to open: .*M0002.HDR"):
            inst.find_header(2, 1)
        assert inst.find_header(1, 1) is None
        assert inst.read("NODE.DAT", 1)["nodeNumber"] == 2


def test_one_installation_at_a_time(site):
    first = kovra.Installation(str(site / "node1"))
    again = kovra.Installation(str(site / "node1"))  # the same one
    assert again.node_dir == first.node_dir
    with pytest.raises(kovra.Error, match="one installation at a time"):
        kovra.Installation(str(site / "node2"))
    again.close()
    assert first.closed
    with pytest.raises(kovra.Error, match="closed"):
        first.read("NODE.DAT", 1)
    with kovra.Installation(str(site / "node2")) as second:
        assert second.read("NODE.DAT", 1)["nodeNumber"] == 2
