"""The library's operations from Python: the name indexes, the counters, the
header search, the node queue and the text reader."""

import struct
import subprocess
import sys
import pytest

import kovra
from conftest import HOLDER, SOURCE, exit_code, tool


def test_a_name_index_insert_is_found_and_kovra_check_finds_it_clean(inst, site):
    names, aliases = inst.names, inst.aliases
    slot = names.insert("Çelik Ünal", 2)
    assert names.lookup("çELIK üNAL") is None  # only a to z are taken as A to Z
    assert names.lookup("ÇELIK ÜNAL") == slot and "Çelik Ünal" in names
    assert names.user_of("ÇELIK ÜNAL") == 2
    assert inst.find_user("ann") == 2 and inst.find_user("nobody") is None
    assert aliases.rename("ANN", "ANNIE") >= 1
    assert "ANN" not in aliases and aliases.user_of("annie") == 2
    run = tool("kovra-check", site / "node1")
    assert run.returncode == exit_code("kExitSuccess"), run.stdout
    assert "clean" in run.stdout


@pytest.mark.parametrize("name, number, error", [
    ("A" * 61, 1, "at most 60 characters"),
    ("", 1, "empty name"),
    ("JOE\0X", 1, "holds a NUL"),
    ("€", 1, "has no code in code page 437"),
    ("JOE", 0, "user_number takes 1 to 65534"),
    ("JOE", 65535, "user_number takes 1 to 65534"),
])
def test_an_insert_refused_writes_nothing(inst, site, name, number, error):
    index = site / "system" / "MWORK" / "USERS.IDX"
    before = index.read_bytes()
    with pytest.raises(ValueError, match=error):
        inst.names.insert(name, number)
    assert index.read_bytes() == before


def test_an_insert_into_an_incomplete_table_raises_error(inst, site):
    index = site / "system" / "MWORK" / "ALIAS.IDX"
    index.write_bytes(index.read_bytes()[:65 * 100])
    with pytest.raises(kovra.Error, match="65521 slots"):
        inst.aliases.insert("SOMEONE", 1)


def test_the_counters(inst, site):
    assert inst.raise_counters("joe sysop", "Ann", 3) == (True, True)
    assert inst.raise_counters("nobody", "nobody", 3) == (False, False)
    assert inst.read("USERS.DAT", 1)["userCounter"] == 1
    assert inst.add_conference_counter("ANNA", 3, 32767)
    assert inst.read("USERS.SPM", 4 + 3)["conferenceCounter"] == 32767  # kept in range
    assert inst.add_conference_counter_to_all(2, 5) == 2
    assert [inst.read("USERS.SPM", r)["conferenceCounter"] for r in (2, 6)] == [5, 5]
    with pytest.raises(ValueError, match="conference takes 1 to 4"):
        inst.add_conference_counter_to_all(5, 1)


def write_headers(path, keys, tags):
    records = []
    for key, tag in zip(keys, tags):
        record = bytearray(1024)
        struct.pack_into("<i", record, 303, key)
        struct.pack_into("<I", record, 315, tag)
        records.append(bytes(record))
    path.write_bytes(b"".join(records))


def test_the_header_search(inst, site):
    write_headers(site / "system" / "MWORK" / "M0001.HDR", [10, 20, 30, 40], [7, 7, 9, 7])
    assert inst.find_header(1, 20) == 2
    assert inst.find_header(1, 25) is None
    assert inst.find_header_at_or_after(1, 25) == 3
    assert inst.find_header_with_tag(1, 7, 25) == 4
    assert inst.read("M0001.HDR", 3)["headerKey"] == 30
    # A search of a conference without a header file finds nothing and makes none.
    assert inst.find_header(77, 1) is None
    assert not (site / "system" / "MWORK" / "M0077.HDR").exists()


PUTTER = """
    import sys, kovra
    inst = kovra.Installation(sys.argv[1])
    queue = inst.queue(2)
    for i in range(40):
        text = "%02d," % i
        if i % 2:
            while queue.put_string(text) == 0:
                pass                     # full: the taker makes room
        else:
            for c in text:
                while not queue.put(c):
                    pass
    print("done", flush=True)
"""


def test_the_queue_in_order_across_two_processes(inst, site, child):
    queue = inst.queue(2)
    assert queue.node == 2 and not queue.waiting() and queue.get() is None
    putter = child(PUTTER, site / "node1")
    got = []
    while len(got) < 120:
        c = queue.get()
        if c is not None:
            got.append(chr(c))
    assert "".join(got) == "".join("%02d," % i for i in range(40))
    assert putter.line() == "done"
    assert queue.put(0xFF) and queue.put("é") and queue.put_string(b"\x01\x02") == 2
    assert [queue.get() for _ in range(5)] == [0xFF, 0x82, 1, 2, None]
    assert queue.put_string("x" * 1024) == 0  # never fits; nothing queued
    with pytest.raises(ValueError, match="there is no node 3"):
        inst.queue(3).get()


def test_the_text_reader_by_lines_and_characters(inst, site):
    path = site / "system" / "NEWS.TXT"
    path.write_bytes(b"first\r\nsecond \x81\r\r\nthird\rline\nlast\x1aafter the end")
    with inst.open_text(str(path)) as text:
        assert next(text) == "first\n"
        assert list(text.chars())[:3] == ["s", "e", "c"]
    with inst.open_text(str(path)) as text:
        assert list(text) == ["first\n", "second ü\n", "third\rline\n", "last"]
    with inst.open_text(str(path)) as text:
        assert list(text.lines(raw=True))[1] == b"second \x81\n"
    with inst.open_text(str(path)) as text:
        assert bytes(text.chars(raw=True)) == (b"first\nsecond \x81\nthird\rline\nlast")
    with pytest.raises(FileNotFoundError):
        inst.open_text(str(site / "system" / "NONE.TXT"))


def test_the_example_lists_every_node_with_its_level_and_user(inst, site):
    whoson = inst.read("WHOSON.DAT", 2)
    whoson["bytes0"] = b"ANNA\x1b[2J".ljust(61, b"\0")  # a control byte for the terminal
    inst.write("WHOSON.DAT", 2, whoson)
    inst.close()  # the example opens the installation itself
    run = subprocess.run([sys.executable, str(SOURCE / "python" / "examples" / "levels.py"),
                          str(site / "node1")], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert len(lines) == 3 and "level" in lines[0]
    assert lines[1].split()[:3] == ["1", "0", "-"]
    assert lines[2].split()[:3] == ["2", "0", "ANNA\\x1b[2J"]


def test_a_text_read_cut_short_by_a_held_chunk_goes_on_where_it_stopped(inst, site, child):
    path = site / "node1" / "NWORK" / "NEWS.TXT"
    content = "".join("line %05d\n" % i for i in range(4000))  # two chunks and more
    path.write_text(content)
    # A record of the second chunk, held as the library holds a record of NWORK.
    holder = child(HOLDER, site / "node1", "NWORK\\NEWS.TXT", 150)
    assert holder.line() == "held"
    kovra.set_wait_seconds(0.1)
    got = []
    with inst.open_text(str(path)) as text:
        with pytest.raises(kovra.Busy) as busy:
            for line in text:
                got.append(line)
        assert busy.value.pid == holder.pid and 0 < len(got) < 4000
        holder.send()
        assert holder.line() == "released"
        got.extend(text)
    assert "".join(got) == content
