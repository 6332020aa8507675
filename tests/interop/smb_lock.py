#!/usr/bin/python3
"""An SMB2 client for the interop test: byte-range locks, reads and writes on
one file of a share, through a guest session.

    smb_lock.py --port P --share S [--host H] PATH MODE OFFSET LENGTH

PATH is the name in the share, DOS style (for instance NODE1\\NODE.DAT). The
range is OFFSET, LENGTH bytes. Every lock is exclusive.

hold   locks the range, failing at once if any of it is taken; prints
       "locked", keeps the lock until standard input closes, unlocks and
       prints "unlocked".
try    locks the range once, failing at once if any of it is taken: prints
       "granted" and unlocks.
wait   asks for the range as a blocking lock, which the server keeps pending
       while the range is taken: prints "granted after N s" and unlocks.
read   prints the bytes of the range, read through the share, in hex.
write  writes LENGTH bytes 0xFF over the range; prints "written".

A request refused because of a byte-range lock prints "conflict NAME 0xCODE"
(with "after N s" for wait) and exits with 3. Exit code 0 on success, 1 for
any other failure (connection, login, open, another status), with the reason
on standard error. The negotiated dialect goes to standard error.
"""

import argparse
import sys
import time

try:
    from impacket import nt_errors, smb3, smb3structs, smbconnection
except ImportError as error:
    print("smb_lock.py: cannot import impacket (Debian package python3-impacket): %s" % error,
          file=sys.stderr)
    sys.exit(1)

CONFLICTS = (nt_errors.STATUS_LOCK_NOT_GRANTED, nt_errors.STATUS_FILE_LOCK_CONFLICT)
ERRORS = (smb3.SessionError, smbconnection.SessionError)


def error_code(error):
    # The two session errors name the same accessor differently.
    if isinstance(error, smbconnection.SessionError):
        return error.getErrorCode()
    return error.get_error_code()


def status_name(code):
    entry = nt_errors.ERROR_MESSAGES.get(code)
    return entry[0] if entry else "STATUS_UNKNOWN"


def lock_request(smb, tree, fid, offset, length, flags):
    """Sends one SMB2 LOCK with one element; raises smb3.SessionError when
    the answer is not STATUS_SUCCESS.

    Built here rather than through SMB3.lock, which joins the elements as
    text and so cannot send them under Python 3.
    """
    element = smb3structs.SMB2_LOCK_ELEMENT()
    element['Offset'] = offset
    element['Length'] = length
    element['Flags'] = flags
    element['Reserved'] = 0
    request = smb3structs.SMB2Lock()
    request['FileID'] = fid
    request['LockCount'] = 1
    request['LockSequence'] = 0
    request['Locks'] = element.getData()
    packet = smb.SMB_PACKET()
    packet['Command'] = smb3structs.SMB2_LOCK
    packet['TreeID'] = tree
    packet['Data'] = request
    # recvSMB waits through the server's interim STATUS_PENDING answers.
    answer = smb.recvSMB(smb.sendSMB(packet))
    answer.isValidAnswer(nt_errors.STATUS_SUCCESS)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--host', default='127.0.0.1')
    parser.add_argument('--port', type=int, required=True)
    parser.add_argument('--share', required=True)
    parser.add_argument('path')
    parser.add_argument('mode', choices=['hold', 'try', 'wait', 'read', 'write'])
    parser.add_argument('offset', type=int)
    parser.add_argument('length', type=int)
    args = parser.parse_args()

    try:
        conn = smbconnection.SMBConnection(args.host, args.host, sess_port=args.port,
                                           timeout=60)
        # An unknown user name with the server's "map to guest = Bad User".
        conn.login('guest', '')
        smb = conn.getSMBServer()
        if not isinstance(smb, smb3.SMB3):
            print("smb_lock.py: the server did not speak SMB2 or later", file=sys.stderr)
            return 1
        print("dialect 0x%04x" % conn.getDialect(), file=sys.stderr)
        tree = conn.connectTree(args.share)
        fid = conn.openFile(tree, args.path,
                            desiredAccess=smb3structs.FILE_READ_DATA | smb3structs.FILE_WRITE_DATA,
                            shareMode=smb3structs.FILE_SHARE_READ | smb3structs.FILE_SHARE_WRITE,
                            creationDisposition=smb3structs.FILE_OPEN)
    except ERRORS + (OSError,) as error:
        print("smb_lock.py: cannot open %s on share %s: %s" % (args.path, args.share, error),
              file=sys.stderr)
        return 1

    exclusive = smb3structs.SMB2_LOCKFLAG_EXCLUSIVE_LOCK
    immediately = smb3structs.SMB2_LOCKFLAG_FAIL_IMMEDIATELY
    unlock = smb3structs.SMB2_LOCKFLAG_UNLOCK
    after = ""
    start = time.monotonic()
    try:
        if args.mode == 'read':
            print(conn.readFile(tree, fid, args.offset, args.length).hex())
        elif args.mode == 'write':
            conn.writeFile(tree, fid, b'\xff' * args.length, args.offset)
            print("written")
        else:
            flags = exclusive if args.mode == 'wait' else exclusive | immediately
            if args.mode == 'wait':
                after = " after %.1f s"
            lock_request(smb, tree, fid, args.offset, args.length, flags)
            took = time.monotonic() - start
            if args.mode == 'hold':
                print("locked", flush=True)
                sys.stdin.read()
            else:
                print("granted" + (after % took if after else ""), flush=True)
            lock_request(smb, tree, fid, args.offset, args.length, unlock)
            if args.mode == 'hold':
                print("unlocked", flush=True)
    except ERRORS as error:
        took = time.monotonic() - start
        code = error_code(error)
        if code in CONFLICTS:
            print("conflict %s 0x%08x%s" % (status_name(code), code,
                                           after % took if after else ""), flush=True)
            conn.closeFile(tree, fid)
            return 3
        print("smb_lock.py: %s of %d+%d failed: %s 0x%08x" %
              (args.mode, args.offset, args.length, status_name(code), code), file=sys.stderr)
        return 1
    conn.closeFile(tree, fid)
    conn.logoff()
    return 0


if __name__ == '__main__':
    sys.exit(main())
