import os
from pathlib import Path

import pytest


class DirectoryBlob:
    """One object of DirectoryClient: its bytes live in a file under the root."""

    def __init__(self, client, bucket, key):
        self._client = client
        self._path = Path(client.root) / bucket / key.replace("/", "%2F")
        self.name = key
        self.metadata = client.metadata.get(str(self._path))
        self.size = None

    def exists(self):
        return self._path.is_file()

    def reload(self):
        self.size = self._path.stat().st_size

    def download_as_bytes(self):
        return self._path.read_bytes()

    def upload_from_string(self, data, content_type=None):
        self._path.parent.mkdir(parents=True, exist_ok=True)
        self._path.write_bytes(bytes(data))
        self._client.content_types[str(self._path)] = content_type
        self._client.uploads.append((self.name, content_type))
        if self.metadata is not None:
            self._client.metadata[str(self._path)] = dict(self.metadata)

    def patch(self):
        self._client.metadata[str(self._path)] = dict(self.metadata or {})

    def delete(self):
        os.remove(self._path)


class DirectoryBucket:
    def __init__(self, client, name):
        self._client = client
        self.name = name

    def blob(self, key):
        return DirectoryBlob(self._client, self.name, key)


class DirectoryClient:
    """A cloud-storage client whose buckets are directories on the local disk."""

    def __init__(self, root):
        self.root = str(root)
        self.metadata = {}
        self.content_types = {}
        self.uploads = []

    def bucket(self, name):
        return DirectoryBucket(self, name)


@pytest.fixture
def gp():
    from brindlecap import _gridparcel

    yield _gridparcel
    _gridparcel.set_gcs_client_factory(None)


@pytest.fixture
def cloud(gp, tmp_path):
    """Installs a directory-backed client; counts how often the factory runs."""
    client = DirectoryClient(tmp_path / "store")
    client.factory_calls = 0

    def factory():
        client.factory_calls += 1
        return client

    gp.set_gcs_client_factory(factory)
    return client
