"""Drive C: on the disks of virtual machines: images of QEMU's formats (qcow2,
VDI, VMDK, VHDX, dynamic VHD) made by qemu-img from mkfs.fat volumes, which
the run reaches through a qemu-nbd of its own, and disks that an NBD server
(nbdkit) serves. Each is converted back to raw sectors by qemu-img and read
back by mtools and fsck.fat."""

import concurrent.futures
import copy
import fcntl
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import unittest

import run_control as rc
import test_image_drive as image_drive
from drive_fixture import BINARY
from held_run import process_state
from image_fixture import MISSING, Image
from test_image_drive import NEW_STARTUP, OTHER, SANITIZED, STARTUP, error_of

OLD_BACKUP = b"OLD BACKUP\r\n"
NEEDED = MISSING + [tool for tool in ("qemu-nbd",) if shutil.which(tool) is None]
HAS_LIBNBD = any(os.path.exists(os.path.join(folder, "libnbd.so.0"))
                 for folder in ("/usr/lib/x86_64-linux-gnu", "/usr/lib64", "/usr/lib",
                                "/lib/x86_64-linux-gnu"))

# The formats, as qemu-img writes them.
FORMATS = [
    ("qcow2", ["-O", "qcow2"]),
    ("vdi", ["-O", "vdi"]),
    ("vmdk", ["-O", "vmdk"]),
    ("vhdx", ["-O", "vhdx"]),
    ("vpc", ["-O", "vpc"]),  # a dynamic VHD
]

# qcow2 of 512-byte clusters: each new cluster of the volume is a new cluster
# of the image, so that a run makes qemu-nbd allocate, and update the
# image's tables, as it writes.
QCOW2_SMALL_CLUSTERS = ["-O", "qcow2", "-o", "cluster_size=512"]


def run_on(drive, *words, strace=None, env=None):
    """A run on `drive`; under strace, the run alone is traced unless the
    options say -f."""
    return image_drive.run_on(drive, *words, strace=strace, env=env, timeout=60,
                              follow_children=False)


# The calls a run is in while it waits for its turn at an image: the lock
# asked for, or the pause between two asks.
_TURN_CALLS = {"x86_64": {73, 35, 230}, "aarch64": {32, 101, 115}}.get(os.uname().machine, set())


def kill_if_there(pid, sent=signal.SIGKILL):
    try:
        os.kill(pid, sent)
    except ProcessLookupError:
        pass


def waiting_for_turn(pid):
    return rc.current_syscall(pid) in _TURN_CALLS


