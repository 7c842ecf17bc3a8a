"""Workbook exec endpoints (not built yet)."""


def routes():
    return []
