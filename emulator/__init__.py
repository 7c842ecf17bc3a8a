"""Local stand-in for the document service and the management service.

Run as ``python3 -m emulator``; see ``__main__`` for the flags. Contract
behaviour is the default; faults come only from the control interface under
``/_emu/`` (see ``control``).
"""
