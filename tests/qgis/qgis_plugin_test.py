"""Tests of the QGIS plugin (qgis/dorvex).

  qgis_plugin_test.py Unit      the command line and the parsing of dorvex's
                                standard error, in plain Python
  qgis_plugin_test.py Process   whole runs of dorvex:clean through qgis_process,
                                with the plugin zip installed in a temporary
                                profile, against the command line's own runs

Exit status 77 (CTest's skip) when qgis_process is missing, unless
DORVEX_NO_SKIP is set: then that fails.
"""

import glob
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

SOURCE_DIR = os.environ.get(
    "DORVEX_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(__file__)))
)
DORVEX = os.environ.get("DORVEX_BINARY", os.path.join(SOURCE_DIR, "build", "dorvex"))
PLUGIN_ZIP = os.environ.get("DORVEX_QGIS_ZIP", os.path.join(SOURCE_DIR, "build",
                                                            "dorvex-qgis-plugin.zip"))
CONTOURS = os.path.join(SOURCE_DIR, "tests", "data", "topobathy", "topobathy_contours.shp")

# Under the sanitizers the leak checker's tracer was seen to crash at the
# exit of a GDAL run on a loaded machine; the GDAL code is leak-checked by
# the unit tests instead (as the C++ tests' skip_leak_check_in_children).
os.environ["ASAN_OPTIONS"] = ":".join(
    filter(None, [os.environ.get("ASAN_OPTIONS", ""), "detect_leaks=0"]))

sys.path.insert(0, os.path.join(SOURCE_DIR, "qgis", "dorvex"))
import dorvex_run  # noqa: E402


def no_skip():
    v = os.environ.get("DORVEX_NO_SKIP", "")
    return v not in ("", "0")


class StderrReaderTest(unittest.TestCase):
    def read(self, data, chunk=None):
        events = []
        reader = dorvex_run.StderrReader(
            lambda p, t: events.append(("progress", p)),
            lambda k, t: events.append((k, t)),
            lambda t, kept, total: events.append(("summary", kept, total)),
        )
        chunk = chunk or len(data)
        for i in range(0, len(data), chunk):
            reader.feed(data[i : i + chunk])
        reader.finish()
        return events, reader.errors

    def test_progress_messages_and_summary_in_any_chunks(self):
        # As dorvex writes them: the progress line redrawn with \r and
        # erased before the summary; an error's reason on indented lines.
        data = (
            b"removing lines shorter than 500 units ...\n"
            b"\r   7% 12.5 MB/s 10 kept\x1b[K\r  42% 13.0 MB/s 99 kept\x1b[K"
            b"\r  12.0 MB 3.1 MB/s 120 kept\x1b[K\r  100 kept\x1b[K"
            b"WARNING: 3 points skipped\n"
            b"ERROR: cannot write output 'out.gpkg'\n  No space left on device\n"
            b"\r\x1b[K"
            b"kept 405 of 566 polylines (91455 of 93861 segments, 3.7e+07 of 3.8e+07 units)\n"
            b"FATAL ERROR: out of memory\n"
        )
        expected = [
            ("info", "removing lines shorter than 500 units ..."),
            ("progress", 7),
            ("progress", 42),
            ("progress", None),
            ("progress", None),
            ("warning", "WARNING: 3 points skipped"),
            ("error", "ERROR: cannot write output 'out.gpkg'\nNo space left on device"),
            ("summary", 405, 566),
            ("error", "FATAL ERROR: out of memory"),
        ]
        for chunk in (None, 1, 7):
            with self.subTest(chunk=chunk):
                events, errors = self.read(data, chunk)
                self.assertEqual(events, expected)
                self.assertEqual(errors, [expected[6][1], expected[8][1]])

    def test_a_last_line_without_newline_is_still_said(self):
        events, _ = self.read(b"ERROR: cannot open file 'x.shp'\n  No such file or directory")
        self.assertEqual(
            events, [("error", "ERROR: cannot open file 'x.shp'\nNo such file or directory")]
        )


