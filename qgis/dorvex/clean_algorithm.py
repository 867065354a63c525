"""dorvex:clean, the Processing face of one dorvex run."""

import os
import re
import shlex
import shutil
import tempfile

from qgis.core import (
    QgsProcessing,
    QgsProcessingAlgorithm,
    QgsProcessingException,
    QgsProcessingOutputNumber,
    QgsProcessingOutputString,
    QgsProcessingParameterBoolean,
    QgsProcessingParameterMultipleLayers,
    QgsProcessingParameterNumber,
    QgsProcessingParameterVectorDestination,
    QgsProcessingUtils,
    QgsProviderRegistry,
    QgsVectorFileWriter,
    QgsVectorLayer,
    QgsWkbTypes,
)
from qgis.PyQt.QtCore import QCoreApplication, QThread
from qgis.PyQt.QtGui import QIcon

from . import dorvex_run
from .dorvex_run import DorvexError

# A layer of a file as Processing names it: ogr:dbname='PATH' table="NAME" (geom)
OGR_TABLE = re.compile(r"^ogr:dbname='((?:[^']|'')*)' table=\"((?:[^\"]|\"\")*)\"")

# The only parts of an OGR source that name nothing but the file and layer.
PLAIN_URI_KEYS = {"path", "layerName", "layerId"}


def tr(text):
    return QCoreApplication.translate("dorvex", text)


