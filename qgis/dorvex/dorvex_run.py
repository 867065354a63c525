"""Runs the dorvex program and reads what it says; no QGIS in here, so that
the command line and the parsing are tested with plain Python."""

import os
import re
import select
import shutil
import signal
import subprocess

# The extensions dorvex guesses a format from, for the GDAL driver QGIS
# opened the file with. Any other pairing is read with -iogr, which wins
# over the name: dorvex takes the rightmost known extension, so
# "a.shp.csv" would otherwise be read as a shapefile.
READ_GUESSES = {
    "ESRI Shapefile": (".shp",),
    "GPKG": (".gpkg",),
    "GeoJSON": (".geojson", ".json"),
    "GeoJSONSeq": (".geojsons", ".geojsonl"),
    "FlatGeobuf": (".fgb",),
    "GML": (".gml",),
}

# The extensions dorvex writes natively; other files go through
# -oogr:DRIVER. KML is dorvex's own viewing layout.
WRITE_GUESSES = (
    ".shp",
    ".gpkg",
    ".geojson",
    ".geojsons",
    ".geojsonl",
    ".fgb",
    ".kml",
    ".svg",
    ".tqa",
    ".tqb",
    ".poly",
)

SUMMARY = re.compile(r"^kept (\d+) of (\d+) polylines")
PERCENT = re.compile(r"^\s*(\d+)%")
MESSAGE_PREFIXES = ("FATAL ERROR: ", "ERROR: ", "WARNING: ")


class DorvexError(Exception):
    """A run that cannot be started as asked; the text says why."""


def extension(path):
    return os.path.splitext(path)[1].lower()


def input_arguments(path, driver, layer_name=None):
    """The arguments that read layer `layer_name` of the file `path`, which
    GDAL opens with `driver`."""
    args = ["-i", os.path.abspath(path)]
    if extension(path) not in READ_GUESSES.get(driver, ()):
        args.append("-iogr")
    if layer_name:
        args += ["-layer", layer_name]
    return args


def stands_alone(path, driver, layer_name, layer_count):
    """Whether the name of the file alone reads this layer, as a line of a
    list file must: its format guessed from the name, and the layer the
    only one."""
    if extension(path) not in READ_GUESSES.get(driver, ()):
        return False
    return not layer_name or layer_count == 1


def output_format(path, driver):
    """The format option for an output named `path` that QGIS would write
    with `driver`: none where dorvex's guess from the name is that format."""
    if extension(path) in WRITE_GUESSES:
        return None
    if not driver:
        raise DorvexError("no GDAL driver writes '%s'" % path)
    return "-oogr:" + driver


def clean_arguments(
    binary,
    inputs,
    output,
    min_length=0.0,
    min_segments=0,
    join=False,
    snap=0.0,
    removed=None,
):
    """The whole argument list. `inputs` holds the input arguments (from
    input_arguments or a list file); `output` and `removed` are
    (path, format option or None, layer name or None)."""
    args = [binary, "-progress"] + list(inputs)
    path, fmt, layer = output
    args += ["-o", os.path.abspath(path)]
    if fmt:
        args.append(fmt)
    if layer:
        args += ["-nln", layer]
    # What a Processing user expects of a destination: the layer written
    # replaces one of the same name, and the rest of a GeoPackage stays.
    args.append("-overwrite")
    if min_length > 0:
        args += ["-len", repr(float(min_length))]
    if min_segments > 0:
        args += ["-seg", str(int(min_segments))]
    if snap > 0:
        args += ["-snap", repr(float(snap))]
    elif join:
        args.append("-join")
    if removed:
        rpath, rfmt, rlayer = removed
        if rfmt or rlayer:
            # -removed takes a name alone, its format guessed like -o's.
            raise DorvexError(
                "dorvex writes the removed lines only to a file whose extension names "
                "its format (%s), not '%s'" % (" ".join(WRITE_GUESSES), rpath)
            )
        args += ["-removed", os.path.abspath(rpath)]
    return args


def list_file_text(paths):
    """A list file for -i @FILE: one data source name per line. Names that
    the format cannot hold are refused rather than mangled."""
    lines = []
    for p in paths:
        if "\n" in p or "\r" in p or p != p.strip() or p.startswith("#"):
            raise DorvexError("the name '%s' cannot go in a list file" % p)
        lines.append(p)
    return "".join(line + "\n" for line in lines)


def find_binary(setting):
    """The dorvex to run: the one set in Processing's options, else the one
    on PATH."""
    if setting:
        if os.path.isfile(setting) and os.access(setting, os.X_OK):
            return setting
        raise DorvexError(
            "the dorvex executable set in the Processing options, '%s', "
            "is not an executable file" % setting
        )
    found = shutil.which("dorvex")
    if not found:
        raise DorvexError(
            "dorvex was not found on PATH: install it, or set its path in "
            "Settings > Options > Processing > Providers > dorvex"
        )
    return found


_list_file_support = {}


