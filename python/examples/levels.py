#!/usr/bin/env python3
"""Lists every node of an installation with its security level and the user
on it.

    python3 levels.py PathToNode

The nodes are those kovra-check finds: the node directory given and every
node directory beside it or beside the system directory that leads to the
same system directory. The user on a node is the name at the start of the
node's record in MWORK\\WHOSON.DAT, as the installation's programs leave it
there; "-" when there is none."""

import sys

import kovra


def shown(text):
    """text with its control characters escaped, for a terminal: names come
    from the installation's files and directories, which anyone may write."""
    return "".join(c if c.isprintable() else "\\x%02x" % ord(c) for c in text)


def main(path_to_node):
    inst = kovra.Installation(path_to_node)
    whoson = inst.count("WHOSON.DAT")
    print(f"{'node':>5} {'level':>6}  {'user':<30} directory")
    for directory in inst.nodes:
        node = inst.read("NODE.DAT", 1, node=directory)
        number = node["nodeNumber"]
        user = ""
        if 1 <= number <= whoson:
            start = inst.read("WHOSON.DAT", number).raw("bytes0")
            user = kovra.cp437_decode(start.split(b"\0")[0])
        print(f"{number:>5} {node['securityLevel']:>6}  {shown(user) or '-':<30} "
              f"{shown(directory)}")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: levels.py PathToNode")
    try:
        main(sys.argv[1])
    except kovra.Error as e:
        sys.exit(f"levels.py: {e}")
