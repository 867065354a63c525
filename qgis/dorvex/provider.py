"""The dorvex Processing provider and its one setting, the executable."""

import os

from qgis.core import QgsProcessingProvider
from qgis.PyQt.QtGui import QIcon

from .clean_algorithm import CleanAlgorithm

# The Processing setting that names the dorvex executable; empty: PATH.
EXECUTABLE_SETTING = "DORVEX_EXECUTABLE"

ICON_DIR = os.path.join(os.path.dirname(__file__), "icons")


class DorvexProvider(QgsProcessingProvider):
    def load(self):
        from processing.core.ProcessingConfig import ProcessingConfig, Setting

        ProcessingConfig.settingIcons[self.name()] = self.icon()
        ProcessingConfig.addSetting(
            Setting(
                self.name(),
                EXECUTABLE_SETTING,
                self.tr("dorvex executable (empty: the dorvex found on PATH)"),
                "",
                valuetype=Setting.FILE,
            )
        )
        ProcessingConfig.readSettings()
        self.refreshAlgorithms()
        return True

    def unload(self):
        from processing.core.ProcessingConfig import ProcessingConfig

        ProcessingConfig.removeSetting(EXECUTABLE_SETTING)

    def id(self):
        return "dorvex"

    def name(self):
        return "dorvex"

    def longName(self):  # noqa: N802
        return self.tr("dorvex polyline cleaner")

    def icon(self):
        return QIcon(self.svgIconPath())

    def svgIconPath(self):  # noqa: N802
        return os.path.join(ICON_DIR, "dorvex.svg")

    def loadAlgorithms(self):  # noqa: N802
        self.addAlgorithm(CleanAlgorithm())