class CleanAlgorithm(QgsProcessingAlgorithm):
    INPUT = "INPUT"
    MIN_LENGTH = "MIN_LENGTH"
    MIN_SEGMENTS = "MIN_SEGMENTS"
    JOIN = "JOIN"
    SNAP = "SNAP"
    OUTPUT = "OUTPUT"
    REMOVED = "REMOVED"
    KEPT = "KEPT"
    TOTAL = "TOTAL"
    SUMMARY = "SUMMARY"

    def createInstance(self):  # noqa: N802
        return CleanAlgorithm()

    def name(self):
        return "clean"

    def displayName(self):  # noqa: N802
        return tr("Clean polylines")

    def icon(self):
        return QIcon(os.path.join(os.path.dirname(__file__), "icons", "dorvex.svg"))

    def shortHelpString(self):  # noqa: N802
        return tr(
            "Joins the segments of the input into connected polylines, removes every "
            "polyline with fewer segments than Minimum segments or shorter than Minimum "
            "length, and writes the rest, all with the dorvex program while the data "
            "stream past (memory stays small for inputs of any size).\n\n"
            "Lengths are in the layer's units, or geodesic metres for longitude/latitude "
            "layers. With both thresholds 0, dorvex removes lines shorter than 5 units.\n"
            "Join: pieces whose ends lie at the same point become one polyline (tiles, "
            "segment soups); Snap distance > 0 also joins ends that close (implies "
            "Join).\n"
            "Several input layers are read as one stream, in their order (join tiles "
            "with Join).\n\n"
            "dorvex must be installed: on PATH, or named in Settings > Options > "
            "Processing > Providers > dorvex. Cancel stops it; the outputs are then "
            "left as they were before the run."
        )

    def initAlgorithm(self, config=None):  # noqa: N802
        self.addParameter(
            QgsProcessingParameterMultipleLayers(
                self.INPUT,
                tr("Input layers (lines or polygons; several are read as one)"),
                QgsProcessing.TypeVectorAnyGeometry,
            )
        )
        self.addParameter(
            QgsProcessingParameterNumber(
                self.MIN_LENGTH,
                tr("Minimum length (layer units; metres for longitude/latitude)"),
                QgsProcessingParameterNumber.Double,
                defaultValue=5.0,
                minValue=0.0,
            )
        )
        self.addParameter(
            QgsProcessingParameterNumber(
                self.MIN_SEGMENTS,
                tr("Minimum segments"),
                QgsProcessingParameterNumber.Integer,
                defaultValue=0,
                minValue=0,
            )
        )
        self.addParameter(
            QgsProcessingParameterBoolean(
                self.JOIN, tr("Join pieces whose ends meet"), defaultValue=False
            )
        )
        self.addParameter(
            QgsProcessingParameterNumber(
                self.SNAP,
                tr("Snap distance for joining ends (0: exact ends only)"),
                QgsProcessingParameterNumber.Double,
                defaultValue=0.0,
                minValue=0.0,
            )
        )
        self.addParameter(
            QgsProcessingParameterVectorDestination(
                self.OUTPUT, tr("Kept polylines"), QgsProcessing.TypeVectorLine
            )
        )
        self.addParameter(
            QgsProcessingParameterVectorDestination(
                self.REMOVED,
                tr("Removed polylines"),
                QgsProcessing.TypeVectorLine,
                optional=True,
                createByDefault=False,
            )
        )
        self.addOutput(QgsProcessingOutputNumber(self.KEPT, tr("Polylines kept")))
        self.addOutput(QgsProcessingOutputNumber(self.TOTAL, tr("Polylines in the input")))
        self.addOutput(QgsProcessingOutputString(self.SUMMARY, tr("dorvex's summary")))

    def processAlgorithm(self, parameters, context, feedback):  # noqa: N802
        from processing.core.ProcessingConfig import ProcessingConfig

        from .provider import EXECUTABLE_SETTING

        try:
            binary = dorvex_run.find_binary(ProcessingConfig.getSetting(EXECUTABLE_SETTING))
        except DorvexError as e:
            raise QgsProcessingException(str(e)) from e
        sources = self.input_layers(parameters, context)
        if not sources:
            raise QgsProcessingException(tr("no input layer"))
        several = len(sources) > 1
        if several and not dorvex_run.accepts_list_file(binary):
            raise QgsProcessingException(
                tr(
                    "several input layers need a dorvex that reads a list of inputs "
                    "(-i @FILE), and '%s' does not: merge the layers first, or install "
                    "a newer dorvex"
                )
                % binary
            )
        output, output_result = self.destination(parameters, self.OUTPUT, context)
        removed, removed_result = self.destination(parameters, self.REMOVED, context)
        scratch = tempfile.mkdtemp(prefix="dorvex-", dir=QgsProcessingUtils.tempFolder())
        try:
            inputs = self.input_arguments(sources, several, scratch, context, feedback)
            if feedback.isCanceled():
                raise QgsProcessingException(tr("cancelled before dorvex was started"))
            args = dorvex_run.clean_arguments(
                binary,
                inputs,
                output,
                min_length=self.parameterAsDouble(parameters, self.MIN_LENGTH, context),
                min_segments=self.parameterAsInt(parameters, self.MIN_SEGMENTS, context),
                join=self.parameterAsBool(parameters, self.JOIN, context),
                snap=self.parameterAsDouble(parameters, self.SNAP, context),
                removed=removed,
            )
            return self.run_dorvex(args, feedback, output_result, removed_result)
        except DorvexError as e:
            raise QgsProcessingException(str(e)) from e
        finally:
            shutil.rmtree(scratch, ignore_errors=True)

    def run_dorvex(self, args, feedback, output_result, removed_result):
        feedback.pushCommandInfo(" ".join(shlex.quote(a) for a in args))
        summary = {}

        def on_progress(percent, _text):
            if percent is not None:
                feedback.setProgress(percent)

        def on_message(kind, text):
            if kind == "error":
                feedback.reportError(text)
            elif kind == "warning":
                feedback.pushWarning(text)
            else:
                feedback.pushInfo(text)

        def on_summary(text, kept, total):
            summary.update(text=text, kept=kept, total=total)
            feedback.pushInfo(text)

        app = QCoreApplication.instance()
        in_main_thread = app is not None and QThread.currentThread() == app.thread()

        def is_cancelled():
            # On the main thread (qgis_process, or an algorithm run without
            # threading) the events that deliver Cancel, and qgis_process's
            # Ctrl+C, wait for someone to process them.
            if in_main_thread:
                QCoreApplication.processEvents()
            return feedback.isCanceled()

        reader = dorvex_run.StderrReader(on_progress, on_message, on_summary)
        status, cancelled = dorvex_run.run(args, reader, is_cancelled)
        if cancelled:
            raise QgsProcessingException(
                tr("cancelled: dorvex was stopped, and its outputs are as they were before")
            )
        if status != 0:
            why = reader.errors[-1] if reader.errors else ""
            if status < 0:
                raise QgsProcessingException(tr("dorvex was ended by signal %d") % -status)
            raise QgsProcessingException(
                tr("dorvex failed (exit status %d)%s") % (status, ": " + why if why else "")
            )
        feedback.setProgress(100)
        results = {
            self.OUTPUT: output_result,
            self.KEPT: summary.get("kept"),
            self.TOTAL: summary.get("total"),
            self.SUMMARY: summary.get("text"),
        }
        if removed_result:
            results[self.REMOVED] = removed_result
        return results

    def input_layers(self, parameters, context):
        """(layer, selected features only) for each input, in order. A
        multiple-layers parameter hands over whole layers: QGIS 3.22 offers
        no selection there, so every input is all of its layer."""
        sources = []
        for layer in self.parameterAsLayerList(parameters, self.INPUT, context):
            if not isinstance(layer, QgsVectorLayer) or not layer.isValid():
                raise QgsProcessingException(tr("cannot open the input layer '%s'") % layer)
            selected = False
            if layer.geometryType() not in (
                QgsWkbTypes.LineGeometry,
                QgsWkbTypes.PolygonGeometry,
            ):
                raise QgsProcessingException(
                    tr("the input layer '%s' has no lines or polygons: dorvex cleans polylines")
                    % layer.name()
                )
            sources.append((layer, selected))
        return sources

    def input_arguments(self, sources, several, scratch, context, feedback):
        """The input arguments: files as they are, everything else first
        written to a GeoPackage in `scratch`. Several inputs go in a list
        file, each name standing for its file's only layer."""
        names, args = [], []
        for n, (layer, selected) in enumerate(sources):
            plain = None if selected else plain_file(layer)
            if plain and several and not dorvex_run.stands_alone(*plain, layer_count(plain[0])):
                plain = None
            if plain:
                path, driver, layer_name = plain
            else:
                path = self.export(layer, selected, os.path.join(scratch, "input%d.gpkg" % n),
                                   context, feedback)
                driver, layer_name = "GPKG", None
            if several:
                names.append(os.path.abspath(path))
            else:
                args = dorvex_run.input_arguments(path, driver, layer_name)
        if several:
            list_file = os.path.join(scratch, "inputs.txt")
            with open(list_file, "w", encoding="utf-8") as f:
                f.write(dorvex_run.list_file_text(names))
            args = ["-i", "@" + list_file]
        return args

    def export(self, layer, selected, path, context, feedback):
        feedback.pushInfo(tr("writing '%s' to a GeoPackage for dorvex") % layer.name())
        options = QgsVectorFileWriter.SaveVectorOptions()
        options.driverName = "GPKG"
        options.layerName = layer.name() or "input"
        options.onlySelectedFeatures = selected
        options.feedback = feedback
        result = QgsVectorFileWriter.writeAsVectorFormatV3(
            layer, path, context.transformContext(), options
        )
        if result[0] != QgsVectorFileWriter.NoError:
            raise QgsProcessingException(
                tr("cannot write '%s' to a GeoPackage: %s") % (layer.name(), result[1])
            )
        return path

    def destination(self, parameters, name, context):
        """((path, format option, layer name), the value to report) of a
        destination parameter, or (None, None) when it is not wanted."""
        if name == self.REMOVED and not parameters.get(name):
            return None, None
        value = self.parameterAsOutputLayer(parameters, name, context)
        if not value:
            return None, None
        layer = None
        m = OGR_TABLE.match(value)
        if m:
            # "Save to GeoPackage" with a layer name.
            value, layer = m.group(1).replace("''", "'"), m.group(2).replace('""', '"')
        elif re.match(r"^[A-Za-z][A-Za-z0-9_]*:(?![\\/])", value):
            # memory:, postgis:, and the like (not C:/ or C:\).
            raise QgsProcessingException(
                tr("dorvex writes files; '%s' is not a file (save to a file instead)") % value
            )
        driver = QgsVectorFileWriter.driverForExtension(dorvex_run.extension(value))
        try:
            fmt = dorvex_run.output_format(value, driver)
        except DorvexError as e:
            raise QgsProcessingException(str(e)) from e
        result = value
        if layer or dorvex_run.extension(value) == ".gpkg":
            # The layer written; by default dorvex names it after the file,
            # and the file may hold others.
            name = layer or os.path.splitext(os.path.basename(value))[0]
            result = "%s|layername=%s" % (value, name)
        return (value, fmt, layer), result


def layer_count(path):
    from osgeo import gdal

    ds = gdal.OpenEx(path, gdal.OF_VECTOR)
    return ds.GetLayerCount() if ds is not None else 0


def plain_file(layer):
    """(path, GDAL driver, layer name) when dorvex can read the layer
    itself: all of one layer of a file through GDAL, with no filter; else
    None."""
    if layer.providerType() != "ogr" or layer.subsetString():
        return None
    parts = QgsProviderRegistry.instance().decodeUri("ogr", layer.source())
    if any(v not in (None, "") for k, v in parts.items() if k not in PLAIN_URI_KEYS):
        return None
    path = parts.get("path") or ""
    if not os.path.isfile(path):
        return None
    layer_name = parts.get("layerName") or None
    if parts.get("layerId") not in (None, "") and not layer_name:
        return None
    driver = layer.dataProvider().storageType()
    return path, driver, layer_name
