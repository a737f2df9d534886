"""Disks in use, as they are in use for real: a QEMU machine that holds the
image (raw, qcow2, or a block device) and a device the kernel has mounted.
The run is refused with not a byte written, and once the holder lets go the
disk is the run's."""

import hashlib
import os
import shutil
import subprocess
import tempfile
import unittest

import run_control as rc
import test_image_drive
from terminal_harness import HarnessTimeout, TerminalRun
from qemu_machine import STUCK, Machine, locked_bytes, settled_locks, unavailable
from test_image_drive import NEW_STARTUP, STARTUP, ImageCase, error_of, run_on

NO_MACHINE = unavailable()


def sha256_of(path):
    """The digest of a file's or a device's bytes, a device's read through
    its page cache: a write that no one has synced yet shows too."""
    digest = hashlib.sha256()
    with open(path, "rb") as src:
        for block in iter(lambda: src.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


class HeldDiskCase(ImageCase):
    def check_refused(self, path, volume):
        """A run on `path`, held by another: refused, nothing written, the
        volume as clean as it was."""
        digest = sha256_of(path)
        refused = run_on(path, "myprog.exe", timeout=STUCK)
        self.assertEqual(refused.returncode, 255, refused.stdout)
        self.assertEqual(error_of(refused), "Permission denied")
        self.assertEqual(sha256_of(path), digest)
        self.assertEqual(volume().fsck(), "")

    def check_done(self, path, volume):
        """A run on `path` once nothing holds it: the main job, done."""
        done = run_on(path, "myprog.exe", timeout=STUCK)
        self.assertEqual(done.returncode, 0, done.stdout)
        image = volume()
        self.assertEqual(image.get("AUTOEXEC.BAT"), NEW_STARTUP)
        self.assertEqual(image.get("AUTOEXEC.ZOR"), STARTUP)
        self.assertEqual(image.fsck(), "")

    def attached(self, image):
        return test_image_drive.BlockDeviceTest.attached(self, image)


@unittest.skipIf(NO_MACHINE, NO_MACHINE)
class QemuMachineTest(HeldDiskCase):
    """A machine's disk (an emulator on QEMU's block layer, started and left
    before its first instruction) is never written under it, whichever way
    the machine holds it, and is free once the machine has ended."""

    def machine(self, *drive_options):
        machine = Machine(self.folder, *drive_options)
        self.addCleanup(machine.close)
        return machine

    def test_a_raw_image_that_a_machine_holds(self):
        # The bytes QEMU locks for each (its locking protocol between QEMU
        # processes, from /proc/locks): from 100 what it holds (consistent
        # read, write), from 200 what it shares with no one (write). A
        # read-only disk still lets no one else write, unless its device is
        # told share-rw=on; then it holds byte 100 alone. A run shares
        # nothing, consistent read included (the volume is half done in the
        # middle of one, and a guest keeps its own copy of what it read), so
        # it is refused by a reader that lets others write as well, as QEMU
        # refuses such a reader to its own users that share nothing.
        cases = [
            ("IDE disk", False, "kill", {100, 101, 201},
             ["-drive", "file={},format=raw,if=ide"]),
            ("virtio disk", False, "quit", {100, 101, 201},
             ["-drive", "file={},format=raw,if=none,id=c",
              "-device", "virtio-blk-pci,drive=c"]),
            ("read-only disk", True, "quit", {100, 201},
             ["-drive", "file={},format=raw,if=none,id=c,readonly=on",
              "-device", "virtio-blk-pci,drive=c"]),
            ("read-only disk that lets others write", True, "quit", {100},
             ["-drive", "file={},format=raw,if=none,id=c,readonly=on",
              "-device", "virtio-blk-pci,drive=c,share-rw=on"]),
        ]
        for name, read_only, stop, locked, options in cases:
            with self.subTest(name):
                image = self.make()
                machine = self.machine(*(option.format(image.path) for option in options))
                self.assertEqual([(disk["file"], disk["ro"]) for disk in machine.disks],
                                 [(image.path, read_only)])
                self.assertEqual(settled_locks(image.path, locked), locked)
                self.check_refused(image.path, lambda: image)
                getattr(machine, stop)()
                self.assertEqual(locked_bytes(image.path), set())
                self.check_done(image.path, lambda: image)

    def test_a_qcow2_image_that_a_machine_holds(self):
        # Through the run's own qemu-nbd. A qcow2 image grows, so QEMU holds
        # and keeps to itself resizing as well. A reader of the file's bytes
        # that lets others write (the image handed to a machine as raw, read
        # only, share-rw=on) holds byte 100 alone, which does not stop
        # qemu-nbd: the run looks at the locks itself, and shares nothing.
        cases = [
            ("IDE disk", {100, 101, 103, 201, 203}, ["-drive", "file={},format=qcow2,if=ide"]),
            ("read-only reader of its bytes that lets others write", {100},
             ["-drive", "file={},format=raw,if=none,id=c,readonly=on",
              "-device", "virtio-blk-pci,drive=c,share-rw=on"]),
        ]
        for name, locked, options in cases:
            with self.subTest(name):
                raw = self.make()
                path = os.path.join(self.folder, "drive.qcow2")
                subprocess.run(["qemu-img", "convert", "-f", "raw", "-O", "qcow2", raw.path,
                                path], check=True)
                os.unlink(raw.path)

                def volume():
                    # The volume inside, as QEMU reads it.
                    subprocess.run(["qemu-img", "convert", "-U", "-f", "qcow2", "-O", "raw",
                                    path, raw.path], check=True)
                    return raw

                machine = self.machine(*(option.format(path) for option in options))
                self.assertEqual(settled_locks(path, locked), locked)
                self.check_refused(path, volume)
                machine.quit()
                self.check_done(path, volume)

    def test_a_block_device_that_a_machine_holds(self):
        # A stick handed to a machine whole: QEMU locks the device node as it
        # locks an image file, and opens it without O_EXCL, so its locks are
        # all that tell the run.
        image = self.make()
        device = self.attached(image)
        machine = self.machine("-drive", "file=%s,format=raw,if=ide" % device)
        self.assertEqual([disk["file"] for disk in machine.disks], [device])
        self.assertEqual(settled_locks(device, {100, 101, 201}), {100, 101, 201})
        self.check_refused(device, lambda: image)
        machine.quit()
        self.check_done(device, lambda: image)


def flocked(path):
    """Whether a flock of the file at `path` stands, as /proc/locks tells."""
    st = os.stat(path)
    file_id = "%02x:%02x:%d" % (os.major(st.st_dev), os.minor(st.st_dev), st.st_ino)
    with open("/proc/locks") as src:
        return any("FLOCK" in line.split() and file_id in line.split() for line in src)


def open_files(pid):
    """What process `pid` has open, by the names /proc gives its descriptors."""
    folder = "/proc/%d/fd" % pid
    names = []
    for fd in os.listdir(folder):
        try:
            names.append(os.readlink(os.path.join(folder, fd)))
        except OSError:
            pass
    return names


def press_until_ended(run):
    """Enter, again and again until the run ends (an error report lets no key
    typed before its short pause count): its exit status."""
    for _ in range(300):
        run.send(b"\r")
        try:
            return run.wait(timeout=0.2)
        except HarnessTimeout:
            pass
    return run.wait(timeout=1)


@unittest.skipIf(NO_MACHINE, NO_MACHINE)
class KeyWaitTest(HeldDiskCase):
    """A run holds its disk only for its file work: while it waits for a key,
    on the usage screen or after an error report, the disk is not locked,
    not served and not open, and a machine started on it meanwhile comes up."""

    def qcow2(self, raw):
        path = os.path.join(self.folder, "drive.qcow2")
        subprocess.run(["qemu-img", "convert", "-f", "raw", "-O", "qcow2", raw.path, path],
                       check=True)
        return path

    def served(self, raw):
        """`raw`'s file served by nbdkit on a Unix socket, to any number of
        clients at once: its URI."""
        if shutil.which("nbdkit") is None:
            self.skipTest("nbdkit is not installed")
        folder = tempfile.mkdtemp(dir=self.folder)
        path = os.path.join(folder, "nbd.sock")
        pidfile = os.path.join(folder, "nbdkit.pid")
        server = subprocess.Popen(["nbdkit", "--foreground", "--unix", path, "--pidfile", pidfile,
                                   "file", raw.path], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        self.addCleanup(server.wait)
        self.addCleanup(server.terminate)
        # nbdkit writes its pid file once it takes clients.
        self.assertTrue(rc.wait_until(lambda: os.path.exists(pidfile), server))
        return "nbd+unix:///?socket=" + path

    def test_nothing_is_held_during_a_key_wait(self):
        # The usage screen comes after the look for the start-up file; the
        # error report (a read-only start-up file, refused in the turn) after
        # the turn. Each disk: what the run is given, the file whose locks
        # tell (none for a served disk) and the machine's format for it.
        screens = [("usage screen", (), "Press any key to continue", ""),
                   ("error report", ("MYPROG.EXE",), "Hit any key to return to system", "-r")]
        disks = [("raw image", lambda image: image.path, True, "raw"),
                 ("qcow2 image", self.qcow2, True, "qcow2"),
                 ("block device", self.attached, True, "raw"),
                 ("NBD URI", self.served, False, "raw")]
        for screen, words, prompt, attributes in screens:
            for disk, make, is_file, fmt in disks:
                with self.subTest(screen=screen, disk=disk):
                    image = self.make(startup_attributes=("+r" if attributes else ""))
                    path = make(image)
                    with TerminalRun(words, env={"BOOTLINE_DRIVE_C": path}) as run:
                        run.wait_for_text(prompt, timeout=STUCK)
                        pid = run.program_pid()
                        if is_file:
                            self.assertEqual(locked_bytes(path), set())
                            self.assertFalse(flocked(path))
                            self.assertNotIn(os.path.realpath(path), open_files(pid))
                        self.assertEqual(rc.child_pids(pid), [])
                        self.assertFalse([name for name in open_files(pid)
                                          if name.startswith("socket:")])
                        machine = Machine(self.folder, "-drive",
                                          "file=%s,format=%s,if=ide" % (path, fmt))
                        self.assertEqual(len(machine.disks), 1)
                        if is_file:
                            self.assertEqual(machine.disks[0]["file"], path)
                        machine.quit()
                        self.assertEqual(press_until_ended(run), 255 if words else 0)


class MountedDeviceTest(HeldDiskCase):
    """A device that the kernel has mounted is never written under it, and
    is a drive again once unmounted."""

    def mounted(self, device, kind):
        if os.geteuid() != 0:
            self.skipTest("mounting needs root")
        folder = os.path.join(self.folder, "mount-" + os.path.basename(device))
        os.mkdir(folder)
        # Read-only, so that the device's bytes stand still for the
        # comparison: a read-write vfat marks the volume dirty when mounted
        # and clears it when unmounted, and may write in between. The kernel
        # holds a device it has mounted read-only just as exclusively.
        mounting = subprocess.run(["mount", "-t", kind, "-o", "ro", device, folder],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if b"unknown filesystem type" in mounting.stdout:
            self.skipTest("this kernel cannot mount %s (no %s module)" % (kind, kind))
        self.assertEqual(mounting.returncode, 0, mounting.stdout)
        self.addCleanup(subprocess.run, ["umount", folder], stderr=subprocess.DEVNULL)
        return folder

    def test_a_mounted_fat_volume(self):
        image = self.make()
        device = self.attached(image)
        folder = self.mounted(device, "vfat")
        with open(os.path.join(folder, "AUTOEXEC.BAT"), "rb") as src:
            self.assertEqual(src.read(), STARTUP)
        self.check_refused(device, lambda: image)
        subprocess.run(["umount", folder], check=True)
        self.check_done(device, lambda: image)

    def test_a_disk_one_of_whose_partitions_is_mounted(self):
        # A stick with drive C:'s FAT partition and a Linux one beside it that
        # the kernel has mounted: the kernel holds the whole disk while one of
        # its partitions is mounted, and the run is refused it.
        image = self.make(kind="mbr", fat=12, kib=1440)
        with open(image.path, "r+b") as out:
            out.truncate(os.path.getsize(image.path) + 8 * 1024 * 1024)
        subprocess.run(["sfdisk", "-q", "--append", image.path], input=b"type=83\n",
                       check=True)
        device = self.attached(image)
        found = subprocess.run(["partx", "-a", device], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT)
        linux = device + "p2"
        if found.returncode != 0 or not os.path.exists(linux):
            self.skipTest("no partition devices for %s: %s" %
                          (device, found.stdout.decode(errors="replace").strip()))
        subprocess.run(["mkfs.ext2", "-q", linux], check=True)
        folder = self.mounted(linux, "ext2")
        self.check_refused(device, lambda: image)
        subprocess.run(["umount", folder], check=True)
        self.check_done(device, lambda: image)


if __name__ == "__main__":
    unittest.main()
