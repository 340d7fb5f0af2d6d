"""Opens an EDF or BDF file in Debian's EDFbrowser on a virtual display
(Xvfb) and says whether EDFbrowser took it: its main window titled
"FILE - EDFbrowser" (FILE the file's name), or a window named "Error" (a
file it refuses); optionally a screenshot of it showing the file's signals.

    python3 tools/edfbrowser.py FILE.edf [--screenshot OUT.png]

prints "opened" (exit status 0) or "refused" (1).  Needs the Debian
packages edfbrowser, xvfb, xdotool and x11-apps (xwd), and numpy and
matplotlib for the screenshot.  EDFbrowser and Xvfb are ended on every
path; a file that neither opens nor is refused in time raises
EdfbrowserTimeout.
"""
import argparse
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

OPENED, REFUSED = "opened", "refused"
PROGRAMS = ("edfbrowser", "Xvfb", "xdotool", "xwd")
SCREEN = (1280, 800)


class EdfbrowserTimeout(RuntimeError):
    """EDFbrowser showed neither the file's window nor an error in time."""


def missing_programs():
    """The programs of PROGRAMS that this machine has not."""
    return [p for p in PROGRAMS if shutil.which(p) is None]


def _stop(process, gently=False):
    """Ends ``process`` and its process group, and waits for it; ``gently``
    first asks it to end (Xvfb then removes its display's socket and lock
    file, which the next display may take), for up to 5 s."""
    if process is None or process.poll() is not None:
        return
    if gently:
        try:
            os.killpg(process.pid, signal.SIGTERM)
            process.wait(5)
            return
        except (ProcessLookupError, subprocess.TimeoutExpired):
            pass
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait()


def _start_display(deadline):
    """An Xvfb process and its display (":N"), the number Xvfb chose."""
    read_end, write_end = os.pipe()
    try:
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "%dx%dx24" % SCREEN,
                                 "-nolisten", "tcp", "-noreset"], pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)
    finally:
        os.close(write_end)
    try:
        number = b""
        while not number.endswith(b"\n"):
            ready, _, _ = select.select([read_end], [], [], max(deadline - time.monotonic(), 0))
            chunk = os.read(read_end, 64) if ready else b""
            if not chunk:
                raise EdfbrowserTimeout("Xvfb did not start its display")
            number += chunk
    except BaseException:
        _stop(xvfb, gently=True)
        raise
    finally:
        os.close(read_end)
    return xvfb, ":" + number.decode().strip()


def _windows(env, name):
    """The ids of the windows whose name is exactly ``name``."""
    pattern = "^%s$" % "".join("\\" + c if not c.isalnum() and c != " " else c for c in name)
    done = subprocess.run(["xdotool", "search", "--name", pattern], env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, timeout=10)
    return done.stdout.split()


def _xdotool(env, *args):
    subprocess.run(["xdotool"] + list(args), env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   timeout=10)


def open_file(path, timeout=30.0, screenshot=None):
    """Opens ``path`` in EDFbrowser: OPENED or REFUSED.  With
    ``screenshot`` (a .png path) an opened file's signals are added to the
    view and the screen is written there as PNG."""
    deadline = time.monotonic() + timeout
    title = "%s - EDFbrowser" % os.path.basename(path)
    xvfb = browser = log = None
    with tempfile.TemporaryDirectory(prefix="edfbrowser-") as home:
        try:
            xvfb, display = _start_display(deadline)
            # A home of its own: EDFbrowser's settings and recent files
            # neither come from nor go to the user's.
            env = dict(os.environ, DISPLAY=display, HOME=home, XDG_RUNTIME_DIR=home, XDG_CONFIG_HOME=home)
            log = open(os.path.join(home, "edfbrowser.log"), "w+b")
            browser = subprocess.Popen(["edfbrowser", os.path.abspath(path)], env=env, cwd=home, stdout=log,
                                       stderr=subprocess.STDOUT, start_new_session=True)
            while True:
                if _windows(env, "Error"):
                    return REFUSED
                found = _windows(env, title)
                if found:
                    if screenshot is not None:
                        _screenshot(env, found[0], screenshot, deadline)
                    return OPENED
                if browser.poll() is not None:
                    log.seek(0)
                    raise EdfbrowserTimeout("EDFbrowser ended (status %d) without a window for %s: %s"
                                            % (browser.returncode, path, log.read().decode(errors="replace")))
                if time.monotonic() > deadline:
                    raise EdfbrowserTimeout("EDFbrowser showed neither %r nor an error within %g s"
                                            % (title, timeout))
                time.sleep(0.1)
        finally:
            _stop(browser)
            _stop(xvfb, gently=True)
            if log is not None:
                log.close()


