"""What users of such a module expect: a docstring on every name, stubs that
name what the module has, and help() that reads well."""

import ast
import inspect
import pydoc

import kovra
from conftest import SOURCE


def public(names):
    return {n for n in names if not n.startswith("_")}


def documented(obj):
    """The text of obj's docstring beyond pybind11's signature line."""
    doc = inspect.getdoc(obj) or ""
    lines = doc.splitlines()
    if lines and "(" in lines[0] and "->" in lines[0]:
        lines = lines[1:]
    return "\n".join(lines).strip()


def module_api():
    """{name: set of public attributes} of the module's classes, and its functions."""
    api = {}
    for name in public(dir(kovra)):
        obj = getattr(kovra, name)
        if isinstance(obj, type):
            own = {n for n in vars(obj) if not n.startswith("_")}
            api[name] = own
        elif callable(obj):
            api[name] = None
    return api


def test_every_name_has_a_docstring():
    missing = []
    for name, members in module_api().items():
        obj = getattr(kovra, name)
        if not documented(obj):
            missing.append(name)
        for member in members or ():
            if not documented(getattr(obj, member)):
                missing.append(f"{name}.{member}")
    assert missing == []
    assert "one installation" in kovra.__doc__ and "Ctrl-C" in kovra.__doc__


def test_the_stubs_name_what_the_module_has():
    tree = ast.parse((SOURCE / "python" / "kovra.pyi").read_text())
    stub = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            stub[node.name] = {n.name for n in node.body
                               if isinstance(n, ast.FunctionDef)} | {
                n.target.id for n in node.body if isinstance(n, ast.AnnAssign)}
        elif isinstance(node, ast.FunctionDef):
            stub[node.name] = None
    api = module_api()
    assert public(stub) == set(api)
    for name, members in api.items():
        if members is not None and name not in ("Error", "Busy"):
            assert members <= stub[name], name


def test_help_reads_well():
    text = pydoc.render_doc(kovra, renderer=pydoc.plaintext)
    for words in ("class Installation", "read(self", "class Busy", "set_retry_policy",
                  "code page 437", "hold(self"):
        assert words in text
