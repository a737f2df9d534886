"""Why a run on a disk failed, on standard error once the DOS screen has had
its report: failures made for real on image files, on images of QEMU's
formats and the run's own qemu-nbd, on disks NBD servers serve and on FAT
volumes, each with the line it prints (the failing call and the system's or
libnbd's text, or the reason the run found), placed at the file or the drive
and the disk it is on. Standard output holds the DOS report alone, as DOS
writes it; nothing on the disk changes."""

import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest

from drive_fixture import BINARY, crlf, report
from fault_injection import strace_problem, traced_environment
from image_fixture import MISSING, run as tool
from qemu_machine import STUCK, Machine, locked_bytes, settled_locks, unavailable
from test_image_drive import SANITIZED
from test_image_formats import (HAS_LIBNBD, OLD_BACKUP, digest_of, give_vhdx_a_parent,
                                image_with_files, make_certificates, make_differencing_vhd)
ECHO = crlf(b"Arguments are: ", b"MYPROG.EXE")
NO_MACHINE = unavailable()
NEEDED = MISSING + [tool_name for tool_name in ("qemu-nbd", "nbdkit")
                    if shutil.which(tool_name) is None]


def command_of(pid):
    """The command name /proc gives process `pid` (15 bytes at most)."""
    with open("/proc/%d/comm" % pid) as src:
        return src.read().strip()


def holder(pid):
    """How a cause names the process `pid` that holds a disk."""
    return "process %d (%s)" % (pid, command_of(pid))


def wait_until(done, what, process=None):
    """Waits for `done()` to hold, each look right after the last: for a
    holder to stand ready. Fails when `process` ends first, or after STUCK
    seconds (a holder that hangs)."""
    deadline = time.monotonic() + STUCK
    while not done():
        if process is not None and process.poll() is not None:
            raise AssertionError("%s: the process ended first" % what)
        if time.monotonic() > deadline:
            raise AssertionError("%s: not within %d s" % (what, STUCK))
        time.sleep(0.005)