def _screenshot(env, window, out, deadline):
    """Adds every signal in EDFbrowser's "Add signals" dialog to the view,
    waits for it to be drawn and writes the screen to ``out`` as PNG."""
    while not _windows(env, "Add signals"):
        if time.monotonic() > deadline:
            raise EdfbrowserTimeout("EDFbrowser showed no \"Add signals\" dialog")
        time.sleep(0.1)
    dialog = _windows(env, "Add signals")[0]
    # The dialog's buttons by their keys: Select All, Add signal(s), Close;
    # then the main window over the whole screen.
    _xdotool(env, "windowfocus", "--sync", dialog)
    for key in ("alt+s", "alt+a", "alt+c"):
        _xdotool(env, "key", "--window", dialog, key)
        time.sleep(0.2)
    _xdotool(env, "windowmove", window, "0", "0")
    _xdotool(env, "windowsize", "--sync", window, str(SCREEN[0]), str(SCREEN[1]))
    time.sleep(1.0)
    done = subprocess.run(["xwd", "-root", "-silent"], env=env, stdout=subprocess.PIPE, timeout=20, check=True)
    write_png(done.stdout, out)


def xwd_pixels(data):
    """The RGB pixels (height x width x 3, uint8) of an X window dump of
    true colour (xwd's ZPixmap of 24 or 32 bits a pixel)."""
    import numpy as np

    fields = np.frombuffer(data, dtype=">u4", count=25)
    header_size, width, height = int(fields[0]), int(fields[4]), int(fields[5])
    byte_order, bits, line = int(fields[7]), int(fields[11]), int(fields[12])
    masks = [int(m) for m in fields[14:17]]
    colors = int(fields[19])
    if int(fields[2]) != 2 or bits not in (24, 32):
        raise ValueError("not a true-colour ZPixmap dump (format %d, %d bits a pixel)" % (fields[2], bits))
    start = header_size + 12 * colors
    raw = np.frombuffer(data, dtype=np.uint8, count=line * height, offset=start).reshape(height, line)
    step = bits // 8
    raw = raw[:, :width * step].reshape(height, width, step).astype(np.uint32)
    order = range(step) if byte_order == 0 else range(step - 1, -1, -1)  # least significant byte first
    value = sum(raw[:, :, k] << (8 * n) for n, k in enumerate(order))
    out = np.empty((height, width, 3), dtype=np.uint8)
    for k, mask in enumerate(masks):
        shift = (mask & -mask).bit_length() - 1
        out[:, :, k] = (value & mask) >> shift
    return out


def write_png(xwd_data, out):
    """Writes an X window dump as PNG."""
    from matplotlib import image

    image.imsave(out, xwd_pixels(xwd_data))


def main(argv=None):
    parser = argparse.ArgumentParser(description="Opens an EDF or BDF file in EDFbrowser under Xvfb.")
    parser.add_argument("file")
    parser.add_argument("--screenshot", metavar="OUT.png", help="add the signals and write the screen as PNG")
    parser.add_argument("--timeout", type=float, default=30.0)
    args = parser.parse_args(argv)
    missing = missing_programs()
    if missing:
        parser.error("needs %s (Debian packages edfbrowser, xvfb, xdotool, x11-apps)" % ", ".join(missing))
    result = open_file(args.file, args.timeout, args.screenshot)
    print(result)
    return 0 if result == OPENED else 1


if __name__ == "__main__":
    sys.exit(main())
