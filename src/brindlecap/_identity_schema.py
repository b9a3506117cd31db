"""Identity tables of the tracking database: one row per agent instance and
one per author wallet. Other tables reference both by their integer ``id``."""

INSTANCES_DDL_SQLITE = """CREATE TABLE IF NOT EXISTS instances (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        instance_key TEXT NOT NULL UNIQUE,
        created_at REAL NOT NULL
    )"""

AUTHORS_DDL_SQLITE = """CREATE TABLE IF NOT EXISTS authors (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        wallet TEXT NOT NULL UNIQUE,
        created_at REAL NOT NULL
    )"""
