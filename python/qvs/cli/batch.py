"""The commands over many recordings: ``qvs info FOLDER``, ``qvs check
FOLDER`` and ``qvs export SRC... --to FORMAT --out DIR`` (the recordings
under folders as qvs.batch finds them).

A batch export runs each recording's export as ``qvs export REC OUT`` does,
in a process of its own, up to --jobs at once: processes started afresh
(multiprocessing's "spawn"), each export handed its arguments, so that
nothing depends on what a forked copy would inherit.  An export's lines on
stderr (a failure, the damaged places passed over) are printed when it
ends, one export's together; one progress bar on a terminal runs over the
whole batch, each recording weighted by the size of its data files.  A
failing recording leaves nothing in DIR and the batch goes on; at the end a
line says how many failed, and the exit status is 1.  A worker that ends
without a result breaks its pool: a new one takes the rest, the exports
that were running run again, each alone, and one that ends its process
again fails.  Ctrl-C stops the
running exports (each removes its partial output, as a single export does)
and starts no more."""
import argparse
import concurrent.futures
import concurrent.futures.process
import contextlib
import copy
import glob
import io
import multiprocessing
import os
import signal
import sys
from multiprocessing.managers import SyncManager

from .. import batch
from .. import open as open_recording
from .errors import FILE_ERRORS, Failure, describe
from .progress import ProgressBar

# How often the parent looks for the workers' progress, in seconds.
POLL_SECONDS = 0.1
# The least change of an export's fraction done that a worker reports.
REPORT_STEP = 0.005


def _recordings(args, what):
    """The recordings of the command's paths (folders searched), or its
    failure when there are none."""
    paths = args.paths if hasattr(args, "paths") else [args.recording]
    found = batch.find_recordings(paths)
    if not found:
        raise Failure(" ".join(paths), "no recording found: no file under it begins as a recording's meta file "
                      "(qvs %s takes a meta file or folders holding them)" % what)
    return found


def _fail_line(command, path, error):
    file, reason = describe(error, path, meta_file=path)
    return "qvs %s: %s: %s\n" % (command, file, " ".join(reason.split()))


def is_folder(args):
    return os.path.isdir(args.recording)


def info(args, parser, info_text):
    """``qvs info FOLDER``: each recording's summary, a blank line between
    them; a recording that cannot be read is named on stderr and the rest
    go on (exit status 1)."""
    failed = 0
    for n, path in enumerate(_recordings(args, "info")):
        try:
            text = info_text(open_recording(path))
        except FILE_ERRORS as e:
            sys.stdout.flush()
            sys.stderr.write(_fail_line("info", path, e))
            failed += 1
            continue
        sys.stdout.write(("\n" if n else "") + text)
    return 1 if failed else 0


def check(args, parser):
    """``qvs check FOLDER``: a line per recording, clean, damaged (its
    damaged places counted) or unreadable, and a total; exit status 1 when
    any is damaged or unreadable."""
    recordings = _recordings(args, "check")
    counts = {"clean": 0, "damaged": 0, "unreadable": 0}
    for path in recordings:
        try:
            files = open_recording(path).check()
        except FILE_ERRORS as e:
            file, reason = describe(e, path, meta_file=path)
            line = "unreadable  %s: %s%s" % (path, "" if file == path else file + ": ", " ".join(reason.split()))
            counts["unreadable"] += 1
        else:
            damaged = [f for f in files if f.damages]
            if damaged:
                places = sum(len(f.damages) for f in damaged)
                line = "damaged     %s: %d place%s in %d of %d data files" % (
                    path, places, "" if places == 1 else "s", len(damaged), len(files))
                counts["damaged"] += 1
            else:
                line = "clean       %s: %d data file%s" % (path, len(files), "" if len(files) == 1 else "s")
                counts["clean"] += 1
        sys.stdout.write(line + "\n")
        sys.stdout.flush()
    sys.stdout.write("total       %d recording%s: %s%s\n" % (
        len(recordings), "" if len(recordings) == 1 else "s", ", ".join("%d %s" % (counts[k], k) for k in counts),
        "; qvs check REC lists a recording's damaged places" if counts["damaged"] else ""))
    return 0 if counts["clean"] == len(recordings) else 1


def output_names(recordings):
    """{meta file: the output's name without suffix}: the meta file's folder
    and its name without suffix, "FOLDER_NAME"; where two would have one
    name (in any letter case, for file systems that do not tell them
    apart), more of their folders, outermost first, until they differ.
    Raises Failure naming two that cannot be told apart so."""
    parts = {}
    for path in recordings:
        folders = os.path.abspath(path).split(os.sep)
        parts[path] = [p for p in folders[:-1] if p] + [os.path.splitext(folders[-1])[0]]
    depth = {path: min(2, len(p)) for path, p in parts.items()}

    def name(path):
        return "_".join(parts[path][-depth[path]:])

    while True:
        by_name = {}
        for path in recordings:
            by_name.setdefault(name(path).lower(), []).append(path)
        grown = False
        for same in by_name.values():
            if len(same) > 1:
                for path in same:
                    if depth[path] < len(parts[path]):
                        depth[path] += 1
                        grown = True
        if not grown:
            break
    for same in by_name.values():
        if len(same) > 1:
            raise Failure(same[0], "its export and that of %s would have one name, %s, even with all their folders "
                          "in it: export them into folders of their own" % (same[1], name(same[0])))
    return {path: name(path) for path in recordings}