@unittest.skipIf(MISSING, "needs " + " ".join(MISSING))
class DiskCauseCase(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="bootline-causes-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def image(self, kind="floppy", fat=12, kib=1440, backup=OLD_BACKUP):
        """A raw image holding the start-up file, a backup and another file."""
        return image_with_files(self.folder, kind, fat, kib, backup)

    def converted(self, image, name, *options):
        path = os.path.join(self.folder, name)
        tool("qemu-img", "convert", "-f", "raw", *options, image.path, path)
        return path

    def run_on(self, disk, env=None, strace=None):
        """A run on drive C: `disk` with standard output and error captured;
        under strace (following its children) with `strace`'s options, its
        own output to /dev/null unless they name a file."""
        environment = traced_environment(disk) if strace else dict(os.environ,
                                                                   BOOTLINE_DRIVE_C=disk)
        environment.update(env or {})
        command = [BINARY, "MYPROG.EXE"]
        if strace:
            output = [] if "-o" in strace else ["-o", "/dev/null"]
            command = ["strace", "-f", "-qq", *output, *strace, *command]
        return subprocess.run(command, env=environment, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=STUCK)

    def assert_fails(self, result, message, cause):
        """Exit status 255; standard output the echo and the DOS report for
        `message`, byte for byte, and nothing else; standard error the one
        line "bootline: " and `cause` (a text, or a compiled pattern of the
        whole line)."""
        self.assertEqual(result.returncode, 255, result.stderr)
        self.assertRegex(result.stdout, b"\\A" + re.escape(ECHO + report(message)) +
                         rb"[0-9A-F]{4}:[0-9A-F]{4}\r\n\Z")
        lines = result.stderr.decode(errors="replace").splitlines()
        self.assertEqual(len(lines), 1, result.stderr)
        if isinstance(cause, str):
            self.assertEqual(lines[0], "bootline: " + cause)
        else:
            self.assertRegex(lines[0], cause)

    def assert_fails_unchanged(self, disk, message, cause, env=None, strace=None, files=None):
        """A run on `disk` that fails so, with no byte of the files named by
        `files` (the disk's own file by default) changed."""
        files = files if files is not None else [disk]
        digests = [digest_of(path) for path in files]
        self.assert_fails(self.run_on(disk, env=env, strace=strace), message, cause)
        self.assertEqual([digest_of(path) for path in files], digests)


class RefusedDiskTest(DiskCauseCase):
    """Disks the run refuses before it writes, for what it found there: an
    image whose data would lie elsewhere or that QEMU writes only in order,
    known by its header before any server starts, and a disk with no FAT
    volume where one should be."""

    def stream_optimized(self):
        return self.converted(self.image(), "stream.vmdk", "-O", "vmdk",
                              "-o", "subformat=streamOptimized")

    def differencing_vhd(self):
        parent = self.converted(self.image(kind="mbr", fat=16, kib=32 * 1024), "parent.vhd",
                                "-O", "vpc", "-o", "subformat=dynamic")
        child = os.path.join(self.folder, "child.vhd")
        make_differencing_vhd(parent, child)
        return child

    def vmdk_over_a_base(self):
        self.converted(self.image(), "base.vmdk", "-O", "vmdk")
        tool("qemu-img", "create", "-f", "vmdk", "-b", "base.vmdk", "-F", "vmdk",
             os.path.join(self.folder, "child.vmdk"))
        return os.path.join(self.folder, "child.vmdk")

    def vhdx_with_a_parent(self):
        path = self.converted(self.image(), "child.vhdx", "-O", "vhdx")
        give_vhdx_a_parent(path)
        return path

    def external_data_file(self):
        return self.converted(self.image(), "external.qcow2", "-O", "qcow2", "-o",
                              "data_file=" + os.path.join(self.folder, "data.raw"))

    def flat_vmdk(self):
        return self.converted(self.image(), "flat.vmdk", "-O", "vmdk",
                              "-o", "subformat=monolithicFlat")

    def no_fat_partition(self):
        path = os.path.join(self.folder, "linux.img")
        with open(path, "wb") as out:
            out.truncate(8 << 20)
        tool("sfdisk", "-q", path, input=b"label: dos\nstart=2048, type=83\n")
        return path

    def partition_without_fat(self):
        image = self.image(kind="mbr", fat=16, kib=32 * 1024)
        image.patch(0, b"\0" * 512)
        return image.path

    def zeros(self):
        path = os.path.join(self.folder, "zeros.img")
        with open(path, "wb") as out:
            out.truncate(1 << 20)
        return path

    def cut_short(self):
        image = self.image()
        os.truncate(image.path, 720 * 1024)
        return image.path

    def exfat(self):
        mkfs = shutil.which("mkfs.exfat") or "/usr/sbin/mkfs.exfat"
        if not os.path.exists(mkfs):
            self.skipTest("mkfs.exfat is not installed (Debian package exfatprogs)")
        path = os.path.join(self.folder, "exfat.img")
        with open(path, "wb") as out:
            out.truncate(8 << 20)
        tool(mkfs, path)
        return path

    CASES = [
        # (name, how the disk is made, what the cause says after "C: (disk): ")
        ("a streamOptimized VMDK", stream_optimized,
         "a streamOptimized VMDK (compressed grains), which QEMU writes only in order"),
        ("a differencing VHD", differencing_vhd,
         "a differencing VHD, whose data lie partly in its parent"),
        ("a VMDK over a base", vmdk_over_a_base,
         "a differencing VMDK, whose data lie partly in its parent"),
        ("a VHDX with a parent", vhdx_with_a_parent,
         "a differencing VHDX, whose data lie partly in its parent"),
        ("a qcow2 image with an external data file", external_data_file,
         "a qcow2 image whose data lie in an external data file"),
        ("a VMDK descriptor of a flat extent", flat_vmdk,
         "a VMDK descriptor, whose extents hold the disk's data in other files"),
        ("an MBR without a FAT partition", no_fat_partition,
         "no primary partition of a FAT type (01, 04, 06, 0B, 0C, 0E) in the partition table"),
        ("a FAT partition without a FAT boot sector", partition_without_fat,
         "no FAT file system in the first FAT partition (number 1): its boot sector has no "
         "jump to boot code at its start"),
        ("nothing but zeros", zeros,
         "no FAT file system and no partition table in the first sector (as a boot sector it "
         "has no jump to boot code at its start)"),
        ("a volume longer than its image", cut_short,
         "the FAT volume on the disk is 1474560 bytes long, but the disk holds only 737280 "
         "bytes for it"),
        ("an exFAT volume", exfat, "an exFAT volume, which is no FAT file system of DOS's"),
    ]

    def test_each_refused_disk_names_what_it_is(self):
        for name, make, cause in self.CASES:
            with self.subTest(name):
                disk = make(self)
                self.assert_fails_unchanged(disk, "Disk-media error",
                                            "C: (%s): %s" % (disk, cause))

    @unittest.skipIf(NEEDED, "needs " + " ".join(NEEDED))
    @unittest.skipUnless(HAS_LIBNBD, "needs libnbd0")
    def test_an_image_qemu_nbd_cannot_open_gives_its_message(self):
        # A qcow2 image whose header asks for a feature no QEMU knows: the
        # run serves it (its header names no other file), and qemu-nbd says
        # why it cannot open it on its standard error.
        path = self.converted(self.image(), "future.qcow2", "-O", "qcow2")
        with open(path, "r+b") as image:
            image.seek(72)
            image.write(struct.pack(">Q", 1 << 30))
        self.assert_fails_unchanged(path, "Disk-media error", re.compile(
            r"^bootline: C: \(%s\): qemu-nbd: [^;]*'%s'[^;]*: Unsupported qcow2 feature\(s\): "
            r"Unknown incompatible feature: 40000000$" % (re.escape(path), re.escape(path))))


class DamagedVolumeTest(DiskCauseCase):
    """A FAT volume whose numbers cannot be right, and one with no room."""

    def startup_entry(self, image):
        """The offset on the volume of the start-up file's entry, and its
        first cluster."""
        at = image.root_entry_offset(b"AUTOEXECBAT")
        return at, struct.unpack("<H", image.read_at(at + 26, 2))[0]

    def free_to(self, image):
        image.set_fat_entry(self.startup_entry(image)[1], 0)

    def loop_back(self, image):
        first = self.startup_entry(image)[1]
        image.set_fat_entry(first, first)

    def longer_size(self, image):
        image.patch(self.startup_entry(image)[0] + 28, struct.pack("<I", 1000))

    CASES = [
        # (name, the damage, the reason after "the FAT chain of AUTOEXEC.BAT is damaged: ")
        ("a chain that leads to a free cluster", free_to, "cluster {first} leads to a free cluster"),
        ("a chain that loops", loop_back, "it loops back to cluster {first}"),
        ("a size its chain does not hold", longer_size,
         "it ends after 1 cluster, but the file's size of 1000 bytes needs 2 clusters"),
    ]

    def test_a_damaged_chain_of_the_startup_file(self):
        for name, damage, reason in self.CASES:
            with self.subTest(name):
                image = self.image()
                first = self.startup_entry(image)[1]
                damage(self, image)
                self.assert_fails_unchanged(
                    image.path, "Device I/O error",
                    "C:\\AUTOEXEC.BAT (%s): the FAT chain of AUTOEXEC.BAT is damaged: %s"
                    % (image.path, reason.format(first=first)))

    def test_a_volume_with_no_free_cluster(self):
        image = self.image(backup=None)
        listing = tool("mdir", "-i", image.path, "::").stdout.decode()
        free = int(re.search(r"([\d ]+) bytes free", listing).group(1).replace(" ", ""))
        image.put("FILLER.DAT", b"\0" * free)
        self.assert_fails_unchanged(image.path, "Disk full",
                                    "C:\\AUTOEXEC.ZOR (%s): the volume has no free cluster left"
                                    % image.path)


class HeldDiskTest(DiskCauseCase):
    """A disk that another process holds, found by its locks: the cause names
    the process, its pid and command."""

    def machine(self, *options):
        if NO_MACHINE:
            self.skipTest(NO_MACHINE)
        machine = Machine(self.folder, *options)
        self.addCleanup(machine.close)
        return machine.process.pid

    def machine_on_raw(self, image):
        pid = self.machine("-drive", "file=%s,format=raw,if=ide" % image.path)
        self.assertEqual(settled_locks(image.path, {100, 101, 201}), {100, 101, 201})
        return image.path, pid

    def machine_on_qcow2(self, image):
        path = self.converted(image, "held.qcow2", "-O", "qcow2")
        pid = self.machine("-drive", "file=%s,format=qcow2,if=ide" % path)
        wait_until(lambda: 201 in locked_bytes(path), "the machine's locks")
        return path, pid

    def qemu_nbd_on_raw(self, image):
        if shutil.which("qemu-nbd") is None:
            self.skipTest("qemu-nbd is not installed (Debian package qemu-utils)")
        socket_path = os.path.join(self.folder, "held.sock")
        server = subprocess.Popen(["qemu-nbd", "--format=raw", "--socket=" + socket_path,
                                   image.path], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(server.wait)
        self.addCleanup(server.terminate)
        # qemu-nbd opens the image, with its locks, before it listens.
        wait_until(lambda: os.path.exists(socket_path) and locked_bytes(image.path),
                   "qemu-nbd serving the image", server)
        return image.path, server.pid

    CASES = [
        ("a raw image a machine holds", machine_on_raw),
        ("a qcow2 image a machine holds", machine_on_qcow2),
        ("a raw image qemu-nbd serves", qemu_nbd_on_raw),
    ]

    def test_an_image_that_qemu_holds_names_the_process(self):
        # Each holder on an image of its own, ended with the test.
        for name, hold in self.CASES:
            with self.subTest(name):
                disk, pid = hold(self, self.image())
                self.assert_fails_unchanged(
                    disk, "Permission denied",
                    "C: (%s): the image is in use by %s, which holds QEMU's locks on it"
                    % (disk, holder(pid)))

    def test_a_turn_another_process_keeps_ends_at_its_bound(self):
        # A process that holds the image's lock, as a run stopped in its turn
        # holds it; the bound, made one second, names the process.
        image = self.image()
        keeper = subprocess.Popen(
            ["/usr/bin/python3", "-c", "import fcntl, os, sys; fd = os.open(sys.argv[1], "
             "os.O_RDONLY); fcntl.flock(fd, fcntl.LOCK_EX); print('held', flush=True); "
             "sys.stdin.read()", image.path], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(keeper.wait)
        self.addCleanup(keeper.stdout.close)
        self.addCleanup(keeper.stdin.close)
        self.assertEqual(keeper.stdout.readline(), b"held\n")
        self.assert_fails_unchanged(
            image.path, "Permission denied",
            "C: (%s): the image's turn was not had within 1 s: %s holds its lock"
            % (image.path, holder(keeper.pid)), env={"BOOTLINE_DISK_WAIT": "1"})

    def test_a_block_device_another_program_holds_exclusively(self):
        if shutil.which("losetup") is None:
            self.skipTest("losetup is not installed")
        image = self.image(kind="mbr", fat=16, kib=32 * 1024)
        found = subprocess.run(["losetup", "--find", "--show", image.path],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if found.returncode != 0:
            self.skipTest("no loop device here: " + found.stderr.decode(errors="replace").strip())
        device = found.stdout.decode().strip()
        self.addCleanup(subprocess.run, ["losetup", "-d", device])
        # What a mount does to the device, done by a program: an exclusive open.
        exclusive = os.open(device, os.O_RDONLY | os.O_EXCL)
        self.addCleanup(os.close, exclusive)
        self.assert_fails_unchanged(
            device, "Permission denied",
            "C: (%s): the device is mounted or another program holds it exclusively (open "
            "O_EXCL: Device or resource busy)" % device, files=[image.path])


def nth_call_on(trace, call, path):
    """Which call of name `call` in the trace (strace -y) is the first on
    the file at `path`, counted as strace's `when` counts them."""
    count = 0
    for line in trace.splitlines():
        match = re.match(r"(?:\d+ +)?(\w+)\((\d+)<([^>]*)>", line)
        if not match or match.group(1) != call:
            continue
        count += 1
        if match.group(3) == os.path.realpath(path):
            return count
    raise AssertionError("no %s on %s" % (call, path))


@unittest.skipIf(strace_problem(), strace_problem())
@unittest.skipIf(SANITIZED, "the sanitizer runtime makes system calls of its own")
class InjectedFaultTest(DiskCauseCase):
    """A system call on the disk made to fail by strace: the first failure
    is told, the call and the system's text at the file whose step it was
    (or at the drive, for a step of the whole disk), and what the run does
    to take its work back fails nothing further."""

    def test_each_injected_failure_is_named_where_it_was(self):
        probe = self.image()
        trace = os.path.join(self.folder, "trace")
        done = self.run_on(probe.path, strace=["-y", "-o", trace, "-e", "trace=pread64"])
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(trace) as src:
            first_read = nth_call_on(src.read(), "pread64", probe.path)
        cases = [
            # (injection, DOS message, the file ("" for the drive), the call as told)
            ("pwrite64:error=EIO:when=1", "Device fault", "AUTOEXEC.ZOR",
             "pwrite: Input/output error"),
            ("pwrite64:error=EIO:when=2", "Device fault", "AUTOEXEC.BAT",
             "pwrite: Input/output error"),
            # Every write fails, those that take the commit back as well:
            # the first is told.
            ("pwrite64:error=EIO:when=1+", "Device fault", "AUTOEXEC.ZOR",
             "pwrite: Input/output error"),
            ("pwrite64:error=ENOSPC:when=1", "Disk full", "AUTOEXEC.ZOR",
             "pwrite: No space left on device"),
            ("fdatasync:error=EIO:when=1", "Device fault", "", "fdatasync: Input/output error"),
            ("pread64:error=EIO:when=%d" % first_read, "Device I/O error", "",
             "pread: Input/output error"),
            ("flock:error=ENOLCK:when=1", "Device I/O error", "", "flock: No locks available"),
        ]
        for inject, message, name, what in cases:
            with self.subTest(inject):
                image = self.image()
                where = "C:\\%s (%s)" % (name, image.path) if name else "C: (%s)" % image.path
                self.assert_fails_unchanged(image.path, message, where + ": " + what,
                                            strace=["-e", "inject=" + inject])

    @unittest.skipIf(NEEDED, "needs " + " ".join(NEEDED))
    @unittest.skipUnless(HAS_LIBNBD, "needs libnbd0")
    def test_a_failure_in_the_runs_own_qemu_nbd_is_its_answer_to_the_request(self):
        # The run writes a qcow2 image only through its qemu-nbd: its first
        # write to the image fails there, and the run is told so by libnbd.
        path = self.converted(self.image(), "drive.qcow2", "-O", "qcow2")
        self.assert_fails_unchanged(
            path, "Device fault", "C:\\AUTOEXEC.ZOR (%s): nbd_aio_command_completed: write: "
            "command failed: Input/output error" % path,
            strace=["-e", "inject=pwrite64:error=EIO:when=1"])


@unittest.skipIf(NEEDED, "needs " + " ".join(NEEDED))
@unittest.skipUnless(HAS_LIBNBD, "needs libnbd0")
class ServedDiskTest(DiskCauseCase):
    """Disks NBD servers serve: a server that is not there, that does not
    answer, that fails a request, or that refuses the TLS asked for. The
    cause is libnbd's own text, or the bound that passed."""

    def nbdkit(self, image, *options, plugin=None):
        """nbdkit serving `image`'s file (behind `options`: filters, TLS) on
        a Unix socket of its own, once it is ready for clients: its socket."""
        folder = tempfile.mkdtemp(dir=self.folder)
        path = os.path.join(folder, "nbd.sock")
        pidfile = os.path.join(folder, "nbdkit.pid")
        server = subprocess.Popen(["nbdkit", "--foreground", "--unix", path, "--pidfile", pidfile,
                                   *options, *(plugin or ["file", image.path])],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        self.addCleanup(server.wait)
        self.addCleanup(server.terminate)
        # nbdkit writes its pid file once it is ready for clients.
        wait_until(lambda: os.path.exists(pidfile), "nbdkit ready", server)
        return path

    def nbdkit_on_tcp(self, image, *options):
        """nbdkit serving `image`'s file on a TCP port of 127.0.0.1, handed
        over by socket activation, so that it takes connections before it
        is even started: the port."""
        listener = self.listening(socket.AF_INET, ("127.0.0.1", 0))

        def descriptor():
            os.dup2(listener.fileno(), 3)
            os.set_inheritable(3, True)

        server = subprocess.Popen(
            ["sh", "-c", 'LISTEN_PID=$$ LISTEN_FDS=1 exec nbdkit --foreground "$@"', "nbdkit",
             *options, "file", image.path], preexec_fn=descriptor, close_fds=False,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(server.wait)
        self.addCleanup(server.terminate)
        return listener.getsockname()[1]

    def listening(self, family, address):
        listener = socket.socket(family, socket.SOCK_STREAM)
        self.addCleanup(listener.close)
        listener.bind(address)
        listener.listen(4)
        return listener

    def test_servers_not_reached(self):
        closed = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        closed.bind(("127.0.0.1", 0))
        port = closed.getsockname()[1]
        self.addCleanup(closed.close)  # bound, not listening: refused
        silent = os.path.join(self.folder, "silent.sock")
        self.listening(socket.AF_UNIX, silent)
        cases = [
            ("no socket", "nbd+unix:///?socket=" + os.path.join(self.folder, "none.sock"), {},
             "nbd_aio_connect_uri: connect: No such file or directory"),
            ("a port nobody listens on", "nbd://127.0.0.1:%d/" % port, {},
             "nbd_aio_connect_uri: connect: 127.0.0.1:%d: could not connect to remote host: "
             "Connection refused" % port),
            ("a socket that never answers", "nbd+unix:///?socket=" + silent,
             {"BOOTLINE_DISK_WAIT": "1"}, "the NBD server did not answer within 1 s"),
        ]
        for name, uri, env, what in cases:
            with self.subTest(name):
                self.assert_fails(self.run_on(uri, env=env), "Disk not ready",
                                  "C: (%s): %s" % (uri, what))

    def test_requests_that_fail(self):
        cases = [
            # (name, nbdkit's filter and its parameters, the run's bound, DOS
            # message, where, what)
            ("a read held past its bound", ("delay", "rdelay=120"), "1", "Disk not ready",
             "C:", "the NBD server did not answer a read within 1 s"),
            ("a write that fails", ("error", "error-pwrite=EIO", "error-pwrite-rate=1"), None,
             "Device fault", "C:\\AUTOEXEC.ZOR",
             "nbd_aio_command_completed: write: command failed: Input/output error"),
            ("a disk full", ("error", "error-pwrite=ENOSPC", "error-pwrite-rate=1"), None,
             "Disk full", "C:\\AUTOEXEC.ZOR",
             "nbd_aio_command_completed: write: command failed: No space left on device"),
        ]
        for name, (kind, *parameters), bound, message, where, what in cases:
            with self.subTest(name):
                image = self.image()
                uri = "nbd+unix:///?socket=" + self.nbdkit(
                    image, "--filter=" + kind, plugin=["file", image.path, *parameters])
                self.assert_fails_unchanged(uri, message, "%s (%s): %s" % (where, uri, what),
                                            env={"BOOTLINE_DISK_WAIT": bound} if bound else {},
                                            files=[image.path])

    @unittest.skipIf(None in (shutil.which("certtool"), shutil.which("psktool")),
                     "needs gnutls-bin (certtool, psktool)")
    def test_tls_refused(self):
        image = self.image()
        keys = tempfile.mkdtemp(dir=self.folder)
        server_keys, client = make_certificates(keys, "good")
        _, other_client = make_certificates(keys, "other")
        psk = os.path.join(keys, "keys.psk")
        subprocess.run(["psktool", "-u", "alice", "-p", psk], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        plain = self.nbdkit(image)
        certified = self.nbdkit(image, "--tls=require", "--tls-certificates=" + server_keys)
        with_psk = self.nbdkit(image, "--tls=require", "--tls-psk=" + psk)
        # libnbd checks a server's certificate over TCP only.
        port = self.nbdkit_on_tcp(image, "--tls=require", "--tls-certificates=" + server_keys)
        env = {}
        if SANITIZED:
            # LeakSanitizer fails once GnuTLS has run under it (its own fault).
            env["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                                         "detect_leaks=0"]))
        cases = [
            ("TLS the URI asks for, not the server",
             "nbds+unix:///?socket=%s&tls-certificates=%s" % (plain, client),
             "nbd_poll: handshake: server refused TLS, but handle TLS setting is 'require' (2): "
             "Operation not supported"),
            ("TLS the server asks for, not the URI", "nbd+unix:///?socket=" + certified,
             "nbd_poll: handshake: server requires TLS encryption first: Operation not supported"),
            ("a PSK user the file does not hold",
             "nbds+unix://bob@/?socket=%s&tls-psk-file=%s" % (with_psk, psk),
             "nbd_poll: %s: username bob was not found in PSK file: Invalid argument" % psk),
            ("a certificate from another CA",
             "nbds://127.0.0.1:%d/?tls-certificates=%s" % (port, other_client),
             "nbd_poll: gnutls_handshake: Error in the certificate verification. (15/1)"),
        ]
        for name, uri, what in cases:
            with self.subTest(name):
                self.assert_fails_unchanged(uri, "Device unavailable", "C: (%s): %s" % (uri, what),
                                            env=env, files=[image.path])


@unittest.skipIf(NEEDED, "needs " + " ".join(NEEDED))
@unittest.skipUnless(HAS_LIBNBD, "needs libnbd0")
class OwnServerTest(DiskCauseCase):
    """The run's own qemu-nbd, missing, unable to start, hanging or ending
    with a message of its own: the cause says which, with the server's last
    message line. Where no real qemu-nbd does what is wanted (hang, fill its
    standard error), a program of that name stands first on PATH."""

    def program(self, text):
        """A folder holding a "qemu-nbd" of `text`, for the front of PATH."""
        folder = tempfile.mkdtemp(dir=self.folder)
        with open(os.path.join(folder, "qemu-nbd"), "w") as out:
            out.write(text)
        os.chmod(os.path.join(folder, "qemu-nbd"), 0o755)
        return folder

    def test_servers_that_fail(self):
        # A message of more lines than a pipe holds before the last one: the
        # run reads the server's standard error as it comes, so the server
        # is never held in a write and its last message is told.
        chatty = ("#!/bin/sh\ni=0\nwhile [ $i -lt 4000 ]; do\n"
                  "  echo \"qemu-nbd: warning: line $i of a message to fill the pipe\" >&2\n"
                  "  i=$((i+1))\ndone\n"
                  "echo 'qemu-nbd: Failed to get \"write\" lock' >&2\n"
                  "echo \"Is another process using the image [$5]?\" >&2\nexit 1\n")
        cases = [
            # (name, PATH, the run's bound, DOS message, what the cause says
            # after "C: (image): ")
            ("no qemu-nbd", "/nonexistent", None, "Disk-media error",
             "qemu-nbd is not installed (Debian package qemu-utils)"),
            ("a qemu-nbd that cannot be run", self.program("not a program\n"), None,
             "Disk-media error", "qemu-nbd cannot be started: execve {folder}/qemu-nbd: Exec "
             "format error"),
            ("a qemu-nbd that ends without a word", self.program("#!/bin/sh\nexit 3\n"), None,
             "Disk-media error", "qemu-nbd ended before it answered (exit status 3)"),
            ("a qemu-nbd that says much, then why it fails", self.program(chatty), None,
             "Disk-media error", "qemu-nbd: Failed to get \"write\" lock; Is another process "
             "using the image [{image}]?"),
            ("a qemu-nbd that hangs", self.program("#!/bin/sh\nexec sleep 600\n"), "1",
             "Disk not ready", "qemu-nbd did not answer within 1 s"),
        ]
        for name, folder, bound, message, what in cases:
            with self.subTest(name):
                path = self.converted(self.image(), "drive.qcow2", "-O", "qcow2")
                env = {"PATH": folder if folder == "/nonexistent" else (
                    folder + os.pathsep + os.environ["PATH"])}
                if bound:
                    env["BOOTLINE_DISK_WAIT"] = bound
                self.assert_fails_unchanged(
                    path, message, "C: (%s): %s" % (path, what.format(folder=folder, image=path)),
                    env=env)


@unittest.skipUnless(os.geteuid() == 0, "needs root, to run as a user the image refuses")
class ImageModeTest(DiskCauseCase):
    """An image its user may only read, or not even that."""

    def as_nobody(self, path):
        command = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                   os.path.abspath(BINARY),
                   "MYPROG.EXE"]
        return subprocess.run(command, env=dict(os.environ, BOOTLINE_DRIVE_C=path),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=STUCK, cwd="/")

    def test_an_image_its_user_may_not_write_or_read(self):
        cases = [
            # (mode, DOS message, where, what)
            (0o444, "Permission denied", "C:\\AUTOEXEC.ZOR",
             "the image is open for reading only (open for writing: Permission denied)"),
            (0o000, "Disk not ready", "C:", "open: Permission denied"),
        ]
        os.chmod(self.folder, 0o755)
        for mode, message, where, what in cases:
            with self.subTest(mode=oct(mode)):
                image = self.image()
                os.chmod(os.path.dirname(image.path), 0o755)
                os.chmod(image.path, mode)
                digest = digest_of(image.path)
                self.assert_fails(self.as_nobody(image.path), message,
                                  "%s (%s): %s" % (where, image.path, what))
                self.assertEqual(digest_of(image.path), digest)


if __name__ == "__main__":
    unittest.main()
