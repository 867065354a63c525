"""dorvex: a Processing provider that runs the dorvex command-line cleaner."""


def classFactory(iface):  # noqa: N802 (QGIS's name)
    from .plugin import DorvexPlugin

    return DorvexPlugin(iface)
