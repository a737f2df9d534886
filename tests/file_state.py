"""What a host file holds and carries, read back for comparing before and after a run."""

import os
import shutil
import subprocess
from dataclasses import dataclass

ACL_ACCESS = "system.posix_acl_access"


def xattrs(path):
    """Every extended attribute of `path` (the link itself is never followed), by name."""
    try:
        names = os.listxattr(path, follow_symlinks=False)
    except OSError:
        return {}
    return {name: os.getxattr(path, name, follow_symlinks=False) for name in sorted(names)}


def getfacl(path):
    """getfacl's account of a file's access ACL, without the file's name; None without getfacl."""
    if shutil.which("getfacl") is None:
        return None
    result = subprocess.run(["getfacl", "-n", "-p", path], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, check=True)
    return [line for line in result.stdout.decode().splitlines() if not line.startswith("# file:")]


def setfacl(path, entry):
    """Adds an ACL entry such as "u:nobody:rw-" to `path`."""
    subprocess.run(["setfacl", "-m", entry, path], check=True)


@dataclass(frozen=True)
class FileState:
    """A file's bytes and what it carries; None for a name that is absent."""

    data: bytes
    mode: int
    uid: int
    gid: int
    inode: int
    attributes: tuple  # (name, value) pairs, the POSIX ACL included
    acl: tuple  # getfacl's lines

    def without(self, *names):
        """The attributes other than `names`, as a dict."""
        return {k: v for k, v in self.attributes if k not in names}


def file_state(path):
    """The state of the file at `path` (the file a link leads to), or None."""
    if not os.path.exists(path):
        return None
    st = os.stat(path)
    with open(path, "rb") as src:
        data = src.read()
    acl = getfacl(path)
    return FileState(data, st.st_mode & 0o7777, st.st_uid, st.st_gid, st.st_ino,
                     tuple(xattrs(os.path.realpath(path)).items()),
                     tuple(acl) if acl is not None else ())


def folder_state(folder):
    """Every name in `folder` with the state of what it holds (links as their text)."""
    state = {}
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if os.path.islink(path):
            state[name] = ("link", os.readlink(path))
        elif os.path.isfile(path):
            found = file_state(path)
            # The inode number is left out: a failed run may not change a file,
            # but comparing it is each test's own choice.
            state[name] = (found.data, found.mode, found.uid, found.gid, found.attributes,
                           found.acl)
        else:
            state[name] = ("folder",)
    return state