def accepts_list_file(binary):
    """Whether this dorvex reads several inputs from -i @FILE, as its usage
    text says."""
    try:
        st = os.stat(binary)
    except OSError:
        return False
    key = (binary, st.st_mtime_ns, st.st_size)
    if key not in _list_file_support:
        try:
            out = subprocess.run(
                [binary, "--help"],
                stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE,
                stderr=subprocess.DEVNULL,
                timeout=30,
                check=False,
            ).stdout
        except (OSError, subprocess.SubprocessError):
            out = b""
        _list_file_support[key] = b"@FILE" in out
    return _list_file_support[key]


class StderrReader:
    """Splits dorvex's standard error into what it means. The progress line
    is drawn as a carriage return, its text and an erase-to-end escape;
    every other line ends with a newline. An ERROR line's reason comes on the lines
    after it, indented two spaces, and is reported with it.

    Calls on_progress(percent or None, text), on_message(kind, text) with
    kind "error", "warning" or "info", on_summary(text, kept, total)."""

    def __init__(self, on_progress, on_message, on_summary):
        self.on_progress = on_progress
        self.on_message = on_message
        self.on_summary = on_summary
        self.partial = b""
        self.pending = None  # [kind, lines] of a message that may go on
        self.errors = []

    def feed(self, data):
        self.partial += data
        while True:
            ends = [
                (i, sep)
                for sep in (b"\r", b"\n", b"\x1b[K")
                for i in (self.partial.find(sep),)
                if i >= 0
            ]
            if not ends:
                return
            end, sep = min(ends)
            piece = self.partial[:end]
            self.partial = self.partial[end + len(sep) :]
            self._piece(piece.decode("utf-8", "replace"), sep == b"\n")

    def finish(self):
        if self.partial:
            self._piece(self.partial.decode("utf-8", "replace"), True)
            self.partial = b""
        self._flush()

    def _piece(self, text, newline):
        if not newline:
            # A progress line, redrawn in place: "  42% 12.3 MB/s 567 kept".
            if text.strip():
                m = PERCENT.match(text)
                self.on_progress(int(m.group(1)) if m else None, text.strip())
            return
        if self.pending and text.startswith("  "):
            self.pending[1].append(text.strip())
            return
        self._flush()
        if not text.strip():
            return
        for prefix in MESSAGE_PREFIXES:
            if text.startswith(prefix):
                kind = "warning" if prefix == "WARNING: " else "error"
                self.pending = [kind, [text]]
                return
        m = SUMMARY.match(text)
        if m:
            self.on_summary(text, int(m.group(1)), int(m.group(2)))
        else:
            self.on_message("info", text)

    def _flush(self):
        if self.pending:
            kind, lines = self.pending
            self.pending = None
            text = "\n".join(lines)
            if kind == "error":
                self.errors.append(text)
            self.on_message(kind, text)


_default_sigint = []


def default_sigint_prefix():
    """A prefix that starts dorvex with SIGINT at its default action: a
    program keeps an ignored signal ignored across exec, and QGIS started
    in the background or under nohup has SIGINT ignored, so Cancel would
    not stop dorvex. GNU env does it in the child alone (a preexec_fn is
    unsafe in QGIS's threads); where env cannot, nothing is put before."""
    if not _default_sigint:
        env = shutil.which("env")
        ok = False
        if env:
            try:
                ok = (
                    subprocess.run(
                        [env, "--default-signal=INT", "true"],
                        stdin=subprocess.DEVNULL,
                        stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL,
                        timeout=30,
                        check=False,
                    ).returncode
                    == 0
                )
            except (OSError, subprocess.SubprocessError):
                ok = False
        _default_sigint.append([env, "--default-signal=INT"] if ok else [])
    return _default_sigint[0]


def run(args, reader, is_cancelled, poll_seconds=0.1, grace_seconds=30):
    """Runs dorvex with the argument list `args` (no shell), feeding its
    standard error to `reader`. When is_cancelled() turns true, dorvex gets
    SIGINT, on which it removes its temporaries and leaves every earlier
    output as it was. Returns (exit status, cancelled)."""
    try:
        child = subprocess.Popen(
            default_sigint_prefix() + list(args),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            close_fds=True,
        )
    except OSError as e:
        raise DorvexError("cannot run '%s': %s" % (args[0], e.strerror or e)) from e
    cancelled = False
    fd = child.stderr.fileno()
    try:
        while True:
            if not cancelled and is_cancelled():
                cancelled = True
                child.send_signal(signal.SIGINT)
            ready, _, _ = select.select([fd], [], [], poll_seconds)
            if not ready:
                continue
            data = os.read(fd, 65536)
            if not data:
                break
            reader.feed(data)
        reader.finish()
        try:
            status = child.wait(timeout=grace_seconds)
        except subprocess.TimeoutExpired:
            child.kill()
            status = child.wait()
    finally:
        if child.poll() is None:
            # Left early (an exception in a callback): stop it as Cancel does.
            child.send_signal(signal.SIGINT)
            try:
                child.wait(timeout=grace_seconds)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()
        child.stderr.close()
    return status, cancelled
