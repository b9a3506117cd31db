"""Cloud-storage client for gs:// matrix bundles.

The bundle module asks `create_gcs_client()` for a client on every cloud
operation. The client library and the credentials are outside this package:
when either is missing the call fails with a message that says which, rather
than with an import or authentication error from deep inside the library.
"""


class GCSClientUnavailable(RuntimeError):
    """No usable Google Cloud Storage client could be made."""


def create_gcs_client():
    try:
        from google.cloud import storage  # type: ignore[import-not-found]
    except ImportError as exc:
        raise GCSClientUnavailable(
            "gs:// bundles need the google-cloud-storage package, which is not installed"
        ) from exc
    try:
        return storage.Client()
    except Exception as exc:  # credentials, project or transport
        raise GCSClientUnavailable(
            f"could not create a Google Cloud Storage client for gs:// bundles: {exc}"
        ) from exc
