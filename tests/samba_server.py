"""A private smbd on a loopback address that shares one folder, started and stopped by a
test, and a client connection to it (python3-samba)."""

import os
import shutil
import socket
import subprocess
import random
import tempfile
import time

USER = "root"
PASSWORD = "bootline-test-1"

# Create flags, access and share bits of an SMB open.
REQUEST_OPLOCK = 0x2
REQUEST_BATCH_OPLOCK = 0x4
GENERIC_READ = 0x120089
GENERIC_WRITE = 0x120116
WRITE_DAC = 0x40000
READ_CONTROL = 0x20000
SHARE_ALL = 0x7
FILE_OPEN = 1
FILE_OPEN_IF = 3


def problem():
    """Why a private smbd and its client cannot run here, or None when they can."""
    if os.geteuid() != 0:
        return "smbd needs root"
    for tool in ("smbd", "smbpasswd"):
        if shutil.which(tool) is None:
            return tool + " is not installed (Debian: samba)"
    try:
        from samba.samba3 import libsmb_samba_internal  # noqa: F401
    except ImportError as error:
        return "the Samba client bindings are missing (Debian: python3-samba): %s" % error
    return None


def module_problem(*modules):
    """Why smbd cannot load the VFS `modules` here, or None when it can."""
    built = subprocess.run(["smbd", "-b"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    folders = [line.split(":", 1)[1].strip() for line in built.stdout.decode().splitlines()
               if line.strip().startswith("MODULESDIR:")]
    for module in modules:
        if not any(os.path.exists(os.path.join(folder, "vfs", module + ".so")) for folder in folders):
            return "smbd has no %s module (Debian: samba-vfs-modules)" % module
    return None


def free_address():
    """A loopback address whose SMB port is free.

    The client bindings always connect to port 445 (then 139), so each server
    takes 445 on a loopback address of its own: servers of tests that run at
    the same time never meet."""
    for _ in range(20):
        address = "127.%d.%d.%d" % tuple(random.randrange(1, 255) for _ in range(3))
        with socket.socket() as probe:
            try:
                probe.bind((address, 445))
            except OSError:
                continue
        return address
    raise RuntimeError("no loopback address has port 445 free")


class SambaServer:
    """smbd serving `folder` as //127.0.0.1/c on a port of its own."""

    def __init__(self, folder, kernel_oplocks=False, modules=""):
        """`modules`: the share's vfs objects (acl_xattr streams_xattr: Windows ACLs
        and streams kept in extended attributes)."""
        self.folder = folder
        self.address = free_address()
        self.port = 445
        self._work = tempfile.TemporaryDirectory(prefix="bootline-smbd-")
        work = self._work.name
        for name in ("lock", "state", "cache", "run", "private", "ncalrpc", "log"):
            os.mkdir(os.path.join(work, name))
        self.conf = os.path.join(work, "smb.conf")
        with open(self.conf, "w") as out:
            out.write("""[global]
  server role = standalone server
  interfaces = {address}/8
  bind interfaces only = yes
  smb ports = {port}
  lock directory = {work}/lock
  state directory = {work}/state
  cache directory = {work}/cache
  pid directory = {work}/run
  private dir = {work}/private
  ncalrpc dir = {work}/ncalrpc
  log file = {work}/log/smbd.log
  passdb backend = tdbsam:{work}/private/passdb.tdb
  load printers = no
  printcap name = /dev/null
  disable spoolss = yes
  map to guest = never
  server min protocol = NT1
  client min protocol = NT1
  kernel oplocks = {kernel}
  oplock break wait time = 0
[c]
  path = {folder}
  read only = no
  store dos attributes = yes
  vfs objects = {modules}
""".format(address=self.address, port=self.port, work=work, folder=folder, kernel="yes" if kernel_oplocks else "no",
                   modules=modules))
        subprocess.run(["smbpasswd", "-c", self.conf, "-s", "-a", USER],
                       input=("%s\n%s\n" % (PASSWORD, PASSWORD)).encode(), check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.process = subprocess.Popen(
            ["smbd", "--foreground", "--no-process-group", "--configfile=" + self.conf,
             "-d", "1"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            # smbd ends by signalling its process group: a group of its own.
            start_new_session=True)
        self._wait_until_listening()

    def _wait_until_listening(self, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("smbd ended at start: %d" % self.process.returncode)
            try:
                with socket.create_connection((self.address, self.port), timeout=1):
                    return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("smbd does not listen on port %d" % self.port)

    def connect(self, smb1=False):
        """A client connection to the share: SMB2 or later, or SMB1 with a thread
        of its own that answers oplock breaks (the SMB2 client of the bindings
        takes a break for a broken connection)."""
        from samba import credentials
        from samba.samba3 import libsmb_samba_internal as libsmb
        from samba.samba3 import param as s3param
        lp = s3param.get_context()
        lp.load(self.conf)
        creds = credentials.Credentials()
        creds.guess(lp)
        creds.set_username(USER)
        creds.set_password(PASSWORD)
        if smb1:
            return libsmb.Conn(self.address, "c", lp, creds, multi_threaded=True, force_smb1=True)
        return libsmb.Conn(self.address, "c", lp, creds)

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(3)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._work.cleanup()