class ArgumentsTest(unittest.TestCase):
    def test_input_format_is_left_to_the_name_only_where_dorvex_guesses_that_driver(self):
        cases = [
            ("/d/a.shp", "ESRI Shapefile", None, ["-i", "/d/a.shp"]),
            ("/d/a.GPKG", "GPKG", "tile 1", ["-i", "/d/a.GPKG", "-layer", "tile 1"]),
            ("/d/a.json", "GeoJSON", None, ["-i", "/d/a.json"]),
            # The rightmost known extension would read these as shapefiles.
            ("/d/a.shp.csv", "CSV", None, ["-i", "/d/a.shp.csv", "-iogr"]),
            ("/d/a.json", "ESRIJSON", None, ["-i", "/d/a.json", "-iogr"]),
            ("/d/a.sqlite", "SQLite", "c", ["-i", "/d/a.sqlite", "-iogr", "-layer", "c"]),
        ]
        for path, driver, layer, expected in cases:
            with self.subTest(path=path, driver=driver):
                self.assertEqual(dorvex_run.input_arguments(path, driver, layer), expected)

    def test_names_are_absolute_so_none_reads_as_an_option(self):
        cwd = os.getcwd()
        args = dorvex_run.clean_arguments(
            "dorvex", dorvex_run.input_arguments("-a.shp", "ESRI Shapefile"),
            ("-o.gpkg", None, None), removed=("-", None, None)
        )
        self.assertEqual(args[args.index("-i") + 1], os.path.join(cwd, "-a.shp"))
        self.assertEqual(args[args.index("-o") + 1], os.path.join(cwd, "-o.gpkg"))
        self.assertEqual(args[args.index("-removed") + 1], os.path.join(cwd, "-"))

    def test_options(self):
        base = ["dorvex", "-progress", "-i", "/a.shp", "-o", "/k.gpkg"]
        cases = [
            ({}, ["-overwrite"]),
            ({"min_length": 500, "min_segments": 3},
             ["-overwrite", "-len", "500.0", "-seg", "3"]),
            ({"join": True}, ["-overwrite", "-join"]),
            ({"join": True, "snap": 0.25}, ["-overwrite", "-snap", "0.25"]),
            ({"snap": 1e-3, "removed": ("/r.shp", None, None)},
             ["-overwrite", "-snap", "0.001", "-removed", "/r.shp"]),
        ]
        for kwargs, tail in cases:
            with self.subTest(**{k: str(v) for k, v in kwargs.items()}):
                self.assertEqual(
                    dorvex_run.clean_arguments("dorvex", ["-i", "/a.shp"],
                                               ("/k.gpkg", None, None), **kwargs),
                    base + tail,
                )
        self.assertEqual(
            dorvex_run.clean_arguments("dorvex", ["-i", "/a.shp"],
                                       ("/k.gml", "-oogr:GML", None))[5:8],
            ["/k.gml", "-oogr:GML", "-overwrite"],
        )
        self.assertEqual(
            dorvex_run.clean_arguments("dorvex", ["-i", "/a.shp"], ("/k.gpkg", None, "t"))[5:9],
            ["/k.gpkg", "-nln", "t", "-overwrite"],
        )

    def test_what_cannot_be_said_is_refused(self):
        with self.assertRaisesRegex(dorvex_run.DorvexError, "removed lines only to a file"):
            dorvex_run.clean_arguments("dorvex", [], ("/k.gpkg", None, None),
                                       removed=("/r.gml", "-oogr:GML", None))
        with self.assertRaisesRegex(dorvex_run.DorvexError, "cannot go in a list file"):
            dorvex_run.list_file_text(["/a.shp", "/b\n.shp"])
        self.assertEqual(dorvex_run.list_file_text(["/a.shp", "/b c.shp"]), "/a.shp\n/b c.shp\n")
        self.assertEqual(dorvex_run.output_format("/k.SHP", "ESRI Shapefile"), None)
        self.assertEqual(dorvex_run.output_format("/k.gml", "GML"), "-oogr:GML")
        with self.assertRaisesRegex(dorvex_run.DorvexError, "no GDAL driver"):
            dorvex_run.output_format("/k.xyz", "")

    def test_list_files_are_detected_from_the_usage_text(self):
        with tempfile.TemporaryDirectory() as d:
            for name, text in (("new", "  -i @FILE  inputs listed"), ("old", "  -i NAME  input")):
                path = os.path.join(d, name)
                with open(path, "w") as f:
                    f.write("#!/bin/sh\necho '%s'\n" % text)
                os.chmod(path, 0o755)
            self.assertTrue(dorvex_run.accepts_list_file(os.path.join(d, "new")))
            self.assertFalse(dorvex_run.accepts_list_file(os.path.join(d, "old")))
            self.assertFalse(dorvex_run.accepts_list_file(os.path.join(d, "missing")))