def _weight(path):
    """The size of a recording's data files, its share of the progress bar
    (1 for one without)."""
    data_files = batch.meta_file(path) or []
    size = 0
    for data_file in data_files:
        try:
            size += os.stat(data_file).st_size
        except OSError:
            pass
    return max(size, 1)


class _Forward:
    """An export's progress callable: its fraction done, put on the batch's
    queue as (index, fraction) when it has grown by REPORT_STEP."""

    def __init__(self, queue, index):
        self.queue, self.index, self.sent = queue, index, 0.0

    def __call__(self, done, total):
        fraction = min(max(done / total, 0.0), 1.0) if total > 0 else 1.0
        if fraction - self.sent >= REPORT_STEP:
            self.sent = fraction
            try:
                self.queue.put((self.index, fraction))
            except (EOFError, OSError):  # the batch is ending: its bar no longer matters
                pass

    def close(self):
        pass


def _ignore_interrupts():
    """A worker between exports ignores Ctrl-C (the parent stops the batch);
    each export takes it while it runs."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)


def export_one(args, index, recording, output, queue=None):
    """One recording's export, as ``qvs export REC OUT``: (index, exit
    status, its lines on stderr)."""
    from . import make_parser, run

    args = copy.copy(args)
    args.out, args.format, args.jobs = None, None, None
    args.paths, args.recording, args.output = [recording, output], recording, output
    args.progress = None if queue is None else _Forward(queue, index)
    err = io.StringIO()
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        with contextlib.redirect_stderr(err):
            try:
                status = run(args, make_parser())
            except SystemExit as e:  # a usage error that needs the recording (parser.error)
                status = e.code if isinstance(e.code, int) else 2
    finally:
        signal.signal(signal.SIGINT, previous)
    lines = err.getvalue()
    if status == 2:  # argparse's usage and error lines: the error alone, named by the recording
        message = lines.rstrip("\n").rsplit("\n", 1)[-1].split(": error: ", 1)[-1]
        lines = "qvs export: %s: %s\n" % (recording, message)
    return index, status, lines


def _jobs(args, count):
    if args.jobs is not None:
        return min(args.jobs, count)
    try:
        cores = len(os.sched_getaffinity(0))
    except AttributeError:
        cores = os.cpu_count() or 1
    return max(1, min(cores, count))


def export(args, parser):
    """``qvs export SRC... --to FORMAT --out DIR [--jobs N]``."""
    from . import export as single

    if args.format is None:
        parser.error("--out DIR needs --to FORMAT, the format of the exports: edf, bdf, csv, txt or npz")
    probe = argparse.Namespace(**vars(args))
    probe.output = "recording." + args.format
    single.usage(probe, parser, "." + args.format)
    if os.path.exists(args.out) and not os.path.isdir(args.out):
        raise Failure(args.out, "is no folder: --out DIR is the folder that the exports go into")
    recordings = _recordings(args, "export")
    names = output_names(recordings)
    try:
        os.makedirs(args.out, exist_ok=True)
    except OSError as e:
        raise Failure(args.out, "cannot make the folder: %s" % (e.strerror or e))
    outputs = [os.path.join(args.out, names[path] + "." + args.format) for path in recordings]
    weights = [_weight(path) for path in recordings]
    bar = ProgressBar(sys.stderr, "exporting %d recordings" % len(recordings)) if sys.stderr.isatty() else None
    jobs = _jobs(args, len(recordings))
    results = {}
    try:
        if jobs == 1:
            _run_here(args, recordings, outputs, weights, bar, results)
        else:
            _run_parallel(args, recordings, outputs, weights, bar, jobs, results)
    except KeyboardInterrupt:
        if bar is not None:
            bar.close()
        exported = sum(1 for status in results.values() if status == 0)
        raise Failure(args.out, "interrupted: %d of %d recordings exported%s" % (
            exported, len(recordings), "" if exported == len(recordings) else
            ", the rest not (a stopped export leaves nothing)"), status=130)
    if bar is not None:
        bar.close()
    failed = sum(1 for status in results.values() if status != 0)
    if failed:
        sys.stderr.write("qvs export: %d of %d recordings failed (each named above); the other %d are in %s\n"
                         % (failed, len(recordings), len(recordings) - failed, args.out))
        return 1
    return 0


class _Batch:
    """The parent's side of the progress bar: each export's fraction done,
    weighted, and the lines of each export that ended printed above it."""

    def __init__(self, bar, weights):
        self.bar, self.weights, self.fractions = bar, weights, [0.0] * len(weights)

    def progress(self, index, fraction):
        self.fractions[index] = fraction
        if self.bar is not None:
            self.bar(sum(w * f for w, f in zip(self.weights, self.fractions)), sum(self.weights))

    def ended(self, index, status, lines, results):
        results[index] = status
        if lines:
            if self.bar is not None:
                self.bar.clear()
            sys.stderr.write(lines)
            sys.stderr.flush()
        self.progress(index, 1.0)


class _Direct:
    """The queue of the exports run in this process: straight to the bar."""

    def __init__(self, state):
        self.state = state

    def put(self, item):
        self.state.progress(*item)


def _run_here(args, recordings, outputs, weights, bar, results):
    """--jobs 1: the exports one after the other in this process."""
    state = _Batch(bar, weights)
    queue = None if bar is None else _Direct(state)
    for index, (recording, output) in enumerate(zip(recordings, outputs)):
        _, status, lines = export_one(args, index, recording, output, queue)
        state.ended(index, status, lines, results)
        if status == 130:
            raise KeyboardInterrupt


def _run_parallel(args, recordings, outputs, weights, bar, jobs, results):
    """The exports in ``jobs`` worker processes, never more handed out than
    there are workers to run them, so that a stopped batch starts no
    more."""
    context = multiprocessing.get_context("spawn")
    state = _Batch(bar, weights)
    with contextlib.ExitStack() as stack:
        queue = None
        if bar is not None:
            # The workers' progress, through a manager's queue (which a
            # spawned worker can be handed); the manager, as the workers,
            # leaves Ctrl-C to the command.
            manager = SyncManager(ctx=context)
            manager.start(_ignore_interrupts)
            stack.callback(manager.shutdown)
            queue = manager.Queue()
        pools = []

        def new_pool():
            pools.append(concurrent.futures.ProcessPoolExecutor(max_workers=jobs, mp_context=context,
                                                                initializer=_ignore_interrupts))
            return pools[-1]

        stack.callback(lambda: [pool.shutdown() for pool in pools])
        pool = new_pool()
        waiting = list(range(len(recordings)))
        running = {}  # future: its recording's index and its pool
        # The recordings whose exports ran in a pool that broke (a worker
        # ended without a result): each runs again alone, so that the one
        # whose process ends again is the one that fails.
        suspects = set()
        stopping = False
        while waiting or running:
            while waiting and len(running) < jobs and not stopping:
                index = waiting[0]
                if running and (index in suspects or any(i in suspects for i, _ in running.values())):
                    break
                waiting.pop(0)
                running[pool.submit(export_one, args, index, recordings[index], outputs[index], queue)] = index, pool
            try:
                done, _ = concurrent.futures.wait(running, timeout=POLL_SECONDS,
                                                  return_when=concurrent.futures.FIRST_COMPLETED)
                if queue is not None:
                    _drain(queue, state)
                broken = False
                retried = []
                for future in sorted(done, key=lambda f: running[f][0]):
                    index, its_pool = running.pop(future)
                    try:
                        _, status, lines = future.result()
                    except concurrent.futures.process.BrokenProcessPool:
                        broken = broken or its_pool is pool
                        if index not in suspects:
                            suspects.add(index)
                            _remove_partial(outputs[index])
                            retried.append(index)
                            state.progress(index, 0.0)
                            continue
                        status, lines = 1, _ended_abruptly(args, recordings[index], outputs[index])
                    state.ended(index, status, lines, results)
                    if status == 130:
                        stopping = True
                waiting[:0] = retried
                if broken:
                    pool = new_pool()
            except KeyboardInterrupt:
                stopping = True  # the running exports have it too; they end, and no more start
            if stopping and not running:
                raise KeyboardInterrupt


def _remove_partial(output, keep=False):
    """Removes what an export whose process ended without a result left of
    ``output`` under its temporary names (qvs.cli.output's), unless
    ``keep``; the paths left."""
    folder, name = os.path.split(output)
    left = sorted(glob.glob(os.path.join(glob.escape(folder), "." + glob.escape(name) + ".*.part")))
    if keep:
        return left
    for path in left:
        try:
            os.unlink(path)
        except OSError:
            pass
    return []


def _ended_abruptly(args, recording, output):
    """The failure line of an export whose process ended without a result
    when it ran alone; its partial output removed unless --keep-partial."""
    left = _remove_partial(output, args.keep_partial)
    kept = "; the partial export is kept as %s" % left[0] if left else "; nothing was written to %s" % output
    return "qvs export: %s: the process that exported it ended abruptly (killed, or out of memory)%s\n" % (
        recording, kept)


def _drain(queue, state):
    import queue as queues

    while True:
        try:
            index, fraction = queue.get_nowait()
        except (queues.Empty, EOFError, OSError):
            return
        state.progress(index, fraction)
