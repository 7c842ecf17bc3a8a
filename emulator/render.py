"""Workbook render endpoints (not built yet)."""


def routes():
    return []