class MetadataTest(unittest.TestCase):
    def test_zip_holds_the_plugin_folder_at_its_root_with_the_program_version(self):
        # The zip is what the runs below install: it must be the tree's.
        sources = glob.glob(os.path.join(SOURCE_DIR, "qgis", "dorvex", "**", "*.*"),
                            recursive=True)
        stale = [f for f in sources if "pycache" not in f
                 and os.path.getmtime(f) > os.path.getmtime(PLUGIN_ZIP)]
        self.assertEqual(stale, [], "the plugin zip is older than these: rebuild")
        with zipfile.ZipFile(PLUGIN_ZIP) as z:
            names = z.namelist()
            metadata = z.read("dorvex/metadata.txt").decode()
        self.assertIn("dorvex/__init__.py", names)
        self.assertIn("dorvex/icons/dorvex.svg", names)
        self.assertFalse([n for n in names if not n.startswith("dorvex/") or "pycache" in n])
        version = subprocess.run([DORVEX, "--version"], capture_output=True, text=True).stdout
        self.assertIn("version=%s\n" % version.split()[1], metadata)
        self.assertIn("hasProcessingProvider=yes\n", metadata)


def find_qgis_process():
    """Debian 12's qgis_process wrapper passes an option the program refuses
    (--noversioncheck, from /etc/default/qgis): the program beside it is
    run instead."""
    found = shutil.which("qgis_process")
    if found and os.access(found + ".bin", os.X_OK):
        return found + ".bin"
    return found


