"""Records by field name: read, changed and written through the field tables
kovra-dump and kovra-set use, and code page 437 both ways."""

import pytest

import kovra
from conftest import dump_json


def test_a_record_written_by_field_name_is_what_kovra_dump_shows(inst, site):
    rec = inst.read("NODE.DAT", 1)
    assert rec["securityLevel"] == 0 and rec["nodeNumber"] == 1
    rec["securityLevel"] = 100
    rec["modemInit"] = "ATZ Ä½"
    rec["nodeFlags"] = rec["nodeFlags"] | {0, 10}
    rec["bytes173"] = b"\x01\xff"
    assert inst.write("NODE.DAT", 1, rec) == ["modemInit", "securityLevel", "bytes173",
                                               "nodeFlags"]
    fields = dump_json(site / "node1" / "NODE.DAT")[0]["fields"]
    assert fields["securityLevel"]["value"] == 100
    assert fields["modemInit"]["value"] == "ATZ Ä½"
    assert fields["nodeFlags"]["value"] == [0, 5, 10]
    assert fields["bytes173"]["hex"] == "01ff"
    # And read back as written; a second write of the same changes nothing.
    again = inst.read("NODE.DAT", 1)
    assert again == rec and again.to_dict() == rec.to_dict()
    assert inst.write("NODE.DAT", 1, again) == []


def test_files_of_both_directories_and_of_other_nodes(inst, site):
    other = inst.nodes[1]
    assert inst.read("NODE.DAT", 1, node=other)["nodeNumber"] == 2
    assert inst.read("SYSDAT1.DAT", 1)["nodeCount"] == 2
    assert inst.read("MWORK\\USERS.IDX", inst.names.lookup("ANNA"))["name"] == "ANNA"
    assert inst.count("WHOSON.DAT") == 2
    with pytest.raises(ValueError, match="node directories"):
        inst.read("NODE.DAT", 1, node=str(site))
    with pytest.raises(IndexError, match="there is no record 3"):
        inst.read("WHOSON.DAT", 3)
    for name in ("NWORK\\..", "NODE.DAT\0.BAK"):
        with pytest.raises(ValueError, match="not a file of the installation|holds a NUL"):
            inst.read(name, 1)


def test_records_the_library_only_moves_are_bytes(inst, site):
    rec = inst.read("MCONF.DAT", 2)
    assert len(rec) == 0 and rec.data == bytes(1024)
    with pytest.raises(KeyError, match="only moves them"):
        rec["name"]
    rec.data = b"conference two".ljust(1024, b"\0")
    assert inst.write("MWORK\\MCONF.DAT", 2, rec) == ["data"]
    mconf = (site / "system" / "MWORK" / "MCONF.DAT").read_bytes()
    assert mconf[1024:1038] == b"conference two" and mconf[:1024] == bytes(1024)
    with pytest.raises(ValueError, match="has 1024 bytes, not 3"):
        rec.data = b"abc"


@pytest.mark.parametrize("field, value, error, words", [
    ("securityLevel", 32768, ValueError, "securityLevel takes -32768 to 32767"),
    ("nodeNumber", -1, ValueError, "nodeNumber takes 0 to 65535"),
    ("modemShort", "ABCDE", ValueError, "modemShort holds at most 4"),
    ("modemInit", "€", ValueError, "modemInit: .*has no code in code page 437"),
    ("modemInit", "A\0B", ValueError, "modemInit: a text cannot hold a NUL"),
    ("nodeFlags", {11}, ValueError, "flag 11 of nodeFlags is reserved"),
    ("nodeFlags", {-3}, ValueError, "nodeFlags has flags 0 to 79, not -3"),
    ("nodeFlags", {80}, ValueError, "nodeFlags has flags 0 to 79, not 80"),
    ("bytes173", b"\x00", ValueError, "bytes173 takes its 2 bytes"),
    ("reserved", b"\x00" * 3907, ValueError, "reserved is reserved"),
    ("securityLevel", "5", TypeError, "securityLevel takes an int"),
    ("securityLevel", True, TypeError, "securityLevel takes an int"),
    ("modemInit", b"AT", TypeError, "modemInit takes a str"),
    ("noSuchField", 1, KeyError, "no field \"noSuchField\""),
])
def test_refusals_name_the_field_and_change_nothing(field, value, error, words):
    rec = kovra.Record("NODE.DAT")
    before = bytes(rec)
    with pytest.raises(error, match=words):
        rec[field] = value
    assert bytes(rec) == before
    with pytest.raises(error):
        rec.update({"securityLevel": 7, field: value})
    assert bytes(rec) == before  # all of an update or none


def test_a_record_of_another_format_or_beyond_the_file_is_not_written(inst, site):
    before = (site / "node1" / "NODE.DAT").read_bytes()
    with pytest.raises(ValueError, match="cannot be written"):
        inst.write("NODE.DAT", 1, kovra.Record("USERS.DAT"))
    with pytest.raises(IndexError):
        inst.write("NODE.DAT", 2, kovra.Record("NODE.DAT"))
    assert (site / "node1" / "NODE.DAT").read_bytes() == before


def test_code_page_437_both_ways():
    every = bytes(range(256))
    text = kovra.cp437_decode(every)
    assert len(text) == 256 and text[0x80] == "Ç" and text[0xC3] == "├"
    assert kovra.cp437_encode(text) == every
    with pytest.raises(ValueError, match="U\\+20AC"):
        kovra.cp437_encode("€")
    rec = kovra.Record("SYSDAT1.DAT")
    rec["bbsName"] = "Ärger ├─┤ ß"
    raw = rec.raw("bbsName")
    assert raw.startswith(b"\x8erger \xc3\xc4\xb4 \xe1\x00") and len(raw) == 41
    rec.set_raw("bbsName", b"\x81\x9b" + b"\x00" * 39)
    assert rec["bbsName"] == "ü¢"
    with pytest.raises(ValueError, match="keeps a NUL"):
        rec.set_raw("bbsName", b"A" * 41)


def test_a_record_reads_well():
    rec = kovra.Record("NODE.DAT")
    shown = repr(rec)
    assert shown.startswith("<kovra.Record node (new): modemInit='ATS0=0Q0E0M0V1H0S2=43X1^M'")
    assert "nodeFlags={5}" in shown and "reserved=<3907 bytes, all zero>" in shown
    assert list(rec)[:2] == ["modemInit", "modemShort"] and len(rec) == len(rec.keys())
    assert ("securityLevel" in rec, "level" in rec) == (True, False)
    assert rec.fields()[11] == ("securityLevel", 167, 2, "signed")
    from collections.abc import MutableMapping
    assert isinstance(rec, MutableMapping)
