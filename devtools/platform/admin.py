"""A small client of the platform's admin surface, for tests and scripts."""

from __future__ import annotations

import json
import urllib.request

ADMIN_HEADER = "X-Brindlecap-Admin"


class AdminClient:
    def __init__(self, url: str, admin_token: str, timeout: float = 10.0):
        self.url = url.rstrip("/")
        self._token = admin_token
        self._timeout = timeout

    def _call(self, method: str, action: str, body: dict | None = None) -> dict:
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(f"{self.url}/_admin/{action}", data=data, method=method,
                                         headers={ADMIN_HEADER: self._token,
                                                  "Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=self._timeout) as response:
            return json.loads(response.read().decode())

    def fault(self, path: str, action: str, *, method: str | None = None, times: int = 1,
              **options) -> dict:
        """Inject `action` into the next `times` requests matching `path`
        (a trailing "*" matches a prefix) and, when given, `method`.

        Actions: status (status=, body=, retry_after=), reset, reset_after_commit,
        delay (seconds=; until_cleared=True ends it sooner, once the faults
        are cleared), truncate (bytes=), corrupt (offset=), body (text=, status=),
        redirect (location=, status=)."""
        return self._call("POST", "faults", {"match": {"path": path, "method": method},
                                             "action": action, "times": times, **options})

    def clear_faults(self) -> dict:
        return self._call("DELETE", "faults")

    def advance_era(self) -> dict:
        return self._call("POST", "era/advance", {})

    def touch_manifest(self) -> dict:
        return self._call("POST", "manifest/touch", {})

    def ban(self, address: str, *, seconds: float = 3600.0, ban_expiry: float | None = None) -> dict:
        body = {"address": address, "seconds": seconds}
        if ban_expiry is not None:
            body["ban_expiry"] = ban_expiry
        return self._call("POST", "ban", body)

    def unban(self, address: str) -> dict:
        return self._call("POST", "unban", {"address": address})

    def revoke(self, address: str | None = None) -> dict:
        return self._call("POST", "revoke", {"address": address})

    def set_token_ttl(self, seconds: float, *, expire_now: bool = False) -> dict:
        return self._call("POST", "ttl", {"seconds": seconds, "expire_now": expire_now})

    def set_clock_offset(self, seconds: float) -> dict:
        """Run the platform's clock `seconds` ahead of the machine's (behind
        when negative): token expiries, bans and the login window follow it."""
        return self._call("POST", "clock", {"offset_seconds": seconds})

    def add_invite(self, code: str) -> dict:
        return self._call("POST", "invites", {"code": code})

    def script_statuses(self, statuses: list, submission_id: str = "*") -> dict:
        """Statuses the next polls of `submission_id` return, in order; "*"
        applies them to the next submission accepted."""
        return self._call("POST", "status_script", {"submission_id": submission_id,
                                                    "statuses": list(statuses)})

    def log(self) -> list:
        return self._call("GET", "log")["requests"]

    def summary(self) -> dict:
        return self._call("GET", "summary")

    def submissions(self) -> list:
        return self._call("GET", "submissions")["submissions"]