def features(path, layer=None):
    """Every feature of a layer as (fields, geometry as WKB), in order."""
    from osgeo import ogr

    ds = ogr.Open(path)
    assert ds is not None, path
    lyr = ds.GetLayerByName(layer) if layer else ds.GetLayer(0)
    out = []
    for f in lyr:
        g = f.GetGeometryRef()
        out.append((f.items(), bytes(g.ExportToIsoWkb()) if g else None))
    return out


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class QgisProcessTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.qgis_process = find_qgis_process()
        cls.tmp = tempfile.mkdtemp(prefix="dorvex_qgis_")
        cls.data = os.path.join(cls.tmp, "data")
        os.mkdir(cls.data)
        for f in glob.glob(os.path.splitext(CONTOURS)[0] + ".*"):
            shutil.copy(f, cls.data)
        cls.contours = os.path.join(cls.data, os.path.basename(CONTOURS))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def profile(self, executable=None):
        """A fresh HOME whose default profile has the plugin installed from
        the zip (as Install from ZIP unpacks it), enabled, and `executable`
        as the dorvex setting; the environment to run qgis_process in."""
        home = tempfile.mkdtemp(prefix="home", dir=self.tmp)
        profile = os.path.join(home, ".local", "share", "QGIS", "QGIS3", "profiles", "default")
        sys.path.insert(0, "/usr/share/qgis/python")
        from pyplugin_installer.unzip import unzip

        unzip(PLUGIN_ZIP, os.path.join(profile, "python", "plugins"))
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("XDG_", "QGIS_")) and k != "PYTHONPATH"}
        runtime = os.path.join(home, "runtime")
        os.mkdir(runtime, 0o700)
        # The binary from the build, on PATH as an installed one would be.
        env.update(HOME=home, QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR=runtime,
                   PATH=os.path.dirname(DORVEX) + os.pathsep + env.get("PATH", ""))
        r = subprocess.run([self.qgis_process, "plugins", "enable", "dorvex"], env=env,
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        if executable:
            with open(os.path.join(profile, "QGIS", "QGIS3.ini"), "a") as f:
                f.write("\n[Processing]\nConfiguration\\DORVEX_EXECUTABLE=%s\n" % executable)
        return env

    def setUp(self):
        if not self.qgis_process:
            if no_skip():
                self.fail("qgis_process is not installed, and DORVEX_NO_SKIP is set")
            self.skipTest("qgis_process is not installed (Debian: qgis, python3-qgis)")
        self.env = self.profile()
        self.out = tempfile.mkdtemp(prefix="out", dir=self.tmp)

    def standalone(self, script, *args):
        """Runs `script` in a standalone QGIS with the installed plugin
        loaded; its standard output."""
        path = self.path("script.py")
        with open(path, "w") as f:
            f.write(STANDALONE + script)
        plugins = os.path.join(self.env["HOME"], ".local", "share", "QGIS", "QGIS3", "profiles",
                               "default", "python", "plugins")
        r = subprocess.run([sys.executable, path, plugins] + list(args), env=self.env,
                           capture_output=True, text=True, timeout=600)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r.stdout

    def clean(self, params, env=None):
        """dorvex:clean with `params` (a list of (name, value)): status,
        the parsed --json document (None on failure), standard error."""
        args = [self.qgis_process, "--json", "run", "dorvex:clean", "--"]
        args += ["%s=%s" % p for p in params]
        r = subprocess.run(args, env=env or self.env, capture_output=True, text=True,
                           timeout=600)
        doc = json.loads(r.stdout) if r.returncode == 0 and r.stdout.strip() else None
        return r.returncode, doc, r.stderr

    def cli(self, args):
        r = subprocess.run([DORVEX] + args, capture_output=True, text=True, timeout=600)
        self.assertEqual(r.returncode, 0, r.stderr)
        return [line for line in r.stderr.splitlines() if line.startswith("kept ")][0]

    def path(self, name):
        return os.path.join(self.out, name)

    def test_output_equals_the_command_lines(self):
        from osgeo import gdal

        sqlite = self.path("contours.sqlite")  # a format dorvex does not guess
        gdal.VectorTranslate(sqlite, self.contours, format="SQLite", layerName="levels")
        filtered = self.path("filtered.gpkg")  # what a layer filter leaves
        gdal.VectorTranslate(filtered, self.contours, format="GPKG", where="elev >= 0")
        cases = [
            # (what, INPUT, parameters, output, removed, the command line's input and options)
            ("shapefile to GeoPackage, removed to a shapefile", self.contours,
             [("MIN_LENGTH", "10000")], "kept.gpkg", "removed.shp",
             ["-i", self.contours, "-len", "10000"]),
            ("a filtered layer, written to a GeoPackage first; joined", self.contours +
             "|subset=\"elev\" >= 0", [("MIN_LENGTH", "0"), ("MIN_SEGMENTS", "40"),
                                        ("JOIN", "true")], "kept.shp", None,
             ["-i", filtered, "-seg", "40", "-join"]),
            ("SQLite through -iogr, snapped, to GML through GDAL", sqlite + "|layername=levels",
             [("MIN_LENGTH", "2500"), ("SNAP", "0.5")], "kept.gml", "removed.geojson",
             ["-i", sqlite, "-iogr", "-layer", "levels", "-len", "2500", "-snap", "0.5",
              "-oogr:GML"]),
        ]
        for what, source, params, output, removed, cli_args in cases:
            with self.subTest(what):
                # The same names in two folders: names show in layers and ids.
                q, c = tempfile.mkdtemp(dir=self.out), tempfile.mkdtemp(dir=self.out)
                ours, theirs = os.path.join(q, output), os.path.join(c, output)
                p = [("INPUT", source)] + params + [("OUTPUT", ours)]
                args = cli_args + ["-o", theirs]
                if removed:
                    p.append(("REMOVED", os.path.join(q, removed)))
                    args += ["-removed", os.path.join(c, removed)]
                status, doc, err = self.clean(p)
                self.assertEqual(status, 0, err)
                summary = self.cli(args)
                self.assertEqual(features(ours), features(theirs))
                if removed:
                    self.assertEqual(features(os.path.join(q, removed)),
                                     features(os.path.join(c, removed)))
                results = doc["results"]
                self.assertEqual(results["SUMMARY"], summary)
                kept, total = summary.split()[1], summary.split()[3]
                self.assertEqual((results["KEPT"], results["TOTAL"]), (int(kept), int(total)))
                self.assertTrue(results["OUTPUT"].startswith(ours), results["OUTPUT"])
                self.assertIn(summary, doc["log"]["info"])

    def test_a_memory_layer_is_written_out_for_dorvex(self):
        # A layer that is no file, as a script or a model step hands one over.
        stdout = self.standalone(MEMORY_SCRIPT, self.contours, self.path("mem.gpkg"))
        self.assertIn("writing 'contours' to a GeoPackage for dorvex", stdout)
        self.cli(["-i", self.contours, "-len", "20000", "-o", self.path("cli.gpkg")])
        self.assertEqual(features(self.path("mem.gpkg")), features(self.path("cli.gpkg")))

    def test_a_model_chains_two_runs(self):
        # The model is made with the plugin loaded (its steps' outputs come
        # from the algorithm), then run by qgis_process as a user's would.
        model = self.path("twice.model3")
        self.standalone(MODEL_SCRIPT, model)
        out = self.path("model_kept.gpkg")
        r = subprocess.run(
            [self.qgis_process, "--json", "run", model, "--", "contours=" + self.contours,
             "second:kept=" + out], env=self.env, capture_output=True, text=True, timeout=600)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        first = self.path("first.gpkg")
        self.cli(["-i", self.contours, "-len", "1000", "-o", first])
        self.cli(["-i", first, "-len", "20000", "-o", self.path("second.gpkg")])
        self.assertEqual(features(out), features(self.path("second.gpkg")))

    def test_a_named_geopackage_layer_is_added_beside_the_others(self):
        ours, theirs = self.path("ours.gpkg"), self.path("theirs.gpkg")
        for name in (ours, theirs):
            self.cli(["-i", self.contours, "-len", "30000", "-o", name, "-nln", "other"])
        value = "ogr:dbname='%s' table=\"kept\" (geom)" % ours
        for _ in range(2):  # the second run replaces the layer it wrote
            status, doc, err = self.clean([("INPUT", self.contours), ("MIN_LENGTH", "9000"),
                                           ("OUTPUT", value)])
            self.assertEqual(status, 0, err)
        self.assertEqual(doc["results"]["OUTPUT"], ours + "|layername=kept")
        self.cli(["-i", self.contours, "-len", "9000", "-o", theirs, "-nln", "kept"])
        for layer in ("other", "kept"):
            self.assertEqual(features(ours, layer), features(theirs, layer))

    def test_dorvex_errors_and_warnings_reach_the_log(self):
        status, _, err = self.clean([("INPUT", self.contours), ("OUTPUT", self.contours)])
        self.assertNotEqual(status, 0)
        self.assertIn("ERROR: input and output are the same file '%s'" % self.contours, err)
        self.assertIn("dorvex failed (exit status 1)", err)
        # An error's reason, on dorvex's next line, comes with it.
        blocked = self.path("file")
        open(blocked, "w").close()
        status, _, err = self.clean([("INPUT", self.contours),
                                     ("OUTPUT", os.path.join(blocked, "kept.gpkg"))])
        self.assertNotEqual(status, 0)
        self.assertIn("ERROR: cannot open %s\nNot a directory" % os.path.join(blocked, "kept.gpkg"),
                      err)
        from osgeo import ogr

        points = self.path("points.gpkg")
        ds = ogr.GetDriverByName("GPKG").CreateDataSource(points)
        layer = ds.CreateLayer("points", geom_type=ogr.wkbPoint)
        f = ogr.Feature(layer.GetLayerDefn())
        f.SetGeometry(ogr.CreateGeometryFromWkt("POINT (1 2)"))
        layer.CreateFeature(f)
        ds = None
        status, _, err = self.clean([("INPUT", points), ("OUTPUT", self.path("p.gpkg"))])
        self.assertNotEqual(status, 0)
        self.assertIn("the input layer 'points' has no lines or polygons", err)
        status, doc, err = self.clean([("INPUT", self.contours), ("MIN_LENGTH", "1e12"),
                                       ("OUTPUT", self.path("none.gpkg"))])
        self.assertEqual(status, 0, err)
        self.assertIn("WARNING: every polyline was removed", doc["log"]["warning"])
        self.assertEqual(doc["results"]["KEPT"], 0)

    def test_without_dorvex_the_run_says_where_to_set_it(self):
        env = self.profile("/nonexistent/dorvex")
        status, _, err = self.clean([("INPUT", self.contours), ("OUTPUT", self.path("k.gpkg"))],
                                    env)
        self.assertNotEqual(status, 0)
        self.assertIn("'/nonexistent/dorvex', is not an executable file", err)
        env = self.profile() | {"PATH": "/usr/bin:/bin"}
        status, _, err = self.clean([("INPUT", self.contours), ("OUTPUT", self.path("k.gpkg"))],
                                    env)
        self.assertNotEqual(status, 0)
        self.assertIn("dorvex was not found on PATH", err)

    def test_a_cancelled_run_keeps_the_earlier_output(self):
        # dorvex stands still once its output is begun: the executable set
        # is the real one with a removed output to a FIFO nobody reads, so
        # the run waits in its open until Cancel.
        fifo = self.path("held.tqa")
        os.mkfifo(fifo)
        held = self.path("held-dorvex")
        with open(held, "w") as f:
            f.write('#!/bin/sh\nexec "%s" "$@" -removed "%s"\n' % (DORVEX, fifo))
        os.chmod(held, 0o755)
        env = self.profile(held)
        earlier = self.path("earlier.gpkg")
        self.cli(["-i", self.contours, "-len", "20000", "-o", earlier])
        before = digest(earlier)
        child = subprocess.Popen(
            [self.qgis_process, "run", "dorvex:clean", "--", "INPUT=" + self.contours,
             "MIN_LENGTH=10", "OUTPUT=" + earlier],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            # The run is under way once dorvex has made its private directory.
            deadline = time.monotonic() + 300
            while not glob.glob(self.path(".earlier.gpkg.dorvex-*")):
                if child.poll() is not None:
                    self.fail("qgis_process ended first:\n" + child.stdout.read())
                self.assertLess(time.monotonic(), deadline, "dorvex never began its output")
                time.sleep(0.05)
            # Ctrl+C in qgis_process is Processing's Cancel.
            child.send_signal(signal.SIGINT)
            out, _ = child.communicate(timeout=300)
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
        self.assertNotEqual(child.returncode, 0, out)
        self.assertIn("cancelled: dorvex was stopped", out)
        self.assertEqual(digest(earlier), before)
        self.assertEqual(glob.glob(self.path(".earlier*")), [])

    def test_several_inputs(self):
        from osgeo import gdal

        west = self.path("west.shp")
        gdal.VectorTranslate(west, self.contours, spatFilter=(0, 0, 420000, 1e7))
        params = [("INPUT", west), ("INPUT", self.contours), ("MIN_LENGTH", "10000"),
                  ("JOIN", "true"), ("OUTPUT", self.path("k.gpkg"))]
        status, doc, err = self.clean(params)
        if not dorvex_run.accepts_list_file(DORVEX):
            self.assertNotEqual(status, 0)
            self.assertIn("several input layers need a dorvex that reads a list of inputs", err)
            return
        self.assertEqual(status, 0, err)
        listed = self.path("inputs.txt")
        with open(listed, "w") as f:
            f.write("%s\n%s\n" % (west, self.contours))
        summary = self.cli(["-i", "@" + listed, "-len", "10000", "-join", "-o",
                            self.path("c.gpkg")])
        self.assertEqual(doc["results"]["SUMMARY"], summary)
        self.assertEqual(features(self.path("k.gpkg")), features(self.path("c.gpkg")))


# A standalone QGIS with Processing and the plugin installed in the folder
# argv[1]; the script's own arguments follow.
STANDALONE = r"""
import os
import sys
from qgis.core import *
app = QgsApplication([], False)
app.initQgis()
sys.path.insert(0, '/usr/share/qgis/python/plugins')
import processing
from processing.core.Processing import Processing
Processing.initialize()
sys.path.insert(0, sys.argv[1])
import dorvex
plugin = dorvex.classFactory(None)
plugin.initProcessing()
args = sys.argv[2:]
"""

# dorvex:clean on a memory layer, as a script or a model step hands one
# over: args[0] the contours, args[1] the output.
MEMORY_SCRIPT = r"""
source = QgsVectorLayer(args[0], 'file', 'ogr')
memory = source.materialize(QgsFeatureRequest())
memory.setName('contours')
assert memory.providerType() == 'memory', memory.providerType()
class Feedback(QgsProcessingFeedback):
    def pushInfo(self, text):
        print(text)
result = processing.run('dorvex:clean', {'INPUT': [memory], 'MIN_LENGTH': 20000,
                                         'OUTPUT': args[1]}, feedback=Feedback())
print(result)
sys.stdout.flush()
os._exit(0)  # past QGIS's own teardown, which may crash in a script
"""

# Saves to args[0] a model of two dorvex:clean steps: 1000 units, then
# 20000 on the first step's temporary output, the model's output 'kept'.
MODEL_SCRIPT = r"""
m = QgsProcessingModelAlgorithm('clean twice', 'tests')
m.addModelParameter(QgsProcessingParameterMultipleLayers(
    'contours', 'contours', QgsProcessing.TypeVectorAnyGeometry),
    QgsProcessingModelParameter('contours'))
first = QgsProcessingModelChildAlgorithm('dorvex:clean')
first.setChildId('first')
first.addParameterSources('INPUT', [
    QgsProcessingModelChildParameterSource.fromModelParameter('contours')])
first.addParameterSources('MIN_LENGTH', [
    QgsProcessingModelChildParameterSource.fromStaticValue(1000)])
m.addChildAlgorithm(first)
second = QgsProcessingModelChildAlgorithm('dorvex:clean')
second.setChildId('second')
second.addParameterSources('INPUT', [
    QgsProcessingModelChildParameterSource.fromChildOutput('first', 'OUTPUT')])
second.addParameterSources('MIN_LENGTH', [
    QgsProcessingModelChildParameterSource.fromStaticValue(20000)])
kept = QgsProcessingModelOutput('kept', 'kept')
kept.setChildId('second')
kept.setChildOutputName('OUTPUT')
second.setModelOutputs({'kept': kept})
m.addChildAlgorithm(second)
assert m.toFile(args[0])
sys.stdout.flush()
os._exit(0)
"""


def main():
    groups = {
        "Unit": [StderrReaderTest, ArgumentsTest, MetadataTest],
        "Process": [QgisProcessTest],
    }
    names = sys.argv[1:] or list(groups)
    if "Process" in names and not find_qgis_process() and not no_skip():
        if names == ["Process"]:
            print("qgis_process is not installed (Debian: qgis, python3-qgis): skipped")
            sys.exit(77)
        names.remove("Process")
    suite = unittest.TestSuite()
    loader = unittest.TestLoader()
    for name in names:
        for case in groups[name]:
            suite.addTests(loader.loadTestsFromTestCase(case))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
