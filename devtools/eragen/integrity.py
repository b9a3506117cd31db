"""Checks a generated era before it is used, and lists what the generator wrote.

`verify(root)` reads the era's records and checks every file its manifest lists
against the recorded size and SHA-256, so a flipped byte anywhere (a mask, a
vocabulary, the signals index, the vault) is found before anything reads it.
`generated_files(root)` is what an earlier run of the generator left at
`root`; the generator removes what it no longer writes, so writing one profile
over another leaves no stale features behind.
"""

from __future__ import annotations

import json
from pathlib import Path


class DamagedEra(Exception):
    """A file of a generated era is missing, unreadable or not what its record says."""

    def __init__(self, path: Path, reason: str):
        super().__init__(f"{path}: {reason}")
        self.path = Path(path)
        self.reason = reason


def read_json(path: Path) -> dict:
    path = Path(path)
    try:
        value = json.loads(path.read_bytes())
    except FileNotFoundError:
        raise DamagedEra(path, "missing") from None
    except OSError as exc:
        raise DamagedEra(path, f"unreadable ({exc.strerror})") from None
    except (UnicodeDecodeError, json.JSONDecodeError):
        raise DamagedEra(path, "not valid JSON") from None
    if not isinstance(value, dict):
        raise DamagedEra(path, "not a JSON object")
    return value


def _listed(manifest_path: Path, manifest: dict) -> dict:
    files = manifest.get("files")
    if not isinstance(files, dict) or not files:
        raise DamagedEra(manifest_path, "lists no files")
    for rel, entry in files.items():
        parts = Path(rel).parts
        # The manifest chooses which files are read: keep it inside the era.
        if not isinstance(rel, str) or not rel or Path(rel).is_absolute() or ".." in parts:
            raise DamagedEra(manifest_path, f"lists a path outside the era: {rel!r}")
        if not isinstance(entry, dict) or not isinstance(entry.get("sha256"), str):
            raise DamagedEra(manifest_path, f"has no digest for {rel}")
    return files


def verify(root, era_number: int) -> dict:
    """Check the era at `root` and return its platform record and manifest:
    ``{"platform": ..., "manifest": ...}``. Raises `DamagedEra` naming the
    first file that is missing or does not match its manifest entry."""
    from .era import sha256_file  # era imports this module

    root = Path(root)
    platform = read_json(root / "platform.json")
    data_dir = root / "eras" / str(era_number) / "data"
    manifest_path = data_dir / "manifest.json"
    manifest = read_json(manifest_path)
    for rel, entry in sorted(_listed(manifest_path, manifest).items()):
        path = data_dir / rel
        try:
            size = path.stat().st_size
            if "size" in entry and size != entry["size"]:
                raise DamagedEra(path, f"has {size} bytes, its manifest entry says {entry['size']}")
            digest = sha256_file(path)
        except FileNotFoundError:
            raise DamagedEra(path, "missing") from None
        except OSError as exc:
            raise DamagedEra(path, f"unreadable ({exc.strerror})") from None
        if digest != entry["sha256"]:
            raise DamagedEra(path, "does not match its manifest digest")
    return {"platform": platform, "manifest": manifest}


def generated_files(root) -> set:
    """The files an earlier generation wrote at `root` (empty when there is none)."""
    root = Path(root).resolve()
    try:
        platform = json.loads((root / "platform.json").read_bytes())
        eras = [int(e) for e in platform.get("eras", [])]
    except (OSError, ValueError, TypeError, AttributeError):
        return set()
    out = {root / "platform.json", root / "server" / "secrets.json"}
    for number in eras:
        out.add(root / "server" / "eras" / f"{number}.json")
        era_dir = root / "eras" / str(number)
        out.add(era_dir / "golden.json")
        data_dir = era_dir / "data"
        out.update((data_dir / "manifest.json", data_dir / "shuffle_seed.enc"))
        try:
            files = json.loads((data_dir / "manifest.json").read_bytes()).get("files", {})
        except (OSError, ValueError, AttributeError):
            continue
        for rel in files if isinstance(files, dict) else ():
            if isinstance(rel, str) and not Path(rel).is_absolute() and ".." not in Path(rel).parts:
                out.add(data_dir / rel)
    return out


def remove_stale(root, before: set) -> None:
    """Remove what an earlier generation wrote and this one did not, and the
    directories that leaves empty."""
    root = Path(root).resolve()
    for path in sorted(before - generated_files(root), reverse=True):
        try:
            path.unlink()
        except FileNotFoundError:
            pass
        parent = path.parent
        while parent != root and root in parent.parents:
            try:
                parent.rmdir()
            except OSError:
                break
            parent = parent.parent
