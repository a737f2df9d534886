"""Folders on file systems that cannot swap two names, mounted for real: NTFS
through ntfs-3g and exFAT through exfat-fuse (each on a loop device over an
image made by its mkfs), a bindfs view of a folder, and a folder served by
sshd on 127.0.0.1 and mounted by sshfs. Each gives its folder as `path` and
is taken down by close()."""

import os
import shutil
import socket
import subprocess
import tempfile
import time

from drive_fixture import Closing, FolderFiles, read_file

# Every kind, with what it needs installed.
KINDS = {
    "ntfs-3g": ("ntfs-3g", "mkfs.ntfs", "losetup"),
    "exfat-fuse": ("mount.exfat-fuse", "mkfs.exfat", "losetup"),
    "bindfs": ("bindfs",),
    "sshfs": ("sshfs", "/usr/sbin/sshd", "ssh-keygen"),
}
_IMAGE_BYTES = 64 * 1024 * 1024


def problem(kind):
    """Why `kind` cannot be mounted here, or None."""
    if not os.path.exists("/dev/fuse"):
        return "there is no /dev/fuse"
    if os.geteuid() != 0:
        return "mounting needs root"
    for program in KINDS[kind]:
        if shutil.which(program) is None and not os.path.exists(program):
            return "%s is not installed" % program
    return None


def _run(command, **kwargs):
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kwargs)
    if done.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(command), done.stdout.decode(errors="replace")))
    return done.stdout.decode(errors="replace")


def _unmount(path):
    for command in (["fusermount", "-u", path], ["umount", path], ["umount", "-l", path]):
        if shutil.which(command[0]) and subprocess.run(
                command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
            return


def _free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class MountedDrive(Closing, FolderFiles):
    """A folder on file system `kind`, empty at first."""

    def __init__(self, kind):
        self.kind = kind
        self._work = tempfile.TemporaryDirectory(prefix="bootline-mounted-")
        self._undo = []
        self.path = os.path.join(self._work.name, "mnt")
        os.mkdir(self.path)
        try:
            getattr(self, "_mount_" + kind.replace("-", "_"))()
        except Exception:
            self.close()
            raise

    def _loop_image(self, mkfs):
        image = os.path.join(self._work.name, "disk.img")
        with open(image, "wb") as out:
            out.truncate(_IMAGE_BYTES)
        _run(mkfs + [image])
        device = _run(["losetup", "-f", "--show", image]).strip()
        self._undo.append(lambda: subprocess.run(["losetup", "-d", device]))
        return device

    def _mounted(self, command):
        _run(command)
        self._undo.append(lambda: _unmount(self.path))

    def _mount_ntfs_3g(self):
        device = self._loop_image(["mkfs.ntfs", "-F", "-Q", "-q"])
        self._mounted(["ntfs-3g", device, self.path])

    def _mount_exfat_fuse(self):
        device = self._loop_image(["mkfs.exfat"])
        self._mounted(["mount.exfat-fuse", device, self.path])

    def _mount_bindfs(self):
        self.backing = os.path.join(self._work.name, "backing")
        os.mkdir(self.backing)
        self._mounted(["bindfs", self.backing, self.path])

    def _mount_sshfs(self):
        work = self._work.name
        self.backing = os.path.join(work, "served")
        os.mkdir(self.backing)
        host_key, user_key = os.path.join(work, "host_key"), os.path.join(work, "user_key")
        for key in (host_key, user_key):
            _run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key])
        authorized = os.path.join(work, "authorized_keys")
        shutil.copy(user_key + ".pub", authorized)
        os.chmod(authorized, 0o600)
        os.chmod(work, 0o700)
        port = _free_port()
        config = os.path.join(work, "sshd_config")
        with open(config, "w") as out:
            out.write("Port %d\nListenAddress 127.0.0.1\nHostKey %s\nAuthorizedKeysFile %s\n"
                      "PermitRootLogin prohibit-password\nPasswordAuthentication no\n"
                      "UsePAM no\nPidFile none\nSubsystem sftp internal-sftp\n"
                      "StrictModes no\n" % (port, host_key, authorized))
        os.makedirs("/run/sshd", exist_ok=True)
        server = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", config],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self._undo.append(lambda: (server.terminate(), server.wait()))
        deadline = time.monotonic() + 30
        while True:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1):
                    break
            except OSError:
                if server.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("sshd did not listen on port %d" % port)
                time.sleep(0.02)
        self._mounted(["sshfs", "-p", str(port), "-o", "IdentityFile=" + user_key,
                       "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                       "-o", "BatchMode=yes", "root@127.0.0.1:" + self.backing, self.path])

    def read(self, name):
        return read_file(self.path, name)

    def names(self):
        """What the folder holds, leaving out what libfuse hides for a while."""
        return sorted(name for name in os.listdir(self.path) if not name.startswith(".fuse_hidden"))

    def close(self):
        for undo in reversed(self._undo):
            undo()
        self._undo = []
        self._work.cleanup()
