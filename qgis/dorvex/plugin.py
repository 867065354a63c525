"""Registers the provider with Processing, in the desktop and in qgis_process."""

from qgis.core import QgsApplication

from .provider import DorvexProvider


class DorvexPlugin:
    def __init__(self, iface):
        self.iface = iface
        self.provider = None

    # qgis_process calls this alone (hasProcessingProvider=yes); the
    # desktop calls initGui, which calls it too.
    def initProcessing(self):  # noqa: N802
        if self.provider is None:
            self.provider = DorvexProvider()
            QgsApplication.processingRegistry().addProvider(self.provider)

    def initGui(self):  # noqa: N802
        self.initProcessing()

    def unload(self):
        if self.provider is not None:
            QgsApplication.processingRegistry().removeProvider(self.provider)
            self.provider = None