def servers_of(path):
    """The qemu-nbd processes whose words name the image at `path`, by pid."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % name, "rb") as src:
                words = src.read().split(b"\0")
        except OSError:
            continue
        if os.path.basename(words[0]) == b"qemu-nbd" and os.fsencode(path) in words:
            found.append(int(name))
    return found


def image_locks(path):
    """The lines of /proc/locks on the file at `path`, whoever holds them:
    QEMU's locks of its bytes (OFD) and a run's turn at it (flock)."""
    st = os.stat(path)
    file_id = "%02x:%02x:%d" % (os.major(st.st_dev), os.minor(st.st_dev), st.st_ino)
    with open("/proc/locks") as src:
        return [line.strip() for line in src if file_id in line.split()]


# How long a killed run's server may take to end.
SERVER_END = 60


def qemu_img(*args):
    return subprocess.run(["qemu-img", *args], check=True, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE)


def image_with_files(folder, kind, fat, kib, backup=OLD_BACKUP):
    """A raw image in a new folder of `folder` with the start-up file, a
    backup (none where `backup` is None) and another file."""
    image = Image(tempfile.mkdtemp(dir=folder), kind, fat, kib)
    image.put("AUTOEXEC.BAT", STARTUP)
    if backup is not None:
        image.put("AUTOEXEC.ZOR", backup)
    image.put("OTHER.DAT", OTHER)
    image.finish()
    return image


def digest_of(path):
    with open(path, "rb") as src:
        return hash(src.read())


@unittest.skipIf(NEEDED, "needs " + " ".join(NEEDED))
@unittest.skipUnless(HAS_LIBNBD, "needs libnbd0")
class FormatCase(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="bootline-format-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def raw(self, kind="mbr", fat=16, kib=32 * 1024, backup=OLD_BACKUP):
        """A raw image with the start-up file, a backup and another file."""
        return image_with_files(self.folder, kind, fat, kib, backup)

    def converted(self, raw, options, name="drive"):
        path = os.path.join(self.folder, name)
        qemu_img("convert", "-f", "raw", *options, raw.path, path)
        return path

    def back_to_raw(self, raw, path, fmt=None):
        """The image at `path` as raw sectors again, read as `raw` was."""
        back = copy.copy(raw)
        back.path = (os.path.join(self.folder, "back.img") if "://" in path
                     else path + ".back.img")
        qemu_img("convert", *(["-f", fmt] if fmt else []), "-O", "raw", path, back.path)
        return back

    def assert_done(self, back, word=b"MYPROG.EXE", backup=STARTUP):
        lines = back.get("AUTOEXEC.BAT").split(b"\r\n")
        self.assertEqual(lines[-3], word)
        self.assertEqual(back.get("AUTOEXEC.ZOR"), backup)
        self.assertEqual(back.get("OTHER.DAT"), OTHER)
        self.assertEqual(back.fsck(), "")


class EachFormatTest(FormatCase):
    def test_a_run_on_each_format(self):
        for kind, fat, kib in [("mbr", 16, 32 * 1024), ("floppy", 32, 40 * 1024)]:
            raw = self.raw(kind, fat, kib)
            for fmt, options in FORMATS:
                with self.subTest(fmt, kind=kind, fat=fat):
                    path = self.converted(raw, options)
                    done = run_on(path, "MYPROG.EXE")
                    self.assertEqual(done.returncode, 0, done.stdout)
                    check = subprocess.run(["qemu-img", "check", path], stdout=subprocess.PIPE,
                                           stderr=subprocess.STDOUT)
                    # VHD has no check of its own; every other format must pass it.
                    if b"does not support checks" not in check.stdout:
                        self.assertEqual(check.returncode, 0, check.stdout)
                    back = self.back_to_raw(raw, path)
                    self.assertEqual(back.get("AUTOEXEC.BAT"), NEW_STARTUP)
                    self.assert_done(back)

    def test_a_first_backup_and_a_second_run(self):
        raw = self.raw(backup=None)
        path = self.converted(raw, ["-O", "qcow2"])
        self.assertEqual(run_on(path, "FIRST.EXE").returncode, 0)
        second = run_on(path, "SECOND.EXE")
        self.assertEqual(second.returncode, 0, second.stdout)
        back = self.back_to_raw(raw, path)
        self.assertEqual(back.get("AUTOEXEC.BAT").split(b"\r\n")[-4:-2],
                         [b"FIRST.EXE", b"SECOND.EXE"])
        self.assertEqual(back.fsck(), "")

    def test_an_overlay_writes_only_itself(self):
        # A qcow2 overlay on a base image it names by a relative name, as
        # qemu-img makes snapshots: the run is the overlay's, the base stays.
        raw = self.raw()
        base = self.converted(raw, ["-O", "qcow2"], "base.qcow2")
        base_digest = digest_of(base)
        qemu_img("create", "-f", "qcow2", "-b", "base.qcow2", "-F", "qcow2",
                 os.path.join(self.folder, "overlay.qcow2"))
        overlay = os.path.join(self.folder, "overlay.qcow2")
        done = run_on(overlay, "MYPROG.EXE")
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertEqual(digest_of(base), base_digest)
        self.assert_done(self.back_to_raw(raw, overlay))
        self.assertEqual(self.back_to_raw(raw, base).get("AUTOEXEC.BAT"), STARTUP)

    def test_runs_at_once_take_turns(self):
        raw = self.raw()
        path = self.converted(raw, ["-O", "qcow2"])
        words = ["WORD%d" % i for i in range(6)]
        env = dict(os.environ, BOOTLINE_DRIVE_C=path)
        runs = [subprocess.Popen([BINARY, word], env=env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE) for word in words]
        outcomes = [(run.communicate(timeout=120)[0], run.returncode) for run in runs]
        for out, status in outcomes:
            self.assertEqual(status, 0, out)
        back = self.back_to_raw(raw, path)
        lines = back.get("AUTOEXEC.BAT").split(b"\r\n")
        self.assertEqual(sorted(lines[2:8]), sorted(word.encode() for word in words))
        self.assertEqual(back.fsck(), "")

    def test_an_image_its_user_may_only_read_is_served_for_reading(self):
        raw = self.raw()
        path = self.converted(raw, ["-O", "qcow2"])
        os.chmod(path, 0o444)
        os.chmod(self.folder, 0o755)
        digest = digest_of(path)
        command = [BINARY, "MYPROG.EXE"]
        if os.getuid() == 0:
            # Root writes whatever the mode says: the run as a user who may not.
            command = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", *command]
        refused = subprocess.run(command, env=dict(os.environ, BOOTLINE_DRIVE_C=path),
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, timeout=60, cwd="/")
        self.assertEqual(refused.returncode, 255, refused.stdout)
        self.assertEqual(error_of(refused), "Permission denied")
        self.assertEqual(digest_of(path), digest)


def vhd_checksum(header, at):
    """The one's complement of the sum of a VHD structure's bytes, its own
    checksum field (4 bytes at `at`) taken as zeros."""
    return ~sum(header[:at] + b"\0\0\0\0" + header[at + 4:]) & 0xFFFFFFFF


def make_differencing_vhd(parent_path, child_path):
    """A differencing VHD over the dynamic VHD at `parent_path`, as Virtual
    PC leaves one that has written only its first block: the footer's disk
    type 4, the dynamic header naming the parent by its UUID and name, and
    every other block unallocated in the child, so that its data lie in the
    parent alone."""
    with open(parent_path, "rb") as src:
        data = bytearray(src.read())
    footer = bytearray(data[:512])
    footer[60:64] = struct.pack(">I", 4)
    footer[64:68] = struct.pack(">I", vhd_checksum(footer, 64))
    dynamic = bytearray(data[512:1536])
    table, entries = struct.unpack(">QxxxxI", dynamic[16:32])
    dynamic[40:56] = data[68:84]  # the parent's UUID, from its footer
    dynamic[64:64 + 2 * len("parent.vhd")] = "parent.vhd".encode("utf-16-be")
    dynamic[36:40] = struct.pack(">I", vhd_checksum(dynamic, 36))
    for block in range(1, entries):
        data[table + 4 * block:table + 4 * block + 4] = b"\xff\xff\xff\xff"
    data[:512] = footer
    data[-512:] = footer
    data[512:1536] = dynamic
    with open(child_path, "wb") as out:
        out.write(data)


def give_vhdx_a_parent(path):
    """Sets the "has parent" bit of a VHDX's file parameters, found through
    its region table (at 192 KiB) and metadata table."""
    metadata_region = bytes.fromhex("06a27c8b90479a4bb8fe575f050f886e")
    file_parameters = bytes.fromhex("3767a1ca36fa434db3b633f0aa44e76b")
    with open(path, "r+b") as image:
        image.seek(192 * 1024)
        table = image.read(64 * 1024)
        assert table[:4] == b"regi"
        count = struct.unpack("<I", table[8:12])[0]
        for n in range(count):
            entry = table[16 + 32 * n:48 + 32 * n]
            if entry[:16] == metadata_region:
                metadata = struct.unpack("<Q", entry[16:24])[0]
        image.seek(metadata)
        items = image.read(64 * 1024)
        assert items[:8] == b"metadata"
        for n in range(struct.unpack("<H", items[10:12])[0]):
            item = items[32 + 32 * n:64 + 32 * n]
            if item[:16] == file_parameters:
                at = metadata + struct.unpack("<I", item[16:20])[0] + 4
        image.seek(at)
        bits = struct.unpack("<I", image.read(4))[0]
        image.seek(at)
        image.write(struct.pack("<I", bits | 2))


class RefusedFormatTest(FormatCase):
    """Images whose data could lie in files the drive does not name (or that
    QEMU would read as zeros), images QEMU writes only in order, and images
    no server can open, are refused with nothing written; those known by
    their headers before any server starts."""

    def assert_refused(self, path, started_nothing=True):
        files = sorted(os.listdir(self.folder))
        digests = {f: digest_of(os.path.join(self.folder, f)) for f in files
                   if os.path.isfile(os.path.join(self.folder, f))}
        trace = os.path.join(self.folder, "..", os.path.basename(self.folder) + ".trace")
        self.addCleanup(lambda: os.path.exists(trace) and os.unlink(trace))
        # The sanitizers' leak check cannot run under strace: there the
        # refusal alone is looked at.
        started_nothing = started_nothing and not SANITIZED
        refused = run_on(path, "MYPROG.EXE", strace=(
            ["-f", "-qq", "-e", "trace=execve", "-o", trace] if started_nothing else None))
        self.assertEqual(refused.returncode, 255, refused.stdout)
        self.assertEqual(error_of(refused), "Disk-media error")
        self.assertEqual(sorted(os.listdir(self.folder)), files)
        for f, digest in digests.items():
            self.assertEqual(digest_of(os.path.join(self.folder, f)), digest, f)
        if started_nothing:
            with open(trace) as src:
                programs = [line for line in src if "execve(" in line]
            self.assertEqual(len(programs), 1, programs)

    def test_refused_images(self):
        raw = self.raw()
        data_file = os.path.join(self.folder, "data.raw")
        # Each holds the volume, so that only the refusal keeps the run off it.
        cases = [
            ("qcow2 with an external data file",
             ["convert", "-f", "raw", "-O", "qcow2", "-o", "data_file=" + data_file, raw.path,
              os.path.join(self.folder, "external.qcow2")], "external.qcow2"),
            ("VMDK descriptor of a flat extent",
             ["convert", "-f", "raw", "-O", "vmdk", "-o", "subformat=monolithicFlat", raw.path,
              os.path.join(self.folder, "flat.vmdk")], "flat.vmdk"),
            ("streamOptimized VMDK",
             ["convert", "-f", "raw", "-O", "vmdk", "-o", "subformat=streamOptimized", raw.path,
              os.path.join(self.folder, "stream.vmdk")], "stream.vmdk"),
        ]
        for name, make, file_name in cases:
            with self.subTest(name):
                qemu_img(*make)
                self.assert_refused(os.path.join(self.folder, file_name))
        with self.subTest("no qemu-nbd to serve it"):
            path = self.converted(raw, ["-O", "qcow2"])
            digest = digest_of(path)
            refused = run_on(path, "MYPROG.EXE", env=dict(os.environ, PATH="/nonexistent"))
            self.assertEqual(refused.returncode, 255, refused.stdout)
            self.assertEqual(error_of(refused), "Disk-media error")
            self.assertEqual(digest_of(path), digest)

    def test_a_differencing_vhd_whose_startup_file_lies_in_its_parent(self):
        # A file of 3 MiB first, so that the start-up file's data lie past
        # the first 2 MiB block, which alone the child holds.
        image = Image(tempfile.mkdtemp(dir=self.folder), "mbr", 16, 32 * 1024)
        image.put("FILLER.DAT", OTHER * 300)
        image.put("AUTOEXEC.BAT", STARTUP)
        image.put("AUTOEXEC.ZOR", OLD_BACKUP)
        image.finish()
        parent = os.path.join(self.folder, "parent.vhd")
        qemu_img("convert", "-f", "raw", "-O", "vpc", "-o", "subformat=dynamic", image.path,
                 parent)
        shutil.rmtree(os.path.dirname(image.path))
        child = os.path.join(self.folder, "child.vhd")
        make_differencing_vhd(parent, child)
        # What a reader that knows no parent would see of the child: the
        # start-up file's entry, and zeros for its data.
        seen = self.back_to_raw(image, child, "vpc")
        self.assertEqual(seen.get("AUTOEXEC.BAT"), b"\0" * len(STARTUP))
        os.unlink(seen.path)
        self.assert_refused(child)

    def test_images_that_name_a_parent(self):
        raw = self.raw()
        base = self.converted(raw, ["-O", "vmdk"], "base.vmdk")
        vhdx = self.converted(raw, ["-O", "vhdx"], "child.vhdx")
        give_vhdx_a_parent(vhdx)
        with self.subTest("sparse VMDK over a base"):
            qemu_img("create", "-f", "vmdk", "-b", "base.vmdk", "-F", "vmdk",
                     os.path.join(self.folder, "child.vmdk"))
            self.assert_refused(os.path.join(self.folder, "child.vmdk"))
        with self.subTest("VHDX with a parent"):
            self.assert_refused(vhdx)
        with self.subTest("the base alone is served"):
            done = run_on(base, "MYPROG.EXE")
            self.assertEqual(done.returncode, 0, done.stdout)


@unittest.skipIf(SANITIZED, "the sanitizer runtime makes system calls of its own")
class KilledTest(FormatCase):
    """A run, or the qemu-nbd that serves it, killed at each of its writes,
    then a second run: each file old or new, the qcow2 image consistent, and
    the volume clean once the second run has mended it."""

    def count(self, path, pristine, trace_options, pattern):
        trace = os.path.join(self.folder, "trace")
        done = run_on(path, "COUNT", strace=["-o", trace, *trace_options])
        self.assertEqual(done.returncode, 0, done.stdout)
        shutil.copy(pristine, path)
        with open(trace) as src:
            return [n for n, line in enumerate((l for l in src if re.match(r"(\d+ +)?\w+\(", l)),
                                               1) if re.search(pattern, line)]

    def kill_and_mend(self, raw, pristine, fmt, n, strace):
        """What a run killed as `strace` says, on a copy of `pristine` of its
        own, and a second run after it leave (so that cases go side by side;
        the test looks at the outcome)."""
        own = "%s.%d.%s" % (pristine, n, fmt)
        shutil.copy(pristine, own)
        outcome = {"killed": run_on(own, "MYPROG.EXE", strace=strace)}
        # The image is looked at once the killed run's server has written
        # back what it holds, and ended.
        self.wait_for_server_end(own)
        outcome["check"] = subprocess.run(["qemu-img", "check", "-f", fmt, "-r", "leaks", own],
                                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        back = self.back_to_raw(raw, own, fmt)
        outcome["after kill"] = (back.get("AUTOEXEC.BAT"), back.get("AUTOEXEC.ZOR"))
        outcome["second"] = run_on(own, "SECOND.EXE")
        back = self.back_to_raw(raw, own, fmt)
        outcome["after second"] = (back.get("AUTOEXEC.BAT"), back.get("OTHER.DAT"), back.fsck())
        os.unlink(own)
        os.unlink(back.path)
        return outcome

    def wait_for_server_end(self, path):
        """Waits until no qemu-nbd serves the image at `path` and nothing
        holds a lock of it. A killed run's server ends on the SIGTERM its
        run's death sends it: it lets go of QEMU's locks of the image's bytes
        as it closes the image, but of the run's turn at it (its copy of the
        run's descriptor) only as it exits; and a server still starting has
        not taken the former yet. Their going alone tells of no end."""
        # A server that never ends is no test's to keep.
        self.addCleanup(lambda: [kill_if_there(pid) for pid in servers_of(path)])
        deadline = time.monotonic() + SERVER_END
        while servers_of(path) or image_locks(path):
            if time.monotonic() > deadline:
                self.fail("%d s after the run was killed, its server is still there (%s), "
                          "the image's locks held:\n%s" % (SERVER_END, servers_of(path),
                                                           "\n".join(image_locks(path))))
            time.sleep(0.01)

    def assert_mended(self, outcome):
        """Each file old or new after the kill, the image's own tables right,
        and the second run's word in place on a clean volume."""
        check = outcome["check"]
        if b"does not support checks" not in check.stdout:
            self.assertEqual(check.returncode, 0, check.stdout)
        startup, backup = outcome["after kill"]
        self.assertIn(startup, (STARTUP, NEW_STARTUP))
        self.assertIn(backup, (OLD_BACKUP, STARTUP))
        if startup == NEW_STARTUP:
            self.assertEqual(backup, STARTUP)
        self.assertEqual(outcome["second"].returncode, 0, outcome["second"].stdout)
        startup, other, problems = outcome["after second"]
        self.assertEqual(startup.split(b"\r\n")[-3], b"SECOND.EXE")
        self.assertEqual(other, OTHER)
        self.assertEqual(problems, "")

    def test_the_run_killed_at_each_request_it_sends(self):
        raw = self.raw()
        pristine = self.converted(raw, QCOW2_SMALL_CLUSTERS, "pristine.qcow2")
        path = os.path.join(self.folder, "drive.qcow2")
        shutil.copy(pristine, path)
        # The NBD requests the run sends, each a header of 28 bytes: writes
        # (type 1) and flushes (type 3).
        sends = self.count(path, pristine, ["-e", "trace=sendto", "-x", "-s", "8"],
                           r'^sendto\(\d+, "\\x25\\x60\\x95\\x13\\x00\\x00\\x00\\x0[13]"')
        self.assertGreater(len(sends), 5)
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            outcomes = list(pool.map(
                lambda n: self.kill_and_mend(raw, pristine, "qcow2", n, [
                    "-e", "inject=sendto:signal=KILL:when=%d" % n]), sends))
        for n, outcome in zip(sends, outcomes):
            with self.subTest(send=n):
                self.assertNotEqual(outcome["killed"].returncode, 0)
                self.assert_mended(outcome)

    def test_a_run_killed_as_its_server_starts_leaves_no_server(self):
        # Killed once qemu-nbd is started, before it is reached: the server
        # may not stay, holding the image against every run after.
        raw = self.raw()
        path = self.converted(raw, ["-O", "qcow2"])
        # A temporary folder of the runs' own, which nothing may be left in.
        temporary = tempfile.mkdtemp(dir=self.folder)
        env = dict(os.environ, TMPDIR=temporary)
        for syscall in ("connect", "sendto", "recvfrom"):
            with self.subTest(killed_at=syscall):
                killed = run_on(path, "MYPROG.EXE", env=env,
                                strace=["-e", "inject=%s:signal=KILL:when=1" % syscall])
                self.assertEqual(killed.returncode, -9)
                self.wait_for_server_end(path)
                done = run_on(path, "MYPROG.EXE")
                self.assertEqual(done.returncode, 0, done.stdout)
                self.assertEqual(os.listdir(temporary), [])

    def stopped_server_of_killed_run(self, path):
        """A run killed while its qemu-nbd still holds the image, that server
        and its keeper kept stopped: their pids, the server's first."""
        env = dict(os.environ, BOOTLINE_DRIVE_C=path)
        first = subprocess.Popen(["strace", "-o", "/dev/null", "-e",
                                  "inject=sendto:signal=SIGSTOP:when=5", BINARY, "FIRST.EXE"],
                                 env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
        self.addCleanup(first.wait)
        self.addCleanup(first.kill)
        for stream in (first.stdin, first.stdout, first.stderr):
            self.addCleanup(stream.close)
        run = rc.wait_for_child(first.pid)
        self.assertIsNotNone(run)
        # Should the test fail while the run is stopped, it goes as well.
        self.addCleanup(kill_if_there, run)
        self.assertTrue(rc.wait_until(lambda: rc.stopped_by_signal(run), first))
        # The run's child keeps the server, its own child; both are stopped,
        # so that nothing ends the server once the run is gone.
        keepers = rc.child_pids(run)
        self.assertEqual(len(keepers), 1)
        keeper = keepers[0]
        servers = rc.child_pids(keeper)
        self.assertEqual(len(servers), 1)
        server = servers[0]
        for pid in (keeper, server):
            os.kill(pid, signal.SIGSTOP)
            self.addCleanup(kill_if_there, pid, signal.SIGCONT)
            self.assertTrue(rc.wait_until(lambda: process_state(pid) == "T"))
        # The server's descriptors as its start gives them: nothing of the
        # run's terminal, its messages on a pipe the run reads, the listening
        # socket where socket activation puts it, the run's turn at the image
        # beside it. The keeper holds nothing of the image's.
        given = {fd: os.readlink("/proc/%d/fd/%d" % (server, fd)) for fd in range(5)}
        self.assertEqual([given[fd] for fd in (0, 1)], ["/dev/null"] * 2)
        self.assertTrue(given[2].startswith("pipe:"), given)
        self.assertTrue(given[3].startswith("socket:"), given)
        self.assertEqual(given[4], os.path.realpath(path))
        kept = [os.readlink("/proc/%d/fd/%s" % (keeper, fd))
                for fd in os.listdir("/proc/%d/fd" % keeper)]
        self.assertNotIn(os.path.realpath(path), kept)
        self.assertFalse([name for name in kept if name.startswith("socket:")], kept)
        os.kill(run, signal.SIGKILL)
        first.wait(timeout=60)
        return server, keeper

    @unittest.skipIf(rc.stack_problem(), "a process's stops cannot be told apart here")
    def test_the_next_run_waits_for_the_server_of_a_killed_run(self):
        # The next run waits for its turn until that server has gone, and is
        # never refused as if a machine held the image. The server is kept
        # stopped while the next run comes, so that the order is certain.
        raw = self.raw()
        path = self.converted(raw, ["-O", "qcow2"])
        server, keeper = self.stopped_server_of_killed_run(path)
        second = subprocess.Popen([BINARY, "SECOND.EXE"], env=dict(os.environ, BOOTLINE_DRIVE_C=path),
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        self.addCleanup(second.wait)
        self.assertTrue(rc.wait_until(lambda: waiting_for_turn(second.pid), second),
                        "the next run did not wait for its turn")
        for pid in (keeper, server):
            os.kill(pid, signal.SIGCONT)
        out, _ = second.communicate(timeout=60)
        self.assertEqual(second.returncode, 0, out)
        back = self.back_to_raw(raw, path)
        self.assertEqual(back.get("AUTOEXEC.BAT").split(b"\r\n")[-3], b"SECOND.EXE")
        self.assertEqual(back.fsck(), "")

    @unittest.skipIf(rc.stack_problem(), "a process's stops cannot be told apart here")
    def test_a_turn_kept_by_a_stopped_holder_ends_the_wait_at_its_bound(self):
        # The stopped server never lets the image go: the next run, its
        # bound made one second (BOOTLINE_DISK_WAIT), gives up with a
        # sharing violation and writes nothing; once the holder goes, a run
        # is done as usual.
        raw = self.raw()
        path = self.converted(raw, ["-O", "qcow2"])
        server, keeper = self.stopped_server_of_killed_run(path)
        digest = digest_of(path)
        refused = run_on(path, "SECOND.EXE", env=dict(os.environ, BOOTLINE_DISK_WAIT="1"))
        self.assertEqual(refused.returncode, 255, refused.stdout)
        self.assertEqual(error_of(refused), "Permission denied")
        self.assertEqual(digest_of(path), digest)
        for pid in (keeper, server):
            os.kill(pid, signal.SIGCONT)
        done = run_on(path, "THIRD.EXE")
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertEqual(self.back_to_raw(raw, path).get("AUTOEXEC.BAT").split(b"\r\n")[-3],
                         b"THIRD.EXE")

    def test_qemu_nbd_killed_at_each_of_its_writes(self):
        # Each format as QEMU keeps it after a crash of its server: the
        # image's own tables (qemu-img check) and the volume in it.
        raw = self.raw()
        for fmt, options in [("qcow2", QCOW2_SMALL_CLUSTERS), *FORMATS[1:]]:
            pristine = self.converted(raw, options, "pristine." + fmt)
            path = os.path.join(self.folder, "drive." + fmt)
            shutil.copy(pristine, path)
            # Only qemu-nbd writes the image: the run's own calls are sends.
            writes = self.count(path, pristine, ["-f", "-e", "trace=pwrite64,pwritev"], r"pwrite")
            self.assertGreater(len(writes), 5)
            with concurrent.futures.ThreadPoolExecutor(4) as pool:
                outcomes = list(pool.map(
                    lambda n: self.kill_and_mend(raw, pristine, fmt, n, [
                        "-f", "-e", "inject=pwrite64,pwritev:signal=KILL:when=%d" % n]),
                    range(1, len(writes) + 1)))
            for n, outcome in enumerate(outcomes, 1):
                with self.subTest(fmt, write=n):
                    killed = outcome["killed"]
                    if killed.returncode == 0:
                        # Killed once both files stood: the run had succeeded.
                        self.assertEqual(outcome["after kill"][0], NEW_STARTUP)
                    else:
                        self.assertEqual(killed.returncode, 255, killed.stdout)
                        self.assertIsNotNone(error_of(killed), killed.stdout)
                    self.assert_mended(outcome)


@unittest.skipIf(NEEDED or shutil.which("nbdkit") is None, "needs nbdkit")
@unittest.skipUnless(HAS_LIBNBD, "needs libnbd0")
class ServedDiskTest(FormatCase):
    """A disk that nbdkit serves from its memory over a Unix socket."""

    def served(self, raw, filters=(), parameters=()):
        """The volume of `raw` in an nbdkit's memory, behind `filters` with
        their `parameters` (nbdkit's words); its URI."""
        path = os.path.join(self.folder, "nbd.sock")
        pidfile = os.path.join(self.folder, "nbdkit.pid")
        size = os.path.getsize(raw.path)
        server = subprocess.Popen(["nbdkit", "--foreground", "--unix", path, "--pidfile",
                                   pidfile, *filters, "memory", str(size), *parameters],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(server.wait)
        self.addCleanup(server.terminate)
        # nbdkit writes its pid file once it is ready for clients.
        while not os.path.exists(pidfile):
            self.assertIsNone(server.poll(), "nbdkit ended before it was ready")
            time.sleep(0.01)
        uri = "nbd+unix:///?socket=" + path
        qemu_img("convert", "-n", "-f", "raw", "-O", "raw", raw.path, uri)
        return uri

    def test_a_run_on_a_served_disk(self):
        raw = self.raw()
        uri = self.served(raw)
        done = run_on(uri, "MYPROG.EXE")
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assert_done(self.back_to_raw(raw, uri, "raw"))
        second = run_on(uri, "SECOND.EXE")
        self.assertEqual(second.returncode, 0, second.stdout)
        self.assertEqual(self.back_to_raw(raw, uri, "raw").get("AUTOEXEC.BAT").split(b"\r\n")[-3],
                         b"SECOND.EXE")

    def test_each_piece_is_read_once_a_connection(self):
        # nbdkit's log filter writes every request with its connection: the
        # run's look at the drive and its turn are a connection each, and
        # within one, what was read (or written) is never read again.
        raw = self.raw()
        log = os.path.join(self.folder, "requests.log")
        uri = self.served(raw, ["--filter=log"], ["logfile=" + log])
        open(log, "w").close()
        done = run_on(uri, "MYPROG.EXE")
        self.assertEqual(done.returncode, 0, done.stdout)
        known = {}
        with open(log, errors="replace") as src:
            for line in src:
                match = re.search(r"connection=(\d+) (Read|Write) id=\d+ offset=(0x[0-9a-f]+) "
                                  r"count=(0x[0-9a-f]+)", line)
                if not match:
                    continue
                connection, kind = match.group(1), match.group(2)
                start = int(match.group(3), 16)
                pieces = set(range(start // 512, (start + int(match.group(4), 16) + 511) // 512))
                seen = known.setdefault(connection, set())
                if kind == "Read":
                    self.assertFalse(pieces & seen, "read again: %s" % line)
                seen |= pieces
        self.assertGreater(len(known), 1)
        self.assert_done(self.back_to_raw(raw, uri, "raw"))

    def test_a_server_that_is_not_there(self):
        refused = run_on("nbd+unix:///?socket=" + os.path.join(self.folder, "none.sock"), "X")
        self.assertEqual(refused.returncode, 255, refused.stdout)
        self.assertEqual(error_of(refused), "Disk not ready")

    def test_a_server_that_never_answers(self):
        # Sockets that take the connection (the kernel queues it) and never
        # say a word: the handshake's bound, made one second, ends the run.
        unix = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        unix.bind(os.path.join(self.folder, "silent.sock"))
        tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        tcp.bind(("127.0.0.1", 0))
        for listener in (unix, tcp):
            self.addCleanup(listener.close)
            listener.listen(4)
        uris = [("Unix socket", "nbd+unix:///?socket=" + os.path.join(self.folder, "silent.sock")),
                ("TCP", "nbd://127.0.0.1:%d/" % tcp.getsockname()[1])]
        for name, uri in uris:
            with self.subTest(name):
                refused = run_on(uri, "X", env=dict(os.environ, BOOTLINE_DISK_WAIT="1"))
                self.assertEqual(refused.returncode, 255, refused.stdout)
                self.assertEqual(error_of(refused), "Disk not ready")

    def test_a_server_that_stalls_after_the_handshake(self):
        # nbdkit's delay filter holds every read for two minutes: the first
        # read outlasts its bound (one second here), and nothing is written.
        raw = self.raw()
        uri = self.served(raw, ["--filter=delay"], ["rdelay=120"])
        refused = run_on(uri, "X", env=dict(os.environ, BOOTLINE_DISK_WAIT="1"))
        self.assertEqual(refused.returncode, 255, refused.stdout)
        self.assertEqual(error_of(refused), "Disk not ready")

    def test_a_qemu_nbd_that_hangs(self):
        # A server that never accepts the run's connection and ignores
        # SIGTERM, put first on PATH: no real qemu-nbd hangs on demand. The
        # handshake's bound ends the wait, SIGKILL ends the server within the
        # bound of its end, and the image is unchanged.
        raw = self.raw()
        path = self.converted(raw, ["-O", "qcow2"])
        digest = digest_of(path)
        programs = os.path.join(self.folder, "programs")
        os.mkdir(programs)
        started = os.path.join(self.folder, "started")
        with open(os.path.join(programs, "qemu-nbd"), "w") as out:
            # SIGTERM ignored is ignored still once sleep takes the process.
            out.write("#!/bin/sh\ntrap '' TERM\necho $$ >> '%s'\nexec sleep 600\n" % started)
        os.chmod(os.path.join(programs, "qemu-nbd"), 0o755)
        env = dict(os.environ, BOOTLINE_DISK_WAIT="1",
                   PATH=programs + os.pathsep + os.environ["PATH"])
        refused = run_on(path, "X", env=env)
        self.assertEqual(refused.returncode, 255, refused.stdout)
        self.assertEqual(error_of(refused), "Disk not ready")
        with open(started) as src:
            servers = [int(line) for line in src]
        self.assertEqual(len(servers), 1)
        self.assertIsNone(process_state(servers[0]), "the server was not ended")
        self.assertEqual(digest_of(path), digest)
        done = run_on(path, "MYPROG.EXE")
        self.assertEqual(done.returncode, 0, done.stdout)


def certtool(*args):
    subprocess.run(["certtool", *args], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def make_certificates(folder, name):
    """A CA of its own in `folder`/`name`, a server certificate it signs for
    localhost and 127.0.0.1 beside it, and a client's folder holding the CA
    alone: (server folder, client folder)."""
    server = os.path.join(folder, name + "-server")
    client = os.path.join(folder, name + "-client")
    os.mkdir(server)
    os.mkdir(client)
    templates = {"ca": "cn = %s CA\nca\ncert_signing_key\nexpiration_days = 2\n" % name,
                 "server": "cn = localhost\ndns_name = localhost\nip_address = 127.0.0.1\n"
                           "tls_www_server\nencryption_key\nsigning_key\nexpiration_days = 2\n"}
    for kind, text in templates.items():
        with open(os.path.join(folder, name + "-" + kind + ".info"), "w") as out:
            out.write(text)
    ca_key, ca_cert = os.path.join(server, "ca-key.pem"), os.path.join(server, "ca-cert.pem")
    key = os.path.join(server, "server-key.pem")
    certtool("--generate-privkey", "--outfile", ca_key)
    certtool("--generate-self-signed", "--load-privkey", ca_key, "--template",
             os.path.join(folder, name + "-ca.info"), "--outfile", ca_cert)
    certtool("--generate-privkey", "--outfile", key)
    certtool("--generate-certificate", "--load-ca-certificate", ca_cert, "--load-ca-privkey",
             ca_key, "--load-privkey", key, "--template",
             os.path.join(folder, name + "-server.info"), "--outfile",
             os.path.join(server, "server-cert.pem"))
    shutil.copy(ca_cert, client)
    return server, client


@unittest.skipIf(NEEDED or None in (shutil.which("nbdkit"), shutil.which("certtool"),
                                    shutil.which("psktool")),
                 "needs nbdkit and gnutls-bin (certtool, psktool)")
@unittest.skipUnless(HAS_LIBNBD, "needs libnbd0")
class TlsTest(FormatCase):
    """nbds:// and nbds+unix:// as libnbd offers them: the client's
    certificates folder (tls-certificates=), a PSK file (tls-psk-file=, its
    user the URI's), against nbdkit --tls=require. A server that refuses the
    TLS asked for, or whose certificate is not accepted, is told apart from
    one that is not there; nothing is written."""

    def setUp(self):
        super().setUp()
        self.keys = tempfile.mkdtemp(dir=self.folder)
        self.server, self.client = make_certificates(self.keys, "good")
        _, self.other_client = make_certificates(self.keys, "other")
        self.psk = os.path.join(self.keys, "keys.psk")
        subprocess.run(["psktool", "-u", "alice", "-p", self.psk], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def nbdkit(self, image, *options):
        """nbdkit serving `image`'s file on a TCP port of its own and a Unix
        socket, both made here and handed over by socket activation, so that
        they take connections before nbdkit is even started: (port, socket)."""
        listeners = [socket.socket(socket.AF_INET, socket.SOCK_STREAM),
                     socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)]
        path = os.path.join(self.keys, "nbd%d.sock" % len(os.listdir(self.keys)))
        listeners[0].bind(("127.0.0.1", 0))
        listeners[1].bind(path)
        for listener in listeners:
            listener.listen(8)
            self.addCleanup(listener.close)

        def descriptors():
            # Moved out of each other's way first; kept across the exec.
            above = [fcntl.fcntl(listener.fileno(), fcntl.F_DUPFD, 10) for listener in listeners]
            for n, fd in enumerate(above):
                os.dup2(fd, 3 + n)
                os.set_inheritable(3 + n, True)

        server = subprocess.Popen(
            ["sh", "-c", 'LISTEN_PID=$$ LISTEN_FDS=2 exec nbdkit --foreground "$@"', "nbdkit",
             *options, "file", image.path], preexec_fn=descriptors, close_fds=False,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(server.wait)
        self.addCleanup(server.terminate)
        return listeners[0].getsockname()[1], path

    def run_on(self, uri, word):
        # LeakSanitizer's tracer fails in the sanitizer build once GnuTLS has
        # checked a certificate over TCP (a fault of its own: it stops the
        # run with status 1 after the run's work is done); there the leak
        # check alone is left out, the other checks stay.
        env = dict(os.environ)
        if SANITIZED:
            env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"),
                                                         "detect_leaks=0"]))
        return run_on(uri, word, env=env)

    def test_tls_as_libnbd_offers_it(self):
        image = self.raw()
        certificates = ["--tls=require", "--tls-certificates=" + self.server]
        port, unix = self.nbdkit(image, *certificates)
        _, psk_unix = self.nbdkit(image, "--tls=require", "--tls-psk=" + self.psk)
        _, plain_unix = self.nbdkit(image)
        done = [
            ("certificates over TCP", "nbds://127.0.0.1:%d/?tls-certificates=%s"
             % (port, self.client)),
            ("certificates over a Unix socket", "nbds+unix:///?socket=%s&tls-certificates=%s"
             % (unix, self.client)),
            ("a PSK file", "nbds+unix://alice@/?socket=%s&tls-psk-file=%s" % (psk_unix, self.psk)),
        ]
        for n, (name, uri) in enumerate(done):
            with self.subTest(name):
                word = "WORD%d.EXE" % n
                ran = self.run_on(uri, word)
                self.assertEqual(ran.returncode, 0, ran.stdout)
                self.assertEqual(image.get("AUTOEXEC.BAT").split(b"\r\n")[-3], word.encode())
        refused = [
            ("a certificate from another CA",
             "nbds://127.0.0.1:%d/?tls-certificates=%s" % (port, self.other_client),
             "Device unavailable"),
            ("TLS the server asks for, not the URI",
             "nbd+unix:///?socket=%s" % unix, "Device unavailable"),
            ("TLS the URI asks for, not the server",
             "nbds+unix:///?socket=%s&tls-certificates=%s" % (plain_unix, self.client),
             "Device unavailable"),
            ("a PSK user the file does not hold",
             "nbds+unix://bob@/?socket=%s&tls-psk-file=%s" % (psk_unix, self.psk),
             "Device unavailable"),
            ("no server there",
             "nbds+unix:///?socket=%s&tls-certificates=%s"
             % (os.path.join(self.keys, "none.sock"), self.client), "Disk not ready"),
        ]
        for name, uri, error in refused:
            with self.subTest(name):
                digest = image.sha256()
                ran = self.run_on(uri, "REFUSED.EXE")
                self.assertEqual(ran.returncode, 255, ran.stdout)
                self.assertEqual(error_of(ran), error)
                self.assertEqual(image.sha256(), digest)
        self.assertEqual(image.fsck(), "")

    def test_a_plain_uri_reads_no_file(self):
        # Without TLS a URI may make libnbd read no file: a PSK file named in
        # an nbd+unix:// URI is refused before any connection.
        image = self.raw()
        _, plain_unix = self.nbdkit(image)
        ran = run_on("nbd+unix:///?socket=%s&tls-psk-file=%s" % (plain_unix, self.psk), "X")
        self.assertEqual(ran.returncode, 255, ran.stdout)
        self.assertEqual(error_of(ran), "Disk not ready")


if __name__ == "__main__":
    unittest.main()
