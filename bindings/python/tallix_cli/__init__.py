"""The ``tallix`` command: exact statistics of data files, their state hashes and
state files that merge.

``tallix stats FILE...`` reads Parquet, Arrow IPC/Feather and CSV files through
pyarrow (the ``files`` extra: ``pip install 'tallix[files]'``); ``tallix merge
STATE...`` merges the state files that ``--save-states`` wrote. Also run as
``python -m tallix_cli``.
"""
from .cli import main

__all__ = ["main"]
